"""CalculatePipelineChangeStatsStep, run inside real pipelines on real Datasets."""

import re

import numpy as np
import pytest

import conftest
from conftest import ModelPipeline, logged_failure
from vexo_core import BiasParams, DefaultLogisticRegression, Dropna, EncodeLabels, Model, Pipeline
from vexo_core import PipelineState, Step, dataset_loader_from_pandas, load_sample, predictions_changed
from vexo_core.pipelines.steps import CalculatePipelineChangeStatsStep

BIAS = BiasParams("g", 1, 0, 1, 0)
COMPARED = ("INFO", "compare pipeline predictions")
FIT_REPAIRED = ("INFO", "Fitting model on the repaired dataset")
FIT_BASELINE = ("INFO", "Fitting model on the baseline pipeline dataset")


# Every record from INFO up is captured.
pytestmark = pytest.mark.usefixtures("info_logs")


class FirstColumn:
    """An estimator that predicts its input's first column; it records the rows it was fitted on."""

    def __init__(self, fail_with=None):
        self.fitted_on = []
        self.fail_with = fail_with

    def fit(self, x, y):
        if self.fail_with:
            raise self.fail_with
        self.fitted_on.append(len(x))
        return self

    def predict(self, x):
        return np.asarray(x)[:, 0].astype(int)


def make_dataset(valid_first_column, train_rows=4):
    valid = np.column_stack([valid_first_column, np.zeros(len(valid_first_column))])
    return conftest.make_dataset(np.ones((train_rows, 2)), valid, names=["a", "b"], cont=["b"])


def baseline_pipeline(predictions, model=None, bias=BIAS):
    baseline = ModelPipeline(name="Baseline", model=model or Model(FirstColumn()))
    baseline.store.dataset = make_dataset(predictions, train_rows=6)
    baseline.store.bias_params = bias
    return baseline


def repaired_pipeline(step, predictions, model=None, repaired=None):
    pipeline = ModelPipeline([step], name="Repaired", model=model or Model(FirstColumn()))
    pipeline.store.repaired_datasets = [make_dataset([9, 9])] * 2 + [make_dataset(predictions)] if repaired is None \
        else repaired
    pipeline.store.bias_params = BIAS
    pipeline.store.compared_pred_metrics = []
    return pipeline


def step_log(caplog):
    """The records the step wrote, without the framework's own."""
    framework = ("Starting pipeline", "Completed pipeline", "Start step ", "Completed step ")
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == "vexo_core.pipeline.Repaired" and not r.getMessage().startswith(framework)]


def test_counts_of_a_hand_made_case(caplog):
    before = [0, 0, 0, 1, 1, 1, 2]
    after = [1, 0, 1, 0, 1, 1, 0]
    baseline = baseline_pipeline(before)
    baseline.store.dataset.y_valid = np.array(before)  # a third label value: predicting it passes the check
    step = CalculatePipelineChangeStatsStep(baseline)
    pipeline = repaired_pipeline(step, after)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert pipeline.store.compared_pred_metrics == [{
        "pos_outcome_changed": 1, "neg_outcome_changed": 2, "all_outcome_changed": 3,
        "count_all_pos_changed": 1, "count_all_neg_changed": 0}]
    assert list(pipeline.store.compared_pred_metrics[0]) == [
        "pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed", "count_all_pos_changed",
        "count_all_neg_changed"]
    assert step_log(caplog) == [FIT_REPAIRED, FIT_BASELINE, COMPARED]
    # Each model fitted once, on its own side's training rows (the last repaired dataset's four).
    assert pipeline.model.model_architecture.fitted_on == [4]
    assert step.baseline_pipeline.model.model_architecture.fitted_on == [6]


def test_a_second_run_appends_again_without_refitting(caplog):
    pipeline = repaired_pipeline(CalculatePipelineChangeStatsStep(baseline_pipeline([1, 0])), [1, 1])
    pipeline.run()
    caplog.clear()
    pipeline.run()
    assert len(pipeline.store.compared_pred_metrics) == 2
    assert step_log(caplog) == [COMPARED]
    assert pipeline.model.model_architecture.fitted_on == [4]


def test_one_model_shared_by_both_sides_is_fitted_once_on_the_repaired_rows(caplog):
    shared = Model(FirstColumn())
    pipeline = repaired_pipeline(CalculatePipelineChangeStatsStep(baseline_pipeline([1, 0], model=shared)), [0, 0],
                                 model=shared)
    pipeline.run()
    assert shared.model_architecture.fitted_on == [4]
    assert step_log(caplog) == [FIT_REPAIRED, COMPARED]


def test_a_fitted_baseline_model_is_used_as_it_is():
    estimator = FirstColumn()
    fitted = Model(estimator, model_fitted=estimator)
    pipeline = repaired_pipeline(CalculatePipelineChangeStatsStep(baseline_pipeline([1, 0], model=fitted)), [0, 0])
    pipeline.run()
    assert estimator.fitted_on == [] and pipeline.store.compared_pred_metrics[0]["pos_outcome_changed"] == 1


def test_comparison_functions_in_order_with_the_running_pipelines_labels(caplog):
    calls = []

    def first(**kwargs):
        calls.append(("first", kwargs))
        return {"n": 1}

    def second(**kwargs):
        calls.append(("second", kwargs))
        return {"m": 2}

    # The baseline's own bias parameters would swap the outcomes; they are not read.
    baseline = baseline_pipeline([1, 0], bias=BiasParams("g", 1, 0, 0, 1))
    pipeline = repaired_pipeline(CalculatePipelineChangeStatsStep(baseline, metrics=[first, second]), [0, 1])
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert [name for name, _ in calls] == ["first", "second"]
    for _, kwargs in calls:
        assert list(kwargs) == ["predi", "predf", "positive_outcome_label", "negative_outcome_label"]
        assert kwargs["predi"].tolist() == [1, 0] and kwargs["predf"].tolist() == [0, 1]
        assert (kwargs["positive_outcome_label"], kwargs["negative_outcome_label"]) == (1, 0)
    assert pipeline.store.compared_pred_metrics == [{"n": 1}, {"m": 2}]
    assert step_log(caplog).count(COMPARED) == 2


def test_empty_metrics_still_fit_predict_and_check_lengths(caplog):
    step = CalculatePipelineChangeStatsStep(baseline_pipeline([1, 0]), metrics=[])
    pipeline = repaired_pipeline(step, [1, 1])
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and pipeline.store.compared_pred_metrics == []
    assert step_log(caplog) == [FIT_REPAIRED, FIT_BASELINE]

    pipeline = repaired_pipeline(CalculatePipelineChangeStatsStep(baseline_pipeline([1, 0]), metrics=[]), [1, 1, 1])
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED


def test_predictions_of_different_lengths_fail_the_run(caplog):
    pipeline = repaired_pipeline(CalculatePipelineChangeStatsStep(baseline_pipeline([1, 0, 1])), [1, 1])
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    error = logged_failure(caplog, "Repaired")
    assert type(error) is IndexError and str(error) == (
        "The length of the array with model predictions for the baseline pipeline validation dataset is different "
        "than the length of the array with model predictions for the pipeline validation dataset. The two arrays "
        "with predictions cannot be compared")
    assert pipeline.store.compared_pred_metrics == []


class Returning(FirstColumn):
    """FirstColumn's labels, returned as `kind` says."""

    def __init__(self, kind):
        super().__init__()
        self.kind = kind

    def predict(self, x):
        pred = super().predict(x)
        return {"array": lambda: pred, "list": pred.tolist, "tuple": lambda: tuple(pred.tolist()),
                "probabilities": lambda: pred * 0.5 + 0.25, "one-too-few": lambda: pred[:-1]}[self.kind]()


@pytest.mark.parametrize("side", ["repaired", "baseline"])
@pytest.mark.parametrize("kind, refused", [
    ("list", None),
    ("tuple", None),
    ("probabilities", r"values that are not among the label's classes, such as \[0\.25, 0\.75\]"),
    ("one-too-few", r"1 values"),
])
def test_predictions_pass_the_check_the_other_steps_make(caplog, side, kind, refused):
    seen = []

    def record(**kwargs):
        seen.append((type(kwargs["predi"]), type(kwargs["predf"])))
        return {"seen": True}

    model = Model(Returning(kind))
    baseline = baseline_pipeline([1, 0], model=model if side == "baseline" else None)
    step = CalculatePipelineChangeStatsStep(baseline, metrics=[predictions_changed, record])
    pipeline = repaired_pipeline(step, [0, 1], model=model if side == "repaired" else None)
    pipeline.run()
    if refused is None:  # taken as the array the comparison functions index with masks
        assert pipeline.state is PipelineState.COMPLETE
        assert seen == [(np.ndarray, np.ndarray)]
        assert pipeline.store.compared_pred_metrics[0] == predictions_changed(
            predi=np.array([1, 0]), predf=np.array([0, 1]), positive_outcome_label=1, negative_outcome_label=0)
    else:
        assert pipeline.state is PipelineState.FAILED and seen == []
        error = logged_failure(caplog, "Repaired")
        assert type(error) is ValueError
        assert re.fullmatch(rf"Returning\.predict returned {refused}; expected one label per row \(2 rows\) among "
                            r"the label's classes \[0, 1\]", str(error)), str(error)


def test_no_repaired_dataset_yet_ends_silently(caplog):
    step = CalculatePipelineChangeStatsStep(baseline_pipeline([1, 0]))
    pipeline = repaired_pipeline(step, None, repaired=[])
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and step_log(caplog) == []
    assert pipeline.model.model_fitted is None and step.baseline_pipeline.model.model_fitted is None


def test_no_repaired_datasets_field_fails_the_run(caplog):
    pipeline = ModelPipeline([CalculatePipelineChangeStatsStep(baseline_pipeline([1]))], name="Repaired",
                             model=Model(FirstColumn()))
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and type(logged_failure(caplog, "Repaired")) is AttributeError


class NoModel(Pipeline):
    def get_model(self):
        return self.model


def _baseline_without_store():
    return object()


def _baseline_without_dataset():
    return ModelPipeline(name="Baseline", model=Model(FirstColumn()))


def _baseline_without_get_model():
    baseline = Pipeline("Baseline")
    baseline.store.dataset = make_dataset([1, 0])
    return baseline


def _baseline_whose_get_model_finds_nothing():
    baseline = NoModel("Baseline")
    baseline.store.dataset = make_dataset([1, 0])
    return baseline


def _baseline_dataset_without_training_rows():
    baseline = ModelPipeline(name="Baseline", model=Model(FirstColumn()))
    baseline.store.dataset = object()
    return baseline


MISSING_BASELINE = {
    "none": (lambda: None, "no baseline pipeline was given"),
    "no store": (_baseline_without_store, "the baseline pipeline has no store"),
    "no dataset": (_baseline_without_dataset, "the baseline pipeline's store has no dataset"),
    "no get_model": (_baseline_without_get_model, "the baseline pipeline has no get_model()"),
    "no model": (_baseline_whose_get_model_finds_nothing, "the baseline pipeline's get_model() gives no model"),
    "no x_train": (_baseline_dataset_without_training_rows, "the baseline dataset has no x_train"),
}


@pytest.mark.parametrize("case", MISSING_BASELINE.values(), ids=MISSING_BASELINE.keys())
def test_a_missing_baseline_is_logged_and_the_run_goes_on(caplog, case):
    make_baseline, what = case
    later = []

    class After(Step):
        def execute(self, log, pipeline):
            later.append(True)

    pipeline = repaired_pipeline(CalculatePipelineChangeStatsStep(make_baseline()), [1, 0])
    pipeline.steps.append(After())
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and later == [True]
    assert pipeline.store.compared_pred_metrics == []
    # The repaired side was prepared before the baseline was looked at.
    assert pipeline.model.model_architecture.fitted_on == [4]
    errors = [m for level, m in step_log(caplog) if level == "ERROR"]
    assert errors == [f"CalculatePipelineChangeStatsStep: {what}, so no predictions are compared"]
    assert COMPARED not in step_log(caplog)


def test_a_running_pipeline_without_get_model_is_logged(caplog):
    pipeline = Pipeline("Repaired", [CalculatePipelineChangeStatsStep(baseline_pipeline([1, 0]))])
    pipeline.store.repaired_datasets = [make_dataset([1, 0])]
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert step_log(caplog) == [
        ("ERROR", "CalculatePipelineChangeStatsStep: the running pipeline has no get_model(), "
                  "so no predictions are compared")]


@pytest.mark.parametrize("side", ["repaired", "baseline"])
def test_an_attribute_error_inside_the_estimators_fit_fails_the_run(caplog, side):
    broken = Model(FirstColumn(fail_with=AttributeError("inside fit")))
    baseline = baseline_pipeline([1, 0], model=broken if side == "baseline" else None)
    pipeline = repaired_pipeline(CalculatePipelineChangeStatsStep(baseline), [1, 0],
                                 model=broken if side == "repaired" else None)
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    error = logged_failure(caplog, "Repaired")
    assert type(error) is AttributeError and str(error) == "inside fit"


def test_loan_sample():
    loader = dataset_loader_from_pandas(load_sample("loan_approval"), label="approved",
                                        bias_params=BiasParams("gender", "Male", "Female", 1, 0),
                                        transforms=[Dropna, EncodeLabels])
    dataset = loader.get_initial_dataset()
    baseline = ModelPipeline(name="Baseline", model=DefaultLogisticRegression())
    baseline.store.dataset = dataset
    # A "repair" that keeps every other training row.
    half = conftest.rows_of(dataset, slice(None, None, 2))
    pipeline = ModelPipeline([CalculatePipelineChangeStatsStep(baseline)], name="Repaired",
                             model=DefaultLogisticRegression())
    pipeline.store.repaired_datasets = [half]
    pipeline.store.bias_params = loader.bias_params
    pipeline.store.compared_pred_metrics = []
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE

    expected = predictions_changed(predi=baseline.model.predict(dataset.x_valid),
                                   predf=pipeline.model.predict(half.x_valid), positive_outcome_label=1,
                                   negative_outcome_label=0)
    assert pipeline.store.compared_pred_metrics == [expected]
    assert half.x_train.shape[0] < dataset.x_train.shape[0] and expected["all_outcome_changed"] > 0
