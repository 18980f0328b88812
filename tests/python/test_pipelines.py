"""The identify, repair, debias and evaluate-debias pipelines: constructors, shared defaults, step lists,
getters and their errors, events, and the evaluation step's checks, on small stand-ins."""

import types

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression

from conftest import logged, random_dataset
from vexo_core.biasparams import BiasParams
from vexo_core.db.events import Events, register_handler
from vexo_core.metrics import accuracy, true_neg_rate, true_pos_rate
from vexo_core.model import Model
from vexo_core.pipeline import Pipeline, PipelineState, Step
from vexo_core.pipelines.data_pipeline import DataPipeline
from vexo_core.pipelines.debias_pipeline import DebiasPipeline, EvaluateSourcesBiasStep
from vexo_core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
from vexo_core.pipelines.identify_pipeline import IdentifyBiasedSegmentPipeline
from vexo_core.pipelines.repair_pipeline import RepairSegmentPipeline
from vexo_core.pipelines.steps import (CalculateMetricsStep, CalculateRepairedMetricsStep, FitModelStep,
                                       FitRepairedModelStep, FitSegmentStep, GetGroupLabelStep, ProfilerStep,
                                       ProtectedStatsStep, RankBiasedSegmentsStep, ResampleUnbiasedSegmentsStep)
from vexo_core.store import Store

LEAK = ("Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used "
        "to train the model and you pass on just the training/validation/test split without passing on which was "
        "your validation dataset when you fitted the model, some observations that were previously in train can now "
        "be in test - which can skew your results")
PARAMS = BiasParams("g", 1, 0, 1, 0)
RESULT_FIELDS = ["segment_labels", "all_segment_labels", "repaired_datasets", "profiler_dataframe_clean",
                 "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean",
                 "corr_dataframe_clean", "issues_dataframe_final", "issues_summary"]
NO_LABELS = "there is no mask available for the segment"
NO_MASK = "There is no mask available for the segment"


@pytest.fixture
def events(empty_event_registry):
    """A clean event registry whose handlers note (event, pipeline) and give created pipelines an id."""
    seen = []

    def note(event):
        def handler(pipeline):
            seen.append((event, pipeline))
            if event.value.endswith("created"):
                pipeline.id = len(seen)
        return handler

    for event in Events:
        if event is not Events.PIPELINE_RUN_STARTED:  # the records' own bookkeeping, tested with them
            register_handler(event, note(event))
    return seen


# Every record from INFO up is captured.
pytestmark = pytest.mark.usefixtures("info_logs")


def dataset(rows=40, name="d", seed=2):
    return random_dataset(rows, 12, seed, name=name)


def model():
    return Model(model_architecture=LogisticRegression())


def fitted(m):
    m.model_fitted = object()
    return m


def data_stand_in(ds=None, pipeline_id=7, params=PARAMS):
    """What the pipelines read of a data pipeline: its store (with the data pipeline's four lists) and id."""
    store = Store()
    store.dataset = ds if ds is not None else dataset()
    store.bias_params = params
    for field in ("repaired_datasets", "computed_metrics", "protected_metrics", "diff_metrics"):
        setattr(store, field, [])
    return types.SimpleNamespace(store=store, id=pipeline_id, model=model(), metrics=[true_pos_rate])


class Writes(Step):
    """Writes fixed values into the running pipeline's store, or raises."""

    def __init__(self, fields=None, fails=False):
        self.fields = fields or {}
        self.fails = fails
        self.runs = 0

    def execute(self, log, pipeline):
        self.runs += 1
        if self.fails:
            raise RuntimeError("step broke")
        for name, value in self.fields.items():
            setattr(pipeline.store, name, value)


def kinds(steps):
    return [s if isinstance(s, Pipeline) else type(s) for s in steps]


# --- the subpackage ---

PIPELINES_ALL = [
    "DataPipeline", "DebiasPipeline", "IdentifyBiasedSegmentPipeline", "RepairSegmentPipeline", "FitModelStep",
    "CalculateMetricsStep", "GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep",
    "ResampleBiasedSegmentsStep", "resample_group", "make_repaired_dataset", "ResampleUnbiasedSegmentsStep",
    "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep",
    "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline",
]


def test_subpackage_publishes_its_24_names_from_their_modules():
    import vexo_core
    import vexo_core.pipelines as pipelines
    from vexo_core.pipelines import data_pipeline, debias_pipeline, evaluate_debias_pipeline, steps

    assert pipelines.__all__ == PIPELINES_ALL
    namespace = {}
    exec("from vexo_core.pipelines import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(PIPELINES_ALL)
    home = {"DataPipeline": data_pipeline, "DebiasPipeline": debias_pipeline,
            "EvaluateSourcesBiasStep": debias_pipeline, "EvaluateDebiasPipeline": evaluate_debias_pipeline,
            "IdentifyBiasedSegmentPipeline": vexo_core.pipelines.identify_pipeline,
            "RepairSegmentPipeline": vexo_core.pipelines.repair_pipeline}
    for name in PIPELINES_ALL:
        assert namespace[name] is getattr(home.get(name, steps), name)
        assert getattr(vexo_core, name) is namespace[name]
    assert EvaluateSourcesBiasStep.__module__ == "vexo_core.pipelines.debias_pipeline"
    assert evaluate_debias_pipeline.EvaluateSourcesBiasStep is EvaluateSourcesBiasStep
    # The pipeline modules bind what their bodies import; the steps come in by a star import.
    assert vexo_core.pipelines.identify_pipeline.debias_pipeline is debias_pipeline
    assert vexo_core.pipelines.repair_pipeline.ResampleUnbiasedSegmentsStep is ResampleUnbiasedSegmentsStep
    assert debias_pipeline.DataPipeline is DataPipeline and debias_pipeline.FitSegmentStep is FitSegmentStep


def test_subpackage_load_order_in_a_fresh_interpreter():
    import subprocess
    import sys

    out = subprocess.run(
        [sys.executable, "-c",
         "import sys\nimport vexo_core.pipelines\n"
         "print(','.join(m for m in sys.modules if m.startswith('vexo_core')))"],
        check=True, capture_output=True, text=True).stdout.strip().split(",")
    order = ["vexo_core.pipelines.steps", "vexo_core.db", "vexo_core.db.events", "vexo_core.pipelines.data_pipeline",
             "vexo_core.pipelines.debias_pipeline", "vexo_core.pipelines.identify_pipeline",
             "vexo_core.pipelines.repair_pipeline", "vexo_core.pipelines.evaluate_debias_pipeline",
             "vexo_core.pipelines", "vexo_core.transforms"]
    assert [m for m in out if m in order] == order
    assert out.index("vexo_core.pipeline") < out.index("vexo_core.pipelines.steps")


# --- IdentifyBiasedSegmentPipeline ---

def test_identify_defaults_are_made_once_and_reach_the_default_steps(events, is_copy_of_default):
    defaults = IdentifyBiasedSegmentPipeline.__init__.__defaults__
    own_model, group_def, fit_metrics, bias_metric = defaults[1], defaults[5], defaults[8], defaults[9]
    assert isinstance(own_model, Model) and type(own_model.model_architecture).__name__ == "RandomForestClassifier"
    assert group_def == ["cluster_level", "feature_level"] and fit_metrics == [accuracy]
    assert bias_metric is true_pos_rate
    assert defaults[:1] + defaults[2:5] + defaults[6:8] == (None, False, None, None, None, None)
    assert defaults[10:] == (0.4, "IdentifyPipeline", 4)
    (debias_default,) = IdentifyBiasedSegmentPipeline.from_debias_pipeline.__defaults__
    assert isinstance(debias_default, Model) and debias_default is not own_model

    data = data_stand_in()
    p = IdentifyBiasedSegmentPipeline(data)
    assert kinds(p.steps) == [GetGroupLabelStep, FitSegmentStep, RankBiasedSegmentsStep, ProfilerStep,
                              ProtectedStatsStep]
    group, fit, rank, profiler, stats = p.steps
    assert (group.group_def, group.nr_clusters, group.cluster_labels) == (group_def, None, None)
    assert group.group_def is group_def
    assert fit.model is p.model and is_copy_of_default(p.model, own_model)
    assert fit.fit_metrics is fit_metrics is p.fit_metrics
    assert fit.bias_metric is true_pos_rate is p.bias_metric and fit.train_model_segment is False
    assert rank.cutoff == 0.4
    assert (profiler.descriptive_metric, profiler.index_threshold, profiler.limited_features_threshold,
            profiler.group_threshold) == (np.mean, 20, 0.2, 1000)
    assert (stats.sampling_threshold, stats.skew_threshold, stats.limited_features_threshold,
            stats.correlation_threshold, stats.proxy_threshold, stats.group_threshold) == (80, 0.2, 0.2, 0.2, 0.5, 1000)
    assert (p.name, p.random_seed, p.parent_id, p.state) == ("IdentifyPipeline", 4, 7, PipelineState.IDLE)
    assert p.log.name == "vexo_core.pipeline.IdentifyPipeline"
    assert events == [(Events.IDENTIFY_PIPELINE_CREATED, p)] and p.id == 1


def test_identify_step_arguments_and_given_steps(events):
    m = model()
    p = IdentifyBiasedSegmentPipeline(data_stand_in(), identify_model=m, train_model_segment=True, nr_clusters=3,
                                      cluster_labels=[1], group_def=["cluster_level"], steps=[], cutoff=0.2,
                                      fit_metrics=[true_neg_rate], bias_metric=accuracy, random_seed=9)
    group, fit, rank = p.steps[:3]
    assert (group.nr_clusters, group.cluster_labels, group.group_def) == (3, [1], ["cluster_level"])
    assert fit.model is m and fit.train_model_segment is True
    assert fit.fit_metrics == [true_neg_rate] and fit.bias_metric is accuracy
    assert rank.cutoff == 0.2 and p.random_seed == 9
    given = [Writes()]
    q = IdentifyBiasedSegmentPipeline(data_stand_in(), steps=given, nr_clusters=3)
    assert q.steps is given


@pytest.mark.parametrize("with_pipeline, with_store", [(True, False), (False, True), (True, True), (False, False)])
def test_identify_store_choice(events, with_pipeline, with_store):
    data = data_stand_in()
    given = Store(parent_store=Store()) if with_store else None
    p = IdentifyBiasedSegmentPipeline(data if with_pipeline else None, store=given)
    if with_store:
        assert p.store is given
    elif with_pipeline:
        assert p.store._parent_store is data.store
        # Built on a data pipeline, the identify store holds no metric list of its own.
        assert p.get_metrics_for_pipeline() is data.store.computed_metrics
        assert p.get_protected_metrics() is data.store.protected_metrics
        assert p.get_diff_metrics() is data.store.diff_metrics
        assert "computed_metrics" not in p.store._db
    else:
        assert p.store._parent_store is None
        assert p.store._db == {"computed_metrics": [], "protected_metrics": []}
        with pytest.raises(AttributeError, match="diff_metrics"):
            p.get_diff_metrics()
    assert p.parent_id == (7 if with_pipeline else None)
    assert p.store.identifypipeline is p.store


def test_identify_leak_warning_and_constructor_errors(events, caplog):
    IdentifyBiasedSegmentPipeline(data_stand_in(), identify_model=fitted(model()))
    assert logged(caplog, "IdentifyPipeline") == [("WARNING", LEAK)]
    caplog.clear()
    IdentifyBiasedSegmentPipeline(data_stand_in(), identify_model=model())
    assert logged(caplog, "IdentifyPipeline") == []
    events.clear()

    with pytest.raises(AttributeError, match="store"):
        IdentifyBiasedSegmentPipeline(types.SimpleNamespace(id=1))
    given = Store()
    with pytest.raises(AttributeError, match="model_fitted"):
        IdentifyBiasedSegmentPipeline(store=given, identify_model=object(), steps=[Writes()])
    assert given._db == {"computed_metrics": [], "protected_metrics": []}
    with pytest.raises(AttributeError, match="id"):
        IdentifyBiasedSegmentPipeline(types.SimpleNamespace(store=Store()), identify_model=fitted(model()))
    assert logged(caplog, "IdentifyPipeline")[-1] == ("WARNING", LEAK)
    assert events == []


def test_identify_getters(events):
    data = data_stand_in()
    p = IdentifyBiasedSegmentPipeline(data)
    assert p.get_dataset() is data.store.dataset
    assert p.get_debias_params_all() is PARAMS
    assert p.get_debias_params_by_key("privileged") == 1
    assert p.get_debias_params_by_key("protected") == "g"
    assert p.get_debias_params_by_key("no_such_field") is None
    assert p.get_debias_params_by_key("count") == PARAMS.count  # any attribute of the record
    assert p.auto_debias() is None
    for getter, field in [(p.get_issues, "issues_summary"), (p.get_profile, "profiler_dataframe_top5")]:
        with pytest.raises(AttributeError, match=field):
            getter()
        setattr(p.store, field, object())
        assert getter() is getattr(p.store, field)
    bare = IdentifyBiasedSegmentPipeline(steps=[Writes()])
    for call in (bare.get_debias_params_all, lambda: bare.get_debias_params_by_key("privileged")):
        with pytest.raises(AttributeError, match="bias_params"):
            call()
    with pytest.raises(AttributeError, match="dataset"):
        bare.get_dataset()


def test_identify_run_fires_its_event_also_when_it_fails(events):
    ok = IdentifyBiasedSegmentPipeline(data_stand_in(), steps=[Writes({"x": 1})])
    broken = IdentifyBiasedSegmentPipeline(data_stand_in(), steps=[Writes(fails=True), Writes()])
    events.clear()
    assert ok.run() is None and ok.state is PipelineState.COMPLETE and ok.store.x == 1
    assert broken.run() is None and broken.state is PipelineState.FAILED
    assert broken.steps[1].runs == 0
    assert events == [(Events.IDENTIFY_PIPELINE_RUN, ok), (Events.IDENTIFY_PIPELINE_RUN, broken)]


# --- from_debias_pipeline ---

def debias_stand_in(repaired):
    data = data_stand_in()
    data.store.repaired_datasets.extend(repaired)
    store = Store(parent_store=data.store)
    return types.SimpleNamespace(store=store, data_pipeline=data)


def test_from_debias_pipeline_analyses_the_newest_repaired_dataset(events, is_copy_of_default):
    repaired = [dataset(name=f"r{i}", seed=i) for i in range(3)]
    debias = debias_stand_in(repaired)
    p = IdentifyBiasedSegmentPipeline.from_debias_pipeline(debias, cutoff=0.1, name="Again")
    assert isinstance(p, IdentifyBiasedSegmentPipeline)
    assert p.get_dataset() is repaired[2]
    assert p.store._parent_store is debias.store and p.store._db["dataset"] is repaired[2]
    assert p.get_debias_params_all() is PARAMS
    assert is_copy_of_default(p.model, IdentifyBiasedSegmentPipeline.from_debias_pipeline.__defaults__[0])
    assert p.steps[2].cutoff == 0.1 and p.name == "Again" and p.parent_id == 7
    assert events == [(Events.IDENTIFY_PIPELINE_CREATED, p)]
    m = model()
    assert IdentifyBiasedSegmentPipeline.from_debias_pipeline(debias, m).model is m

    class Sub(IdentifyBiasedSegmentPipeline):
        pass

    assert type(Sub.from_debias_pipeline(debias, identify_model=m)) is Sub


def test_from_debias_pipeline_errors(events):
    with pytest.raises(ValueError, match="^There is no repaired dataset: no repair has run on this data$"):
        IdentifyBiasedSegmentPipeline.from_debias_pipeline(types.SimpleNamespace(store=Store(), data_pipeline=None))
    with pytest.raises(ValueError, match="^There is no repaired dataset: no repair has run on this data$"):
        IdentifyBiasedSegmentPipeline.from_debias_pipeline(debias_stand_in([]))
    nothing_flagged = debias_stand_in([])
    nothing_flagged.store.biased_segment_labels = []
    with pytest.raises(ValueError, match="no segment was flagged as biased, so nothing was repaired$"):
        IdentifyBiasedSegmentPipeline.from_debias_pipeline(nothing_flagged)
    no_data = debias_stand_in([dataset()])
    del no_data.data_pipeline
    with pytest.raises(AttributeError, match="data_pipeline"):
        IdentifyBiasedSegmentPipeline.from_debias_pipeline(no_data)
    for keyword in ("pipeline", "store"):
        with pytest.raises(TypeError) as caught:
            IdentifyBiasedSegmentPipeline.from_debias_pipeline(debias_stand_in([dataset()]), **{keyword: None})
        assert str(caught.value) == ("vexo_core.pipelines.identify_pipeline.IdentifyBiasedSegmentPipeline() got "
                                     f"multiple values for keyword argument '{keyword}'")
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        IdentifyBiasedSegmentPipeline.from_debias_pipeline(debias_stand_in([dataset()]), bogus=1)
    assert events == []


# --- RepairSegmentPipeline ---

def test_repair_constructor_store_lists_and_default_step(events):
    data = data_stand_in()
    identify = IdentifyBiasedSegmentPipeline(data, steps=[Writes()])
    r = RepairSegmentPipeline(identify, debias_metrics="kept")
    assert r.store._parent_store is identify.store
    # Only the list the chain lacked is created in the repair store.
    assert r.store._db == {"compared_pred_metrics": []}
    assert kinds(r.steps) == [ResampleUnbiasedSegmentsStep]
    assert (r.steps[0].ratio_resample, r.steps[0].feature_list) == (1, None)
    assert RepairSegmentPipeline(identify, steps=[]).steps[0] is not r.steps[0]
    assert (r.name, r.random_seed, r.debias_metrics, r.parent_id) == ("RepairPipeline", 4, "kept", identify.id)
    assert r.log.name == "vexo_core.pipeline.RepairPipeline" and not hasattr(r, "model")
    assert events[-2][0] is Events.REPAIR_PIPELINE_CREATED

    root = RepairSegmentPipeline()
    assert root.store._db == {name: [] for name in ("computed_metrics", "protected_metrics", "diff_metrics",
                                                    "compared_pred_metrics")}
    assert root.parent_id is None
    given = Store()
    kept = given.computed_metrics = []
    assert RepairSegmentPipeline(identify, store=given).store.computed_metrics is kept
    assert RepairSegmentPipeline(identify, store=given).parent_id == identify.id


def test_repair_getters_answer_new_empty_lists(events):
    data = data_stand_in()
    r = RepairSegmentPipeline(IdentifyBiasedSegmentPipeline(data, steps=[Writes()]))
    data.store.computed_metrics.append({"accuracy": 1.0})
    for getter in (r.get_metrics_for_pipeline, r.get_protected_metrics, r.get_diff_metrics, r.get_debias_params_all):
        first, second = getter(), getter()
        assert first == [] and second == [] and first is not second
    assert r.get_debias_params_by_key("privileged") is None and r.auto_debias() is None
    assert r.get_dataset() is data.store.dataset
    with pytest.raises(AttributeError, match="dataset"):
        RepairSegmentPipeline().get_dataset()


def test_repair_run_fires_its_event_also_when_it_fails(events):
    r = RepairSegmentPipeline()
    events.clear()
    r.run()
    assert r.state is PipelineState.FAILED
    assert events == [(Events.REPAIR_PIPELINE_RUN, r)]
    with pytest.raises(AttributeError, match="store"):
        RepairSegmentPipeline(types.SimpleNamespace(id=1))
    with pytest.raises(AttributeError, match="id"):
        RepairSegmentPipeline(types.SimpleNamespace(store=Store()))
    assert events == [(Events.REPAIR_PIPELINE_RUN, r)]


# --- DebiasPipeline ---

@pytest.mark.parametrize("given", ["identify and repair", "identify only", "repair only", "neither"])
def test_debias_step_list(events, given):
    data = data_stand_in()
    identify = IdentifyBiasedSegmentPipeline(data, steps=[Writes()]) if "identify" in given else None
    repair = RepairSegmentPipeline(identify, steps=[Writes()]) if "repair" in given else None
    caller_steps = [Writes()]
    d = DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=repair, steps=caller_steps)
    expected = {
        "identify and repair": [identify, repair, FitRepairedModelStep, CalculateRepairedMetricsStep],
        "identify only": [identify, FitModelStep, CalculateMetricsStep],
        "repair only": [repair, FitRepairedModelStep, CalculateRepairedMetricsStep],
        "neither": [Writes],
    }[given]
    assert kinds(d.steps) == expected
    if given == "neither":
        assert d.steps is caller_steps
    elif given == "identify only":
        fit, metrics = d.steps[1:]
        ds = data.store.dataset
        assert fit.x is ds.x_train and fit.y is ds.y_train and fit.refit is True
        assert (metrics.x, metrics.pred, metrics.label, metrics.protected, metrics.bias_params) == (
            ds.x_valid, None, ds.y_valid, ds.protected_valid, PARAMS)
        assert metrics.metrics is d.metrics
    else:
        fit, metrics = d.steps[-2:]
        assert (fit.repaired_dataset_index, fit.repaired_dataset_id, fit.refit) == (None, None, True)
        assert (metrics.repaired_dataset_index, metrics.repaired_dataset_id, metrics.pred) == (None, None, None)


def test_debias_defaults_store_and_attributes(events, caplog, is_copy_of_default):
    init_defaults = DebiasPipeline.__init__.__defaults__
    default_model, default_metrics = init_defaults[0], init_defaults[1]
    assert isinstance(default_model, Model) and default_metrics == [true_pos_rate]
    assert default_model is not DataPipeline.__init__.__defaults__[3]
    assert default_model is not IdentifyBiasedSegmentPipeline.__init__.__defaults__[0]
    assert init_defaults[2:] == ("DebiasPipeline", [], None, None, None, 4)
    events.clear()

    data = data_stand_in()
    d = DebiasPipeline(data)
    assert d.steps is init_defaults[3] and d.steps == []
    assert is_copy_of_default(d.model, default_model)
    assert (d.metrics, d.random_seed, d.data_pipeline) == (default_metrics, 4, data)
    assert d.identify_pipeline is None and d.repair_pipeline is None
    assert d.store._parent_store is data.store
    assert d.store._db == {"compared_pred_metrics": [], "thresholds": []}
    assert d.get_thresholds() == [] and d.get_thresholds() is d.store.thresholds
    assert d.parent_id == 7 and d.id is None and d.log.name == "vexo_core.pipeline.DebiasPipeline"
    assert d.get_metrics_for_pipeline() is data.store.computed_metrics
    assert d.get_dataset() is data.store.dataset and d.get_debias_params_all() is PARAMS
    assert d.get_debias_params_by_key("privileged") is None and d.auto_debias() is None
    assert events == []  # never recorded

    m = model()
    own = Store()
    d = DebiasPipeline(data, m, [accuracy], "Mine", store=own, random_seed=1)
    assert d.store is own and set(own._db) == {"repaired_datasets", "computed_metrics", "protected_metrics",
                                               "diff_metrics", "compared_pred_metrics", "thresholds"}
    assert d.get_model() is m and d.get_model_architecture() is m.model_architecture and d.get_model_fit() is None
    assert d.name == "Mine" and d.metrics == [accuracy] and d.random_seed == 1
    assert logged(caplog, "Mine") == []
    DebiasPipeline(data, fitted(model()), name="Leaky")
    assert logged(caplog, "Leaky") == [("WARNING", LEAK)]


def test_debias_constructor_errors(events):
    with pytest.raises(AttributeError, match="store"):
        DebiasPipeline(types.SimpleNamespace(id=1))
    with pytest.raises(AttributeError, match="id"):
        DebiasPipeline(types.SimpleNamespace(store=Store()))
    identify = IdentifyBiasedSegmentPipeline(steps=[Writes()])
    empty = types.SimpleNamespace(store=Store(), id=1)
    with pytest.raises(AttributeError, match="dataset"):
        DebiasPipeline(empty, identify_pipeline=identify)
    with pytest.raises(AttributeError, match="model_fitted"):
        DebiasPipeline(data_stand_in(), model=object())


def test_debias_run_with_no_steps_completes_and_writes_nothing(events, caplog):
    data = data_stand_in()
    d = DebiasPipeline(data, name="Empty")
    before = dict(d.store._db), dict(data.store._db)
    assert d.init_steps() is None
    d.run()
    assert d.state is PipelineState.COMPLETE
    assert [m for _, m in logged(caplog, "Empty")] == ["Starting pipeline", "Completed pipeline"]
    assert (dict(d.store._db), dict(data.store._db)) == before


def test_debias_runs_phases_in_its_store_and_the_refit_on_the_newest_repaired_dataset(events):
    data = data_stand_in()
    first, second = dataset(name="r1", seed=3), dataset(name="r2", seed=4)
    identify = IdentifyBiasedSegmentPipeline(data, steps=[Writes({"all_segment_labels": [0]})])
    repair_step = Writes()
    repair = RepairSegmentPipeline(identify, steps=[repair_step])
    data.store.repaired_datasets.extend([first, second])
    d = DebiasPipeline(data, model(), [accuracy], identify_pipeline=identify, repair_pipeline=repair)
    with pytest.raises(AttributeError, match=NO_LABELS):
        d.get_identify_segment_all_labels()
    events.clear()
    d.run()
    assert d.state is PipelineState.COMPLETE
    assert identify.store is d.store and repair.store is d.store
    assert identify.parent_id == 7 and repair.parent_id == identify.id
    assert d.get_identify_segment_all_labels() == [0] and "all_segment_labels" in d.store._db
    assert [e for e, _ in events] == [Events.IDENTIFY_PIPELINE_RUN, Events.REPAIR_PIPELINE_RUN]
    # Refit and metrics on the newest repaired dataset, the getter on the oldest.
    assert d.get_repaired_dataset() is first
    reference = LogisticRegression().fit(second.x_train, second.y_train)
    assert np.array_equal(d.model.model_architecture.coef_, reference.coef_)
    assert [list(entry) for entry in d.get_metrics_for_pipeline()] == [["accuracy"]]
    assert len(d.get_diff_metrics()) == 1 and len(d.get_protected_metrics()) == 1


def segment_store(labels, masks=None, ds=None):
    store = Store()
    store.all_segment_labels = labels
    if masks is not None:
        store.segment_labels = masks
    if ds is not None:
        store.dataset = ds
    return store


def test_debias_segment_getters(events):
    ds = dataset(rows=6)
    mask = np.array([True, False, True, False, False, True])
    d = DebiasPipeline(data_stand_in(), store=segment_store([3, "1__a"], {3: mask}, ds))
    x, y, protected = d.get_identify_segment_by_label(3)
    assert np.array_equal(x, ds.x_train[mask]) and np.array_equal(y, ds.y_train[mask])
    assert np.array_equal(protected, ds.protected_train[mask])
    assert d.get_identify_segment_all_labels() == [3, "1__a"]
    with pytest.raises(TypeError):
        d.get_identify_segment_all_labels(1)
    with pytest.raises(ValueError) as caught:
        d.get_identify_segment_by_label(4)
    assert str(caught.value) == "4 not in the segments definedby the identify method"
    with pytest.raises(KeyError):
        d.get_identify_segment_by_label("1__a")  # listed, but no mask

    no_data = DebiasPipeline(types.SimpleNamespace(store=segment_store([3], {3: mask}), id=None))
    with pytest.raises(AttributeError, match=f"^{NO_MASK}$") as caught:
        no_data.get_identify_segment_by_label(3)
    assert isinstance(caught.value.__context__, AttributeError)
    no_labels = DebiasPipeline(types.SimpleNamespace(store=Store(), id=None))
    with pytest.raises(AttributeError, match="^all_segment_labels$"):
        no_labels.get_identify_segment_by_label(3)
    with pytest.raises(AttributeError, match=f"^{NO_LABELS}$") as caught:
        no_labels.get_identify_segment_all_labels()
    assert str(caught.value.__context__) == "all_segment_labels"
    with pytest.raises(ValueError, match="^There is no repaired dataset: no repair has run on this data$"):
        no_labels.get_repaired_dataset()


# --- EvaluateDebiasPipeline ---

def debias_for_evaluation(identify_steps=None, repaired=1, data_model=None):
    """A real data pipeline on a small dataset, an identify pipeline with the given steps and a debias pipeline
    with `repaired` datasets on the data pipeline's list."""
    data = DataPipeline(dataset=dataset(), bias_params=PARAMS, model=data_model or model())
    identify = None
    if identify_steps is not None:
        identify = IdentifyBiasedSegmentPipeline(data, steps=identify_steps)
    debias = DebiasPipeline(data, model(), identify_pipeline=identify)
    data.store.repaired_datasets.extend(dataset(name=f"r{i}", seed=10 + i) for i in range(repaired))
    return data, identify, debias


def all_fields(rows=40, **overrides):
    mask = np.zeros(rows, dtype=bool)
    mask[:2] = True
    fields = {"segment_labels": {0: mask}, "all_segment_labels": [0]}
    fields.update({name: f"{name} after repair" for name in RESULT_FIELDS[3:]})
    fields.update(overrides)
    return fields


def test_evaluate_constructor(events):
    data, identify, debias = debias_for_evaluation([Writes()])
    with pytest.raises(ValueError, match="^The debias_pipeline parameter cannot be None$"):
        EvaluateDebiasPipeline(debias)  # one positional argument is the data pipeline
    e = EvaluateDebiasPipeline(debias_pipeline=debias, steps=[Writes()])
    assert kinds(e.steps) == [EvaluateSourcesBiasStep]
    assert e.init_steps() is None and kinds(e.steps) == [EvaluateSourcesBiasStep]
    assert (e.debias_pipeline, e.data_pipeline, e.identify_pipeline) == (debias, data, identify)
    assert (e.name, e.random_seed, e.parent_id, e.id) == ("EvaluateDebiasPipeline", 4, None, None)
    assert e.store._parent_store is None and e.store._db == {name: [] for name in RESULT_FIELDS}
    assert not hasattr(e, "model") and not hasattr(e, "metrics")
    other_data, other_identify = object(), IdentifyBiasedSegmentPipeline(steps=[Writes()])
    debias.id = "d1"
    e2 = EvaluateDebiasPipeline(other_data, debias, other_identify, "E2", store=Store(parent_store=debias.store))
    assert (e2.data_pipeline, e2.identify_pipeline, e2.parent_id) == (other_data, other_identify, "d1")
    # A chain that already shows a field keeps it: repaired_datasets is the data pipeline's list.
    assert e2.get_identify_segment_labels() == [] and "repaired_datasets" not in e2.store._db
    assert e2.store.repaired_datasets is data.store.repaired_datasets


def test_evaluate_getters_before_a_run(events):
    _, _, debias = debias_for_evaluation([Writes()])
    e = EvaluateDebiasPipeline(debias_pipeline=debias)
    for name in ("issues_dataframe_final", "corr_dataframe_clean", "proxy_dataframe_clean",
                 "profiler_dataframe_clean", "profiler_dataframe_top5"):
        after = f"get_{name}_after_repair"
        assert getattr(e, after)() == []
        with pytest.raises(AttributeError, match=name):
            getattr(e, after.replace("after_repair", "initial_debias"))()
        debias.store.__setattr__(name, "first identification")
        assert getattr(e, after.replace("after_repair", "initial_debias"))() == "first identification"
    assert e.get_profiler_issues_summary_after_repair() == []
    assert e.get_identify_segment_labels() == [] and e.get_identify_segment_all_labels() == []
    with pytest.raises(TypeError):
        e.get_identify_segment_all_labels(1)
    with pytest.raises(ValueError, match="^0 not in the segments definedby the identify method$"):
        e.get_identify_segment_by_label(0)
    with pytest.raises(AttributeError, match="^dataset$"):
        e.get_dataset()
    with pytest.raises(AttributeError, match="^bias_params$"):
        e.get_debias_params_all()
    assert e.auto_debias() is None


def test_evaluate_run_copies_the_second_identification_and_its_dataset(events):
    writer = Writes(all_fields())
    data, identify, debias = debias_for_evaluation([writer], repaired=3)
    first = data.store.repaired_datasets[0]
    e = EvaluateDebiasPipeline(debias_pipeline=debias)
    events.clear()
    e.run()
    assert e.state is PipelineState.COMPLETE and writer.runs == 1
    for name, value in all_fields().items():
        assert getattr(e.store, name) is writer.fields[name]
    inner_data = events[0][1]
    assert isinstance(inner_data, DataPipeline) and inner_data.get_dataset() is first
    assert [ev for ev, _ in events] == [Events.DATA_PIPELINE_CREATED, Events.DATA_PIPELINE_RUN,
                                        Events.IDENTIFY_PIPELINE_RUN]
    assert e.store.repaired_datasets is inner_data.store.repaired_datasets == []
    # The identify pipeline now reads through the inner debias store, whose parent is the inner data store.
    assert identify.store._parent_store is inner_data.store
    # The inner pipelines fit copies of the models; the caller's models are not touched.
    assert data.model.model_fitted is None and debias.model.model_fitted is None
    assert inner_data.model is not data.model and inner_data.model.model_fitted is not None
    # The evaluated dataset and bias question are the evaluation's own.
    assert e.get_dataset() is first and e.get_debias_params_all() is PARAMS
    x, y, protected = e.get_identify_segment_by_label(0)
    assert np.array_equal(x, first.x_train[:2]) and np.array_equal(protected, first.protected_train[:2])
    assert e.get_profiler_issues_summary_after_repair() == "issues_summary after repair"


def test_evaluate_run_with_no_repaired_dataset_builds_nothing(events, caplog):
    data, identify, debias = debias_for_evaluation([Writes()], repaired=0)
    e = EvaluateDebiasPipeline(debias_pipeline=debias)
    events.clear()
    e.run()
    assert e.state is PipelineState.FAILED
    assert events == [] and data.model.model_fitted is None
    assert ("ERROR", "There is no repaired dataset: no repair has run on this data") in logged(
        caplog, "EvaluateDebiasPipeline")
    assert e.store._db == {name: [] for name in RESULT_FIELDS}


def test_evaluate_without_identify_pipeline_fails_before_building_anything(events, caplog):
    data, _, debias = debias_for_evaluation(None)
    e = EvaluateDebiasPipeline(debias_pipeline=debias)
    events.clear()
    e.run()
    assert e.state is PipelineState.FAILED
    assert events == [] and data.model.model_fitted is None and debias.model.model_fitted is None
    assert e.store._db == {name: [] for name in RESULT_FIELDS}
    failure = [r for r in caplog.records if r.name == "vexo_core.pipeline.EvaluateDebiasPipeline" and r.exc_info]
    assert isinstance(failure[0].exc_info[1], ValueError)
    assert "identify pipeline" in str(failure[0].exc_info[1])


class Failing:
    """A model whose fit raises."""

    model_fitted = None

    def fit(self, x, y):
        raise RuntimeError("fit broke")


@pytest.mark.parametrize("broken", ["DataPipeline", "IdentifyPipeline"])
def test_evaluate_fails_when_an_inner_run_fails(events, caplog, broken):
    identify_steps = [Writes(fails=True)] if broken == "IdentifyPipeline" else [Writes(all_fields())]
    data_model = Model(model_architecture=Failing()) if broken == "DataPipeline" else None
    _, identify, debias = debias_for_evaluation(identify_steps, data_model=data_model)
    e = EvaluateDebiasPipeline(debias_pipeline=debias)
    e.run()
    assert e.state is PipelineState.FAILED
    assert e.store._db == {name: [] for name in RESULT_FIELDS}
    failure = [r for r in caplog.records if r.name == "vexo_core.pipeline.EvaluateDebiasPipeline" and r.exc_info]
    assert str(failure[0].exc_info[1]) == f"The evaluation's inner pipeline {broken} failed"
    if broken == "DataPipeline":
        assert identify.state is PipelineState.IDLE  # the second identification never ran


def test_evaluate_copy_is_all_or_nothing(events):
    partial = all_fields()
    del partial["sampling_dataframe_clean"]
    _, _, debias = debias_for_evaluation([Writes(partial)])
    e = EvaluateDebiasPipeline(debias_pipeline=debias)
    e.run()
    assert e.state is PipelineState.FAILED
    assert e.store._db == {name: [] for name in RESULT_FIELDS}

    # After a good run, a later run that fails part-way leaves the earlier results whole.
    writer = Writes(all_fields())
    _, identify, debias = debias_for_evaluation([writer])
    e = EvaluateDebiasPipeline(debias_pipeline=debias)
    e.run()
    good = dict(e.store._db)
    identify.steps[:] = [Writes({"segment_labels": {}, "all_segment_labels": []})]
    e.run()
    assert e.state is PipelineState.FAILED
    assert e.store._db == good
