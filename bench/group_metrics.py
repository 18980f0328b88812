"""A user's job with the group metrics, against the best hand-written numpy.

The job: true positive rate, selection rate (demographic parity) and accuracy for each protected
group, and their differences from a reference group. With vexo_core that is `metric_protected` and
`metric_diff` for each metric and each group besides the reference (6 calls for 2 groups, 54 for 10).
"numpy" is the same job written as well as numpy allows: the masks `label == pos`, `pred == pos` and
their conjunction made once (a bool column is its own mask for True, taken without a copy); per
group one mask and four `count_nonzero` (its rows, and its conjunctions with the three masks:
positives, hits, predicted positives); the agreements derived from these (hits plus true negatives,
which are rows - positives - predicted + hits, as pred and label hold only the two outcomes). Tried,
and no faster on one core: `np.sum` for `count_nonzero`, the conjunctions written into buffers made
once, a `bincount` per group of a two-bit code per row, boolean indexing. Not used, being another
job: the last group's counts as the totals less the other groups' (right only when every row
belongs to a listed group), a `bincount` over the protected values (only for small non-negative
integers).

Input kinds: int64, bool (pred and label; the protected column int64), all bool (the three columns;
2 groups) and float64 arrays; text protected columns with int64 pred and label: object
arrays holding one object per distinct text (as pandas' file readers make them), object arrays
holding one str object per row (what `astype(object)`, JSON and database drivers give), and `<U`;
pandas Series (the int64 columns of one DataFrame, sharing its index; numpy gets their `to_numpy()`).
Text columns come as three equal columns of objects of their own, used in turn, so that every job
meets its column for the first time (a column met again may be read faster).

Each case is timed in interleaved rounds (ours and numpy, in turn, then the next case); the table
gives, per row, the median elapsed and CPU time of the process (helper threads included) over the
rounds, with the range of the elapsed times, and ours/numpy for both. The values of the two jobs are
checked equal first. The whole table is made twice, each in a process of its own: on one core (the
process pinned with taskset, so no helper thread starts) and on all the cores it may use.

For the 8-byte inputs with 2 groups the table also gives "reads": the time numpy's fastest plain
reduction (`max`, over the bytes as int64) takes merely to read what the six calls read, each call its
own columns in turn (pred, label and protected for the true positive rate and the accuracy, pred and
protected for the selection rate: 128 bytes a row, where numpy's job reads each column about once).
Each call must read its columns again, since nothing cheap proves that an array is unchanged since
the last call; once the columns outgrow the processor's cache, that reading, at the rate one core
reads from memory, is nearly all our job costs. "reads/np" is that reading over numpy's whole job
(CPU time).

`--placement` times the object text job where it could depend on where Python put the group
strings: 20 fresh processes, and the two group strings placed at addresses that fall on one slot of
a 64-entry table indexed by `(address >> 4) % 64`.

Run with PYTHONPATH pointing at a build directory; `--quick` runs fewer rounds and sizes.
"""

import argparse
import json
import math
import statistics
import subprocess
import sys
import time

import numpy as np
import pandas as pd

from vexo_core import metrics

import cores

POS, NEG = 1, 0
METRICS = (metrics.true_pos_rate, metrics.demographic_parity, metrics.accuracy)
KINDS = ("int64", "bool", "all bool", "float64", "object text", "object per row", "<U text", "Series")
WIDE = ("int64", "float64", "Series")
FRESH_COLUMNS = 3


def group_names(groups):
    return ["female", "male"] if groups == 2 else [f"group {g}" for g in range(groups)]


def text_column(kind, names, codes):
    """A protected column of new objects: one per distinct text, or one per row."""
    if kind == "object text":
        return np.array([str(n + " ")[:-1] for n in names], dtype=object)[codes]
    return np.array(names)[codes].astype(object)


def make_case(kind, rows, groups, seed=7):
    """pred, label, the protected columns (one, or several equal ones of their own objects), the group
    values, the outcome labels."""
    rng = np.random.default_rng(seed)
    label = rng.integers(0, 2, rows, dtype=np.int64)
    # A classifier that is right about 80% of the time.
    pred = np.where(rng.random(rows) < 0.2, 1 - label, label).astype(np.int64)
    codes = rng.integers(0, groups, rows)
    values = np.arange(groups, dtype=np.int64)
    pos, neg = POS, NEG
    if kind in ("bool", "all bool"):
        pred, label = pred.astype(bool), label.astype(bool)
        pos, neg = True, False
        if kind == "all bool":
            values = values.astype(bool)
    elif kind == "float64":
        pred, label = pred.astype(np.float64), label.astype(np.float64)
        values = values.astype(np.float64)
    if kind in ("object text", "object per row"):
        names = group_names(groups)
        return pred, label, [text_column(kind, names, codes) for _ in range(FRESH_COLUMNS)], names, pos, neg
    if kind == "<U text":
        names = group_names(groups)
        return pred, label, [np.array(names)[codes]], names, pos, neg
    protected = values[codes]
    if kind == "Series":
        frame = pd.DataFrame({"pred": pred, "label": label, "protected": protected})
        return frame["pred"], frame["label"], [frame["protected"]], values.tolist(), pos, neg
    return pred, label, [protected], values.tolist(), pos, neg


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


def mask_of(column, value):
    """`column == value`; a bool column is already its own mask for True."""
    return column if column.dtype == bool and value is True else column == value


def hand_written(pred, label, protected, group_values, pos, neg):
    if isinstance(pred, pd.Series):
        pred, label, protected = pred.to_numpy(), label.to_numpy(), protected.to_numpy()
    positive = mask_of(label, pos)
    predicted = mask_of(pred, pos)
    hit = predicted & positive
    per_group = {}
    for group in group_values:
        mask = mask_of(protected, group)
        rows = np.count_nonzero(mask)
        actual = np.count_nonzero(mask & positive)
        hits = np.count_nonzero(mask & hit)
        chosen = np.count_nonzero(mask & predicted)
        # pred and label hold only the two outcomes: the rows they agree on are the hits and the
        # true negatives.
        agree = hits + (rows - actual - chosen + hits)
        tpr = hits / actual if actual else math.nan
        selection = chosen / rows if rows else math.nan
        accuracy = round(np.float64(agree) / rows, 2) if rows else math.nan
        per_group[group] = (tpr, selection, accuracy)
    reference = per_group[group_values[0]]
    out = {}
    for group in group_values[1:]:
        for k, metric in enumerate(METRICS):
            p, u = reference[k], per_group[group][k]
            out[metric.__name__, group] = (p, u, p - u)
    return out


def reads(pred, label, protected, group_values, pos, neg):
    """What our six calls read for two groups, read by numpy's max: the columns of each call in turn."""
    if isinstance(pred, pd.Series):
        pred, label, protected = pred.to_numpy(), label.to_numpy(), protected.to_numpy()
    # The bytes as int64: a float max would spend time on NaN rules, not on reading.
    pred, label, protected = (c.view(np.int64) for c in (pred, label, protected))
    for _ in group_values[1:]:
        for columns in ((pred, label, protected), (pred, protected), (pred, label, protected)):
            for _ in range(2):
                for column in columns:
                    column.max()


def same(a, b):
    if a.keys() != b.keys():
        return False
    for key in a:
        for x, y in zip(a[key], b[key]):
            if not (x == y or (math.isnan(x) and math.isnan(y))):
                return False
    return True


class Rotation:
    """The job over its protected columns in turn: each call takes the next one."""

    def __init__(self, fn, case):
        self.fn, self.case, self.turn = fn, case, 0

    def __call__(self):
        pred, label, columns, *rest = self.case
        self.turn += 1
        return self.fn(pred, label, columns[self.turn % len(columns)], *rest)


def sample(fn, budget=0.03):
    """Seconds per call of fn(), elapsed and of the process's CPU, over enough calls to last about
    `budget` seconds."""
    start = time.perf_counter()
    fn()
    once = time.perf_counter() - start
    calls = max(3, int(budget / max(once, 1e-7)))
    start, cpu = time.perf_counter(), time.process_time()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls, (time.process_time() - cpu) / calls


def table(rounds, sizes, kinds, group_counts):
    cases = []
    for groups in group_counts:
        for kind in kinds:
            for rows in sizes:
                # A bool protected column has two groups.
                if rows == 10**7 and groups == 10 or kind == "all bool" and groups != 2:
                    continue
                case = make_case(kind, rows, groups)
                pred, label, columns, *rest = case
                if not same(ours(pred, label, columns[0], *rest), hand_written(pred, label, columns[0], *rest)):
                    raise SystemExit(f"{kind}, {groups} groups, {rows} rows: the two jobs disagree")
                cases.append(((groups, kind, rows), case))

    def runs_of(key, case):
        runs = [("ours", Rotation(ours, case)), ("numpy", Rotation(hand_written, case))]
        if key[1] in WIDE and key[0] == 2:
            runs.append(("reads", Rotation(reads, case)))
        return runs

    times = cores.interleaved(rounds, cases, runs_of, sample)
    return [dict(groups=g, kind=k, rows=n, **t) for (g, k, n), t in times.items()]


def print_table(title, results):
    rounds = len(results[0]["ours"])
    print(f"\n{title} (ns per row: median of {rounds} rounds, elapsed range in brackets)")
    print(f"{'groups':>6}  {'input':<15}{'rows':>9}{'ours':>22}{'numpy':>22}{'ours cpu':>10}{'numpy cpu':>10}"
          f"{'elapsed':>9}{'cpu':>7}{'reads cpu':>11}{'reads/np':>10}")
    for r in results:
        med, span = cores.per_row(r, ("ours", "numpy", "ours cpu", "numpy cpu"), 2)
        floor = ""
        if "reads cpu" in r:
            reads_cpu = cores.per_row(r, ("reads cpu",), 2)[0]["reads cpu"]
            floor = f"{reads_cpu:>11.2f}{reads_cpu / med['numpy cpu']:>9.2f}x"
        print(f"{r['groups']:>6}  {r['kind']:<15}{r['rows']:>9}{span['ours']:>22}{span['numpy']:>22}"
              f"{med['ours cpu']:>10.2f}{med['numpy cpu']:>10.2f}"
              f"{med['ours'] / med['numpy']:>8.2f}x{med['ours cpu'] / med['numpy cpu']:>6.2f}x{floor}")


# ---- where Python put the group strings ----

def placed_job(rows, collide):
    """The median CPU seconds of the object text job (shared objects) in this process; with `collide`,
    the two group strings are first placed at addresses on one slot of a 64-entry table."""
    rng = np.random.default_rng(3)
    codes = rng.integers(0, 2, rows)
    label = rng.integers(0, 2, rows, dtype=np.int64)
    pred = np.where(rng.random(rows) < 0.2, 1 - label, label).astype(np.int64)
    fresh = lambda text: [(text + " ")[:-1] for _ in range(256)]
    keep = (fresh("female"), fresh("male"))
    names = [keep[0][0], keep[1][0]]
    if collide:
        slot = lambda s: (id(s) >> 4) % 64
        by_slot = {slot(s): s for s in keep[0]}
        names = next([by_slot[slot(s)], s] for s in keep[1] if slot(s) in by_slot)
    # Columns of the same two objects in different orders: each job meets its column for the first time.
    columns = [np.array(names, dtype=object)[np.roll(codes, k)] for k in range(FRESH_COLUMNS)]
    case = (pred, label, columns, ["female", "male"], POS, NEG)
    job = Rotation(ours, case)
    # CPU time: what the placement costs, without the waits a loaded machine adds.
    return statistics.median(sample(job)[1] for _ in range(9))


def placement(rows, processes):
    def run(collide):
        out = subprocess.run([sys.executable, __file__, f"--placed={rows},{int(collide)}"], check=True,
                             capture_output=True, text=True).stdout
        return float(out.strip().splitlines()[-1]) / rows * 1e9

    fresh = [run(False) for _ in range(processes)]
    colliding = [run(True) for _ in range(processes // 4)]
    median = statistics.median(fresh)
    print(f"\nobject text job, 2 groups, {rows} rows, CPU ns per row (medians within each process)")
    print(f"  {processes} fresh processes: median {median:.2f}, range {min(fresh):.2f}-{max(fresh):.2f}, "
          f"max/median {max(fresh) / median:.2f}x")
    print(f"  group strings on one table slot, {len(colliding)} processes: {' '.join(f'{c:.2f}' for c in colliding)}"
          f" (max/median of the fresh ones {max(colliding) / median:.2f}x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="3 rounds, up to 1e6 rows")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--kinds", default=",".join(KINDS), help="comma-separated input kinds")
    parser.add_argument("--sizes", default=None, help="comma-separated row counts")
    parser.add_argument("--groups", default="2,10")
    parser.add_argument("--cores", default="one,all", help="one, all or both")
    parser.add_argument("--placement", action="store_true", help="only the placement runs")
    parser.add_argument("--table", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--placed", default=None, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.placed:
        rows, collide = (int(x) for x in opts.placed.split(","))
        print(placed_job(rows, bool(collide)))
        return
    if opts.table:
        o = json.loads(opts.table)
        print(json.dumps(table(o["rounds"], o["sizes"], o["kinds"], o["groups"])))
        return
    if opts.placement:
        placement(10**5, 20)
        return
    sizes = ([int(float(s)) for s in opts.sizes.split(",")] if opts.sizes
             else [10**4, 10**5, 10**6] if opts.quick else [10**4, 10**5, 10**6, 10**7])
    spec = dict(rounds=opts.rounds or (3 if opts.quick else 7), sizes=sizes, kinds=opts.kinds.split(","),
                groups=[int(g) for g in opts.groups.split(",")])
    for where in opts.cores.split(","):
        print_table(cores.title(where), cores.table_in_child(__file__, where, spec))
    if not opts.quick:
        placement(10**5, 20)


if __name__ == "__main__":
    main()
