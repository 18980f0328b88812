"""Resampling repair at size: a training split of 10**6 rows in 20 segments.

Times resample_group on the whole split against the numpy calls it makes, then one execution of
ResampleUnbiasedSegmentsStep over 20 overlapping segments, two of them flagged as biased, so that the
step resamples the other 18 (best of several runs). Run with
PYTHONPATH pointing at a build directory.
"""

import logging
import time

import numpy as np

from vexo_core.biasparams import BiasParams
from vexo_core.dataset import Dataset
from vexo_core.pipeline import Pipeline
from vexo_core.pipelines.steps import ResampleUnbiasedSegmentsStep, resample_group
from vexo_core.store import Store

import cores

ROWS, FEATURES, SEGMENTS, REPEATS = 10**6, 10, 20, 3


def best(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def numpy_resample(data, label, protected, seed=4):
    groups = [(protected == p) & (label == l) for p, l in [(0, 1), (1, 1), (0, 0), (1, 0)]]
    counts = [np.count_nonzero(g) for g in groups]
    pos, neg = max(counts[:2]), max(counts[2:])
    rng = np.random.default_rng(seed=seed)
    samples = [rng.choice(np.nonzero(g)[0], size=n, replace=True) for g, n in zip(groups, [pos, pos, neg, neg])]
    return [np.concatenate([a[s] for s in samples], axis=0) for a in (data, protected, label)]


class Host(Pipeline):
    def __init__(self, steps, store):
        self.random_seed = 4
        super().__init__("Bench", steps, store=store)


def main():
    cores.temporary_database()
    logging.getLogger("vexo_core.pipeline.Bench").setLevel(logging.WARNING)
    rng = np.random.default_rng(1)
    x = rng.normal(size=(ROWS, FEATURES))
    y = rng.integers(0, 2, ROWS)
    p = (rng.random(ROWS) < 0.3).astype(np.int64)
    t_group = best(lambda: resample_group(x, y, p, 1, 0, 1, 0, 1, 4))
    t_numpy = best(lambda: numpy_resample(x, y, p))
    print(f"resample_group, {ROWS} rows: {t_group:.3f} s (numpy calls {t_numpy:.3f} s)")

    store = Store()
    store.dataset = Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x[:10], y_valid=y[:10],
                            protected_valid=p[:10], col={"features_col": [f"f{i}" for i in range(FEATURES)],
                                                         "cat_col": [], "cont_col": []}, history=[], name="bench")
    store.bias_params = BiasParams("g", 1, 0, 1, 0)
    cluster = rng.integers(0, SEGMENTS // 2, ROWS)
    level = rng.integers(0, SEGMENTS // 2, ROWS)
    names = [str(i) for i in range(SEGMENTS // 2)] + [f"{i}__level" for i in range(SEGMENTS // 2)]
    store.segment_labels = {n: (cluster == i if i < SEGMENTS // 2 else level == i - SEGMENTS // 2)
                            for i, n in enumerate(names)}
    store.all_segment_labels = names
    # With nothing flagged the step repairs nothing; two flagged segments leave it the other 18.
    store.biased_segment_labels = [names[0], names[SEGMENTS // 2]]
    host = Host([ResampleUnbiasedSegmentsStep()], store)
    t_step = best(host.run)
    rows = len(store.repaired_datasets[-1].x_train)
    print(f"ResampleUnbiasedSegmentsStep, {ROWS} rows in {SEGMENTS} segments -> {rows} rows: {t_step:.3f} s")


if __name__ == "__main__":
    main()
