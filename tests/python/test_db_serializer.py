import collections
import copy
import json
import math

import numpy as np
import pytest

from vexo_core.db import serializer
from vexo_core.db.serializer import NumpyJsonEncoder, json_serializer, substitute_named_floats

nan, inf = float("nan"), float("inf")
Pair = collections.namedtuple("Pair", "name value")


@pytest.mark.parametrize("value, text", [
    ({"true_pos_rate": 0.75}, '{"true_pos_rate": 0.75}'),
    ({"true_pos_rate": nan}, '{"true_pos_rate": "nan"}'),
    ({"true_pos_rate": ("privileged", 0.8, "unprivileged", inf)},
     '{"true_pos_rate": ["privileged", 0.8, "unprivileged", "inf"]}'),
    ([1, 2, [nan, -inf], 4], '[1, 2, ["nan", "-inf"], 4]'),
    ({1: "a", 2: nan}, '{"1": "a", "2": "nan"}'),
    (-nan, '"nan"'),
    ("nan", '"nan"'),
    (np.int64(7), "7"),
    (np.uint8(255), "255"),
    (np.float64(nan), '"nan"'),
    (np.float32(0.1), "0.10000000149011612"),
    (np.float16(0.5), "0.5"),
    # Every width of numpy float is named as the 64-bit one is: one float32 metric must not lose a record.
    (np.float32(nan), '"nan"'),
    (np.float32(inf), '"inf"'),
    (np.float32(-inf), '"-inf"'),
    (np.float16(nan), '"nan"'),
    (np.float16(-inf), '"-inf"'),
    (np.longdouble(inf), '"inf"'),
    # A finite long double beyond the double range is not an infinity: the text of its value.
    (np.longdouble("1e400"), '"1e+400"'),
    ({"m": -np.longdouble("2.5e400")}, '{"m": "-2.5e+400"}'),
    (np.longdouble("0.5"), "0.5"),
    # Arrays are lists, their numpy elements written as the scalars are.
    (np.array([1, 2]), "[1, 2]"),
    ({"m": {"deep": np.array([1.0, nan])}}, '{"m": {"deep": [1.0, "nan"]}}'),
    (np.array([[1, 2], [3, 4]], dtype=np.uint8), "[[1, 2], [3, 4]]"),
    (np.array([0.25, inf], dtype=np.float32), '[0.25, "inf"]'),
    (np.array([np.longdouble("1e400"), 1.5], dtype=np.longdouble), '["1e+400", 1.5]'),
    (np.array(3.5), "3.5"),
    (np.array([0.6, 0.2, 0.2]), "[0.6, 0.2, 0.2]"),
    (np.array([True, False]), "[true, false]"),
    # numpy's bools as Python's are (group values from a bool column's unique(), say).
    (np.True_, "true"),
    (np.False_, "false"),
    ([np.True_, 1, np.False_], "[true, 1, false]"),
    ({"privileged": (np.True_,), "m": {"deep": [np.bool_(False)]}}, '{"privileged": [true], "m": {"deep": [false]}}'),
    (np.array(True), "true"),
    (np.array([], dtype=float), "[]"),
    ({"m": [np.float32(nan), np.float16(0.25)]}, '{"m": ["nan", 0.25]}'),
    ([{"a": [nan]}], '[{"a": ["nan"]}]'),
    (None, "null"),
    (True, "true"),
    ([], "[]"),
    ({}, "{}"),
    (Pair("x", nan), '["x", "nan"]'),
    (collections.OrderedDict([("b", 1), ("a", nan)]), '{"b": 1, "a": "nan"}'),
    (collections.defaultdict(list, {"z": [1], "y": ()}), '{"z": [1], "y": []}'),
    ("é", '"\\u00e9"'),
], ids=repr)
def test_stored_text(value, text):
    assert json_serializer(value) == text


def test_plain_values_are_written_as_the_json_module_writes_them():
    value = {"accuracy": 0.1 + 0.2, "counts": [1, 2, 3], "label": "ü", "flags": [True, None], "nested": {"k": 1e-300}}
    assert json_serializer(value) == json.dumps(value, allow_nan=False)


@pytest.mark.parametrize("value, error", [
    (np.array([object()]), TypeError),
    ({1, 2}, TypeError),
    (np.complex64(1j), TypeError),
    ({nan: 1}, ValueError),
    ({(1, 2): 1}, TypeError),
    ({np.int64(1): 1}, TypeError),
], ids=repr)
def test_refused_values(value, error):
    with pytest.raises(error):
        json_serializer(value)


def test_a_value_that_contains_itself_is_refused():
    value = [1]
    value.append({"again": value})
    with pytest.raises(ValueError):
        json_serializer(value)


def test_substitution_leaves_the_callers_value_alone():
    inner = [nan, np.float32(inf)]
    value = {"a": inner, "t": (1, nan)}
    result = substitute_named_floats(value)
    assert result == {"a": ["nan", "inf"], "t": [1, "nan"]}
    assert value["a"] is inner and math.isnan(inner[0]) and np.isinf(inner[1])
    assert type(value["t"]) is tuple and math.isnan(value["t"][1])
    # Leaves that are not walked are deep copies, never the caller's objects.
    leaf = np.array([1, 2])
    assert substitute_named_floats({"x": leaf})["x"] is not leaf


def test_walk_returns_new_plain_containers():
    walk = serializer._walk_object_for_floats
    value = collections.OrderedDict(a=Pair(1, (2,)))
    result = walk(value)
    assert type(result) is dict and type(result["a"]) is list and type(result["a"][1]) is list
    assert result == {"a": [1, [2]]}
    assert walk(np.int32(3)) == 3 and type(walk(np.int32(3))) is np.int32


def test_encoder_default():
    encoder = NumpyJsonEncoder()
    assert issubclass(NumpyJsonEncoder, json.JSONEncoder)
    assert type(encoder.default(np.int16(-3))) is int and encoder.default(np.int16(-3)) == -3
    assert encoder.default(np.float32(0.1)) == float(np.float32(0.1))
    assert encoder.default(np.True_) is True and encoder.default(np.False_) is False
    with pytest.raises(TypeError, match="ndarray"):
        encoder.default(np.zeros(1))


def test_module_globals_are_read_at_call_time(monkeypatch):
    seen = []
    real = copy.deepcopy
    monkeypatch.setattr(serializer, "copy", type("C", (), {"deepcopy": staticmethod(lambda o: seen.append(o) or real(o))}))
    assert json_serializer([nan]) == '["nan"]'
    assert len(seen) == 1
