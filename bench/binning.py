"""BinningStep against the plain numpy expression that bins the same matrices.

For 10**5 and 10**6 training rows (and a third as many validation rows) of 20 continuous float64
columns, times the step run in a pipeline and the numpy expression (numpy.quantile of each training
column, numpy.digitize of its training and validation column, written into a new float64 matrix),
best of several runs. A Dataset keeps at most 15 features, so the store holds a plain stand-in with the
fields the step reads. The step ends by building the binned Dataset (cut to 15 columns, its six arrays
hashed); that share is timed on its own (make_binned_dataset on the finished matrices) and reported
beside the binning proper (step minus dataset). Run with PYTHONPATH pointing at a build directory.
"""

import contextlib
import io
import logging
import time
from types import SimpleNamespace

import numpy as np

from vexo_core import Pipeline
from vexo_core.pipelines.steps import BinningStep, make_binned_dataset

import cores

SIZES = [10**5, 10**6]
COLUMNS = 20
LEVELS = BinningStep().binning_quantiles


def dataset(rows, seed=11):
    rng = np.random.default_rng(seed)
    valid_rows = rows // 3

    def matrix(n):
        # Mixed scales and a few heavily repeated values, as real continuous columns have.
        x = rng.normal(size=(n, COLUMNS)) * rng.uniform(1, 1000, COLUMNS)
        x[:, ::4] = np.round(x[:, ::4] / 100)
        return x

    names = np.array([f"c{i}" for i in range(COLUMNS)])
    col = {"features_col": names, "cat_col": [], "cont_col": list(names)}
    return SimpleNamespace(x_train=matrix(rows), y_train=rng.integers(0, 2, rows), protected_train=rng.integers(0, 2, rows),
                   x_valid=matrix(valid_rows), y_valid=rng.integers(0, 2, valid_rows),
                   protected_valid=rng.integers(0, 2, valid_rows), col=col, history=[])


def numpy_binning(x_train, x_valid):
    binned_train = np.empty(x_train.shape)
    binned_valid = np.empty(x_valid.shape)
    for i in range(x_train.shape[1]):
        edges = np.quantile(x_train[:, i], LEVELS, axis=0)
        binned_train[:, i] = np.digitize(x_train[:, i], edges, right=True)
        binned_valid[:, i] = np.digitize(x_valid[:, i], edges, right=True)
    return binned_train, binned_valid


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    cores.temporary_database()
    with contextlib.redirect_stdout(io.StringIO()) as notices:
        table = run()
    assert set(notices.getvalue().splitlines()) <= {
        "The training dataset has more than 15 features. We included only the first 15 features in the dataset"}
    print("\n".join(table))


def run():
    lines = []
    logging.getLogger("vexo_core.pipeline").setLevel(logging.WARNING)
    lines.append(f"{'rows':>9} {'numpy':>10} {'step':>10} {'dataset':>10} {'binning':>10} {'numpy/binning':>14}")
    for rows in SIZES:
        data = dataset(rows)
        pipeline = Pipeline("Bench", [BinningStep()])
        pipeline.store.dataset = data

        names = data.col["features_col"]

        def step():
            # The binned Dataset cuts the shared col dictionary to 15 names: give every run all 20.
            data.col = {"features_col": names, "cat_col": [], "cont_col": list(names)}
            pipeline.run()
            assert pipeline.state.name == "COMPLETE"

        repeat = 7 if rows <= 10**5 else 3
        step()
        expected_train, expected_valid = numpy_binning(data.x_train, data.x_valid)
        binned = pipeline.store.binned_dataset
        assert np.array_equal(binned.x_train, expected_train[:, :15])
        assert np.array_equal(binned.x_valid, expected_valid[:, :15])

        t_numpy = best(lambda: numpy_binning(data.x_train, data.x_valid), repeat)
        t_step = best(step, repeat)
        t_dataset = best(lambda: make_binned_dataset(data, expected_train, data.y_train, data.protected_train,
                                                     expected_valid, data.y_valid, data.protected_valid, data.col,
                                                     None), repeat)
        t_binning = t_step - t_dataset
        lines.append(f"{rows:>9} {t_numpy * 1e3:>8.1f}ms {t_step * 1e3:>8.1f}ms {t_dataset * 1e3:>8.1f}ms "
              f"{t_binning * 1e3:>8.1f}ms {t_numpy / t_binning:>13.2f}x")
    return lines


if __name__ == "__main__":
    main()
