"""Metric calls large enough to share their rows with the kernels' helper threads: from several
Python threads at once, in a process forked after the helpers started, and in a process pinned to
one processor."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np

from vexo_core import metrics


def columns(rows, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 2, rows), rng.integers(0, 2, rows), rng.integers(0, 3, rows)


def group_job(pred, label, protected):
    out = []
    for metric in (metrics.true_pos_rate, metrics.demographic_parity, metrics.accuracy):
        kw = dict(metric=metric, pred=pred, label=label, protected=protected, privileged=0, unprivileged=1,
                  positive_outcome_label=1, negative_outcome_label=0)
        out.append((metrics.metric_protected(**kw), metrics.metric_diff(**kw)))
    return out


def test_calls_from_several_threads_at_once():
    # Each thread's calls post their own chunks while the others' are being counted.
    cases = [columns(rows, seed) for seed, rows in enumerate([300_000, 120_000, 300_001, 50_000])]
    expected = [group_job(*case) for case in cases]
    failures = []

    def run(k):
        for _ in range(15):
            if group_job(*cases[k]) != expected[k]:
                failures.append(k)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(cases))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_forked_child_counts_without_the_parents_helpers():
    # The child has none of the parent's helper threads (and a helper may have held the pool's
    # lock at the fork): it must start its own rather than wait for threads that do not exist.
    script = textwrap.dedent("""
        import os, numpy as np
        from vexo_core import metrics
        rng = np.random.default_rng(1)
        pred, label = rng.integers(0, 2, 1_000_000), rng.integers(0, 2, 1_000_000)
        first = metrics.accuracy(pred=pred, label=label)
        pid = os.fork()
        if pid == 0:
            same = all(metrics.accuracy(pred=pred, label=label) == first for _ in range(20))
            os._exit(0 if same else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=True)
    assert out.stdout.strip() == "0"


HELPER_COUNT = textwrap.dedent("""
    import os, sys, numpy as np
    if sys.argv[1] == "pinned":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    from vexo_core import metrics
    rng = np.random.default_rng(1)
    pred, label = rng.integers(0, 2, 1_000_000), rng.integers(0, 2, 1_000_000)
    before = len(os.listdir("/proc/self/task"))
    metrics.accuracy(pred=pred, label=label)
    print(len(os.listdir("/proc/self/task")) - before)
""")


def test_a_process_pinned_to_one_processor_starts_no_helpers():
    def new_threads(mode):
        out = subprocess.run([sys.executable, "-c", HELPER_COUNT, mode], capture_output=True, text=True,
                             timeout=120, check=True)
        return int(out.stdout)

    assert new_threads("pinned") == 0
    if len(os.sched_getaffinity(0)) > 1:
        assert new_threads("free") > 0
