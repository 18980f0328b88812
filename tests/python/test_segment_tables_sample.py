"""The profiler and the protected-group statistics on the shipped sample, checked against pandas."""

import warnings

import numpy as np
import pandas as pd
import pytest

from vexo_core import (BiasParams, DefaultRandomForestClassifier, Dropna, EncodeLabels, Pipeline, PipelineState,
                       Store, dataset_loader_from_pandas, load_sample, metric_diff, true_pos_rate)
from vexo_core.pipelines.steps import ProfilerStep, ProtectedStatsStep
from vexo_core.utils import split_dataset

# The level segments that hold the planted bias: "Self-employed" and "South" are code 2 of their columns.
PLANTED = ["2__employment_type", "2__region"]

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


@pytest.fixture(scope="module")
def analysed():
    loader = dataset_loader_from_pandas(data=load_sample("loan_approval"), label="approved",
                                        bias_params=BiasParams("gender", "Male", "Female", 1, 0),
                                        transforms=[Dropna, EncodeLabels])
    dataset, bias_params = loader.get_initial_dataset(), loader.bias_params
    names = list(dataset.get_dataset_column_names())

    # Level segments and their bias values, as the segment steps make them.
    segments = {}
    for col in dataset.col["cat_col"]:
        values = dataset.x_train[:, names.index(col)]
        for level in np.unique(values):
            segments[f"{int(level)}__{col}"] = values == level
    model = DefaultRandomForestClassifier()
    model.fit(dataset.x_train, dataset.y_train)
    bias = {}
    for label, mask in segments.items():
        _, valid, _ = split_dataset(dataset.x_train[mask], [0.7, 0.3, 0.0], 4)
        valid = list(valid)
        bias[label] = metric_diff(metric=true_pos_rate, pred=model.predict(dataset.x_train[mask][valid]),
                                  label=dataset.y_train[mask][valid], protected=dataset.protected_train[mask][valid],
                                  privileged=bias_params.privileged, unprivileged=bias_params.unprivileged,
                                  positive_outcome_label=bias_params.positive_outcome_label,
                                  negative_outcome_label=bias_params.negative_outcome_label)["true_pos_rate"]

    store = Store()
    store.dataset, store.bias_params, store.segment_labels, store.segment_bias_metrics = (dataset, bias_params,
                                                                                          segments, bias)
    pipeline = Pipeline("Identify", [ProfilerStep(), ProtectedStatsStep()], store=store)
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message=".*append method is deprecated.*")
        pipeline.run()
    frame = pd.DataFrame(dataset.x_train, columns=names)
    frame["label"], frame["protected"] = dataset.y_train, dataset.protected_train
    return pipeline, frame, segments, bias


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
    proxy = pipeline.store.proxy_dataframe_clean.set_index(["segment", "feature_name"])
    corr = pipeline.store.corr_dataframe_clean.set_index(["segment", "feature_name"])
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
    # In the South, self-employment goes with approval far more strongly for women than for men.
    assert corr.loc[("2__region", "employment_type"), "correlation_issue"] == "correlation_issue"


def test_issue_table_and_summary(analysed):
    pipeline, _, segments, _ = analysed
    store = pipeline.store
    for field in ("sampling_json", "proxy_json", "corr_json", "issues_json", "issues__summary_json"):
        assert isinstance(getattr(store, field), str), field
    issues = store.issues_dataframe_final
    assert set(issues["segment"]) == set(segments)
    small = sorted(label for label, mask in segments.items() if mask.sum() < 1000)
    summary = store.issues_summary.set_index(["issue", "features"], drop=False)
    assert summary["issue"].iloc[-1] == "low_volume_group" and summary["segments"].iloc[-1] == small
    # Every level segment is constant in its own column, so it has a correlation issue on that column;
    # the South's own finding is self-employment.
    rows = issues[issues["segment"] == "2__region"]
    assert rows["issue"].tolist()[:2] == ["correlation_issue", "no_volume_issue"]
    assert rows["features"].iloc[0] == ["employment_type", "region"]
    assert "2__region" in summary.loc[("correlation_issue", "employment_type"), "segments"]
