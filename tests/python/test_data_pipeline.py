import logging

import numpy as np
import pytest

import vexo_core.pipelines.data_pipeline as data_pipeline_module
from conftest import logged, random_dataset
from vexo_core.biasparams import BiasParams
from vexo_core.dataset import Dataset
from vexo_core.db.events import Events, register_handler
from vexo_core.metrics import true_pos_rate
from vexo_core.model import DefaultRandomForestClassifier, Model
from vexo_core.pipeline import Pipeline, PipelineState, Step
from vexo_core.pipelines.data_pipeline import DataPipeline
from vexo_core.pipelines.steps import BinningStep, CalculateMetricsStep, FitModelStep
from vexo_core.store import Store

LEAK = ("Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used "
        "to train the model and you pass on just the training/validation/test split without passing on which was "
        "your validation dataset when you fitted the model, some observations that were previously in train can now "
        "be in test - which can skew your results")
PROTECTED = ("Vexo removed the column encoding the protected attribute values from the dataset. The models are "
             "fitted and metrics are computed on a dataset without the protected attribute column. The protected "
             "attribute values can be found in the protected_train or protected_valid fields of each dataset")
NO_PARAMS = "A DataPipeline object needs bias parameters passed in the bias_params variable"
NO_DATA = "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from"
PARAMS = BiasParams("g", 1, 0, 1, 0)


@pytest.fixture
def events(empty_event_registry):
    """A clean event registry with a handler that notes every event with the pipeline's state."""
    seen = []
    for event in (Events.DATA_PIPELINE_CREATED, Events.DATA_PIPELINE_RUN):
        register_handler(event, lambda p, event=event: seen.append((event, p, p.state)))
    return seen


# Every record from INFO up is captured.
pytestmark = pytest.mark.usefixtures("info_logs")


def dataset(rows=30):
    return random_dataset(rows, 8, seed=2, random_labels=True, name="d")


class FakeEstimator:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return np.ones(len(x), dtype=int)


class Note(Step):
    def __init__(self, calls):
        self.calls = calls

    def execute(self, log, pipeline):
        self.calls.append(pipeline.state)


class Fail(Step):
    def execute(self, log, pipeline):
        raise ValueError("broken")


def test_constructor_from_a_dataset(caplog, events):
    data, model, metrics = dataset(), Model(FakeEstimator()), [true_pos_rate]
    p = DataPipeline(dataset=data, bias_params=PARAMS, model=model, metrics=metrics)
    assert list(vars(p)) == ["model", "metrics", "name", "store", "steps", "state", "deleted", "child_pipelines",
                             "id", "log", "parent_id", "start_date"]
    assert p.model is model and p.metrics is metrics and p.name == "DataPipeline"
    assert p.state is PipelineState.IDLE and p.id is None and p.start_date is None
    assert p.log is logging.getLogger("vexo_core.pipeline.DataPipeline")
    store = p.store
    assert store.dataset is data and store.bias_params is PARAMS and store.model is model
    assert store._parent_store is None and store.datapipeline is store
    assert list(store._db) == ["dataset", "bias_params", "model", "repaired_datasets", "computed_metrics",
                               "protected_metrics", "diff_metrics"]
    assert not hasattr(p, "dataset_loader") and not hasattr(p, "random_seed")
    # An unfitted model: only the protected-column warning, then the creation event, last.
    assert logged(caplog, "DataPipeline") == [("WARNING", PROTECTED)]
    assert events == [(Events.DATA_PIPELINE_CREATED, p, PipelineState.IDLE)]
    assert p.get_dataset() is data and p.get_debias_params_all() is PARAMS
    assert p.get_metrics_for_pipeline() is store.computed_metrics and p.get_diff_metrics() is store.diff_metrics
    assert p.get_protected_metrics() is store.protected_metrics
    assert p.get_model() is model and p.get_model_fit() is None
    assert p.get_model_architecture() is model.model_architecture
    assert p.auto_debias() is None and p.get_debias_params_by_key("k") is None


def test_constructor_from_a_loader_ignores_the_dataset_arguments(events, sample_loader):
    loader = sample_loader
    p = DataPipeline(loader, dataset(), PARAMS, model=Model(FakeEstimator()))
    assert p.dataset_loader is loader
    assert p.get_dataset() is loader.initial_dataset and p.store.bias_params is loader.bias_params
    assert list(vars(p))[:5] == ["model", "metrics", "name", "store", "dataset_loader"]


def test_fitted_model_logs_the_data_leak_warning_first(caplog, events):
    model = Model(FakeEstimator(), model_fitted=FakeEstimator())
    DataPipeline(dataset=dataset(), bias_params=PARAMS, model=model, name="Leaky")
    assert logged(caplog, "Leaky") == [("WARNING", LEAK), ("WARNING", PROTECTED)]


def test_default_model_is_a_fresh_copy_per_pipeline(caplog, events, monkeypatch, is_copy_of_default):
    defaults = DataPipeline.__init__.__defaults__
    default_model, shared_metrics, shared_steps = defaults[3], defaults[4], defaults[6]
    assert isinstance(default_model, DefaultRandomForestClassifier) and shared_metrics == [true_pos_rate]
    a = DataPipeline(dataset=dataset(), bias_params=PARAMS, name="A")
    b = DataPipeline(dataset=dataset(), bias_params=PARAMS, name="B")
    assert is_copy_of_default(a.model, default_model) and is_copy_of_default(b.model, default_model)
    assert a.model is not b.model and a.store.model is a.model
    assert a.metrics is b.metrics is shared_metrics and a.steps is shared_steps == []
    # Fitting one pipeline's model leaves the default and the next pipeline's model unfitted: no leak warning.
    a.model.fit(a.get_dataset().x_train, a.get_dataset().y_train)
    assert default_model.model_fitted is None
    c = DataPipeline(dataset=dataset(), bias_params=PARAMS, name="C")
    assert c.model.model_fitted is None
    assert logged(caplog, "C") == [("WARNING", PROTECTED)]


@pytest.mark.parametrize("kwargs, message, store_after", [
    ({}, NO_DATA, []),
    ({"bias_params": PARAMS}, NO_DATA, []),
    ({"dataset": "DATA"}, NO_PARAMS, ["dataset", "bias_params"]),
])
def test_constructor_errors(caplog, events, kwargs, message, store_after):
    store = Store()
    if kwargs.get("dataset") == "DATA":
        kwargs["dataset"] = dataset()
    with pytest.raises(ValueError) as raised:
        DataPipeline(store=store, model=Model(FakeEstimator()), **kwargs)
    assert str(raised.value) == message
    assert list(store._db) == store_after
    if store_after:
        assert store.dataset is kwargs["dataset"] and store.bias_params is None
    assert events == [] and logged(caplog, "DataPipeline") == []


def test_model_without_a_fit_attribute_fails_before_the_warnings(caplog, events):
    with pytest.raises(AttributeError, match="model_fitted"):
        DataPipeline(dataset=dataset(), bias_params=PARAMS, model=None)
    assert events == [] and logged(caplog, "DataPipeline") == []


def test_given_store_keeps_the_lists_on_its_chain(events):
    parent = Store()
    kept = ["earlier"]
    parent.computed_metrics = kept
    store = Store(parent_store=parent)
    store.dataset, store.model = "old", "old"
    p = DataPipeline(dataset=dataset(), bias_params=PARAMS, model=Model(FakeEstimator()), store=store)
    assert p.store is store and p.get_metrics_for_pipeline() is kept
    assert "computed_metrics" not in store._db and store.diff_metrics == []
    assert store.dataset is p.get_dataset() and store.model is p.model


def test_init_steps_builds_the_default_steps_from_the_store(events):
    data, metrics = dataset(), [true_pos_rate]
    p = DataPipeline(dataset=data, bias_params=PARAMS, model=Model(FakeEstimator()), metrics=metrics)
    p.init_steps()
    fit, calc, binning = p.steps
    assert (type(fit), type(calc), type(binning)) == (FitModelStep, CalculateMetricsStep, BinningStep)
    assert fit.x is data.x_train and fit.y is data.y_train and fit.refit is True
    assert calc.x is data.x_valid and calc.label is data.y_valid and calc.protected is data.protected_valid
    assert calc.pred is None and calc.bias_params is PARAMS and calc.metrics is metrics
    assert binning.binning_quantiles is BinningStep.__init__.__defaults__[0]
    assert DataPipeline.__init__.__defaults__[6] == []
    built = p.steps
    p.init_steps()
    assert p.steps is built


def test_run_with_given_steps_fires_the_run_event_after_the_run(caplog, events):
    calls = []
    steps = [Note(calls), Note(calls)]
    p = DataPipeline(dataset=dataset(), bias_params=PARAMS, model=Model(FakeEstimator()), steps=steps, name="Given")
    assert p.run() is None
    assert p.steps is steps and calls == [PipelineState.RUNNING] * 2
    assert p.state is PipelineState.COMPLETE and p.start_date is not None
    assert events[1:] == [(Events.DATA_PIPELINE_RUN, p, PipelineState.COMPLETE)]
    assert logged(caplog, "Given")[-1] == ("INFO", "Completed pipeline")


def test_failed_run_still_fires_the_run_event_once(events):
    p = DataPipeline(dataset=dataset(), bias_params=PARAMS, model=Model(FakeEstimator()), steps=[Fail()])
    assert p.run() is None
    assert p.state is PipelineState.FAILED
    assert [e[0] for e in events] == [Events.DATA_PIPELINE_CREATED, Events.DATA_PIPELINE_RUN]
    assert events[-1][2] is PipelineState.FAILED


def test_error_in_init_steps_passes_out_without_the_run_event(events):
    p = DataPipeline(dataset=dataset(), bias_params=PARAMS, model=Model(FakeEstimator()))
    p.store.dataset = object()
    with pytest.raises(AttributeError, match="x_train"):
        p.run()
    assert p.state is PipelineState.IDLE and p.start_date is None
    assert [e[0] for e in events] == [Events.DATA_PIPELINE_CREATED]


def test_module_namespace():
    ns = vars(data_pipeline_module)
    for name in ("FitModelStep", "CalculateMetricsStep", "BinningStep", "Dataset", "np", "resample_group",
                 "BiasParams", "Store", "DatasetLoader", "true_pos_rate", "DefaultRandomForestClassifier", "Model",
                 "Pipeline", "Events", "handle_event"):
        assert name in ns
    assert DataPipeline.__bases__ == (Pipeline,) and DataPipeline.__doc__ == "The Data Pipeline"
    assert DataPipeline.__module__ == "vexo_core.pipelines.data_pipeline"
    assert [n for n in vars(DataPipeline) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "init_steps", "get_debias_params_by_key", "get_debias_params_all", "get_metrics_for_pipeline",
        "get_diff_metrics", "get_protected_metrics", "get_dataset", "get_model_architecture", "get_model_fit",
        "get_model", "auto_debias", "run"]


def test_default_run_on_the_sample(caplog, events, sample_loader):
    loader = sample_loader
    model = DefaultRandomForestClassifier()
    model.model_architecture.set_params(n_jobs=1, n_estimators=20)
    p = DataPipeline(loader, model=model, name="SampleRun")
    p.run()
    assert p.state is PipelineState.COMPLETE
    assert [type(s) for s in p.steps] == [FitModelStep, CalculateMetricsStep, BinningStep]
    assert p.get_model_fit() is not None
    [computed] = p.get_metrics_for_pipeline()
    assert list(computed) == ["true_pos_rate"]
    assert len(p.get_protected_metrics()) == 1 and p.get_diff_metrics() == []
    assert isinstance(p.store.binned_dataset, Dataset)
    assert [(e[0], e[2]) for e in events] == [(Events.DATA_PIPELINE_CREATED, PipelineState.IDLE),
                                              (Events.DATA_PIPELINE_RUN, PipelineState.COMPLETE)]
    assert all(e[1] is p for e in events)
    assert ("INFO", "Fitting model") in logged(caplog, "SampleRun")
    # A second run reuses the steps and extends the same lists.
    steps, computed_list = p.steps, p.get_metrics_for_pipeline()
    p.run()
    assert p.steps is steps and p.get_metrics_for_pipeline() is computed_list
    assert (len(computed_list), len(p.get_protected_metrics()), len(p.get_diff_metrics())) == (2, 2, 0)
    assert ("INFO", "Refitting model") in logged(caplog, "SampleRun") and len(events) == 3
