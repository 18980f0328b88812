"""What the pipelines promise a caller whatever ran before and whatever the data: default models of their own,
the caller's model left alone, an answer when nothing is flagged, and predictions checked where they are taken."""

import logging
import math
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator
from sklearn.linear_model import LogisticRegression

import vexo_core
from conftest import assert_same, logged_failure, make_dataset, random_dataset
from flows import first_difference, flow_results, run_whole_flow
from vexo_core import Model
from vexo_core.pipeline import Pipeline, PipelineState
from vexo_core.pipelines import (DebiasPipeline, EvaluateDebiasPipeline, IdentifyBiasedSegmentPipeline,
                                 RepairSegmentPipeline)
from vexo_core.pipelines.data_pipeline import DataPipeline
from vexo_core.pipelines.steps import FitSegmentStep

LEAK = "Warning: potential data leak."
BIAS = dict(protected="gender", privileged="Male", unprivileged="Female", positive_outcome_label=1,
            negative_outcome_label=0)


class Identify(Pipeline):
    """A one-step identify run on a data pipeline's dataset, two segments of alternate rows."""

    def __init__(self, step, data):
        self.random_seed = 4
        super().__init__("Identify", [step], inherit_store=data.store)
        rows = np.arange(len(data.get_dataset().y_train))
        self.store.segment_labels = {"even": rows % 4 < 2, "odd": rows % 4 >= 2}


pytestmark = pytest.mark.usefixtures("kmeans_on_one_thread")


@pytest.fixture(scope="module")
def slice_loader():
    """The first 3,000 rows of the sample: enough for every segment, quick for the default forest."""
    return vexo_core.dataset_loader_from_pandas(
        data=vexo_core.load_sample("loan_approval").iloc[:3000], label="approved",
        bias_params=vexo_core.BiasParams(**BIAS), transforms=[vexo_core.Dropna, vexo_core.EncodeLabels])


def test_two_identify_runs_with_the_default_model_give_the_same_values(caplog, empty_event_registry, slice_loader):
    data = DataPipeline(dataset_loader=slice_loader)
    runs = []
    for _ in range(2):
        identify = IdentifyBiasedSegmentPipeline(data)
        identify.run()
        assert identify.state is PipelineState.COMPLETE
        runs.append((identify.store.segment_bias_metrics, identify.store.biased_segment_labels))
    (first, first_flagged), (second, second_flagged) = runs
    assert list(first) == list(second) and first_flagged == second_flagged
    np.testing.assert_array_equal(list(first.values()), list(second.values()))  # NaN where a group is missing
    assert IdentifyBiasedSegmentPipeline.__init__.__defaults__[1].model_fitted is None
    assert not [r for r in caplog.records if r.getMessage().startswith(LEAK)]


class Returns(BaseEstimator):
    """An estimator whose predict returns what `kind` names instead of one label per row."""

    def __init__(self, kind="labels"):
        self.kind = kind

    def fit(self, x, y):
        return self

    def predict(self, x):
        n = len(x)
        return {
            "labels": lambda: np.arange(n) % 2,
            "probabilities": lambda: np.linspace(0.05, 0.95, n),
            "probability-pairs": lambda: np.full((n, 2), 0.5),
            "strings": lambda: np.array(["yes", "no"] * (n // 2) + ["yes"] * (n % 2)),
            "nan": lambda: np.full(n, np.nan),
            "unknown": lambda: np.full(n, 7),
            "none": lambda: None,
            "scalar": lambda: 1,
            "one-too-few": lambda: np.arange(n - 1) % 2,
        }[self.kind]()


BAD_PREDICTIONS = [
    ("probabilities", r"values that are not among the label's classes, such as \[0\.05, "),
    ("probability-pairs", r"an array of shape \(\d+, 2\)"),
    ("strings", r"values that are not among the label's classes, such as \['no', 'yes'\]"),
    ("nan", r"values that are not among the label's classes, such as \[nan\]"),
    ("unknown", r"values that are not among the label's classes, such as \[7\]"),
    ("none", r"None"),
    ("scalar", r"the scalar 1"),
    ("one-too-few", r"\d+ values"),
]


def small_dataset(rows=60, seed=5):
    return random_dataset(rows, 20, seed, name="small")


@pytest.mark.parametrize("kind, returned", BAD_PREDICTIONS)
def test_unusable_predictions_fail_the_run_naming_the_estimator(caplog, empty_event_registry, kind, returned):
    data = DataPipeline(dataset=small_dataset(), bias_params=vexo_core.BiasParams("g", 1, 0, 1, 0),
                        model=Model(Returns(kind)))
    data.run()
    assert data.state is PipelineState.FAILED
    error = logged_failure(caplog, "DataPipeline")
    assert type(error) is ValueError
    assert re.match(rf"Returns\.predict returned {returned}.*; expected one label per row \(20 rows\) among the "
                    r"label's classes \[0, 1\]$", str(error)), str(error)
    assert data.get_metrics_for_pipeline() == []

    # The per-segment step: out of fold on the model it fits itself, and as given on a model fitted elsewhere.
    for model in (Model(Returns(kind)), Model(Returns(kind), model_fitted=Returns(kind))):
        caplog.clear()
        identify = Identify(FitSegmentStep(model), data)
        identify.run()
        assert identify.state is PipelineState.FAILED
        error = logged_failure(caplog, "Identify")
        assert type(error) is ValueError and str(error).startswith("Returns.predict returned ")
        assert not hasattr(identify.store, "segment_bias_metrics")


def test_usable_predictions_of_another_numeric_type_pass(empty_event_registry):
    dataset = small_dataset()
    dataset.y_valid = dataset.y_valid.astype(float)  # 0.0 and 1.0 are the classes 0 and 1
    data = DataPipeline(dataset=dataset, bias_params=vexo_core.BiasParams("g", 1, 0, 1, 0),
                        model=Model(Returns("labels")))
    data.run()
    assert data.state is PipelineState.COMPLETE


class LabelsAs(BaseEstimator):
    """A logistic regression whose predict returns its labels as an array, a list or a tuple."""

    def __init__(self, kind="array"):
        self.kind = kind

    def fit(self, x, y):
        self.model_ = LogisticRegression(max_iter=500).fit(x, y)
        return self

    def predict(self, x):
        pred = self.model_.predict(x)
        return {"array": pred, "list": pred.tolist(), "tuple": tuple(pred.tolist())}[self.kind]


def labels_flow(loader, kind, train_model_segment):
    """The data, identify and debias runs with every model a LabelsAs(kind): what each of them gives."""
    data = DataPipeline(dataset_loader=loader, model=Model(LabelsAs(kind)))
    data.run()
    identify = IdentifyBiasedSegmentPipeline(data, identify_model=Model(LabelsAs(kind)),
                                             train_model_segment=train_model_segment)
    repair = RepairSegmentPipeline(identify)
    debias = DebiasPipeline(data, model=Model(LabelsAs(kind)), identify_pipeline=identify, repair_pipeline=repair)
    debias.run()
    assert [p.state for p in (data, identify, repair, debias)] == [PipelineState.COMPLETE] * 4
    return dict(metrics=debias.get_metrics_for_pipeline(), diff=debias.get_diff_metrics(),
                protected=debias.get_protected_metrics(), bias=identify.store.segment_bias_metrics,
                flagged=identify.store.biased_segment_labels,
                repaired_rows=len(debias.get_repaired_dataset().x_train))


@pytest.mark.parametrize("kind", ["list", "tuple"])
@pytest.mark.parametrize("train_model_segment", [False, True], ids=["scored-out-of-fold", "fitted-per-segment"])
def test_list_or_tuple_predictions_give_what_an_array_gives(empty_event_registry, slice_loader, kind,
                                                           train_model_segment):
    given = labels_flow(slice_loader, kind, train_model_segment)
    assert given["flagged"] and len(given["metrics"]) == 2  # segments were repaired, and measured after repair
    assert_same(given, labels_flow(slice_loader, "array", train_model_segment))


def twelve_rows(seed=0):
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({"income": rng.normal(size=12), "gender": np.arange(12) % 2})
    table["approved"] = (np.arange(12) // 2) % 2
    return table


PER_CLUSTER = "k-means needs at least one training row per cluster"


@pytest.mark.parametrize("identify_args, reason", [
    pytest.param({}, f"nr_clusters is 10 (the default), but the training data has 6 rows: {PER_CLUSTER}; pass "
                 "nr_clusters of at most 6, or cluster_labels of your own", id="default-clusters"),
    pytest.param(dict(nr_clusters=7), f"nr_clusters is 7, but the training data has 6 rows: {PER_CLUSTER}; pass "
                 "nr_clusters of at most 6, or cluster_labels of your own", id="seven-clusters"),
    pytest.param(dict(nr_clusters=6), "No segment could be measured: none of the 6 segments has a bias value. 6 have "
                 "too few training rows to split into a training and a validation part (0 with 1 row, 1 with 1 row, "
                 "2 with 1 row, 3 with 1 row, 4 with 1 row, and 1 more): fewer, larger segments (a smaller "
                 "nr_clusters, or coarser cluster_labels) or a larger table give each segment enough rows.",
                 id="one-row-per-cluster"),
])
def test_a_table_too_small_for_its_segments_fails_saying_why(caplog, empty_event_registry, identify_args, reason):
    loader = vexo_core.dataset_loader_from_pandas(data=twelve_rows(), label="approved",
                                                  bias_params=vexo_core.BiasParams("gender", 1, 0, 1, 0))
    data = DataPipeline(dataset_loader=loader)
    data.run()
    assert data.state is PipelineState.COMPLETE and len(data.get_dataset().x_train) == 6
    identify = IdentifyBiasedSegmentPipeline(data, **identify_args)
    identify.run()
    assert identify.state is PipelineState.FAILED
    error = logged_failure(caplog, "IdentifyPipeline")
    assert type(error) is ValueError and str(error) == reason
    assert not hasattr(identify.store, "segment_bias_metrics")


def tiny_group_table(rows=600, unprivileged=6, seed=0):
    """A table whose unprivileged group is too small for any segment to be flagged."""
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({"income": rng.normal(size=rows), "region": rng.integers(0, 3, rows),
                          "gender": [0] * unprivileged + [1] * (rows - unprivileged)})
    table["approved"] = (table.income + rng.normal(size=rows) / 2 > 0).astype(int)
    return table


def one_group_data():
    rows = 400
    rng = np.random.default_rng(1)
    x = rng.normal(size=(rows, 2))
    y = (x[:, 0] > 0).astype(int)
    col = {"features_col": ["a", "b"], "cat_col": [], "cont_col": ["a", "b"]}
    return dict(dataset=make_dataset(x, x[:100], y=y, protected=np.ones(rows, dtype=int), y_valid=y[:100],
                                     protected_valid=np.ones(100, dtype=int), col=col, history=[], name="one group"),
                bias_params=vexo_core.BiasParams("g", 1, 0, 1, 0))


def test_groups_missing_from_segments_give_the_same_flow_with_warnings_as_errors(empty_event_registry):
    def loader():
        return vexo_core.dataset_loader_from_pandas(data=tiny_group_table(), label="approved",
                                                    bias_params=vexo_core.BiasParams("gender", 1, 0, 1, 0),
                                                    transforms=[vexo_core.Dropna])

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ignored = run_whole_flow(loader())
    strict = run_whole_flow(loader())  # every warning is an error here
    store = strict["identify"].store
    assert not hasattr(store, "failed_fit_segment_labels")
    assert any(math.isnan(value) for value in store.segment_bias_metrics.values())  # groups are missing
    difference = first_difference(flow_results(strict), flow_results(ignored))
    assert difference is None, difference


NOTHING_REPAIRED = "There is no repaired dataset: no segment was flagged as biased, so nothing was repaired"


@pytest.mark.parametrize("make_data", [
    pytest.param(lambda: dict(dataset_loader=vexo_core.dataset_loader_from_pandas(
        data=tiny_group_table(), label="approved", bias_params=vexo_core.BiasParams("gender", 1, 0, 1, 0),
        transforms=[vexo_core.Dropna])), id="six-unprivileged-rows"),
    pytest.param(one_group_data, id="one-group"),
])
# numpy's warnings on groups and segments of a row or two are what such tables give; they are not the point here.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_nothing_flagged_is_an_answer(caplog, empty_event_registry, make_data):
    caplog.set_level(logging.INFO)
    data = DataPipeline(**make_data())
    data.run()
    identify = IdentifyBiasedSegmentPipeline(data)
    repair = RepairSegmentPipeline(identify)
    debias = DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=repair)
    debias.run()
    assert identify.store.biased_segment_labels == []
    said = [(r.name.rsplit(".", 1)[-1], r.levelname, r.getMessage()) for r in caplog.records
            if r.levelno >= logging.WARNING or "flagged" in r.getMessage()]
    assert ("IdentifyPipeline", "WARNING", "No segment was flagged as biased") in said
    assert ("RepairPipeline", "INFO",
            "ResampleUnbiasedSegmentsStep: no segment was flagged as biased, nothing to repair") in said
    assert not [s for s in said if s[1] == "ERROR"]
    assert [p.state for p in (data, identify, repair, debias)] == [PipelineState.COMPLETE] * 4
    assert data.store.repaired_datasets == []
    assert len(debias.get_metrics_for_pipeline()) == 1  # no after-repair metrics
    with pytest.raises(ValueError, match=f"^{NOTHING_REPAIRED}$"):
        debias.get_repaired_dataset()
    with pytest.raises(ValueError, match=f"^{NOTHING_REPAIRED}$"):
        IdentifyBiasedSegmentPipeline.from_debias_pipeline(debias)

    caplog.clear()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluation.run()
    assert evaluation.state is PipelineState.FAILED
    error = logged_failure(caplog, "EvaluateDebiasPipeline")
    assert type(error) is ValueError and str(error) == NOTHING_REPAIRED
    for getter in (evaluation.get_dataset, evaluation.get_debias_params_all):
        with pytest.raises(ValueError, match=f"^{NOTHING_REPAIRED}$"):
            getter()


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_a_rerun_that_flags_nothing_replaces_the_flagged_list(caplog, empty_event_registry):
    data = DataPipeline(**one_group_data())
    identify = IdentifyBiasedSegmentPipeline(data)
    identify.store.biased_segment_labels = ["from an earlier run"]
    identify.run()
    assert identify.store.biased_segment_labels == []


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_identify_with_xgboost_and_one_negative_label_completes(caplog, empty_event_registry):
    rows = 30
    rng = np.random.default_rng(2)
    x = np.column_stack([rng.normal(size=rows), rng.integers(0, 2, rows)])
    y = np.ones(rows, dtype=int)
    y[3] = 0
    dataset = make_dataset(x, x[:10], y=y, y_valid=y[:10], names=["a", "b"], cat=["b"], cont=["a"], history=[],
                           name="rare")
    data = DataPipeline(dataset=dataset, bias_params=vexo_core.BiasParams("g", 1, 0, 1, 0))
    identify = IdentifyBiasedSegmentPipeline(data, identify_model=vexo_core.DefaultXGBoostClassifier(), nr_clusters=2)
    identify.run()
    assert identify.state is PipelineState.COMPLETE
    assert identify.store.segment_bias_metrics
    assert [r.getMessage() for r in caplog.records if r.getMessage().startswith("Out-of-fold")] == [
        "Out-of-fold scoring is not possible: the label value 0 has 1 training rows, fewer than the 5 folds. The "
        "segments are scored with the model's own predictions on rows it was fitted on."]
