"""The whole flow on the shipped sample: data, identify, repair, debias and evaluation pipelines."""

import numpy as np
import pandas as pd
import pytest

from vexo_core.model import Model
from vexo_core.pipeline import PipelineState
from vexo_core.pipelines import (DataPipeline, DebiasPipeline, EvaluateDebiasPipeline, IdentifyBiasedSegmentPipeline,
                                 RepairSegmentPipeline)


pytestmark = pytest.mark.usefixtures("kmeans_on_one_thread")


THRESHOLDS = [
    ("RankBiasedSegmentsStep", "cutoff"),
    ("ProfilerStep", "descriptive_metric"), ("ProfilerStep", "index_threshold"),
    ("ProfilerStep", "limited_features_threshold"), ("ProfilerStep", "group_threshold"),
    ("ProtectedStatsStep", "group_threshold"), ("ProtectedStatsStep", "sampling_threshold"),
    ("ProtectedStatsStep", "skew_threshold"), ("ProtectedStatsStep", "correlation_threshold"),
    ("ProtectedStatsStep", "limited_features_threshold"),
    ("ResampleUnbiasedSegmentsStep", "ratio_resample"),
]


def true_pos_rate(pred, label):
    positives = label == 1
    return ((pred == label) & positives).sum() / positives.sum()


def expected_metrics(model, dataset):
    """The true positive rate of the model's predictions on the validation rows, overall and per group,
    recomputed with numpy."""
    pred = model.predict(dataset.x_valid)
    y, group = dataset.y_valid, dataset.protected_valid
    privileged, unprivileged = group == 1, group == 0
    return ({"true_pos_rate": true_pos_rate(pred, y)},
            {"true_pos_rate": ("privileged", true_pos_rate(pred[privileged], y[privileged]),
                               "unprivileged", true_pos_rate(pred[unprivileged], y[unprivileged]))})


def assert_each_entry_once(*lists):
    entries = [entry for entries in lists for entry in entries]
    assert len({id(entry) for entry in entries}) == len(entries)


def assert_balanced_in_every_segment(repaired, positions):
    """The repaired training split is the resampled segments joined in order, each segment's four blocks
    (unprivileged positive, privileged positive, unprivileged negative, privileged negative) drawn to equal
    counts for each outcome where both groups have rows."""
    start = 0
    for name, blocks in positions.items():
        sizes = [len(block) for block in blocks]
        y = repaired.y_train[start:start + sum(sizes)]
        group = repaired.protected_train[start:start + sum(sizes)]
        start += sum(sizes)
        for outcome, (unprivileged, privileged) in ((1, sizes[:2]), (0, sizes[2:])):
            counts = [np.count_nonzero((y == outcome) & (group == g)) for g in (0, 1)]
            assert counts == [unprivileged, privileged], name
            if unprivileged and privileged:
                assert unprivileged == privileged, name
    assert start == len(repaired.y_train)


def test_the_whole_flow_on_the_sample(sample_loader):
    assert sample_loader.bias_params[1:] == (1, 0, 1, 0)  # privileged, unprivileged, outcomes as encoded
    data = DataPipeline(dataset_loader=sample_loader, model=Model(model_architecture=_forest()))
    data.run()
    assert data.state is PipelineState.COMPLETE
    lengths = lambda p: (len(p.get_metrics_for_pipeline()), len(p.get_protected_metrics()),  # noqa: E731
                         len(p.get_diff_metrics()))
    assert lengths(data) == (1, 1, 0)
    before = expected_metrics(data.model, data.get_dataset())
    assert (data.get_metrics_for_pipeline()[0], data.get_protected_metrics()[0]) == before
    data_predictions = data.model.predict(data.get_dataset().x_valid)

    identify = IdentifyBiasedSegmentPipeline(data, identify_model=Model(model_architecture=_forest()))
    identify.run()
    assert identify.state is PipelineState.COMPLETE
    biased = identify.store.biased_segment_labels
    assert biased and set(biased) <= set(identify.store.all_segment_labels)
    assert isinstance(identify.get_profile(), pd.DataFrame) and isinstance(identify.get_issues(), pd.DataFrame)
    assert identify.get_metrics_for_pipeline() is data.get_metrics_for_pipeline()

    repair = RepairSegmentPipeline(identify)
    repair.run()
    assert repair.state is PipelineState.COMPLETE
    initial = data.get_dataset()
    (first,) = data.store.repaired_datasets
    assert set(repair.store._db) == {"compared_pred_metrics", "resampling_indx"}
    assert_balanced_in_every_segment(first, repair.store.resampling_indx)

    debias = DebiasPipeline(data, model=Model(model_architecture=_forest()), identify_pipeline=identify,
                            repair_pipeline=repair)
    debias.run()
    assert debias.state is PipelineState.COMPLETE
    assert identify.store is debias.store and repair.store is debias.store
    # The repaired model's metrics follow the data pipeline's own entries in the same lists.
    assert lengths(debias) == lengths(data) == (2, 2, 1)
    assert_each_entry_once(data.get_metrics_for_pipeline(), data.get_protected_metrics(), data.get_diff_metrics())
    # Before: the data pipeline's model; after: the debias pipeline's model, refitted on the newest repaired data.
    assert data.get_metrics_for_pipeline()[0] == before[0] and data.get_protected_metrics()[0] == before[1]
    after = expected_metrics(debias.model, data.get_dataset())
    assert (data.get_metrics_for_pipeline()[1], data.get_protected_metrics()[1]) == after
    (diff,) = data.get_diff_metrics()
    assert diff == {"true_pos_rate": after[1]["true_pos_rate"][1] - after[1]["true_pos_rate"][3]}
    first_again, newest = data.store.repaired_datasets
    assert first_again is first and debias.get_repaired_dataset() is first
    for repaired in (first, newest):
        assert repaired.history[:-1] == initial.history and len(repaired.history) == len(initial.history) + 1
        for name in ("x_valid", "y_valid", "protected_valid"):
            assert getattr(repaired, name) is getattr(initial, name)
        assert len(repaired.y_train) >= len(initial.y_train)
    assert [entry[:2] for entry in debias.get_thresholds()] == THRESHOLDS
    assert debias.get_thresholds()[0][2] == 0.4 and debias.get_thresholds()[-1][2] == 1
    assert_balanced_in_every_segment(newest, debias.store.resampling_indx)
    labels = debias.get_identify_segment_all_labels()
    x, y, protected = debias.get_identify_segment_by_label(labels[0])
    assert len(x) == len(y) == len(protected) == int(debias.store.segment_labels[labels[0]].sum())

    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluation.run()
    assert evaluation.state is PipelineState.COMPLETE
    assert lengths(data) == (2, 2, 1)
    # The evaluation fitted copies: the data pipeline's model still predicts what it reported.
    np.testing.assert_array_equal(data.model.predict(data.get_dataset().x_valid), data_predictions)
    assert expected_metrics(data.model, data.get_dataset()) == before
    for side in ("issues_dataframe_final", "corr_dataframe_clean", "proxy_dataframe_clean",
                 "profiler_dataframe_clean", "profiler_dataframe_top5", "profiler_issues_summary"):
        for when in ("after_repair", "initial_debias"):
            assert isinstance(getattr(evaluation, f"get_{side}_{when}")(), pd.DataFrame), (side, when)
    assert evaluation.get_dataset() is first
    assert evaluation.get_debias_params_all() is data.get_debias_params_all()
    masks = evaluation.get_identify_segment_labels()
    assert all(len(mask) == len(first.y_train) for mask in masks.values())
    # The initial side is still the first identification, on the initial training rows.
    assert all(len(mask) == len(initial.y_train) for mask in debias.store.segment_labels.values())


def _forest():
    # A smaller forest than the default one keeps the flow quick; the pipelines fit whatever they are given.
    from sklearn.ensemble import RandomForestClassifier
    return RandomForestClassifier(n_estimators=10, min_samples_leaf=3, max_depth=8, random_state=4, n_jobs=2)
