"""The identify sequence on the shipped sample: segments, per-segment bias, ranking, profiler, statistics.

One run of the default identify flow (conftest's `identify_run`) serves every check here.
"""

import json
import math

import numpy as np
import pytest

from vexo_core import PipelineState

PROTECTED_STATS_FIELDS = ["sampling_dataframe_clean", "sampling_json", "proxy_dataframe_clean", "proxy_json",
                          "corr_dataframe_clean", "corr_json", "issues_dataframe_final", "issues_json",
                          "issues_summary", "issues__summary_json"]
PROFILER_FIELDS = ["profiler_dataframe_clean", "profiler_dataframe_top5", "profiler_json", "profiler_json_top5"]
SEGMENT_FIELDS = ["segmentation_function", "segment_labels", "all_segment_labels", "segment_data",
                  "segment_fit_metrics", "segment_bias_metrics", "segment_bias_metrics_segment",
                  "segment_bias_metrics_protected", "biased_segment_labels"]
TABLE_JSON = [("profiler_dataframe_clean", "profiler_json"), ("sampling_dataframe_clean", "sampling_json"),
              ("proxy_dataframe_clean", "proxy_json"), ("corr_dataframe_clean", "corr_json"),
              ("issues_dataframe_final", "issues_json"), ("issues_summary", "issues__summary_json")]


@pytest.fixture(scope="module")
def run(identify_run, sample_loader):
    pipeline, caught = identify_run
    dataset = pipeline.store.dataset
    segments = pipeline.store.segment_labels
    large = [label for label, mask in segments.items() if mask.sum() >= 1000]
    return pipeline, caught, dataset, segments, large


def test_run_completes_with_every_field(run):
    pipeline, _, _, _, _ = run
    assert pipeline.state is PipelineState.COMPLETE
    store = pipeline.store
    missing = [f for f in SEGMENT_FIELDS + PROFILER_FIELDS + PROTECTED_STATS_FIELDS if not hasattr(store, f)]
    assert missing == []
    # Every segment is large enough to split and measure.
    assert not hasattr(store, "failed_fit_segment_labels")
    assert [(name, parameter) for name, parameter, _ in store.thresholds] == [
        ("RankBiasedSegmentsStep", "cutoff"),
        ("ProfilerStep", "descriptive_metric"), ("ProfilerStep", "index_threshold"),
        ("ProfilerStep", "limited_features_threshold"), ("ProfilerStep", "group_threshold"),
        ("ProtectedStatsStep", "group_threshold"), ("ProtectedStatsStep", "sampling_threshold"),
        ("ProtectedStatsStep", "skew_threshold"), ("ProtectedStatsStep", "correlation_threshold"),
        ("ProtectedStatsStep", "limited_features_threshold")]


def test_segments_cover_every_training_row_and_hold_the_planted_levels(run, sample_loader):
    pipeline, _, dataset, segments, _ = run
    store = pipeline.store
    rows = len(dataset.x_train)
    assert store.segmentation_function == "kmeans"
    assert list(segments)[:10] == list(range(10))
    assert store.all_segment_labels == list(segments)
    for mask in segments.values():
        assert mask.dtype == bool and mask.shape == (rows,)
    # Each family partitions the training rows: the ten clusters and the levels of every categorical column.
    families = [list(range(10))] + [[s for s in segments if isinstance(s, str) and s.endswith("__" + c)]
                                    for c in dataset.col["cat_col"]]
    for family in families:
        np.testing.assert_array_equal(sum(segments[s].astype(int) for s in family), np.ones(rows, dtype=int))

    encoder = sample_loader.encoder
    planted = [f"{encoder[c].transform([v])[0]}__{c}" for c, v in [("employment_type", "Self-employed"),
                                                                  ("region", "South")]]
    assert planted == ["2__employment_type", "2__region"]
    names = list(dataset.get_dataset_column_names())
    for label, (column, level) in zip(planted, [("employment_type", 2), ("region", 2)]):
        np.testing.assert_array_equal(segments[label], dataset.x_train[:, names.index(column)] == level)


def test_bias_values_and_ranking(run):
    pipeline, _, _, segments, _ = run
    store = pipeline.store
    bias = store.segment_bias_metrics
    for field in ("segment_data", "segment_fit_metrics", "segment_bias_metrics", "segment_bias_metrics_segment",
                  "segment_bias_metrics_protected"):
        assert list(getattr(store, field)) == list(segments), field
    assert not any(math.isnan(v) for v in bias.values())
    ranked = sorted(bias, key=bias.get, reverse=True)[:int(len(bias) * 0.4)]
    flagged = [s for s in ranked if bias[s] > 0]
    assert flagged and store.biased_segment_labels == flagged


def test_tables_are_consistent(run):
    pipeline, _, dataset, segments, large = run
    store = pipeline.store
    assert set(large) < set(segments)  # some segments are below the default group threshold of 1000
    assert {"2__employment_type", "2__region"} <= set(large)
    features = len(dataset.get_dataset_column_names())

    profiler = store.profiler_dataframe_clean
    assert profiler.shape == (len(large) * features, 11)
    assert store.profiler_dataframe_top5.shape == (len(large) * 5, 6)
    assert store.sampling_dataframe_clean.shape == (len(large), 9)
    assert store.proxy_dataframe_clean.shape == (len(large) * features, 6)
    assert store.corr_dataframe_clean.shape == (len(large) * features, 8)
    for field in ("profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
                  "proxy_dataframe_clean", "corr_dataframe_clean"):
        table = getattr(store, field)
        assert set(table["segment"]) == set(large), field
        volumes = table.groupby("segment")["group_volume"].unique()
        assert all(list(volumes[s]) == [segments[s].sum()] for s in large), field
    bias = store.segment_bias_metrics
    assert all(profiler.loc[profiler["segment"] == s, "equal_opp_diff"].eq(bias[s]).all() for s in large)

    issues = store.issues_dataframe_final
    assert list(issues.columns) == ["segment", "issue", "features"]
    assert set(issues["segment"]) == set(segments)
    volume_rows = issues[issues["issue"].isin(["no_volume_issue", "low_volume_group"])]
    assert sorted(map(str, volume_rows["segment"])) == sorted(map(str, segments))
    small = {s for s in segments if s not in large}
    assert set(volume_rows.loc[volume_rows["issue"] == "low_volume_group", "segment"]) == small

    summary = store.issues_summary
    assert list(summary.columns) == ["issue", "features", "segments"]
    assert "no_volume_issue" not in summary["issue"].tolist()
    low = summary[summary["issue"] == "low_volume_group"]
    assert len(low) == 1 and set(low["segments"].iloc[0]) == small


def test_json_texts_hold_their_tables(run):
    store = run[0].store
    for table_field, json_field in TABLE_JSON:
        table, text = getattr(store, table_field), getattr(store, json_field)
        parsed = json.loads(text)
        assert parsed["columns"] == list(table.columns), json_field
        assert parsed["index"] == table.index.tolist(), json_field
        assert len(parsed["data"]) == len(table), json_field
    top = json.loads(store.profiler_json_top5)
    assert top["columns"] == list(store.profiler_dataframe_clean.columns)
    assert top["index"] == store.profiler_dataframe_top5.index.tolist()


def test_no_warning_from_the_run(run):
    # Constant features in small segments have no correlation and columns of zeros no entropy: NaN, without
    # numpy's notices; no segment has a low or skewed sample, and the issue table says so without pandas'.
    caught = run[1]
    assert [(w.category.__name__, str(w.message)) for w in caught] == []
