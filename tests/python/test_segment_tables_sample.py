"""The profiler and the protected-group statistics on the shipped sample, checked against pandas."""

import numpy as np
import pandas as pd
import pytest

from vexo_core import PipelineState

# Two large level segments: "Self-employed" (code 2) holds the planted bias, "South" (code 2) does not.
PLANTED = ["2__employment_type", "2__region"]

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


@pytest.fixture(scope="module")
def analysed(identify_run):
    """The identify sequence's run: its segments and bias values are the segment steps' own."""
    pipeline, caught = identify_run
    assert not [w for w in caught if "append method is deprecated" in str(w.message)]
    dataset = pipeline.store.dataset
    frame = pd.DataFrame(dataset.x_train, columns=list(dataset.get_dataset_column_names()))
    frame["label"], frame["protected"] = dataset.y_train, dataset.protected_train
    return pipeline, frame, pipeline.store.segment_labels, pipeline.store.segment_bias_metrics


def test_run_completes_with_the_planted_segments_in_every_table(analysed):
    pipeline, frame, segments, _ = analysed
    assert pipeline.state == PipelineState.COMPLETE
    store = pipeline.store
    large = [label for label, mask in segments.items() if mask.sum() >= 1000]
    assert set(PLANTED) <= set(large) < set(segments)
    features = frame.shape[1] - 2
    assert store.profiler_dataframe_clean.shape == (len(large) * features, 11)
    assert store.profiler_dataframe_top5.shape == (len(large) * 5, 6)
    assert store.sampling_dataframe_clean.shape == (len(large), 9)
    assert store.proxy_dataframe_clean.shape == (len(large) * features, 6)
    assert store.corr_dataframe_clean.shape == (len(large) * features, 8)
    for field in ("profiler_dataframe_clean", "sampling_dataframe_clean", "proxy_dataframe_clean",
                  "corr_dataframe_clean"):
        assert set(getattr(store, field)["segment"]) == set(large), field


def test_profiler_statistics_against_pandas(analysed):
    pipeline, frame, segments, bias = analysed
    table = pipeline.store.profiler_dataframe_clean
    for label in PLANTED:
        rows = table[table["segment"] == label].set_index("feature_name")
        segment = frame[segments[label]]
        for name in frame.columns[:-2]:
            s, a = segment[name].mean(), frame[name].mean()
            assert rows.loc[name, "feature_segment_statistic"] == pytest.approx(s, rel=1e-12)
            assert rows.loc[name, "feature_all_statistic"] == pytest.approx(a, rel=1e-12)
            assert rows.loc[name, "feature_segment_index"] == int(100 * (1 + (s - a) / a))
        assert (rows["group_volume"] == len(segment)).all()
        assert (rows["equal_opp_diff"] == bias[label]).all()


def test_sample_volumes_against_pandas(analysed):
    pipeline, frame, segments, _ = analysed
    table = pipeline.store.sampling_dataframe_clean.set_index("segment")
    for label in table.index:
        counts = frame[segments[label]].groupby(["protected", "label"]).size()
        assert table.loc[label, ["vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg"]].tolist() == [
            counts[(1, 1)], counts[(1, 0)], counts[(0, 1)], counts[(0, 0)]], label


def test_correlations_against_pandas(analysed):
    pipeline, frame, segments, _ = analysed
    # Only the planted segments' rows: a lookup in an index mixing cluster numbers and level names makes
    # pandas warn about comparing them.
    proxy, corr = (table[table["segment"].isin(PLANTED)].set_index(["segment", "feature_name"])
                   for table in (pipeline.store.proxy_dataframe_clean, pipeline.store.corr_dataframe_clean))
    for label in PLANTED:
        segment = frame[segments[label]]
        privileged, unprivileged = segment[segment["protected"] == 1], segment[segment["protected"] == 0]
        for name in frame.columns[:-2]:
            expected = segment[name].corr(segment["protected"])
            got = proxy.loc[(label, name), "correlation"]
            assert (np.isnan(got) and np.isnan(expected)) or got == pytest.approx(expected, abs=1e-12)
            expected_diff = abs(abs(unprivileged[name].corr(unprivileged["label"]))
                                - abs(privileged[name].corr(privileged["label"])))
            got = corr.loc[(label, name), "correlation_difference"]
            assert (np.isnan(got) and np.isnan(expected_diff)) or got == pytest.approx(expected_diff, abs=1e-12)
    # Among the self-employed the recorded credit score understates women's record: it stands in for gender.
    assert proxy.loc[("2__employment_type", "credit_score"), "proxy_issue"] == "proxy_issue"
    assert (proxy.loc["2__region", "proxy_issue"] == "no_issue").all()


def test_issue_table_and_summary(analysed):
    pipeline, _, segments, _ = analysed
    store = pipeline.store
    for field in ("sampling_json", "proxy_json", "corr_json", "issues_json", "issues__summary_json"):
        assert isinstance(getattr(store, field), str), field
    issues = store.issues_dataframe_final
    assert set(issues["segment"]) == set(segments)
    # In issue-table order: cluster numbers before level names, each ascending.
    small = [label for label, mask in segments.items() if mask.sum() < 1000]
    small = sorted(s for s in small if not isinstance(s, str)) + sorted(s for s in small if isinstance(s, str))
    summary = store.issues_summary.set_index(["issue", "features"], drop=False)
    assert summary["issue"].iloc[-1] == "low_volume_group" and summary["segments"].iloc[-1] == small
    # Every level segment is constant in its own column, so it has a correlation issue on that column;
    # the self-employed also have the planted proxy, and they alone.
    rows = issues[issues["segment"] == "2__region"]
    assert rows["issue"].tolist()[:2] == ["correlation_issue", "no_volume_issue"]
    assert rows["features"].iloc[0] == ["region"]
    rows = issues[issues["segment"] == "2__employment_type"].set_index("issue")
    assert rows.loc["proxy_issue", "features"] == ["credit_score"]
    assert summary.loc[("proxy_issue", "credit_score"), "segments"] == ["2__employment_type"]
