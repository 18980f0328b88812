"""Level segments: GetGroupLabelStep's masks against one numpy comparison per level.

For tables of 10**4 .. 10**6 rows with categorical columns of 4 to 200 levels (a float matrix, as the
loader produces it), times the step building the level masks of every categorical column and the
numpy expression `[column == level for level in np.unique(column)]` per column, best of several runs,
and prints the ratio numpy / vexo_core. Run with PYTHONPATH pointing at a build directory.
"""

import logging
import time

import numpy as np

from vexo_core import Dataset
from vexo_core.pipeline import Pipeline
from vexo_core.pipelines.steps import GetGroupLabelStep

import cores

CASES = [(10**4, 4), (10**4, 50), (10**5, 50), (10**5, 200), (10**6, 20)]
COLUMNS = 4


def table(rows, levels, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, levels, size=(rows, 3 + COLUMNS)).astype(float)
    x[:, :3] = rng.normal(size=(rows, 3))
    names = [f"c{i}" for i in range(x.shape[1])]
    col = {"features_col": np.array(names), "cat_col": names[3:], "cont_col": names[:3]}
    y = rng.integers(0, 2, rows).astype(float)
    return Dataset(x_train=x, y_train=y, protected_train=y.copy(), x_valid=x[:1], y_valid=y[:1],
                   protected_valid=y[:1], col=col, name="bench")


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    cores.temporary_database()
    log = logging.getLogger("bench")
    print(f"{'rows':>9}{'levels':>8}{'numpy ms':>11}{'vexo ms':>10}{'ratio':>8}")
    for rows, levels in CASES:
        dataset = table(rows, levels)
        pipeline = Pipeline("Bench", [])
        pipeline.store.dataset = dataset
        step = GetGroupLabelStep(group_def=["feature_level"])
        x = dataset.x_train

        def numpy_masks():
            return [[x[:, j] == level for level in np.unique(x[:, j])] for j in range(3, 3 + COLUMNS)]

        ours = best(lambda: step.execute(log, pipeline))
        theirs = best(numpy_masks)
        got = list(pipeline.store.segment_labels.values())
        want = [m for masks in numpy_masks() for m in masks]
        assert len(got) == len(want) and all(np.array_equal(a, b) for a, b in zip(got, want))
        print(f"{rows:>9}{levels:>8}{theirs * 1e3:>11.2f}{ours * 1e3:>10.2f}{theirs / ours:>8.2f}")


if __name__ == "__main__":
    main()
