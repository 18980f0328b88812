"""Metric functions against the shortest numpy expression computing the same value.

For 10**4 .. 10**7 rows of int64 0/1 predictions and labels and a 0/1 protected array, times each
function and its numpy expression side by side (best of several runs) and prints the ratio
numpy / vexo_core. Run with PYTHONPATH pointing at a build directory.
"""

import math
import time

import numpy as np

from vexo_core import metrics

SIZES = [10**4, 10**5, 10**6, 10**7]
POS, NEG = 1, 0


def inputs(rows, seed=7):
    rng = np.random.default_rng(seed)
    label = rng.integers(0, 2, rows, dtype=np.int64)
    # A classifier that is right about 80% of the time.
    flip = rng.random(rows) < 0.2
    pred = np.where(flip, 1 - label, label).astype(np.int64)
    later = np.where(rng.random(rows) < 0.1, 1 - pred, pred).astype(np.int64)
    protected = (rng.random(rows) < 0.4).astype(np.int64)
    return pred, label, protected, later


def cases(pred, label, protected, later):
    """(name, vexo_core call, numpy expression) for one set of inputs."""

    def numpy_changes():
        ip, fp, ineg, fneg = predi == POS, later == POS, predi == NEG, later == NEG
        pos = np.count_nonzero(ip & fneg)
        neg = np.count_nonzero(ineg & fp)
        return {
            "pos_outcome_changed": pos,
            "neg_outcome_changed": neg,
            "all_outcome_changed": pos + neg,
            "count_all_pos_changed": np.count_nonzero(fp) - np.count_nonzero(ip),
            "count_all_neg_changed": np.count_nonzero(fneg) - np.count_nonzero(ineg),
        }

    predi = pred
    kw = dict(pred=pred, label=label, positive_outcome_label=POS, negative_outcome_label=NEG)
    return [
        (
            "accuracy",
            lambda: metrics.accuracy(pred=pred, label=label)["accuracy"],
            lambda: round((pred == label).mean(), 2),
        ),
        (
            "true_pos_rate",
            lambda: metrics.true_pos_rate(**kw)["true_pos_rate"],
            lambda: (pred[label == POS] == POS).mean(),
        ),
        (
            "demographic_parity",
            lambda: metrics.demographic_parity(pred=pred, positive_outcome_label=POS)["demographic_parity"],
            lambda: (pred == POS).mean(),
        ),
        (
            "metric_diff(true_pos_rate)",
            lambda: metrics.metric_diff(
                metric=metrics.true_pos_rate, protected=protected, privileged=1, unprivileged=0, **kw
            )["true_pos_rate"],
            lambda: (pred[(protected == 1) & (label == POS)] == POS).mean()
            - (pred[(protected == 0) & (label == POS)] == POS).mean(),
        ),
        (
            "predictions_changed",
            lambda: metrics.predictions_changed(
                predi=predi, predf=later, positive_outcome_label=POS, negative_outcome_label=NEG
            ),
            numpy_changes,
        ),
    ]


def best_time(fn):
    """Seconds per call: the best of seven runs of enough calls to last about 20 ms."""
    start = time.perf_counter()
    fn()
    calls = max(1, int(0.02 / max(time.perf_counter() - start, 1e-7)))
    best = math.inf
    for _ in range(7):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b or (math.isnan(a) and math.isnan(b))


def main():
    print(f"{'rows':>10}  {'function':<28}{'vexo_core ms':>13}{'numpy ms':>11}{'ratio':>8}{'ns/row':>9}")
    for rows in SIZES:
        for name, ours, theirs in cases(*inputs(rows)):
            if not same(ours(), theirs()):
                raise SystemExit(f"{name} at {rows} rows: {ours()} != {theirs()}")
            t_ours = best_time(ours)
            t_theirs = best_time(theirs)
            print(
                f"{rows:>10}  {name:<28}{t_ours * 1e3:>13.3f}{t_theirs * 1e3:>11.3f}"
                f"{t_theirs / t_ours:>7.1f}x{t_ours / rows * 1e9:>9.2f}"
            )


if __name__ == "__main__":
    main()
