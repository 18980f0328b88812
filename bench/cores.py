"""What the benchmarks share: each table made in a process of its own, pinned to one core with
taskset (so that no helper thread starts) or on all the cores the process may use, the interleaved
rounds with their medians and ranges, and a temporary database for the pipelines they run. Not a
benchmark itself."""

import atexit
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile


def temporary_database():
    """Records this process's pipelines in a temporary SQLite file, removed at exit, instead of the
    default database beside the build. Call it before the first pipeline is made."""
    from vexo_core.db import models

    folder = tempfile.mkdtemp(prefix="vexo-bench-")
    atexit.register(shutil.rmtree, folder, True)
    models.set_dsn("sqlite:///" + os.path.join(folder, "bench.db"))


def interleaved(rounds, cases, runs_of, sample):
    """Times of every case over `rounds` rounds: a round takes the cases in turn and, inside a case,
    each of the (name, fn) pairs `runs_of(key, case)` gives, starting one later each round.
    `sample(fn)` gives the elapsed and CPU seconds of fn. The result maps each key to lists under
    each name and name + " cpu"."""
    times = {key: {} for key, _ in cases}
    for r in range(rounds):
        for key, case in cases:
            runs = runs_of(key, case)
            first = r % len(runs)
            for name, fn in runs[first:] + runs[:first]:
                elapsed, cpu = sample(fn)
                times[key].setdefault(name, []).append(elapsed)
                times[key].setdefault(name + " cpu", []).append(cpu)
        print(f"round {r + 1}/{rounds} done", file=sys.stderr)
    return times


def table_in_child(script, cores, spec):
    """The table `script --table=<spec>` prints as JSON, made on one core ("one") or all ("all")."""
    cmd = [sys.executable, script, f"--table={json.dumps(spec)}"]
    if cores == "one":
        cmd = ["taskset", "-c", str(sorted(os.sched_getaffinity(0))[-1])] + cmd
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def title(cores):
    return "one core (taskset)" if cores == "one" else f"all cores ({len(os.sched_getaffinity(0))})"


def per_row(result, keys, digits):
    """Medians per row in ns of the rounds under `keys`, and "median (min-max)" texts of them."""
    n = result["rows"]
    med = {k: statistics.median(result[k]) / n * 1e9 for k in keys}
    span = {k: f"{med[k]:.{digits}f} ({min(result[k]) / n * 1e9:.{digits}f}-{max(result[k]) / n * 1e9:.{digits}f})"
            for k in keys}
    return med, span
