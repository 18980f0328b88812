"""vexo_core.pipelines.steps: the namespace, the fifteen step classes, their constructors and shared defaults."""

import abc
import inspect
import json
import logging
import typing

import numpy as np
import pandas as pd
import pandas.core.frame
import pytest
import scipy.stats
import sklearn.cluster
import sklearn.neighbors
import sklearn.preprocessing

import vexo_core.dataset
import vexo_core.metrics
import vexo_core.model
import vexo_core.utils
from conftest import ModelPipeline
from vexo_core.pipeline import PipelineState, Step
from vexo_core.pipelines import steps

IMPORTED = {
    "Logger": logging.Logger,
    "Callable": typing.Callable,
    "List": typing.List,
    "Type": typing.Type,
    "np": np,
    "DataFrame": pandas.core.frame.DataFrame,
    "KMeans": sklearn.cluster.KMeans,
    "entropy": scipy.stats.entropy,
    "NearestNeighbors": sklearn.neighbors.NearestNeighbors,
    "StandardScaler": sklearn.preprocessing.StandardScaler,
    "json": json,
    "pd": pd,
    "accuracy": vexo_core.metrics.accuracy,
    "metric_diff": vexo_core.metrics.metric_diff,
    "predictions_changed": vexo_core.metrics.predictions_changed,
    "true_pos_rate": vexo_core.metrics.true_pos_rate,
    "metric_protected": vexo_core.metrics.metric_protected,
    "Model": vexo_core.model.Model,
    "Step": Step,
    "Dataset": vexo_core.dataset.Dataset,
    "flag_biased_groups": vexo_core.utils.flag_biased_groups,
    "split_dataset": vexo_core.utils.split_dataset,
}

DEFINED = [
    "FitModelStep", "CalculateMetricsStep", "GetGroupLabelStep", "generate_cluster_labels", "FitSegmentStep",
    "RankBiasedSegmentsStep", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep", "resample_group",
    "make_repaired_dataset", "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep",
    "ProtectedStatsStep",
]
CLASSES = [name for name in DEFINED if name[0].isupper()]

# class: (constructor parameters after self, whether execute takes **kwargs, execute's return annotation)
# A default written as a name stands for the shared object the module made.
CLASS_TABLE = {
    "FitModelStep": ("(x, y, refit=True)", True, None),
    "CalculateMetricsStep": (
        "(x=None, pred=None, label=None, protected=None, bias_params=None, metrics: List = METRICS)", True, None),
    "GetGroupLabelStep": ("(nr_clusters=None, cluster_labels=None, group_def=None)", False, None),
    "FitSegmentStep": ("(model: Type[vexo_core.model.Model], fit_metrics: List[Callable] = FIT_METRICS, "
                       "bias_metric=true_pos_rate, train_model_segment=False)", False, None),
    "RankBiasedSegmentsStep": ("(cutoff=0.4)", True, "None"),
    "ResampleBiasedSegmentsStep": ("(ratio_resample=1, feature_list=None)", True, "None"),
    "ResampleUnbiasedSegmentsStep": ("(ratio_resample=1, feature_list=None)", True, "None"),
    "ResampleCustomSegmentsStep": ("(ratio_resample=1, segment_masks=None)", True, "None"),
    "FitRepairedModelStep": ("(repaired_dataset_index=None, repaired_dataset_id=None, refit=True)", True, None),
    "CalculateRepairedMetricsStep": (
        "(repaired_dataset_index=None, repaired_dataset_id=None, pred=None, step_metrics: List = STEP_METRICS)",
        True, None),
    "CalculatePipelineChangeStatsStep": ("(baseline_pipeline=None, metrics: List = CHANGE_METRICS)", True, None),
    "BinningStep": ("(binning_quantiles=QUANTILES)", False, None),
    "NearestNeighborsStep": ("(n_neighbors=10, scale_data=True)", False, None),
    "ProfilerStep": ("(descriptive_metric=mean, index_threshold=20, limited_features_threshold=0.2, "
                     "group_threshold=1000)", False, None),
    "ProtectedStatsStep": ("(sampling_threshold=80, skew_threshold=0.2, limited_features_threshold=0.2, "
                           "correlation_threshold=0.2, proxy_threshold=0.5, group_threshold=1000)", False, None),
}

ONE_LINE_DOCS = {
    "FitModelStep": "Step for training the model",
    "GetGroupLabelStep": "Step for generating cluster labels",
    "FitRepairedModelStep": "Fit the model to a repaired dataset in the pipeline store.",
    "CalculateMetricsStep": None,
    "RankBiasedSegmentsStep": None,
    "CalculateRepairedMetricsStep": None,
}

# Words each multi-line docstring must carry: what it documents.
DOC_WORDS = {
    "FitSegmentStep": ["model", "fit_metrics", "bias", "train_model_segment"],
    "ResampleBiasedSegmentsStep": ["ratio_resample", "feature_list", "biased_segment_labels"],
    "ResampleUnbiasedSegmentsStep": ["ratio_resample", "feature_list", "biased_segment_labels"],
    "ResampleCustomSegmentsStep": ["ratio_resample", "segment_masks"],
    "CalculatePipelineChangeStatsStep": ["baseline", "repaired"],
    "BinningStep": ["binning_quantiles"],
    "NearestNeighborsStep": ["n_neighbors", "scale_data"],
    "ProfilerStep": ["descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"],
    "ProtectedStatsStep": ["sampling_threshold", "skew_threshold", "limited_features_threshold",
                           "correlation_threshold", "proxy_threshold", "group_threshold"],
}

# class: (arguments to build it with, attribute names in the order the constructor sets them)
ATTRIBUTES = {
    "FitModelStep": ((1, 2), ["x", "y", "refit"]),
    "CalculateMetricsStep": ((), ["metrics", "x", "pred", "label", "protected", "bias_params"]),
    "GetGroupLabelStep": ((), ["nr_clusters", "cluster_labels", "group_def"]),
    "FitSegmentStep": ((1,), ["model", "fit_metrics", "bias_metric", "train_model_segment"]),
    "RankBiasedSegmentsStep": ((), ["cutoff"]),
    "ResampleBiasedSegmentsStep": ((), ["ratio_resample", "feature_list"]),
    "ResampleUnbiasedSegmentsStep": ((), ["ratio_resample", "feature_list"]),
    "ResampleCustomSegmentsStep": ((), ["ratio_resample", "segment_masks"]),
    "FitRepairedModelStep": ((), ["refit", "repaired_dataset_index", "repaired_dataset_id"]),
    "CalculateRepairedMetricsStep": ((), ["step_metrics", "pred", "repaired_dataset_index", "repaired_dataset_id"]),
    "CalculatePipelineChangeStatsStep": ((), ["metrics", "baseline_pipeline"]),
    "BinningStep": ((), ["binning_quantiles"]),
    "NearestNeighborsStep": ((), ["nr_neighbors", "scale_data"]),
    "ProfilerStep": ((), ["descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"]),
    "ProtectedStatsStep": ((), ["sampling_threshold", "skew_threshold", "limited_features_threshold",
                                "correlation_threshold", "proxy_threshold", "group_threshold"]),
}

SHARED_LISTS = [
    ("CalculateMetricsStep", (), "metrics", [vexo_core.metrics.true_pos_rate]),
    ("FitSegmentStep", (None,), "fit_metrics", [vexo_core.metrics.accuracy]),
    ("CalculateRepairedMetricsStep", (), "step_metrics", []),
    ("CalculatePipelineChangeStatsStep", (), "metrics", [vexo_core.metrics.predictions_changed]),
    ("BinningStep", (), "binning_quantiles", [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]),
]


def shown(value):
    """A default as the class table writes it."""
    names = {
        id(steps.CalculateMetricsStep.__init__.__defaults__[-1]): "METRICS",
        id(steps.FitSegmentStep.__init__.__defaults__[0]): "FIT_METRICS",
        id(steps.CalculateRepairedMetricsStep.__init__.__defaults__[-1]): "STEP_METRICS",
        id(steps.CalculatePipelineChangeStatsStep.__init__.__defaults__[-1]): "CHANGE_METRICS",
        id(steps.BinningStep.__init__.__defaults__[0]): "QUANTILES",
        id(vexo_core.metrics.true_pos_rate): "true_pos_rate",
        id(np.mean): "mean",
    }
    return names.get(id(value), repr(value))


def constructor_text(cls):
    parts = []
    for p in list(inspect.signature(cls.__init__).parameters.values())[1:]:
        text = p.name
        if p.annotation is not p.empty:
            text += ": " + inspect.formatannotation(p.annotation)
            if p.default is not p.empty:
                text += " = " + shown(p.default)
        elif p.default is not p.empty:
            text += "=" + shown(p.default)
        parts.append(text)
    return "(" + ", ".join(parts) + ")"


def test_namespace_in_load_order():
    names = [k for k in vars(steps) if not (k.startswith("__") and k.endswith("__"))]
    assert names == list(IMPORTED) + DEFINED
    for name, obj in IMPORTED.items():
        assert getattr(steps, name) is obj, name
    assert steps.__doc__ is None
    assert not hasattr(steps, "__all__")
    assert steps.__name__ == "vexo_core.pipelines.steps" and steps.__package__ == "vexo_core.pipelines"


def test_star_import_yields_every_public_name():
    namespace = {}
    exec("from vexo_core.pipelines.steps import *", namespace)
    del namespace["__builtins__"]
    assert set(namespace) == set(IMPORTED) | set(DEFINED)
    # What the pipeline modules rely on beyond the step classes.
    assert namespace["Dataset"] is vexo_core.dataset.Dataset and namespace["np"] is np
    assert namespace["Model"] is vexo_core.model.Model and namespace["pd"] is pd


def own_names(cls):
    """The class namespace's names, without the cache that pickling or copying an instance adds to
    any class (`__slotnames__`)."""
    return [n for n in vars(cls) if n != "__slotnames__"]


@pytest.mark.parametrize("name", CLASSES)
def test_class_shape(name):
    cls = getattr(steps, name)
    parameters, takes_keywords, returns = CLASS_TABLE[name]
    assert cls.__bases__ == (Step,) and type(cls) is abc.ABCMeta
    assert cls.__module__ == "vexo_core.pipelines.steps" and cls.__qualname__ == name and cls.__name__ == name
    assert cls.__abstractmethods__ == frozenset()
    assert set(own_names(cls)) == {"__module__", "__doc__", "__init__", "execute", "__abstractmethods__", "_abc_impl"}
    for method in ("__init__", "execute"):
        fn = vars(cls)[method]
        assert fn.__qualname__ == f"{name}.{method}" and fn.__name__ == method
        assert fn.__module__ == "vexo_core.pipelines.steps" and fn.__doc__ is None
    assert constructor_text(cls) == parameters
    assert "return" not in cls.__init__.__annotations__

    execute = inspect.signature(cls.execute)
    expected = "(self, log, pipeline, **kwargs)" if takes_keywords else "(self, log, pipeline)"
    assert str(execute.replace(return_annotation=inspect.Signature.empty)) == expected
    assert cls.execute.__annotations__ == ({} if returns is None else {"return": None})


@pytest.mark.parametrize("name", CLASSES)
def test_docstring_and_class_layout_match_a_class_statement(name):
    cls = getattr(steps, name)
    if name in ONE_LINE_DOCS:
        assert cls.__doc__ == ONE_LINE_DOCS[name]
    else:
        assert "\n" in cls.__doc__
        for word in DOC_WORDS[name]:
            assert word in cls.__doc__, word

    # The same class written in Python, with or without a docstring, lays out its namespace alike.
    body = ('    """doc"""\n' if cls.__doc__ is not None else "") + (
        "    def __init__(self): pass\n    def execute(self, log, pipeline): pass\n")
    namespace = {"Step": Step}
    exec(f"class {name}(Step):\n{body}", namespace)
    assert own_names(cls) == own_names(namespace[name])


@pytest.mark.parametrize("name", CLASSES)
def test_constructor_stores_its_arguments_in_order(name):
    cls = getattr(steps, name)
    arguments, attributes = ATTRIBUTES[name]
    step = cls(*arguments)
    assert list(vars(step)) == attributes
    assert isinstance(step, Step)
    assert repr(step) == str(step) == f"<Step: {name}>"

    # Every argument is stored as given, whether passed by position or by keyword.
    parameters = list(inspect.signature(cls.__init__).parameters)[1:]
    given = [object() for _ in parameters]
    by_position, by_keyword = cls(*given), cls(**dict(zip(parameters, given)))
    for step in (by_position, by_keyword):
        stored = [getattr(step, "nr_neighbors" if p == "n_neighbors" else p) for p in parameters]
        assert all(s is g for s, g in zip(stored, given))


@pytest.mark.parametrize(("name", "required", "attribute", "content"), SHARED_LISTS)
def test_default_lists_are_made_once_and_shared(name, required, attribute, content):
    cls = getattr(steps, name)
    first = cls(*required)
    shared = getattr(first, attribute)
    assert shared == content and type(shared) is list
    assert [type(v) for v in shared] == [type(v) for v in content]
    assert getattr(cls(*required), attribute) is shared
    marker = object()
    shared.append(marker)
    try:
        assert getattr(cls(*required), attribute)[-1] is marker
    finally:
        shared.remove(marker)
    assert getattr(cls(*required), attribute) == content


def test_scalar_defaults():
    fit = steps.FitModelStep("x", "y")
    assert fit.refit is True
    segment = steps.FitSegmentStep("model")
    assert segment.bias_metric is vexo_core.metrics.true_pos_rate and segment.train_model_segment is False
    assert steps.RankBiasedSegmentsStep().cutoff == 0.4
    assert 1 not in steps.BinningStep().binning_quantiles
    assert steps.ProfilerStep().descriptive_metric is np.mean
    neighbours = steps.NearestNeighborsStep(n_neighbors=5)
    assert neighbours.nr_neighbors == 5 and not hasattr(neighbours, "n_neighbors")


@pytest.mark.parametrize(("call", "args", "kwargs"), [
    (steps.FitModelStep, (), {}),
    (steps.FitModelStep, (1,), {}),
    (steps.FitSegmentStep, (), {}),
    (steps.RankBiasedSegmentsStep, (0.4, 1), {}),
    (steps.NearestNeighborsStep, (), {"nr_neighbors": 5}),
    (steps.BinningStep, (), {"quantiles": [0.5]}),
])
def test_constructor_argument_errors_are_the_interpreters(call, args, kwargs):
    with pytest.raises(TypeError):
        call(*args, **kwargs)


def test_functions_signatures():
    assert str(inspect.signature(steps.generate_cluster_labels)) == "(data, seed=2, **kwargs) -> numpy.ndarray"
    assert steps.generate_cluster_labels.__annotations__ == {"return": np.ndarray}
    for name, suffix in [("resample_group", None), ("make_repaired_dataset", "r"), ("make_binned_dataset", "b")]:
        fn = getattr(steps, name)
        assert fn.__module__ == "vexo_core.pipelines.steps" and fn.__qualname__ == name
        assert fn.__defaults__ is None and fn.__annotations__ == {}
    assert str(inspect.signature(steps.resample_group)) == (
        "(data, label, protected, positive_outcome, negative_outcome, privileged, unprivileged, ratio, random_seed)")
    for name, s in [("make_repaired_dataset", "r"), ("make_binned_dataset", "b")]:
        assert str(inspect.signature(getattr(steps, name))) == (
            f"(parent_dataset, x_train_{s}, y_train_{s}, protected_train_{s}, x_valid_{s}, y_valid_{s}, "
            f"protected_valid_{s}, col, name)")
    assert steps.make_binned_dataset.__doc__ == " create a binned dataset"
    assert steps.make_repaired_dataset.__doc__ is None and steps.resample_group.__doc__ is None
    assert steps.generate_cluster_labels.__doc__ is None


@pytest.mark.parametrize("name", CLASSES)
def test_execute_keyword_acceptance(name):
    cls = getattr(steps, name)
    takes_keywords = CLASS_TABLE[name][1]
    signature = inspect.signature(cls.execute)
    signature.bind(object(), "log", "pipeline")
    if takes_keywords:
        signature.bind(object(), "log", "pipeline", extra=1)
    else:
        with pytest.raises(TypeError):
            signature.bind(object(), "log", "pipeline", extra=1)


def fitted_model_pipeline(steps_):
    """What a fitting step reads of its pipeline, with a model that is already fitted."""
    return ModelPipeline(steps_, vexo_core.model.Model("estimator", model_fitted="fitted"), name="ModuleTest")


def test_execute_called_with_a_further_keyword():
    pipeline = fitted_model_pipeline([])
    log = logging.getLogger("vexo_core.pipeline.ModuleTest")
    assert steps.FitModelStep("x", "y", refit=False).execute(log, pipeline, extra=1) is None
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        steps.BinningStep().execute(log, pipeline, extra=1)


def test_user_subclass_and_own_step_run_beside_ours():
    calls = []

    class LoudFit(steps.FitModelStep):
        def __init__(self, tag):  # does not call the base constructor
            self.tag = tag

        def execute(self, log, pipeline, **kwargs):
            calls.append((self.tag, pipeline.get_model().model_fitted))

    class Mine(Step):
        def execute(self, log, pipeline):
            calls.append("mine")

    ours = steps.FitModelStep("x", "y", refit=False)
    pipeline = fitted_model_pipeline([Mine(), LoudFit("sub"), ours])
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert calls == ["mine", ("sub", "fitted")]
    assert repr(pipeline) == "<Pipeline [ModuleTest]: <Step: Mine>-><Step: LoudFit>-><Step: FitModelStep>>"
    assert isinstance(LoudFit("t"), steps.FitModelStep) and vars(LoudFit("t")) == {"tag": "t"}

    class Incomplete(steps.BinningStep):
        pass

    # Overriding execute is optional for a subclass of a concrete step.
    assert repr(Incomplete()) == "<Step: Incomplete>"
