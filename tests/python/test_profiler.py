"""ProfilerStep: the feature index of every segment against the whole training data."""

import json
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.stats

import vexo_core.pipelines.steps as steps
from vexo_core import PipelineState
from vexo_core.pipelines.steps import ProfilerStep

COLUMNS = ["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic", "feature_segment_index",
           "feature_index_ranking", "comparison_with_average", "group_volume", "rank_index", "equal_opp_diff",
           "limited_features_issue"]
USER_VISIBLE = ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                "comparison_with_average", "group_volume"]

FIRST_TWO = np.array([True, True, False, False])


def statistic(segment_value, all_value):
    """A statistic giving `segment_value` on the two-row segment and `all_value` on the whole column."""
    return lambda column: segment_value if len(column) == 2 else all_value


@pytest.mark.parametrize(
    "s, a, index, comparison",
    [
        (np.float64(0.1), np.float64(1.0), 9, "below_average"),  # 9.999999999999998 truncated
        (np.float64(6), np.float64(5), 120, "within_avg_interval"),
        (np.float64(121), np.float64(100), 121, "above_average"),
        (np.float64(80), np.float64(100), 80, "within_avg_interval"),
        (np.float64(79), np.float64(100), 79, "below_average"),
        (np.float64(-1), np.float64(2), -50, "below_average"),
        (np.float64(-2.507), np.float64(1.0), -250, "below_average"),  # -250.7 truncated toward zero
        # A zero population statistic, of any kind, divides by 0.1.
        (np.float64(3), np.float64(0.0), 3100, "above_average"),
        (np.float64(3), np.float64(-0.0), 3100, "above_average"),
        (np.float64(3), np.int64(0), 3100, "above_average"),
        (3, 0, 3100, "above_average"),
        (np.float64(0), np.float64(0), 100, "within_avg_interval"),
    ],
)
def test_index_arithmetic_and_bands(segment_pipeline, s, a, index, comparison):
    p = segment_pipeline(ProfilerStep(descriptive_metric=statistic(s, a), group_threshold=0), x=np.ones((4, 1)),
                         segments={"seg": FIRST_TWO}, bias={"seg": 0.0})
    p.run()
    assert p.state == PipelineState.COMPLETE
    row = p.store.profiler_dataframe_clean.iloc[0]
    assert row["feature_segment_index"] == index and isinstance(row["feature_segment_index"], (int, np.integer))
    assert row["comparison_with_average"] == comparison
    assert row["feature_index_ranking"] == abs(index - 100)
    assert row["feature_all_statistic"] == a and row["feature_segment_statistic"] == s


def test_zero_population_statistic_asks_the_statistic_again(segment_pipeline):
    calls = []

    def counted(column):
        calls.append(len(column))
        return np.float64(0.0) if len(column) == 4 else np.float64(1.0)

    p = segment_pipeline(ProfilerStep(descriptive_metric=counted, group_threshold=0), x=np.ones((4, 1)),
                         segments={"seg": FIRST_TWO}, bias={"seg": 0.0})
    p.run()
    assert p.store.profiler_dataframe_clean["feature_segment_index"].tolist() == [1100]
    assert calls == [2, 4, 2, 4]


@pytest.mark.parametrize("value, error", [(np.float64("nan"), ValueError), (np.float64("inf"), OverflowError)])
def test_statistic_that_is_not_finite_ends_the_run(segment_pipeline, value, error, caplog):
    p = segment_pipeline(ProfilerStep(descriptive_metric=statistic(value, np.float64(1.0))), x=np.ones((4, 1)),
                         segments={"seg": FIRST_TWO}, bias={"seg": 0.0})
    p.run()
    assert p.state == PipelineState.FAILED
    assert caplog.records[-1].exc_info[0] is error
    assert len(p.store.thresholds) == 4
    assert not hasattr(p.store, "profiler_dataframe_clean")


def test_a_custom_index_threshold_moves_the_bands(segment_pipeline):
    p = segment_pipeline(ProfilerStep(descriptive_metric=statistic(np.float64(109), np.float64(100)),
                                      index_threshold=8, group_threshold=0),
                         x=np.ones((4, 1)), segments={"seg": FIRST_TWO}, bias={"seg": 0.0})
    p.run()
    assert p.store.profiler_dataframe_clean["comparison_with_average"].tolist() == ["above_average"]


# Two segments in non-sorted order with mixed names; "only_bias" has a bias value but no rows.
MERGE_X = np.array([[1.0, 10.0], [2.0, 30.0], [3.0, 20.0], [4.0, 40.0], [5.0, 50.0]])
MERGE_SEGMENTS = {"b": np.array([1, 1, 1, 0, 0], bool), 7: np.array([0, 0, 1, 1, 1], bool)}
MERGE_BIAS = {"only_bias": 0.9, 7: 0.25, "b": 0.2}


def test_tables_merge_order_and_json(segment_pipeline):
    p = segment_pipeline(ProfilerStep(group_threshold=3), x=MERGE_X, names=["income", "age"],
                         segments=MERGE_SEGMENTS, bias=MERGE_BIAS)
    p.run()
    assert p.state == PipelineState.COMPLETE
    clean = p.store.profiler_dataframe_clean
    # Descending by segment (texts before numbers), then rank_index; row labels from the merge. Both
    # features of "b" lie 34 below 100 and share rank 1.5.
    assert list(clean.columns) == COLUMNS
    assert clean.index.tolist() == [0, 1, 3, 2]
    assert clean["segment"].tolist() == ["b", "b", 7, 7]
    assert clean["feature_segment_index"].tolist() == [66, 66, 122, 133]
    assert clean["rank_index"].tolist() == [1.5, 1.5, 2.0, 1.0]
    assert clean["equal_opp_diff"].tolist() == [0.2, 0.2, 0.25, 0.25]
    # 0.2 equals the threshold: no issue.
    assert clean["limited_features_issue"].tolist() == ["no_issue", "no_issue", "limited_features_issue",
                                                        "limited_features_issue"]
    # The segment known only from its bias value makes the merged integer columns float; it has no
    # volume, so it leaves the stored tables.
    assert json.loads(p.store.profiler_json) == {
        "columns": COLUMNS,
        "index": [0, 1, 3, 2],
        "data": [
            ["b", "income", 3.0, 2.0, 66.0, 34.0, "below_average", 3.0, 1.5, 0.2, "no_issue"],
            ["b", "age", 30.0, 20.0, 66.0, 34.0, "below_average", 3.0, 1.5, 0.2, "no_issue"],
            [7, "age", 30.0, 36.6666666667, 122.0, 22.0, "above_average", 3.0, 2.0, 0.25, "limited_features_issue"],
            [7, "income", 3.0, 4.0, 133.0, 33.0, "above_average", 3.0, 1.0, 0.25, "limited_features_issue"],
        ],
    }
    # Ascending: numbers before texts.
    top5 = p.store.profiler_dataframe_top5
    assert list(top5.columns) == USER_VISIBLE
    assert top5.index.tolist() == [2, 3, 0, 1]
    assert json.loads(p.store.profiler_json_top5)["columns"] == COLUMNS


def test_tables_against_pandas(segment_pipeline):
    rng = np.random.default_rng(3)
    x = rng.normal(10.0, 3.0, (60, 7))
    segments = {"s1": x[:, 0] > 10, 0: x[:, 1] < 9, "s2": np.arange(60) % 3 == 0, 4: np.arange(60) < 5}
    bias = {0: 0.5, "s1": np.nan, "s2": -0.1, "extra": 0.3}
    step = ProfilerStep(group_threshold=10)
    p = segment_pipeline(step, x=x, segments=segments, bias=bias)
    p.run()
    assert p.state == PipelineState.COMPLETE

    expected, expected_top = reference_tables(x, segments, bias, step)
    pd.testing.assert_frame_equal(p.store.profiler_dataframe_clean, expected)
    pd.testing.assert_frame_equal(p.store.profiler_dataframe_top5, expected_top[USER_VISIBLE])
    assert p.store.profiler_json == expected.to_json(orient="split")
    assert p.store.profiler_json_top5 == expected_top.to_json(orient="split")
    # Seven features give five top rows per segment; segment 4 has too few rows.
    assert expected_top.groupby("segment").size().to_dict() == {0: 5, "s1": 5, "s2": 5}


def reference_tables(x, segments, bias, step):
    rows = []
    for label, mask in segments.items():
        for i in range(x.shape[1]):
            s, a = np.mean(x[mask][:, i]), np.mean(x[:, i])
            index = int(100 * (1 + (s - a) / a))
            comparison = ("above_average" if index > 100 + step.index_threshold
                          else "below_average" if index < 100 - step.index_threshold else "within_avg_interval")
            rows.append((label, f"f{i}", a, s, index, np.absolute(index - 100), comparison, x[mask].shape[0]))
    table = pd.DataFrame(rows, columns=COLUMNS[:8])
    table["rank_index"] = table.groupby(["segment"])["feature_index_ranking"].rank(ascending=False)
    frame = pd.DataFrame.from_dict(bias, orient="index")
    frame["segment"] = frame.index
    table = table.merge(frame, how="outer", left_on=["segment"], right_on=["segment"])
    table = table.rename(columns={0: "equal_opp_diff"})
    table["limited_features_issue"] = np.where(table["equal_opp_diff"] > step.limited_features_threshold,
                                               "limited_features_issue", "no_issue")
    table = table.sort_values(by=["segment", "rank_index"], ascending=False)
    clean = table.loc[table["group_volume"] >= step.group_threshold]
    top = clean.sort_values(by=["segment", "rank_index"], ascending=True).groupby("segment").head(5)
    return clean, top


def test_group_threshold_edge(segment_pipeline):
    segments = {"ten": np.arange(20) < 10, "nine": np.arange(20) >= 11}
    p = segment_pipeline(ProfilerStep(group_threshold=10), x=np.arange(40.0).reshape(20, 2) + 1,
                         segments=segments, bias={"ten": 0.0, "nine": 0.0})
    p.run()
    assert set(p.store.profiler_dataframe_clean["segment"]) == {"ten"}
    assert set(p.store.profiler_dataframe_top5["segment"]) == {"ten"}


def test_thresholds_registry_and_missing_bias_metrics(segment_pipeline):
    metric = statistic(np.float64(1.0), np.float64(1.0))
    step = ProfilerStep(descriptive_metric=metric, index_threshold=5, limited_features_threshold=0.1,
                        group_threshold=7)
    p = segment_pipeline(step, x=np.ones((4, 1)), segments={"seg": FIRST_TWO}, bias=None)
    p.run()
    assert p.state == PipelineState.FAILED
    assert p.store.thresholds == [("ProfilerStep", "descriptive_metric", metric), ("ProfilerStep", "index_threshold", 5),
                                  ("ProfilerStep", "limited_features_threshold", 0.1),
                                  ("ProfilerStep", "group_threshold", 7)]
    assert not hasattr(p.store, "profiler_dataframe_clean")
    with pytest.raises(AttributeError, match="segment_bias_metrics"):
        step.execute(None, p)

    p.store.segment_bias_metrics = {"seg": 0.0}
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert len(p.store.thresholds) == 12


class Entropy:
    """An entropy that raises `error` for the columns whose first value is in `failing`."""

    def __init__(self, failing, error=RuntimeError):
        self.failing, self.error = failing, error

    def __call__(self, values):
        if len(values) and values[0] in self.failing:
            raise self.error("entropy failed")
        return np.float64(1.0)


# The whole columns start with 1 and 2; in segment "a" they start with 3 and 4, in "b" with 5 and 6.
ENTROPY_X = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
ENTROPY_SEGMENTS = {"a": np.array([False, True, False]), "b": np.array([False, False, True])}


@pytest.mark.parametrize(
    "failing, segment_failed, relative_failed",
    [
        # The very first pair: no entropy obtained yet.
        ({3.0}, [("a", "f0")], [("a", "f0")]),
        # A later pair after others succeeded: its relative entropy is not borrowed from them.
        ({6.0}, [("b", "f1")], [("b", "f1")]),
        ({5.0, 6.0}, [("b", "f0"), ("b", "f1")], [("b", "f0"), ("b", "f1")]),
        # The whole column failing: only the relative entropies.
        ({2.0}, None, [("a", "f1"), ("b", "f1")]),
    ],
)
def test_entropy_failures(segment_pipeline, monkeypatch, failing, segment_failed, relative_failed):
    monkeypatch.setattr(steps, "entropy", Entropy(failing))
    p = segment_pipeline(ProfilerStep(group_threshold=0), x=ENTROPY_X, segments=ENTROPY_SEGMENTS,
                         bias={"a": 0.0, "b": 0.0})
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert getattr(p.store, "entropy_segment_failed", None) == segment_failed
    assert p.store.relative_entropy_segment_failed == relative_failed
    assert len(p.store.profiler_dataframe_clean) == 4


def test_entropy_failure_lists_written_only_when_not_empty(segment_pipeline):
    p = segment_pipeline(ProfilerStep(group_threshold=0), x=ENTROPY_X, segments=ENTROPY_SEGMENTS,
                         bias={"a": 0.0, "b": 0.0})
    p.store.entropy_segment_failed = ["earlier"]
    p.run()
    assert p.store.entropy_segment_failed == ["earlier"]
    assert not hasattr(p.store, "relative_entropy_segment_failed")


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_entropy_guard_lets_interrupts_through(segment_pipeline, monkeypatch, error):
    monkeypatch.setattr(steps, "entropy", Entropy({5.0}, error))
    p = segment_pipeline(ProfilerStep(group_threshold=0), x=ENTROPY_X, segments=ENTROPY_SEGMENTS,
                         bias={"a": 0.0, "b": 0.0})
    with pytest.raises(error):
        p.run()
    assert not hasattr(p.store, "profiler_dataframe_clean")


# Columns that are no distribution: (whole column, segment mask). The entropy and its ratio are what scipy and
# numpy give (NaN or infinite), without a notice and without a failure.
NO_DISTRIBUTION = {
    "zero-in-segment": ([0.0, 0.0, 3.0, 4.0], FIRST_TWO),            # the segment's values sum to 0: NaN
    "one-value": ([5.0, 0.0, 0.0, 0.0], FIRST_TWO),                   # both entropies 0: a ratio 0 / 0
    "cancelling": ([1.0, -1.0, 2.0, 3.0], FIRST_TWO),                 # the segment's sum is 0 with values: -inf
    "all-zero": ([0.0, 0.0, 0.0, 0.0], FIRST_TWO),                    # NaN in the segment and the whole column
}


@pytest.mark.parametrize("column, mask", NO_DISTRIBUTION.values(), ids=NO_DISTRIBUTION.keys())
def test_entropy_of_no_distribution_without_a_warning(segment_pipeline, monkeypatch, column, mask):
    x = np.array(column)[:, None]
    taken = []

    def entropy(values):  # scipy's, recording what it gives
        taken.append(scipy.stats.entropy(values))
        return taken[-1]

    monkeypatch.setattr(steps, "entropy", entropy)
    p = segment_pipeline(ProfilerStep(group_threshold=0), x=x, segments={"seg": mask}, bias={"seg": 0.0})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        p.run()
    assert p.state == PipelineState.COMPLETE
    assert [str(w.message) for w in caught] == []
    assert not hasattr(p.store, "entropy_segment_failed") and not hasattr(p.store, "relative_entropy_segment_failed")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = [scipy.stats.entropy(x[mask, 0]), scipy.stats.entropy(x[:, 0])]
    np.testing.assert_array_equal(taken, expected)


def test_no_segments(segment_pipeline):
    p = segment_pipeline(ProfilerStep(), x=np.ones((3, 2)), segments={}, bias={"x": 0.5})
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert set(p.store.profiler_dataframe_clean.columns) == set(COLUMNS)
    assert p.store.profiler_dataframe_clean.empty and p.store.profiler_dataframe_top5.empty


def test_whole_column_results_are_taken_once_per_feature(segment_pipeline, monkeypatch):
    # With many segments the whole training column is the same every time: its statistic and entropy are
    # asked once per feature, where the first segment needs them, and every segment gets the same index.
    entropy_calls, statistic_calls = [], []

    def entropy(values):
        entropy_calls.append(len(values))
        return np.float64(1.0)

    def statistic(column):
        statistic_calls.append(len(column))
        return np.float64(column.sum())

    monkeypatch.setattr(steps, "entropy", entropy)
    x = np.arange(12.0).reshape(6, 2)
    segments = {f"s{i}": np.arange(6) // 2 == i for i in range(3)}
    p = segment_pipeline(ProfilerStep(descriptive_metric=statistic, group_threshold=0), x=x, segments=segments,
                         bias=dict.fromkeys(segments, 0.0))
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert entropy_calls == [2, 6, 2, 6] + [2, 2] * 2
    assert statistic_calls == [2, 6, 2, 6] + [2, 2] * 2
    table = p.store.profiler_dataframe_clean.sort_values(["segment", "feature_name"])
    whole = x.sum(axis=0)
    expected = [int(100 * (1 + (x[2 * i:2 * i + 2, f].sum() - whole[f]) / whole[f])) for i in range(3) for f in range(2)]
    assert table["feature_segment_index"].tolist() == expected
