"""A user's job with the group metrics, against the best hand-written numpy and a one-pass floor.

The job: true positive rate, selection rate (demographic parity) and accuracy for each protected
group, and their differences from a reference group. With vexo_core that is `metric_protected` and
`metric_diff` for each metric and each group besides the reference (6 calls for 2 groups, 54 for 10).
"numpy" is the same job written as well as numpy allows: one boolean mask per group and
`count_nonzero` of its conjunctions with three masks made once. "floor" reads pred, label and
protected once each (`count_nonzero` of each; what any one-pass computation has to read).

Input kinds: int64, bool and float64 arrays, text protected columns (object, holding one object per
distinct text as pandas' readers make them, and `<U`) with int64 pred and label, and pandas Series (the int64 columns of one DataFrame, sharing its index; numpy gets
their `to_numpy()`). Every case is timed in interleaved rounds (ours, numpy, floor, in turn, then the
next case) and the median of the rounds is reported in ns per row. The values of the two jobs are
checked equal first. "ours cpu" is the CPU time of the process (helper threads included) for our
job, per row: what the speed costs the rest of the machine.

Run with PYTHONPATH pointing at a build directory; `--quick` runs fewer rounds and sizes.
"""

import argparse
import math
import statistics
import sys
import time

import numpy as np
import pandas as pd

from vexo_core import metrics

POS, NEG = 1, 0
METRICS = (metrics.true_pos_rate, metrics.demographic_parity, metrics.accuracy)
KINDS = ("int64", "bool", "float64", "object text", "<U text", "Series")


def make_case(kind, rows, groups, seed=7):
    rng = np.random.default_rng(seed)
    label = rng.integers(0, 2, rows, dtype=np.int64)
    # A classifier that is right about 80% of the time.
    pred = np.where(rng.random(rows) < 0.2, 1 - label, label).astype(np.int64)
    codes = rng.integers(0, groups, rows)
    values = np.arange(groups, dtype=np.int64)
    if kind == "bool":
        pred, label = pred.astype(bool), label.astype(bool)
    elif kind == "float64":
        pred, label = pred.astype(np.float64), label.astype(np.float64)
        values = values.astype(np.float64)
    if kind in ("object text", "<U text"):
        names = np.array(["female", "male"] if groups == 2 else [f"group {g}" for g in range(groups)])
        # An object column as pandas reads text from a file: one object per distinct text.
        protected = (names.astype(object) if kind == "object text" else names)[codes]
        group_values = names.tolist()
    else:
        protected = values[codes]
        group_values = values.tolist()
    if kind == "bool":
        pos, neg = True, False
    else:
        pos, neg = POS, NEG
    if kind == "Series":
        frame = pd.DataFrame({"pred": pred, "label": label, "protected": protected})
        pred, label, protected = frame["pred"], frame["label"], frame["protected"]
    return pred, label, protected, group_values, pos, neg


def ours(pred, label, protected, group_values, pos, neg):
    reference, others = group_values[0], group_values[1:]
    out = {}
    for group in others:
        for metric in METRICS:
            kw = dict(metric=metric, pred=pred, label=label, protected=protected, privileged=reference,
                      unprivileged=group, positive_outcome_label=pos, negative_outcome_label=neg)
            name = metric.__name__
            _, p, _, u = metrics.metric_protected(**kw)[name]
            out[name, group] = (p, u, metrics.metric_diff(**kw)[name])
    return out


def hand_written(pred, label, protected, group_values, pos, neg):
    if isinstance(pred, pd.Series):
        pred, label, protected = pred.to_numpy(), label.to_numpy(), protected.to_numpy()
    positive = label == pos
    predicted = pred == pos
    hit = predicted & positive
    agree = pred == label
    per_group = {}
    for group in group_values:
        mask = protected == group
        rows = np.count_nonzero(mask)
        actual = np.count_nonzero(mask & positive)
        tpr = np.count_nonzero(mask & hit) / actual if actual else math.nan
        selection = np.count_nonzero(mask & predicted) / rows if rows else math.nan
        accuracy = round(np.float64(np.count_nonzero(mask & agree)) / rows, 2) if rows else math.nan
        per_group[group] = (tpr, selection, accuracy)
    reference = per_group[group_values[0]]
    out = {}
    for group in group_values[1:]:
        for k, metric in enumerate(METRICS):
            p, u = reference[k], per_group[group][k]
            out[metric.__name__, group] = (p, u, p - u)
    return out


def floor(pred, label, protected, *_):
    if isinstance(pred, pd.Series):
        pred, label, protected = pred.to_numpy(), label.to_numpy(), protected.to_numpy()
    return np.count_nonzero(pred) + np.count_nonzero(label) + np.count_nonzero(protected)


def same(a, b):
    if a.keys() != b.keys():
        return False
    for key in a:
        for x, y in zip(a[key], b[key]):
            if not (x == y or (math.isnan(x) and math.isnan(y))):
                return False
    return True


def sample(fn, args, budget=0.02):
    """Seconds per call of fn(*args), elapsed and of the process's CPU, over enough calls to last
    about `budget` seconds."""
    start = time.perf_counter()
    fn(*args)
    once = time.perf_counter() - start
    calls = max(1, int(budget / max(once, 1e-7)))
    start, cpu = time.perf_counter(), time.process_time()
    for _ in range(calls):
        fn(*args)
    return (time.perf_counter() - start) / calls, (time.process_time() - cpu) / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="3 rounds, up to 1e6 rows")
    parser.add_argument("--rounds", type=int, default=None)
    opts = parser.parse_args()
    rounds = opts.rounds or (3 if opts.quick else 7)
    sizes = [10**4, 10**5, 10**6] if opts.quick else [10**4, 10**5, 10**6, 10**7]

    cases = []
    for groups in (2, 10):
        for kind in KINDS:
            for rows in sizes:
                if rows == 10**7 and groups == 10:
                    continue
                args = make_case(kind, rows, groups)
                if not same(ours(*args), hand_written(*args)):
                    raise SystemExit(f"{kind}, {groups} groups, {rows} rows: the two jobs disagree")
                cases.append(((groups, kind, rows), args))

    times = {key: {"ours": [], "numpy": [], "floor": [], "ours cpu": []} for key, _ in cases}
    for r in range(rounds):
        for key, args in cases:
            # The order of the three rotates from round to round.
            runs = [("ours", ours), ("numpy", hand_written), ("floor", floor)]
            for name, fn in runs[r % 3:] + runs[:r % 3]:
                elapsed, cpu = sample(fn, args)
                times[key][name].append(elapsed)
                if name == "ours":
                    times[key]["ours cpu"].append(cpu)
        print(f"round {r + 1}/{rounds} done", file=sys.stderr)

    # "ours cpu": the CPU time of the whole process (helper threads included) per row of our job.
    print(f"{'groups':>6}  {'input':<12}{'rows':>10}{'ours':>10}{'numpy':>10}{'floor':>10}{'ours/numpy':>12}"
          f"{'ours/floor':>12}{'ours cpu':>10}   (median ns per row of {rounds} rounds)")
    for (groups, kind, rows), t in times.items():
        o, n, f, c = (statistics.median(t[k]) / rows * 1e9 for k in ("ours", "numpy", "floor", "ours cpu"))
        print(f"{groups:>6}  {kind:<12}{rows:>10}{o:>10.2f}{n:>10.2f}{f:>10.2f}{o / n:>11.2f}x{o / f:>11.2f}x{c:>10.2f}")


if __name__ == "__main__":
    main()
