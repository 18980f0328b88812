"""ProtectedStatsStep's last stage: the issue table, the issue summary and the step's ten store writes."""

import json
import math
import warnings

import numpy as np
import pytest

from vexo_core import PipelineState, Store
from vexo_core.pipelines.steps import ProfilerStep, ProtectedStatsStep

# Degenerate groups make numpy warn; the step leaves that as it is.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

FIELDS = ["sampling_dataframe_clean", "sampling_json", "proxy_dataframe_clean", "proxy_json", "corr_dataframe_clean",
          "corr_json", "issues_dataframe_final", "issues_json", "issues_summary", "issues__summary_json"]

Y3 = [0, 0, 0, 1, 1, 1]
# Rows (label, protected, f0, f1) per segment; cluster numbers and level names mixed.
SEGMENTS = {
    # f0 stands in for the group (proxy); f1 goes with the label in one group only (correlation issue)
    0: [(y, 1, 10 + i % 3, 1 + i) for i, y in enumerate(Y3)]
       + [(y, 0, i % 3, [1, 3, 2, 2, 3, 1][i]) for i, y in enumerate(Y3)],
    # privileged 9 of 10 favourable, unprivileged 5 of 10: skewed against the unprivileged group
    "1__lvl": [(1, 1, v, w) for v, w in zip([1, 2, 3, 1, 2, 3, 1, 2, 3], [2, 1, 2, 1, 2, 1, 2, 1, 2])] + [(0, 1, 2, 2)]
              + [(1, 0, v, w) for v, w in zip([1, 2, 3, 1, 2], [1, 2, 1, 2, 1])]
              + [(0, 0, v, w) for v, w in zip([1, 2, 3, 1, 2], [2, 1, 2, 1, 2])],
    # five rows, no unfavourable privileged row: missing sample and low volume
    2: [(1, 1, 1, 2), (1, 1, 2, 1), (1, 0, 3, 3), (0, 0, 1, 2), (0, 0, 2, 2)],
    # nine privileged rows against three unprivileged (whose f1 is constant: no correlation)
    "0__lvl": [(y, 1, v, w) for y, v, w in zip([1, 1, 1, 1, 1, 0, 0, 0, 0], [1, 2, 3, 1, 2, 3, 1, 2, 3],
                                               [1, 2, 1, 2, 1, 2, 1, 2, 1])]
              + [(1, 0, 1, 2), (1, 0, 3, 2), (0, 0, 2, 2)],
    # nothing to report
    3: [(y, 1, v, w) for y, v, w in zip(Y3, [1, 2, 3, 1, 2, 3], [2, 1, 2, 2, 1, 2])]
       + [(y, 0, v, w) for y, v, w in zip(Y3, [3, 2, 1, 3, 2, 1], [1, 2, 2, 2, 2, 1])],
}
# 0.21 is above the threshold; 0.2, -0.5 and NaN are not; "only_bias" has no rows.
BIAS = {0: 0.21, "1__lvl": 0.2, 2: -0.5, "0__lvl": math.nan, 3: 0.0, "only_bias": 0.3}


def fixture_arrays(segments):
    rows = [row for block in segments.values() for row in block]
    masks, start = {}, 0
    for name, block in segments.items():
        mask = np.zeros(len(rows), dtype=bool)
        mask[start:start + len(block)] = True
        masks[name] = mask
        start += len(block)
    return dict(y=np.array([r[0] for r in rows]), protected=np.array([r[1] for r in rows]),
                x=np.array([[r[2], r[3]] for r in rows], dtype=float), segments=masks)


@pytest.fixture
def issues_run(segment_pipeline):
    step = ProtectedStatsStep(correlation_threshold=0.8, proxy_threshold=0.9, group_threshold=10)
    p = segment_pipeline(step, bias=BIAS, **fixture_arrays(SEGMENTS))
    p.run()
    assert p.state == PipelineState.COMPLETE
    return p


ISSUES = [  # (row label, segment, issue, features)
    (13, 0, "correlation_issue", ["f1"]),
    (11, 0, "limited_features_issue", None),
    (6, 0, "no_volume_issue", None),
    (16, 0, "proxy_issue", ["f0"]),
    (0, 0, None, None),
    (14, 2, "correlation_issue", ["f0", "f1"]),  # no correlation in a group with one label value
    (8, 2, "low_volume_group", None),
    (2, 2, "missing_sample", None),
    (10, 3, "no_volume_issue", None),
    (4, 3, None, None),
    (15, "0__lvl", "correlation_issue", ["f1"]),
    (3, "0__lvl", "low_unpriv_sample", None),
    (9, "0__lvl", "no_volume_issue", None),
    (7, "1__lvl", "no_volume_issue", None),
    (5, "1__lvl", "skewed_unpriv_sample", None),
    (1, "1__lvl", None, None),
    (12, "only_bias", "limited_features_issue", None),
]

SUMMARY = [  # (row label, issue, features, segments)
    (0, "correlation_issue", "f1", [0, "0__lvl"]),
    (1, "limited_features_issue", "N/A", [0, "only_bias"]),
    (2, "low_unpriv_sample", "N/A", ["0__lvl"]),
    (4, "proxy_issue", "f0", [0]),
    (5, "skewed_unpriv_sample", "N/A", ["1__lvl"]),
    (0, "low_volume_group", None, [2]),
    (1, "missing_sample", None, [2]),
]


def cells(table):
    """Rows as tuples with missing values as None."""
    return [tuple(None if not isinstance(v, list) and v is not None and v != v else v for v in row)
            for row in table.itertuples(name=None)]


def test_issue_table_in_full(issues_run):
    p = issues_run
    table = p.store.issues_dataframe_final
    assert list(table.columns) == ["segment", "issue", "features"]
    assert cells(table) == ISSUES
    assert json.loads(p.store.issues_json) == {
        "columns": ["segment", "issue", "features"],
        "index": [row[0] for row in ISSUES],
        "data": [list(row[1:]) for row in ISSUES],
    }


def test_issue_summary_in_full(issues_run):
    p = issues_run
    summary = p.store.issues_summary
    assert list(summary.columns) == ["issue", "features", "segments"]
    assert cells(summary) == SUMMARY
    assert p.store.issues__summary_json == (
        '{"columns":["issue","features","segments"],"index":[0,1,2,4,5,0,1],"data":['
        '["correlation_issue","f1",[0,"0__lvl"]],["limited_features_issue","N\\/A",[0,"only_bias"]],'
        '["low_unpriv_sample","N\\/A",["0__lvl"]],["proxy_issue","f0",[0]],["skewed_unpriv_sample","N\\/A",["1__lvl"]],'
        '["low_volume_group",null,[2]],["missing_sample",null,[2]]]}')


def test_no_append_warning_and_writes_in_order(segment_pipeline):
    written = []

    class RecordingStore(Store):
        def __setattr__(self, name, value):
            written.append(name)
            super().__setattr__(name, value)

    step = ProtectedStatsStep(correlation_threshold=0.8, proxy_threshold=0.9, group_threshold=10)
    p = segment_pipeline(step, bias=BIAS, **fixture_arrays(SEGMENTS))
    store = RecordingStore()
    for name in ("dataset", "bias_params", "segment_labels", "segment_bias_metrics"):
        setattr(store, name, getattr(p.store, name))
    p.store = store
    written.clear()
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message=".*append method is deprecated.*")
        p.run()
    assert p.state == PipelineState.COMPLETE
    assert written == ["thresholds"] + FIELDS


@pytest.mark.parametrize("rows, volume_issue", [(10, "no_volume_issue"), (9, "low_volume_group")])
def test_group_threshold_edge(segment_pipeline, rows, volume_issue):
    y = np.array([1, 0] * 5)[:rows]
    protected = np.array([1, 1, 0, 0] * 3)[:rows]
    p = segment_pipeline(ProtectedStatsStep(group_threshold=10), x=np.arange(rows, dtype=float)[:, None] % 3, y=y,
                         protected=protected, segments={"s": np.ones(rows, dtype=bool)})
    p.run()
    assert volume_issue in p.store.issues_dataframe_final["issue"].tolist()
    kept = rows >= 10
    for field in ("sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean"):
        assert (not getattr(p.store, field).empty) == kept, field
    summary = p.store.issues_summary
    assert ("low_volume_group" in summary["issue"].tolist()) == (not kept)


@pytest.mark.parametrize("priv, unpriv, skew_row", [((9, 1), (5, 5), True), ((5, 5), (9, 1), False)])
def test_only_the_unprivileged_skew_is_reported(segment_pipeline, priv, unpriv, skew_row):
    rows = [(1, 1)] * priv[0] + [(0, 1)] * priv[1] + [(1, 0)] * unpriv[0] + [(0, 0)] * unpriv[1]
    y, protected = np.array([r[0] for r in rows]), np.array([r[1] for r in rows])
    p = segment_pipeline(ProtectedStatsStep(group_threshold=0), x=np.arange(20.0)[:, None] % 4, y=y,
                         protected=protected, segments={"s": np.ones(20, dtype=bool)})
    p.run()
    sampling = p.store.sampling_dataframe_clean
    assert sampling["sample_issue3"].tolist() == ["skewed_unpriv_sample" if skew_row else "skewed_priv_sample"]
    assert ("skewed_unpriv_sample" in p.store.issues_dataframe_final["issue"].tolist()) == skew_row


def test_nothing_to_report_gives_an_empty_summary(segment_pipeline):
    arrays = fixture_arrays({3: SEGMENTS[3]})
    p = segment_pipeline(ProtectedStatsStep(group_threshold=12), bias={3: 0.0}, **arrays)
    p.run()
    assert cells(p.store.issues_dataframe_final) == [(1, 3, "no_volume_issue", None), (0, 3, None, None)]
    assert p.store.issues_summary.empty
    assert json.loads(p.store.issues__summary_json) == {"columns": ["issue", "features", "segments"], "index": [],
                                                        "data": []}


@pytest.mark.parametrize("bias, error, text", [(None, AttributeError, "segment_bias_metrics"),
                                              ({}, KeyError, "equal_opp_diff")])
def test_bias_values_absent_or_empty_end_the_run(segment_pipeline, caplog, bias, error, text):
    p = segment_pipeline(ProtectedStatsStep(), x=np.ones((2, 1)), segments={}, bias=bias)
    p.run()
    assert p.state == PipelineState.FAILED
    assert caplog.records[-1].exc_info[0] is error and text in str(caplog.records[-1].exc_info[1])
    assert len(p.store.thresholds) == 5
    assert not any(hasattr(p.store, field) for field in FIELDS)


def test_no_segments_but_bias_values(segment_pipeline):
    p = segment_pipeline(ProtectedStatsStep(), x=np.ones((2, 1)), segments={}, bias={"a": 0.5, "b": 0.1})
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert cells(p.store.issues_dataframe_final) == [(0, "a", "limited_features_issue", None)]
    assert cells(p.store.issues_summary) == [(0, "limited_features_issue", "N/A", ["a"])]


# The step lists each group's values with group_keys=False: pandas then gives the frame it gives by default,
# without its notice on grouping an empty table.
@pytest.mark.parametrize("rows", [
    pytest.param([], id="empty"),
    pytest.param([(0, "no_issue", "f0")], id="one-row"),
    pytest.param([(0, "proxy_issue", "f0"), ("1__lvl", "proxy_issue", "f1"), (0, "proxy_issue", "f1"),
                  (2, "no_issue", "f0")], id="mixed-segment-names"),
])
def test_grouped_lists_equal_pandas_default(rows):
    import pandas as pd

    table = pd.DataFrame(rows, columns=["segment", "issue", "feature_name"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        expected = table.groupby(["segment", "issue"])["feature_name"].apply(list).reset_index(name="Features")
    got = table.groupby(["segment", "issue"], group_keys=False)["feature_name"].apply(list)
    pd.testing.assert_frame_equal(got.reset_index(name="Features"), expected)


@pytest.mark.parametrize("case", ["nothing-to-report", "no-segments"])
def test_empty_groupings_raise_no_future_warning(segment_pipeline, case):
    if case == "nothing-to-report":  # no segment with missing samples or low volume
        p = segment_pipeline(ProtectedStatsStep(group_threshold=12), bias={3: 0.0}, **fixture_arrays({3: SEGMENTS[3]}))
    else:  # no proxy or correlation rows at all
        p = segment_pipeline(ProtectedStatsStep(), x=np.ones((2, 1)), segments={}, bias={"a": 0.5})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        p.run()
    assert p.state == PipelineState.COMPLETE
    assert [str(w.message) for w in caught if issubclass(w.category, FutureWarning)] == []
    # No segment has a low or skewed sample, so the issues merged into start all missing: the merged column
    # is still text with NaN for "no issue", as pandas 1.5 merges it and as its later versions will.
    table = p.store.issues_dataframe_final
    assert table["issue"].dtype == object
    assert [type(v) for v in table["issue"] if not isinstance(v, str)] == [float] * table["issue"].isna().sum()


@pytest.mark.parametrize("threshold, flagged", [(0.2, {"0"}), (0.0, {"0", "1__lvl"}),
                                                (-1.0, {"0", "1__lvl", "2", "3"})])
def test_profiler_and_issue_table_give_one_limited_features_verdict(segment_pipeline, threshold, flagged):
    # Text labels only: the profiler sorts by segment. NaN is never above the threshold.
    segments = {str(name): rows for name, rows in SEGMENTS.items()}
    bias = {str(name): value for name, value in BIAS.items()}
    p = segment_pipeline(ProfilerStep(limited_features_threshold=threshold, group_threshold=0), bias=bias,
                         **fixture_arrays(segments))
    p.steps.append(ProtectedStatsStep(limited_features_threshold=threshold, group_threshold=0))
    p.run()
    assert p.state == PipelineState.COMPLETE
    profiled = p.store.profiler_dataframe_clean
    issues = p.store.issues_dataframe_final
    by_profiler = set(profiled.loc[profiled["limited_features_issue"] == "limited_features_issue", "segment"])
    by_issue_table = set(issues.loc[issues["issue"] == "limited_features_issue", "segment"])
    assert by_profiler == flagged
    assert by_issue_table == flagged | {"only_bias"}  # a bias value without rows is still a segment here
