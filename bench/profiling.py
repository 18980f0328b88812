"""Segment profiling and protected-group statistics on a large identify run.

10**5 training rows, 20 features (5 categorical with 10 levels each, 15 continuous) and the 50 level
segments. Times the segment steps that precede the profiling in an identify run (the model fit on the
whole training split and the per-segment bias metrics), then ProfilerStep and ProtectedStatsStep, and
prints them side by side; the target is profiling and statistics together in less time than the
model fits. Run with PYTHONPATH pointing at a build directory.
"""

import time
import warnings

import numpy as np

from vexo_core import (BiasParams, DefaultRandomForestClassifier, Pipeline, PipelineState, Store, metric_diff,
                       true_pos_rate)
from vexo_core.pipelines.steps import FitSegmentStep, ProfilerStep, ProtectedStatsStep
from vexo_core.utils import split_dataset

ROWS, CATEGORICAL, LEVELS, CONTINUOUS = 10**5, 5, 10, 15


class WideDataset:
    """The fields the steps read of a dataset, without the 15-feature cut of `Dataset`."""

    def __init__(self, x, y, protected, names):
        self.x_train, self.y_train, self.protected_train, self.names = x, y, protected, names

    def get_dataset_column_names(self):
        return self.names


def make_store(seed=11):
    rng = np.random.default_rng(seed)
    categorical = rng.integers(0, LEVELS, (ROWS, CATEGORICAL)).astype(float)
    continuous = rng.normal(50.0, 10.0, (ROWS, CONTINUOUS))
    x = np.column_stack([categorical, continuous])
    protected = (rng.random(ROWS) < 0.5).astype(np.int64)
    logit = 0.08 * (continuous[:, 0] - 50.0) + 0.3 * (categorical[:, 0] - 4.5) - 0.8 * (1 - protected)
    y = (rng.random(ROWS) < 1.0 / (1.0 + np.exp(-logit))).astype(np.int64)
    names = np.array([f"cat{i}" for i in range(CATEGORICAL)] + [f"num{i}" for i in range(CONTINUOUS)])
    store = Store()
    store.dataset = WideDataset(x, y, protected, names)
    store.bias_params = BiasParams("group", 1, 0, 1, 0)
    store.segment_labels = {f"{level}__cat{c}": categorical[:, c] == level for c in range(CATEGORICAL)
                            for level in range(LEVELS)}
    return store


def segment_steps_by_hand(store, model):
    """What the per-segment step does with a model fitted once: split, predict, bias per segment."""
    bp, data = store.bias_params, store.dataset
    model.fit(data.x_train, data.y_train)
    bias = {}
    for label, mask in store.segment_labels.items():
        x, y, p = data.x_train[mask], data.y_train[mask], data.protected_train[mask]
        _, valid, _ = split_dataset(x, [0.7, 0.3, 0.0], 4)
        valid = list(valid)
        bias[label] = metric_diff(metric=true_pos_rate, pred=model.predict(x[valid]), label=y[valid],
                                  protected=p[valid], privileged=bp.privileged, unprivileged=bp.unprivileged,
                                  positive_outcome_label=bp.positive_outcome_label,
                                  negative_outcome_label=bp.negative_outcome_label)["true_pos_rate"]
    store.segment_bias_metrics = bias


def timed(label, work):
    start = time.perf_counter()
    work()
    elapsed = time.perf_counter() - start
    print(f"{label:<48}{elapsed:>8.2f} s")
    return elapsed


def run_steps(store, steps):
    pipeline = Pipeline("Bench", steps, store=store)
    pipeline.run()
    if pipeline.state != PipelineState.COMPLETE:
        raise RuntimeError(f"{steps} did not complete")
    return pipeline


def main():
    import logging

    logging.getLogger("vexo_core.pipeline").setLevel(logging.CRITICAL)  # a failed run raises below
    warnings.simplefilter("ignore", RuntimeWarning)
    # pandas 1.5 announces a change for grouping an empty table (no small or incomplete segment here).
    warnings.simplefilter("ignore", FutureWarning)
    store = make_store()
    print(f"{ROWS} training rows, {CATEGORICAL + CONTINUOUS} features, {len(store.segment_labels)} segments")

    model = DefaultRandomForestClassifier()
    try:
        fits = timed("model fit and per-segment bias (FitSegmentStep)",
                     lambda: run_steps(store, [FitSegmentStep(model)]))
    except RuntimeError:
        fits = timed("model fit and per-segment bias (by hand)", lambda: segment_steps_by_hand(store, model))

    profiler = timed("ProfilerStep", lambda: run_steps(store, [ProfilerStep()]))
    stats = timed("ProtectedStatsStep", lambda: run_steps(store, [ProtectedStatsStep()]))
    print(f"{'profiling and statistics / model fits':<48}{(profiler + stats) / fits:>8.2f}")


if __name__ == "__main__":
    main()
