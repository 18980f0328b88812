"""Segment profiling and protected-group statistics on a large identify run.

10**5 training rows, 20 features (5 categorical with 10 levels each, 15 continuous) and their 50 level
segments. Times the segment steps that precede the profiling in an identify run (GetGroupLabelStep,
FitSegmentStep with its model fits, RankBiasedSegmentsStep), then ProfilerStep and ProtectedStatsStep,
and prints them side by side; the target is profiling and statistics together in less time than the
model fits. Run with PYTHONPATH pointing at a build directory.
"""

import time

import numpy as np

from vexo_core import BiasParams, DefaultRandomForestClassifier, Pipeline, PipelineState, Store
from vexo_core.pipelines.steps import (FitSegmentStep, GetGroupLabelStep, ProfilerStep, ProtectedStatsStep,
                                       RankBiasedSegmentsStep)

import cores

ROWS, CATEGORICAL, LEVELS, CONTINUOUS = 10**5, 5, 10, 15


class WideDataset:
    """The fields the steps read of a dataset, without the 15-feature cut of `Dataset`."""

    def __init__(self, x, y, protected, names, cat_col):
        self.x_train, self.y_train, self.protected_train, self.names = x, y, protected, names
        self.col = {"features_col": names, "cat_col": cat_col, "cont_col": [n for n in names if n not in cat_col]}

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
    store.dataset = WideDataset(x, y, protected, names, [f"cat{i}" for i in range(CATEGORICAL)])
    store.bias_params = BiasParams("group", 1, 0, 1, 0)
    return store


class Identify(Pipeline):
    """The seed and model the identify pipeline gives its steps."""

    def __init__(self, steps, store, model):
        self.random_seed = 4
        self.model = model
        super().__init__("Bench", steps, store=store)


def timed(label, work):
    start = time.perf_counter()
    work()
    elapsed = time.perf_counter() - start
    print(f"{label:<48}{elapsed:>8.2f} s")
    return elapsed


def run_steps(store, steps, model=None):
    pipeline = Identify(steps, store, model)
    pipeline.run()
    if pipeline.state != PipelineState.COMPLETE:
        raise RuntimeError(f"{steps} did not complete")
    return pipeline


def main():
    cores.temporary_database()
    import logging

    logging.getLogger("vexo_core.pipeline").setLevel(logging.CRITICAL)  # a failed run raises below
    store = make_store()
    model = DefaultRandomForestClassifier()
    segments = timed("GetGroupLabelStep (level segments)",
                     lambda: run_steps(store, [GetGroupLabelStep(group_def=["feature_level"])]))
    print(f"{ROWS} training rows, {CATEGORICAL + CONTINUOUS} features, {len(store.segment_labels)} segments")
    fits = timed("FitSegmentStep (model fits, per-segment bias)", lambda: run_steps(store, [FitSegmentStep(model)],
                                                                                   model))
    ranking = timed("RankBiasedSegmentsStep", lambda: run_steps(store, [RankBiasedSegmentsStep()]))
    print(f"{'segment steps':<48}{segments + fits + ranking:>8.2f} s")

    profiler = timed("ProfilerStep", lambda: run_steps(store, [ProfilerStep()]))
    stats = timed("ProtectedStatsStep", lambda: run_steps(store, [ProtectedStatsStep()]))
    print(f"{'profiling and statistics / model fits':<48}{(profiler + stats) / fits:>8.2f}")


if __name__ == "__main__":
    main()
