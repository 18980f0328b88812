"""The model fitting steps and the metric steps, run inside real pipelines on the shipped sample."""

import gc
import logging
import types
import weakref

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.tree import DecisionTreeClassifier

import conftest
from conftest import rows_of
from vexo_core.metrics import (accuracy, demographic_parity, equal_odds_tnr, equal_odds_tpr, equal_opportunity,
                               metric_diff, metric_protected, true_neg_rate, true_pos_rate)
from vexo_core.model import DefaultRandomForestClassifier, Model
from vexo_core.pipeline import PipelineState, Step
from vexo_core.pipelines.steps import (CalculateMetricsStep, CalculateRepairedMetricsStep, FitModelStep,
                                       FitRepairedModelStep)

ALL_METRICS = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_opportunity, equal_odds_tpr,
               equal_odds_tnr]
NO_REPAIRED_DATASETS = (
    "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep")
FRAMEWORK_LINES = ("Starting pipeline", "Start step ", "Completed step ", "Completed pipeline")
LISTS = ("computed_metrics", "protected_metrics", "diff_metrics")


class ModelPipeline(conftest.ModelPipeline):
    """The shared model pipeline with a store holding the bias parameters and the four lists (those in
    `fields`), empty."""

    def __init__(self, steps, model=None, metrics=None, bias_params=None, fields=("repaired_datasets",) + LISTS):
        super().__init__(steps, model, metrics=metrics,
                         store_fields={"bias_params": bias_params, **{field: [] for field in fields}})


class Counting:
    """A decision tree in scikit-learn's shape that records its calls; `fit` returns the estimator itself."""

    def __init__(self, fails=False):
        self.fits, self.predicts, self.results = [], [], []
        self.fails = fails

    def fit(self, x, y):
        self.fits.append((x, y))
        if self.fails:
            raise RuntimeError("fit broke")
        self.tree_ = DecisionTreeClassifier(max_depth=3, random_state=0).fit(x, y)
        return self

    def predict(self, x):
        self.predicts.append(x)
        self.results.append(self.tree_.predict(x))
        return self.results[-1]


class Falsy:
    def __bool__(self):
        return False


class Recorder(Step):
    def __init__(self):
        self.ran = False

    def execute(self, log, pipeline):
        self.ran = True


def step_log(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == "vexo_core.pipeline.StepTest" and not r.getMessage().startswith(FRAMEWORK_LINES)]


def keywords(pred, label, protected, bias_params):
    return dict(pred=pred, label=label, protected=protected,
                positive_outcome_label=bias_params.positive_outcome_label,
                negative_outcome_label=bias_params.negative_outcome_label,
                privileged=bias_params.privileged, unprivileged=bias_params.unprivileged)


def lists(pipeline):
    return [getattr(pipeline.store, field) for field in LISTS]


def names(entries):
    return [next(iter(entry)) for entry in entries]


# Every record from INFO up is captured.
pytestmark = pytest.mark.usefixtures("info_logs")


@pytest.fixture(scope="module")
def dataset(sample_loader):
    return sample_loader.get_initial_dataset()


@pytest.fixture(scope="module")
def bias_params(sample_loader):
    return sample_loader.bias_params


@pytest.fixture(scope="module")
def repaired(dataset):
    """Three datasets cut from the sample, told apart by their row counts."""
    def cut(start, stop, name):
        return rows_of(dataset, slice(start, stop), slice(start, stop), name=name)
    return [cut(0, 300, "first"), cut(300, 700, "second"), cut(400, 900, "third")]


# --- fitting -----------------------------------------------------------------------------------------------

@pytest.mark.parametrize(("fitted", "refit", "line"), [
    (None, False, "Fitting model"),
    (None, True, "Fitting model"),
    (Falsy(), False, "Fitting model"),
    ("fitted", True, "Refitting model"),
    ("fitted", False, None),
])
def test_fit_model_step_log_table(caplog, dataset, fitted, refit, line):
    estimator = Counting()
    model = Model(estimator, model_fitted=fitted)
    pipeline = ModelPipeline([FitModelStep(dataset.x_train, dataset.y_train, refit)], model=model)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    if line is None:
        assert step_log(caplog) == [] and estimator.fits == [] and model.model_fitted is fitted
    else:
        assert step_log(caplog) == [("INFO", line)]
        [(x, y)] = estimator.fits
        assert x is dataset.x_train and y is dataset.y_train and model.model_fitted is estimator


def test_a_failing_fit_is_logged_first_and_fails_the_run(caplog, dataset):
    model = Model(Counting(fails=True))
    pipeline = ModelPipeline([FitModelStep(dataset.x_train, dataset.y_train)], model=model)
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and model.model_fitted is None
    assert step_log(caplog)[:3] == [("INFO", "Fitting model"), ("ERROR", "Execution failed."), ("ERROR", "fit broke")]


def test_fit_repaired_model_without_repaired_datasets_logs_and_goes_on(caplog):
    estimator = Counting()
    after = Recorder()
    pipeline = ModelPipeline([FitRepairedModelStep(), after], model=Model(estimator), fields=())
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and after.ran
    assert step_log(caplog) == [("ERROR", NO_REPAIRED_DATASETS)]
    [record] = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert record.exc_info[0] is AttributeError and record.exc_text.endswith("AttributeError: repaired_datasets")
    assert "Traceback" in record.exc_text
    assert estimator.fits == []

    # A pipeline with no store at all counts as one without repaired datasets.
    caplog.clear()
    log = logging.getLogger("vexo_core.pipeline.StepTest")
    bare = types.SimpleNamespace(get_model=lambda: Model(estimator))
    assert FitRepairedModelStep().execute(log, bare) is None
    assert step_log(caplog) == [("ERROR", NO_REPAIRED_DATASETS)] and estimator.fits == []


@pytest.mark.parametrize(("fitted", "refit", "line"), [
    (None, True, "Fitting model"),
    ("fitted", True, "Refitting model"),
    ("fitted", False, None),
])
def test_fit_repaired_model_log_table_fits_the_last_dataset(caplog, repaired, fitted, refit, line):
    estimator = Counting()
    model = Model(estimator, model_fitted=fitted)
    pipeline = ModelPipeline([FitRepairedModelStep(refit=refit)], model=model)
    pipeline.store.repaired_datasets.extend(repaired[:2])
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    if line is None:
        assert step_log(caplog) == [] and estimator.fits == []
    else:
        assert step_log(caplog) == [("INFO", line)]
        [(x, y)] = estimator.fits
        assert x is repaired[1].x_train and y is repaired[1].y_train


def test_fit_repaired_model_with_an_empty_list_does_nothing(caplog):
    estimator = Counting()
    pipeline = ModelPipeline([FitRepairedModelStep()], model=Model(estimator))
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert step_log(caplog) == [] and estimator.fits == []


# --- choosing the repaired dataset ---------------------------------------------------------------------------

def fit_step(index, wanted_id):
    return FitRepairedModelStep(index, wanted_id)


def metric_step(index, wanted_id):
    return CalculateRepairedMetricsStep(index, wanted_id)


def used_dataset(estimator, repaired):
    """The dataset whose arrays the step fitted on or predicted on."""
    seen = [x for x, _ in estimator.fits] + estimator.predicts
    [x] = seen
    [chosen] = [d for d in repaired if x is d.x_train or x is d.x_valid]
    return chosen


@pytest.mark.parametrize("make_step", [fit_step, metric_step])
@pytest.mark.parametrize(("index", "id_of", "chosen"), [
    (None, None, 2),
    (0, None, 0),
    (1, None, 1),
    (-1, None, 2),
    (-3, None, 0),
    (None, 0, 0),
    (None, 1, 1),
    (1, 1, 1),
])
def test_repaired_dataset_selection(repaired, bias_params, make_step, index, id_of, chosen):
    estimator = Counting().fit(repaired[0].x_train, repaired[0].y_train)
    estimator.fits.clear()
    wanted_id = None if id_of is None else repaired[id_of].id
    model = Model(estimator, model_fitted=None if make_step is fit_step else estimator)
    pipeline = ModelPipeline([make_step(index, wanted_id)], model=model, bias_params=bias_params)
    pipeline.store.repaired_datasets.extend(repaired)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert used_dataset(estimator, repaired) is repaired[chosen]


@pytest.mark.parametrize("make_step", [fit_step, metric_step])
@pytest.mark.parametrize(("index", "id_of", "count", "message"), [
    (3, None, 3, "No repaired dataset at repaired_dataset_index 3 in the pipeline store"),
    (-4, None, 3, "No repaired dataset at repaired_dataset_index -4 in the pipeline store"),
    (0, None, 0, "No repaired dataset at repaired_dataset_index 0 in the pipeline store"),
    (None, "unknown", 3, "No repaired dataset with repaired_dataset_id 'unknown' in the pipeline store"),
    (0, 1, 3, "repaired_dataset_index 0 and repaired_dataset_id {id} select different repaired datasets"),
])
def test_repaired_dataset_selection_without_a_match(repaired, bias_params, make_step, index, id_of, count,
                                                    message):
    estimator = Counting()
    wanted_id = repaired[id_of].id if isinstance(id_of, int) else id_of
    pipeline = ModelPipeline([], model=Model(estimator), bias_params=bias_params)
    pipeline.store.repaired_datasets.extend(repaired[:count])
    step = make_step(index, wanted_id)
    with pytest.raises(ValueError) as caught:
        step.execute(pipeline.log, pipeline)
    assert str(caught.value) == message.format(id=repr(wanted_id))
    assert estimator.fits == [] and estimator.predicts == []
    assert lists(pipeline) == [[], [], []]


def test_a_selection_without_a_match_fails_the_run(caplog, repaired):
    pipeline = ModelPipeline([FitRepairedModelStep(repaired_dataset_index=5)], model=Model(Counting()))
    pipeline.store.repaired_datasets.append(repaired[0])
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert ("ERROR", "No repaired dataset at repaired_dataset_index 5 in the pipeline store") in step_log(caplog)


# --- CalculateMetricsStep ------------------------------------------------------------------------------------

def test_data_run_metric_lists_after_one_and_two_runs(caplog, dataset, bias_params):
    model = DefaultRandomForestClassifier()
    metric_step = CalculateMetricsStep(dataset.x_valid, None, dataset.y_valid, dataset.protected_valid, bias_params,
                                       ALL_METRICS)
    pipeline = ModelPipeline([FitModelStep(dataset.x_train, dataset.y_train, refit=True), metric_step],
                             model=model, metrics=ALL_METRICS)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert step_log(caplog) == [
        ("INFO", "Fitting model"),
        ("INFO", "computed dataset metrics"),
        ("INFO", "computed dataset protected metrics"),
        ("INFO", "computed the difference between metrics for privileged and unprivileged groups"),
    ]
    pred = model.predict(dataset.x_valid)
    np.testing.assert_array_equal(metric_step.pred, pred)
    kw = keywords(pred, dataset.y_valid, dataset.protected_valid, bias_params)
    computed, protected, diff = lists(pipeline)
    np.testing.assert_equal(computed, [m(**kw) for m in ALL_METRICS[:4]])
    np.testing.assert_equal(protected, [metric_protected(metric=m, **kw) for m in ALL_METRICS])
    np.testing.assert_equal(diff, [metric_diff(metric=m, **kw) for m in ALL_METRICS[3:]])
    first = [list(entries) for entries in lists(pipeline)]

    # The second run refits the seeded forest on the same rows and appends the same entries again.
    caplog.clear()
    pipeline.run()
    assert step_log(caplog)[0] == ("INFO", "Refitting model")
    np.testing.assert_equal(lists(pipeline), [entries * 2 for entries in first])


@pytest.mark.parametrize(("metric", "in_computed", "in_diff"), [
    (accuracy, True, False),
    (true_pos_rate, True, False),
    (true_neg_rate, True, False),
    (demographic_parity, True, True),
    (equal_opportunity, False, True),
    (equal_odds_tpr, False, True),
    (equal_odds_tnr, False, True),
    ("own", True, True),
])
def test_metric_name_filters(dataset, bias_params, metric, in_computed, in_diff):
    def own(pred=None, label=None, **kwargs):
        return {"own": float(np.mean(pred == label))}

    metric = own if metric == "own" else metric
    step = CalculateMetricsStep(dataset.x_valid, dataset.y_valid, dataset.y_valid, dataset.protected_valid,
                                bias_params, [metric])
    pipeline = ModelPipeline([step])
    pipeline.run()
    name = metric.__name__
    assert [names(entries) for entries in lists(pipeline)] == [[name] * in_computed, [name], [name] * in_diff]


def test_metric_lists_follow_the_metric_order(dataset, bias_params):
    step = CalculateMetricsStep(dataset.x_valid, dataset.y_valid, dataset.y_valid, dataset.protected_valid,
                                bias_params, [equal_opportunity, accuracy, demographic_parity])
    pipeline = ModelPipeline([step])
    pipeline.run()
    assert [names(entries) for entries in lists(pipeline)] == [
        ["accuracy", "demographic_parity"],
        ["equal_opportunity", "accuracy", "demographic_parity"],
        ["equal_opportunity", "demographic_parity"],
    ]


def test_a_given_prediction_never_reads_the_model(dataset, bias_params):
    class NoModel(ModelPipeline):
        @property
        def model(self):
            raise AssertionError("model read")

        @model.setter
        def model(self, value):
            pass

    pred = dataset.y_valid.copy()
    step = CalculateMetricsStep(dataset.x_valid, pred, dataset.y_valid, dataset.protected_valid, bias_params,
                                [accuracy])
    pipeline = NoModel([step])
    pipeline.run()
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and step.pred is pred
    assert pipeline.store.computed_metrics == [{"accuracy": 1.0}, {"accuracy": 1.0}]


def test_empty_metrics_add_nothing_but_still_log(caplog, dataset):
    step = CalculateMetricsStep(dataset.x_valid, dataset.y_valid, metrics=[])
    pipeline = ModelPipeline([step])
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and lists(pipeline) == [[], [], []]
    assert [line for _, line in step_log(caplog)] == [
        "computed dataset metrics", "computed dataset protected metrics",
        "computed the difference between metrics for privileged and unprivileged groups"]


def test_metric_step_failures_add_nothing(caplog, dataset, bias_params):
    # No bias parameters: the first metric call fails, before any list is extended.
    step = CalculateMetricsStep(dataset.x_valid, dataset.y_valid, dataset.y_valid, dataset.protected_valid, None,
                                [accuracy])
    pipeline = ModelPipeline([step])
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and lists(pipeline) == [[], [], []]

    # A model never fitted cannot predict: the step keeps no prediction.
    step = CalculateMetricsStep(dataset.x_valid, None, dataset.y_valid, dataset.protected_valid, bias_params)
    pipeline = ModelPipeline([step], model=Model(Counting()))
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and lists(pipeline) == [[], [], []] and step.pred is None


# --- CalculateRepairedMetricsStep ----------------------------------------------------------------------------

def fitted_model(dataset):
    estimator = Counting().fit(dataset.x_train, dataset.y_train)
    return estimator, Model(estimator, model_fitted=estimator)


def test_repaired_metrics_order_lines_and_two_runs(caplog, repaired, bias_params):
    estimator, model = fitted_model(repaired[0])
    step = CalculateRepairedMetricsStep(step_metrics=[accuracy, demographic_parity, true_pos_rate])
    pipeline = ModelPipeline([step], model=model, metrics=[true_pos_rate, accuracy], bias_params=bias_params)
    pipeline.store.repaired_datasets.extend(repaired[:2])
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    [x] = estimator.predicts
    assert x is repaired[1].x_valid and step.pred is estimator.results[0]

    order = [true_pos_rate, accuracy, demographic_parity]
    kw = keywords(step.pred, repaired[1].y_valid, repaired[1].protected_valid, bias_params)
    computed, protected, diff = lists(pipeline)
    np.testing.assert_equal(computed, [m(**kw) for m in order])
    np.testing.assert_equal(diff, [metric_diff(metric=m, **kw) for m in order])
    np.testing.assert_equal(protected, [metric_protected(metric=m, **kw) for m in order])

    records = [r for r in caplog.records if r.getMessage() in ("dataset_metric", "diff_metric", "protected_metric")]
    assert [(r.levelname, r.getMessage()) for r in records] == [
        ("INFO", text) for _ in order for text in ("dataset_metric", "diff_metric", "protected_metric")]
    # Each line carries its result, entry by entry as the lists got them.
    expected_args = [entry for triple in zip(computed, diff, protected) for entry in triple]
    assert all(r.args is entry for r, entry in zip(records, expected_args))

    first = [list(entries) for entries in lists(pipeline)]
    pipeline.run()
    assert len(estimator.predicts) == 1
    np.testing.assert_equal(lists(pipeline), [entries * 2 for entries in first])


@pytest.mark.parametrize("fields", [(), ("repaired_datasets",) + LISTS])
def test_repaired_metrics_without_a_dataset_return_quietly(caplog, bias_params, dataset, fields):
    estimator, model = fitted_model(dataset)
    pipeline = ModelPipeline([CalculateRepairedMetricsStep()], model=model, metrics=[accuracy],
                             bias_params=bias_params, fields=fields)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert step_log(caplog) == [] and estimator.predicts == []
    if fields:
        assert lists(pipeline) == [[], [], []]


def test_repaired_metrics_with_no_metrics_still_predict(caplog, repaired, bias_params):
    estimator, model = fitted_model(repaired[0])
    pipeline = ModelPipeline([CalculateRepairedMetricsStep()], model=model, bias_params=bias_params)
    pipeline.store.repaired_datasets.append(repaired[0])
    pipeline.run()
    assert step_log(caplog) == [] and lists(pipeline) == [[], [], []] and len(estimator.predicts) == 1


def test_repaired_metrics_keep_what_came_before_a_failing_metric(repaired, bias_params):
    def broken(**kwargs):
        raise ValueError("metric broke")

    _, model = fitted_model(repaired[0])
    pipeline = ModelPipeline([CalculateRepairedMetricsStep(step_metrics=[broken, true_pos_rate])], model=model,
                             metrics=[accuracy], bias_params=bias_params)
    pipeline.store.repaired_datasets.append(repaired[0])
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert [names(entries) for entries in lists(pipeline)] == [["accuracy"]] * 3


# --- a group without validation rows -------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["initial", "repaired"])
def test_a_group_without_rows_is_nan_without_numpys_notices(repaired, bias_params, kind):
    # Warnings are errors here: a notice inside the step would fail the run.
    only_privileged = rows_of(repaired[0])
    only_privileged.protected_valid = np.full_like(only_privileged.protected_valid, bias_params.privileged)
    _, model = fitted_model(only_privileged)
    if kind == "initial":
        step = CalculateMetricsStep(only_privileged.x_valid, None, only_privileged.y_valid,
                                    only_privileged.protected_valid, bias_params, [accuracy])
        pipeline = ModelPipeline([step], model=model)
    else:
        step = CalculateRepairedMetricsStep(step_metrics=[accuracy])
        pipeline = ModelPipeline([step], model=model, bias_params=bias_params)
        pipeline.store.repaired_datasets.append(only_privileged)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE

    # The same values as the public functions, which give numpy's notices with them.
    kw = keywords(step.pred, only_privileged.y_valid, only_privileged.protected_valid, bias_params)
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        public_protected = metric_protected(metric=accuracy, **kw)
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        public_diff = metric_diff(metric=accuracy, **kw)
    _, [protected], diff = lists(pipeline)
    conftest.assert_same(protected, public_protected)
    assert np.isnan(protected["accuracy"][3])
    assert np.signbit(protected["accuracy"][3]) == np.signbit(public_protected["accuracy"][3])
    if kind == "repaired":
        [diff] = diff
        conftest.assert_same(diff, public_diff)
        assert np.signbit(diff["accuracy"]) == np.signbit(public_diff["accuracy"])
    else:
        assert diff == []  # the data run takes no difference of accuracy


# --- when a kept prediction is made again --------------------------------------------------------------------

def refit_on_other_rows(pipeline, step, repaired):
    pipeline.model.fit(repaired[2].x_train, repaired[2].y_train)


def new_dataset(pipeline, step, repaired):
    if isinstance(step, CalculateMetricsStep):
        step.x, step.label, step.protected = repaired[2].x_valid, repaired[2].y_valid, repaired[2].protected_valid
    else:
        pipeline.store.repaired_datasets.append(repaired[2])


def new_adapter(pipeline, step, repaired):
    pipeline.model = Model(pipeline.model.model_architecture, model_fitted=pipeline.model.model_fitted)


def nothing(pipeline, step, repaired):
    pass


# What a metric step holds: its constructor's attributes, of which execute rewrites only `pred`.
DOCUMENTED = {
    CalculateMetricsStep: ["metrics", "x", "pred", "label", "protected", "bias_params"],
    CalculateRepairedMetricsStep: ["step_metrics", "pred", "repaired_dataset_index", "repaired_dataset_id"],
}


@pytest.mark.parametrize("kind", ["initial", "repaired"])
@pytest.mark.parametrize(("between_runs", "predicts"), [
    (nothing, 1),
    (refit_on_other_rows, 2),
    (new_dataset, 2),
    (new_adapter, 2),
])
def test_a_kept_prediction_is_made_again_when_its_sources_change(repaired, bias_params, kind, between_runs,
                                                                  predicts):
    estimator, model = fitted_model(repaired[0])
    if kind == "initial":
        step = CalculateMetricsStep(repaired[1].x_valid, None, repaired[1].y_valid, repaired[1].protected_valid,
                                    bias_params, [accuracy])
    else:
        step = CalculateRepairedMetricsStep()
    pipeline = ModelPipeline([step], model=model, metrics=[accuracy], bias_params=bias_params)
    pipeline.store.repaired_datasets.append(repaired[1])
    pipeline.run()
    between_runs(pipeline, step, repaired)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert len(estimator.predicts) == predicts
    assert step.pred is estimator.results[-1]
    # The second run's entry scores the prediction the step holds now.
    x_now = estimator.predicts[-1]
    [now] = [d for d in repaired if d.x_valid is x_now]
    kw = keywords(step.pred, now.y_valid, now.protected_valid, bias_params)
    assert pipeline.store.computed_metrics[-1] == accuracy(**kw)
    # What the step remembers of its prediction is kept outside it.
    assert list(vars(step)) == DOCUMENTED[type(step)]


@pytest.mark.parametrize("kind", ["initial", "repaired"])
def test_a_prediction_not_made_by_the_step_is_kept_through_a_refit(repaired, bias_params, kind):
    estimator, model = fitted_model(repaired[0])
    given = repaired[1].y_valid.copy()
    if kind == "initial":
        step = CalculateMetricsStep(repaired[1].x_valid, None, repaired[1].y_valid, repaired[1].protected_valid,
                                    bias_params, [accuracy])
    else:
        step = CalculateRepairedMetricsStep()
    pipeline = ModelPipeline([step], model=model, metrics=[accuracy], bias_params=bias_params)
    pipeline.store.repaired_datasets.append(repaired[1])
    pipeline.run()
    step.pred = given
    model.fit(repaired[2].x_train, repaired[2].y_train)
    pipeline.run()
    assert len(estimator.predicts) == 1 and step.pred is given
    assert pipeline.store.computed_metrics[-1] == {"accuracy": 1.0}
    assert list(vars(step)) == DOCUMENTED[type(step)]


def test_a_steps_memory_is_its_own_and_goes_with_it(repaired, bias_params):
    estimator, model = fitted_model(repaired[0])
    made = CalculateRepairedMetricsStep()
    pipeline = ModelPipeline([made], model=model, metrics=[accuracy], bias_params=bias_params)
    pipeline.store.repaired_datasets.append(repaired[1])
    pipeline.run()
    # Another step handed the same prediction holds it as given: the first step's memory is not its.
    given = CalculateRepairedMetricsStep(pred=made.pred)
    model.fit(repaired[2].x_train, repaired[2].y_train)
    other = ModelPipeline([given], model=model, metrics=[accuracy], bias_params=bias_params)
    other.store.repaired_datasets.append(repaired[1])
    other.run()
    assert other.state is PipelineState.COMPLETE
    assert len(estimator.predicts) == 1 and given.pred is made.pred
    # What a step remembers does not keep it alive.
    gone = weakref.ref(made)
    del made, pipeline
    gc.collect()
    assert gone() is None


def test_a_scikit_learn_refit_is_seen(dataset, repaired, bias_params):
    # scikit-learn's fit returns the estimator itself: the refit shows only in its fitted attributes.
    model = Model(LogisticRegression(max_iter=1000))
    fit = FitModelStep(repaired[0].x_train, repaired[0].y_train)
    score = CalculateMetricsStep(dataset.x_valid, None, dataset.y_valid, dataset.protected_valid, bias_params,
                                 [accuracy])
    pipeline = ModelPipeline([fit, score], model=model)
    pipeline.run()
    first = score.pred
    fit.x, fit.y = dataset.x_train, dataset.y_train
    pipeline.run()
    assert model.model_fitted is model.model_architecture
    assert not np.array_equal(score.pred, first)
    np.testing.assert_array_equal(score.pred, model.predict(dataset.x_valid))
