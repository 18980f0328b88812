"""ProtectedStatsStep: sample volumes, proxy correlations and label-correlation differences per segment."""

import json
import warnings

import numpy as np
import pytest

from conftest import blocks
from vexo_core import BiasParams, PipelineState
from vexo_core.pipeline import Pipeline
from vexo_core.pipelines.steps import ProtectedStatsStep
from vexo_core.store import Store

# Groups with fewer than two rows or constant values make numpy warn; the step leaves that as it is.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

SAMPLING_COLUMNS = ["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg", "sample_issue1",
                    "sample_issue2", "sample_issue3", "group_volume"]
PROXY_COLUMNS = ["segment", "feature_name", "correlation", "proxy_issue", "group_volume", "rank_proxy"]
CORR_COLUMNS = ["segment", "feature_name", "corr_privileged", "corr_unprivileged", "correlation_difference",
                "correlation_issue", "group_volume", "rank_corr_diff"]


def segment_rows(spec):
    """Labels, protected values and segment masks from per-segment row lists [(label, protected), ...]."""
    rows = [row for block in spec.values() for row in block]
    y = np.array([label for label, _ in rows])
    protected = np.array([group for _, group in rows])
    return y, protected, blocks({name: len(block) for name, block in spec.items()})


def counts(priv_pos, priv_neg, unpriv_pos, unpriv_neg):
    return [(1, 1)] * priv_pos + [(0, 1)] * priv_neg + [(1, 0)] * unpriv_pos + [(0, 0)] * unpriv_neg


VOLUME_CASES = {
    # unprivileged 2 against privileged 3 rows is exactly 80 percent of the mean: no issue
    "edge": (counts(2, 1, 1, 1) + [(2, 1), (1, 5)], "no_issue", "no_issue", "no_issue"),
    "low_unpriv": (counts(3, 3, 1, 1), "no_issue", "low_unpriv_sample", "no_issue"),
    "low_priv": (counts(1, 1, 3, 3), "no_issue", "low_priv_sample", "no_issue"),
    # positive shares 0.7 and 0.5 differ by 0.19999999999999996
    "near_skew": (counts(5, 5, 7, 3), "no_issue", "no_issue", "no_issue"),
    "skew_priv": (counts(7, 3, 9, 1), "no_issue", "no_issue", "skewed_priv_sample"),
    "skew_unpriv": (counts(9, 1, 5, 5), "no_issue", "no_issue", "skewed_unpriv_sample"),
    "missing": (counts(2, 0, 2, 2), "missing_sample", "missing_sample", "missing_sample"),
    "empty": ([], "missing_sample", "missing_sample", "missing_sample"),
}


def test_sample_volumes_and_verdicts(segment_pipeline):
    y, protected, segments = segment_rows({name: case[0] for name, case in VOLUME_CASES.items()})
    x = np.arange(len(y), dtype=float)[:, None] % 5
    p = segment_pipeline(ProtectedStatsStep(group_threshold=0), x=x, y=y, protected=protected, segments=segments)
    p.run()
    assert p.state == PipelineState.COMPLETE
    table = p.store.sampling_dataframe_clean
    expected = [
        ("edge", 2, 1, 1, 1, "no_issue", "no_issue", "no_issue", 7),  # two rows outside both outcomes or groups
        ("low_unpriv", 3, 3, 1, 1, "no_issue", "low_unpriv_sample", "no_issue", 8),
        ("low_priv", 1, 1, 3, 3, "no_issue", "low_priv_sample", "no_issue", 8),
        ("near_skew", 5, 5, 7, 3, "no_issue", "no_issue", "no_issue", 20),
        ("skew_priv", 7, 3, 9, 1, "no_issue", "no_issue", "skewed_priv_sample", 20),
        ("skew_unpriv", 9, 1, 5, 5, "no_issue", "no_issue", "skewed_unpriv_sample", 20),
        ("missing", 2, 0, 2, 2, "missing_sample", "missing_sample", "missing_sample", 6),
        ("empty", 0, 0, 0, 0, "missing_sample", "missing_sample", "missing_sample", 0),
    ]
    assert list(table.columns) == SAMPLING_COLUMNS
    assert list(table.itertuples(index=False, name=None)) == expected
    assert json.loads(p.store.sampling_json) == {"columns": SAMPLING_COLUMNS, "index": list(range(8)),
                                                 "data": [list(row) for row in expected]}


@pytest.mark.parametrize("threshold, issue", [(50, "no_issue"), (50.1, "low_unpriv_sample"), (200, "low_unpriv_sample")])
def test_sampling_threshold_is_strict(segment_pipeline, threshold, issue):
    y, protected, segments = segment_rows({"s": counts(3, 3, 1, 1)})  # unprivileged: 50 percent of the mean
    p = segment_pipeline(ProtectedStatsStep(sampling_threshold=threshold, group_threshold=0), x=np.ones((8, 1)),
                         y=y, protected=protected, segments=segments)
    p.run()
    assert p.store.sampling_dataframe_clean["sample_issue2"].tolist() == [issue]


# Segment "s": ten rows, five of each group; segment 2: three rows of one group only.
PROXY_PROTECTED = np.array([0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0])
PROXY_X = np.column_stack([
    [5, 3, 6, 2, 4, 1, 4, 2, 0, 3, 1, 2, 3],            # neg: -0.577 in "s"
    [1, 5, 2, 4, 3, 2, 4, 3, 5, 1.5, 3, 1, 2],          # weak: 0.037
    [1, 2, 1, 2, 1, 3, 2, 3, 3, 2, 1, 2, 2],            # twin_a: 0.775
    [1, 2, 1, 2, 1, 3, 2, 3, 3, 2, 1, 2, 2],            # twin_b: the same
    [7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1, 2, 3],            # const: constant in "s", no correlation
]).astype(float)
PROXY_NAMES = ["neg", "weak", "twin_a", "twin_b", "const"]
PROXY_SEGMENTS = {"s": np.arange(13) < 10, 2: np.arange(13) >= 10}


def test_proxy_table(segment_pipeline):
    p = segment_pipeline(ProtectedStatsStep(group_threshold=0), x=PROXY_X, names=PROXY_NAMES,
                         protected=PROXY_PROTECTED, y=np.arange(13) % 2, segments=PROXY_SEGMENTS)
    p.run()
    assert p.state == PipelineState.COMPLETE
    table = p.store.proxy_dataframe_clean
    assert list(table.columns) == PROXY_COLUMNS
    # Ascending by segment (numbers first), then rank; the rows without a correlation last.
    assert table.index.tolist() == [5, 6, 7, 8, 9, 2, 3, 1, 0, 4]
    assert table["segment"].tolist() == [2] * 5 + ["s"] * 5
    assert table["feature_name"].tolist() == PROXY_NAMES + ["twin_a", "twin_b", "weak", "neg", "const"]
    s_rows = table[table["segment"] == "s"]
    # A strong negative correlation is a proxy but ranks last among the correlations.
    assert s_rows["proxy_issue"].tolist() == ["proxy_issue", "proxy_issue", "no_issue", "proxy_issue", "no_issue"]
    assert s_rows["rank_proxy"].tolist()[:4] == [1.5, 1.5, 3.0, 4.0]
    assert s_rows["correlation"].iloc[3] == pytest.approx(-0.5773502691896257)
    # One group only: no correlation, no issue, no rank.
    one_group = table[table["segment"] == 2]
    assert one_group["correlation"].isna().all() and one_group["rank_proxy"].isna().all()
    assert set(one_group["proxy_issue"]) == {"no_issue"}
    assert json.loads(p.store.proxy_json)["data"][0] == [2, "neg", None, "no_issue", 3, None]


def test_proxy_threshold_is_strict_and_not_recorded(segment_pipeline):
    twin = abs(np.corrcoef(PROXY_X[:10, 2], PROXY_PROTECTED[:10])[0][1])
    step = ProtectedStatsStep(1, 2, 3, 4, twin, 0)
    p = segment_pipeline(step, x=PROXY_X, names=PROXY_NAMES, protected=PROXY_PROTECTED, y=np.arange(13) % 2,
                         segments=PROXY_SEGMENTS)
    p.run()
    assert set(p.store.proxy_dataframe_clean["proxy_issue"]) == {"no_issue"}
    assert p.store.thresholds == [("ProtectedStatsStep", "group_threshold", 0),
                                  ("ProtectedStatsStep", "sampling_threshold", 1),
                                  ("ProtectedStatsStep", "skew_threshold", 2),
                                  ("ProtectedStatsStep", "correlation_threshold", 4),
                                  ("ProtectedStatsStep", "limited_features_threshold", 3)]


# Segment "both": six privileged and six unprivileged rows (labels 0,0,0,1,1,1 in each) and one row of
# another group; segment "no_unpriv": four privileged rows.
ASC = [1, 2, 3, 4, 5, 6]
CORR_X = np.column_stack([
    ASC + ASC + [0] + [1, 2, 3, 4],              # same: 0.878 in both groups
    ASC + ASC[::-1] + [0] + [1, 2, 3, 4],        # mirror: 0.878 and -0.878
    ASC + [1, 3, 2, 2, 3, 1] + [0] + [4, 3, 2, 1],  # differs: 0.878 and 0.0
]).astype(float)
CORR_Y = np.array([0, 0, 0, 1, 1, 1] * 2 + [1] + [0, 1, 0, 1])
CORR_PROTECTED = np.array([1] * 6 + [0] * 6 + [7] + [1] * 4)
CORR_SEGMENTS = {"both": np.arange(17) < 13, "no_unpriv": np.arange(17) >= 13}


def test_label_correlation_difference_table(segment_pipeline):
    p = segment_pipeline(ProtectedStatsStep(group_threshold=0), x=CORR_X, y=CORR_Y, protected=CORR_PROTECTED,
                         names=["same", "mirror", "differs"], segments=CORR_SEGMENTS)
    p.run()
    assert p.state == PipelineState.COMPLETE
    table = p.store.corr_dataframe_clean
    assert list(table.columns) == CORR_COLUMNS
    # Descending by segment, then rank: the smallest difference first, no difference last.
    assert table["segment"].tolist() == ["no_unpriv"] * 3 + ["both"] * 3
    assert table.index.tolist() == [3, 4, 5, 0, 1, 2]
    both = table[table["segment"] == "both"]
    assert both["corr_privileged"].tolist() == pytest.approx([0.8783100656536799] * 3)
    assert both["corr_unprivileged"].tolist() == pytest.approx([0.8783100656536799, 0.8783100656536799, 0.0])
    assert both["correlation_issue"].tolist() == ["no_issue", "no_issue", "correlation_issue"]
    assert both["rank_corr_diff"].tolist() == [2.5, 2.5, 1.0]
    assert both["group_volume"].tolist() == [13] * 3
    # An empty group: no correlation, a correlation issue, no rank.
    empty = table[table["segment"] == "no_unpriv"]
    assert empty["corr_unprivileged"].isna().all() and empty["correlation_difference"].isna().all()
    assert empty["rank_corr_diff"].isna().all()
    assert set(empty["correlation_issue"]) == {"correlation_issue"}
    data = json.loads(p.store.corr_json)
    assert data["columns"] == CORR_COLUMNS and data["index"] == [3, 4, 5, 0, 1, 2]
    assert data["data"][0] == ["no_unpriv", "same", 0.4472135955, None, None, "correlation_issue", 4, None]


# Correlations without a value (label, protected, f0, f1): f0 is constant in every segment and group, "one_priv"
# has a privileged group of one row, "no_priv" none, and "single" is one row.
NO_CORRELATION = {
    "flat": [(0, 1, 4.0, 1.0), (1, 1, 4.0, 2.0), (1, 1, 4.0, 3.0), (0, 0, 4.0, 5.0), (1, 0, 4.0, 1.0),
             (0, 0, 4.0, 2.0)],
    "one_priv": [(1, 1, 4.0, 2.0), (0, 0, 4.0, 3.0), (1, 0, 4.0, 1.0)],
    "no_priv": [(0, 0, 4.0, 2.0), (1, 0, 4.0, 5.0), (1, 0, 4.0, 1.0)],
    "single": [(1, 1, 4.0, 2.0)],
}


def test_correlations_without_a_value_are_numpys_nan_without_a_warning(segment_pipeline):
    rows = [row for block in NO_CORRELATION.values() for row in block]
    y, protected, x = (np.array([r[0] for r in rows]), np.array([r[1] for r in rows]),
                       np.array([r[2:] for r in rows]))
    segments = blocks({name: len(block) for name, block in NO_CORRELATION.items()})
    p = segment_pipeline(ProtectedStatsStep(group_threshold=0), x=x, y=y, protected=protected, segments=segments)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        p.run()
    assert p.state == PipelineState.COMPLETE
    assert [str(w.message) for w in caught] == []

    def corrcoef(a, b):  # numpy's value, its notices aside
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            return np.corrcoef(a, b)[0][1]

    proxy, corr = p.store.proxy_dataframe_clean, p.store.corr_dataframe_clean
    for name, mask in segments.items():
        for i, feature in enumerate(["f0", "f1"]):
            proxy_row = (proxy["segment"] == name) & (proxy["feature_name"] == feature)
            np.testing.assert_array_equal(proxy.loc[proxy_row, "correlation"], [corrcoef(x[mask, i], protected[mask])])
            corr_row = (corr["segment"] == name) & (corr["feature_name"] == feature)
            for group, column in ((1, "corr_privileged"), (0, "corr_unprivileged")):
                in_group = mask & (protected == group)
                np.testing.assert_array_equal(corr.loc[corr_row, column], [abs(corrcoef(x[in_group, i], y[in_group]))])
    assert proxy.loc[proxy["feature_name"] == "f0", "correlation"].isna().all()
    assert corr.loc[(corr["segment"] == "flat") & (corr["feature_name"] == "f1"), "corr_privileged"].item() > 0.8


@pytest.mark.parametrize("offset, issue", [(0, "correlation_issue"), (1, "no_issue")])
def test_correlation_threshold_edge(segment_pipeline, offset, issue):
    difference = abs(np.corrcoef(CORR_X[6:12, 2], CORR_Y[6:12])[0][1] - np.corrcoef(CORR_X[:6, 2], CORR_Y[:6])[0][1])
    threshold = np.nextafter(difference, 1.0) if offset else difference
    p = segment_pipeline(ProtectedStatsStep(correlation_threshold=threshold, group_threshold=0), x=CORR_X[:13],
                         y=CORR_Y[:13], protected=CORR_PROTECTED[:13], names=["same", "mirror", "differs"],
                         segments={"both": np.ones(13, dtype=bool)})
    p.run()
    table = p.store.corr_dataframe_clean
    assert table.loc[table["feature_name"] == "differs", "correlation_issue"].tolist() == [issue]


def test_group_threshold_edge_in_every_table(segment_pipeline):
    y, protected, segments = segment_rows({"ten": counts(3, 2, 3, 2), "nine": counts(3, 2, 2, 2)})
    x = np.arange(38.0).reshape(19, 2) % 7
    p = segment_pipeline(ProtectedStatsStep(group_threshold=10), x=x, y=y, protected=protected, segments=segments)
    p.run()
    for field in ("sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean"):
        assert set(getattr(p.store, field)["segment"]) == {"ten"}, field


def test_no_segments(segment_pipeline):
    p = segment_pipeline(ProtectedStatsStep(), x=np.ones((3, 2)), segments={}, bias={"a": 0.5})
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert len(p.store.thresholds) == 5
    for field, json_field, columns in [("sampling_dataframe_clean", "sampling_json", SAMPLING_COLUMNS),
                                       ("proxy_dataframe_clean", "proxy_json", PROXY_COLUMNS),
                                       ("corr_dataframe_clean", "corr_json", CORR_COLUMNS)]:
        table = getattr(p.store, field)
        assert list(table.columns) == columns and table.empty
        assert json.loads(getattr(p.store, json_field)) == {"columns": columns, "index": [], "data": []}


def test_no_segments_need_no_dataset_or_bias_question():
    store = Store()
    store.segment_labels = {}
    store.segment_bias_metrics = {"a": 0.5}  # an empty dict gives a bias table without its column
    p = Pipeline("Segments", [ProtectedStatsStep()], store=store)
    p.run()
    assert p.state == PipelineState.COMPLETE
    for field in ("sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean"):
        assert getattr(p.store, field).empty, field


@pytest.mark.filterwarnings("ignore:elementwise comparison failed:FutureWarning")
@pytest.mark.parametrize(
    "params, message",
    [
        (BiasParams("g", 1, 0, "yes", 0), "positive_outcome_label 'yes' cannot be compared element-wise with y_train"),
        (BiasParams("g", 1, 0, 1, "no"), "negative_outcome_label 'no' cannot be compared element-wise with y_train"),
        (BiasParams("g", "Male", 0, 1, 0), "privileged 'Male' cannot be compared element-wise with protected_train"),
        (BiasParams("g", 1, "Female", 1, 0),
         "unprivileged 'Female' cannot be compared element-wise with protected_train"),
    ],
)
def test_value_that_cannot_be_compared_is_a_configuration_error(segment_pipeline, caplog, params, message):
    y, protected, segments = segment_rows({"s": counts(2, 2, 2, 2)})
    p = segment_pipeline(ProtectedStatsStep(group_threshold=0), x=np.arange(8.0)[:, None], y=y, protected=protected,
                         segments=segments, bias_params=params)
    p.run()
    assert p.state == PipelineState.FAILED
    error = caplog.records[-1].exc_info[1]
    assert type(error) is ValueError and str(error) == message
    assert not hasattr(p.store, "sampling_dataframe_clean")
    assert len(p.store.thresholds) == 5


@pytest.mark.parametrize(
    "mask",
    [
        np.array([True, False, True, False, True]),
        np.array([True, True, False, False, True, True, False, False, True, True])[::2],  # a strided view
        np.array([1, 0, 1, 0, 1]),  # numpy takes integers as row positions: five rows
        [True, False, True, False, True],
    ],
)
def test_volumes_count_rows_as_numpy_selects_them(segment_pipeline, mask):
    x = np.arange(10.0).reshape(5, 2)
    y, protected = np.array([1, 0, 1, 0, 1]), np.array([1, 1, 0, 0, 1])
    p = segment_pipeline(ProtectedStatsStep(group_threshold=0), x=x, y=y, protected=protected, segments={"s": mask})
    p.run()
    row = p.store.sampling_dataframe_clean.iloc[0]
    expected = [x[(y == 1) & (protected == 1) & mask].shape[0], x[(y == 0) & (protected == 1) & mask].shape[0],
                x[(y == 1) & (protected == 0) & mask].shape[0], x[(y == 0) & (protected == 0) & mask].shape[0]]
    assert row.iloc[1:5].tolist() == expected
    assert row["group_volume"] == x[mask].shape[0]


def test_mask_of_another_length_ends_the_run(segment_pipeline, caplog):
    p = segment_pipeline(ProtectedStatsStep(), x=np.ones((3, 1)), segments={"s": np.ones(4, dtype=bool)})
    p.run()
    assert p.state == PipelineState.FAILED
    assert caplog.records[-1].exc_info[0] is IndexError
