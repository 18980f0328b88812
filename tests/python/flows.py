"""The whole flow of a loader (data, identify, repair, debias and, when a segment is flagged, evaluation) with
light models, and its results in a form that two runs can be compared by: a table given in one form (text
groups, bool or nullable columns, an array) against the same table in the form that the library has always
taken (`from flows import ...`)."""

import math
import re
import uuid

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from threadpoolctl import threadpool_limits

from vexo_core import (DataPipeline, DebiasPipeline, EvaluateDebiasPipeline, IdentifyBiasedSegmentPipeline,
                       RepairSegmentPipeline)
from vexo_core.model import Model
from vexo_core.pipeline import PipelineState

_UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
# A dataset's checksums, one per array. Those of the protected arrays hash their bytes, which differ
# between two forms of the same values (text and codes); the arrays themselves are compared.
_CHECKSUM_FIELDS = ["x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"]
# The fields that hold values of the protected column: a dataset's protected arrays and the bias question's
# groups. Text elsewhere that reads as a group stays as it is, so a difference there shows.
_GROUP_FIELDS = ("protected_train", "protected_valid", "privileged", "unprivileged")


def light_forest():
    return Model(model_architecture=RandomForestClassifier(n_estimators=10, random_state=0))


def run_whole_flow(loader, nr_clusters=4):
    """Runs every pipeline on `loader` and returns them by name; each must end COMPLETE."""
    with threadpool_limits(limits=1, user_api="openmp"):
        data = DataPipeline(dataset_loader=loader, model=light_forest())
        data.run()
        identify = IdentifyBiasedSegmentPipeline(data, identify_model=light_forest(), nr_clusters=nr_clusters)
        repair = RepairSegmentPipeline(identify)
        debias = DebiasPipeline(data, model=light_forest(), identify_pipeline=identify, repair_pipeline=repair)
        debias.run()
        runs = {"data": data, "identify": identify, "repair": repair, "debias": debias}
        if identify.state is PipelineState.COMPLETE and identify.store.biased_segment_labels:
            runs["evaluation"] = EvaluateDebiasPipeline(debias_pipeline=debias)
            runs["evaluation"].run()
    for name, pipeline in runs.items():
        assert pipeline.state is PipelineState.COMPLETE, name
    return runs


def flow_results(runs, groups=None):
    """Everything the flow's stores and the data pipeline's store hold, as plain values: arrays as lists and
    numbers as floats (NaN as "nan"), frames by their split form, the library's objects by their fields,
    pipelines, models and functions by their type's name, and identifiers as "<id>". `groups` maps values
    of the protected column (text, say) to the values they are compared with (the codes of the other run),
    in the datasets' protected arrays and the bias question's two groups only (see `_GROUP_FIELDS`). The
    checksums of the protected arrays are left out (see `_CHECKSUM_FIELDS`)."""
    stores = {name: vars(pipeline.store) for name, pipeline in runs.items() if name in ("data", "debias", "evaluation")}
    return _plain(stores, groups or {})


def _coded(value, groups):
    """A group field's value (one value, or an array of them) with each text that `groups` names replaced."""
    if isinstance(value, np.ndarray):
        return [_coded(item, groups) for item in value.tolist()]
    return _plain(groups[value] if isinstance(value, str) and value in groups else value, {})


def _fields(fields, groups):
    """An object's fields (name, value) as plain values, the group fields' values coded."""
    return {name: _coded(item, groups) if name in _GROUP_FIELDS else _plain(item, groups) for name, item in fields}


def _plain(value, groups):
    if isinstance(value, str):
        return "<id>" if _UUID.match(value) else value
    if isinstance(value, uuid.UUID):
        return "<id>"
    if isinstance(value, (bool, np.bool_)):
        return float(value)
    if isinstance(value, (int, float, np.integer, np.floating)):
        number = float(value)
        return "nan" if math.isnan(number) else number
    if isinstance(value, np.ndarray):
        return [_plain(item, groups) for item in value.tolist()]
    if isinstance(value, pd.DataFrame):
        return ("DataFrame", _plain(value.to_dict("split"), groups))
    if isinstance(value, pd.Series):
        return ("Series", _plain(value.to_dict(), groups))
    if isinstance(value, dict) and list(value) == _CHECKSUM_FIELDS:
        return {key: "<checksum>" if key.startswith("protected") else _plain(item, groups)
                for key, item in value.items()}
    if isinstance(value, dict):
        return {str(_plain(key, groups)): _plain(item, groups) for key, item in value.items()}
    if isinstance(value, tuple) and hasattr(value, "_fields"):  # the bias question, a namedtuple
        return list(_fields(zip(value._fields, value), groups).values())
    if isinstance(value, (list, tuple)):
        return [_plain(item, groups) for item in value]
    kind = type(value).__name__
    if callable(value) or any(part in kind for part in ("Pipeline", "Model", "Store", "Classifier", "Regression")):
        return kind
    if hasattr(value, "__dict__"):
        return (kind, _fields(vars(value).items(), groups))
    return value


def first_difference(ours, ref, path=""):
    """Where two `flow_results` first differ, as a path and the two values; None when they are equal."""
    if type(ours) is not type(ref):
        return path, ours, ref
    if isinstance(ref, dict):
        if list(ours) != list(ref):
            return path + " keys", list(ours), list(ref)
        for key in ref:
            found = first_difference(ours[key], ref[key], f"{path}/{key}")
            if found:
                return found
    elif isinstance(ref, (list, tuple)):
        if len(ours) != len(ref):
            return path + " length", len(ours), len(ref)
        for i, (a, b) in enumerate(zip(ours, ref)):
            found = first_difference(a, b, f"{path}[{i}]")
            if found:
                return found
    elif ours != ref:
        return path, ours, ref
    return None


def assert_same_flow(ours, ref, groups=None):
    """Both loaders' whole flows end COMPLETE with the same results (`groups`: see `flow_results`)."""
    difference = first_difference(flow_results(run_whole_flow(ours), groups), flow_results(run_whole_flow(ref)))
    assert difference is None, difference
