"""The group combinators against their plain Python expression, over the inputs users hand them.

The reference is the combinators' algorithm written out: a mask `protected == value` per group, the
metric's own expressions on `pred[mask]` and `label[mask]` (counts by the builtin `sum`, so pandas
objects give Python numbers where numpy arrays give numpy ones). Every case compares values, result
types and the kinds of warning issued, for both combinators and every metric, over numeric dtypes,
memory layouts (strided, reversed, read-only, byte-swapped, unaligned), text columns (`<U` and object,
with awkward texts), pandas Series with shared, equal, reordered and foreign indexes, and group values
numpy compares in its own ways.
"""

import gc
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from conftest import assert_same
from vexo_core import metrics

# ---- the plain expressions ----


def count(mask):
    """`sum(mask)`; count_nonzero stands in for it on plain 1-D boolean arrays (same value and type)."""
    if type(mask) is np.ndarray and mask.dtype == bool and mask.ndim == 1:
        return np.int64(np.count_nonzero(mask)) if mask.size else 0
    return sum(mask)


def ref_rate(pred, label, outcome):
    correct = count((pred == label) & (label == outcome))
    actual = count(label == outcome)
    return correct / actual if actual != 0 else np.nan


def ref_accuracy(pred, label, pos, neg):
    pred, label = np.asarray(pred), np.asarray(label)
    return round((pred == label).mean(), 2)


def ref_share(pred, label, pos, neg):
    positives = count(pred == pos)
    rows = len(pred)
    return positives / rows if rows != 0 else np.nan


REFERENCE = {
    "accuracy": ref_accuracy,
    "true_pos_rate": lambda pred, label, pos, neg: ref_rate(pred, label, pos),
    "true_neg_rate": lambda pred, label, pos, neg: ref_rate(pred, label, neg),
    "demographic_parity": ref_share,
    "equal_odds_tpr": lambda pred, label, pos, neg: ref_rate(pred, label, pos),
    "equal_odds_tnr": lambda pred, label, pos, neg: ref_rate(pred, label, neg),
    "equal_opportunity": lambda pred, label, pos, neg: ref_rate(pred, label, pos),
}


def ref_values(name, pred, label, protected, privileged, unprivileged, pos, neg):
    values = []
    for value in (privileged, unprivileged):
        mask = protected == value
        values.append(REFERENCE[name](pred[mask], label[mask], pos, neg))
    return values


def ref_protected(name, *args):
    p, u = ref_values(name, *args)
    return {name: ("privileged", p, "unprivileged", u)}


def ref_diff(name, *args):
    p, u = ref_values(name, *args)
    return {name: p - u}


# ---- comparing ----


def outcome(fn):
    """What fn() returns or the type of what it raises, and the sorted kinds of warning it issues."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = fn()
        except Exception as error:  # the same failure on both sides
            result = type(error)
    return result, sorted({w.category.__name__ for w in caught})


def check_all(pred, label, protected, privileged, unprivileged, pos=1, neg=0):
    args = (pred, label, protected, privileged, unprivileged, pos, neg)
    for name in REFERENCE:
        kw = dict(metric=getattr(metrics, name), pred=pred, label=label, protected=protected, privileged=privileged,
                  unprivileged=unprivileged, positive_outcome_label=pos, negative_outcome_label=neg)
        for combinator, reference in ((metrics.metric_protected, ref_protected), (metrics.metric_diff, ref_diff)):
            ours, ours_warnings = outcome(lambda: combinator(**kw))
            ref, ref_warnings = outcome(lambda: reference(name, *args))
            assert_same(ours, ref)
            assert ours_warnings == ref_warnings, name


# ---- inputs ----


def codes(rows, seed, weights=(0.45, 0.45, 0.1)):
    return np.random.default_rng(seed).choice(3, size=rows, p=weights)


def laid_out(values, layout):
    if layout == "contiguous":
        return values
    if layout == "strided":
        return np.repeat(values, 2)[::2]
    if layout == "reversed":
        return values[::-1].copy()[::-1]
    if layout == "read-only":
        values = values.copy()
        values.flags.writeable = False
        return values
    if layout == "byte-swapped":
        return values.astype(values.dtype.newbyteorder())
    # A field of a packed record: unaligned elements, odd stride.
    record = np.zeros(len(values), dtype=[("pad", "u1"), ("value", values.dtype)])
    record["value"] = values
    return record["value"]


# pred/label dtype, protected dtype: codes 0, 1, 2 as values (2 is in no group; NaN for floats).
NUMERIC = ["bool", "int8", "int64", "uint64", "float32", "float64"]
LAYOUTS = ["contiguous", "strided", "reversed", "read-only", "byte-swapped", "unaligned"]
SIZES = [0, 1, 17, 5000]


def numeric(c, dtype):
    if dtype.startswith("float"):
        return np.array([0.0, 1.0, np.nan], dtype=dtype)[c]
    return c.astype(dtype)


@pytest.mark.parametrize("rows", SIZES)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", NUMERIC)
def test_numeric_columns_of_every_layout(dtype, layout, rows):
    pred = laid_out(numeric(codes(rows, 1), "int64"), layout)
    label = laid_out(numeric(codes(rows, 2), "int64"), layout)
    protected = laid_out(numeric(codes(rows, 3), dtype), layout)
    check_all(pred, label, protected, 1, 0)
    # pred and label of the protected column's own type too
    pred, label = laid_out(numeric(codes(rows, 1), dtype), layout), laid_out(numeric(codes(rows, 2), dtype), layout)
    check_all(pred, label, protected, 1, 0, pos=1, neg=0)


@pytest.mark.parametrize("rows", [700_000])  # split among threads
@pytest.mark.parametrize("dtype", ["bool", "int64", "float64"])
def test_large_columns(dtype, rows):
    pred, label = numeric(codes(rows, 1), dtype), numeric(codes(rows, 2), dtype)
    check_all(pred, label, numeric(codes(rows, 3), "int64"), 1, 0)
    check_all(pred, label, np.array(["f", "m", "x"])[codes(rows, 3)], "m", "f")


TEXTS = ["", "m", "male", "female", "ma\0le", "x\U0001F600", "\udcff", "FEMALE"]


def text_column(rows, kind, seed=5):
    values = np.array(TEXTS)[np.random.default_rng(seed).integers(0, len(TEXTS), rows)]
    if kind == "object":
        return values.astype(object)
    if kind == "shared objects":  # as pandas reads text: one object per distinct text
        return np.array(TEXTS, dtype=object)[np.random.default_rng(seed).integers(0, len(TEXTS), rows)]
    if kind == "wide":
        return values.astype("<U12")
    if kind == "byte-swapped":
        return values.astype(">U8")
    if kind == "strided":
        return np.repeat(values, 2)[::2]
    return values


@pytest.mark.parametrize("rows", [0, 1, 40, 5000])
@pytest.mark.parametrize("kind", ["<U", "object", "shared objects", "wide", "byte-swapped", "strided"])
@pytest.mark.parametrize("privileged, unprivileged", [
    ("male", "female"),
    ("male", "male"),  # one group twice
    ("", "m"),
    ("male\0\0", "female"),  # numpy drops trailing NULs
    ("ma", "ma\0le"),
    ("x\U0001F600", "\udcff"),
    ("absent", "a text longer than every element"),
    (np.str_("male"), "female"),
])
def test_text_protected_columns(kind, rows, privileged, unprivileged):
    pred = numeric(codes(rows, 1), "int64")
    label = numeric(codes(rows, 2), "int64")
    check_all(pred, label, text_column(rows, kind), privileged, unprivileged)


@pytest.mark.parametrize("protected", [
    pytest.param(np.array(["m", None, "f", 1, 2.5, np.nan, True, "m"] * 3, dtype=object), id="mixed objects"),
    pytest.param(np.array([1, 0, 1, 2, 0, 1, 1, 0] * 3, dtype=object), id="object numbers"),
    pytest.param(np.array(["m", "f", "m", "x", "f", "m", "m", "f"] * 3), id="text against numbers"),
    pytest.param(np.array([b"m", b"f", b"m", b"x", b"f", b"m", b"m", b"f"] * 3), id="bytes"),
])
@pytest.mark.parametrize("privileged, unprivileged", [("m", "f"), (1, 0), (None, "f"), (np.nan, "m"), (b"m", b"f")])
def test_group_values_numpy_compares_its_own_way(protected, privileged, unprivileged):
    pred = numeric(codes(len(protected), 1), "int64")
    label = numeric(codes(len(protected), 2), "int64")
    check_all(pred, label, protected, privileged, unprivileged)


def series_case(kind, rows=60):
    pred = numeric(codes(rows, 1), "int64")
    label = numeric(codes(rows, 2), "int64")
    protected = np.array(["f", "m", "x"])[codes(rows, 3)].astype(object)
    index = pd.RangeIndex(rows)
    frame = pd.DataFrame({"pred": pred, "label": label, "protected": protected, "code": codes(rows, 3)})
    if kind == "one frame":
        return frame["pred"], frame["label"], frame["protected"]
    if kind == "one frame, numeric group":
        return frame["pred"], frame["label"], frame["code"]
    if kind == "equal indexes":
        return (pd.Series(pred, index=index), pd.Series(label, index=pd.Index(list(range(rows)))),
                pd.Series(protected, index=pd.RangeIndex(rows)))
    if kind == "reordered index":
        return pd.Series(pred), pd.Series(label), pd.Series(protected, index=index[::-1])
    if kind == "foreign index":
        return pd.Series(pred), pd.Series(label, index=index + 5), pd.Series(protected)
    if kind == "text index":
        return pd.Series(pred), pd.Series(label), pd.Series(protected, index=index.astype(str))
    if kind == "arrays and a Series":
        return pred, label, pd.Series(protected, index=index[::-1])
    if kind == "Series and arrays":
        return pd.Series(pred, index=index[::-1]), label, protected
    if kind == "pred Series only":
        return pd.Series(pred, index=index + 3), label, frame["code"].to_numpy()
    if kind == "bool Series":
        return frame["pred"].astype(bool), frame["label"].astype(bool), frame["code"]
    if kind == "nullable integers":
        return frame["pred"], frame["label"], frame["code"].astype("Int64")
    if kind == "categorical":
        return frame["pred"], frame["label"], frame["protected"].astype("category")
    if kind == "float32 group":
        return frame["pred"], frame["label"], frame["code"].astype("float32")
    raise AssertionError(kind)


SERIES_KINDS = ["one frame", "one frame, numeric group", "equal indexes", "reordered index", "foreign index",
                "text index", "arrays and a Series", "Series and arrays", "pred Series only", "bool Series",
                "nullable integers", "categorical", "float32 group"]


@pytest.mark.parametrize("kind", SERIES_KINDS)
def test_pandas_series(kind):
    pred, label, protected = series_case(kind)
    text = protected.dtype == object or str(protected.dtype) == "category"
    privileged, unprivileged = ("m", "f") if text else (1, 0)
    check_all(pred, label, protected, privileged, unprivileged)


def test_an_empty_group_of_series_gives_the_metric_of_no_rows():
    frame = pd.DataFrame({"pred": [1, 0, 1], "label": [1, 1, 0], "g": ["m", "m", "m"]})
    check_all(frame["pred"], frame["label"], frame["g"], "m", "f")
    check_all(frame["pred"], frame["label"], frame["g"], "f", "f")


# ---- object text columns met again ----
# A large object column's text numbering is kept for the next calls while the column holds the
# same objects; every change below must show in the values.


def text_job(protected, privileged="male", unprivileged="female"):
    rows = len(protected)
    check_all(numeric(codes(rows, 1), "int64"), numeric(codes(rows, 2), "int64"), protected, privileged,
              unprivileged)


def fresh(text):
    return (text + "!")[:-1]  # an object of its own


@pytest.mark.parametrize("change", [
    "text replaced", "object of the same text", "str subclass", "a number", "None", "copy", "strided view",
    "other values asked",
])
def test_a_column_changed_between_calls(change):
    protected = text_column(6000, "object")
    text_job(protected)
    if change == "text replaced":
        protected[::7] = "male"
    elif change == "object of the same text":
        protected[5] = fresh(protected[5])
    elif change == "str subclass":
        protected[9] = type("Text", (str,), {"__eq__": lambda self, other: True, "__hash__": str.__hash__})("x")
    elif change == "a number":
        protected[3] = 1.5
    elif change == "None":
        protected[3] = None
    elif change == "copy":
        protected = protected.copy()
    elif change == "strided view":
        protected = protected[::2]
    if change == "other values asked":
        text_job(protected, "female", "")
    else:
        text_job(protected)


def test_a_freed_element_whose_address_is_reused_is_read_again():
    # Without a reference of its own, the kept numbering would take a new text at a freed object's
    # address for the old one.
    protected = np.array([fresh("female") for _ in range(6000)], dtype=object)
    text_job(protected)
    for i in range(0, 6000, 50):
        protected[i] = None
        protected[i] = fresh("male!!")[:4]  # "male", an object of the freed size class
    text_job(protected)
    assert np.count_nonzero(protected == "male") == 120


def test_the_kept_numbering_lets_go_of_the_column_with_it():
    element = fresh("female")
    before = sys.getrefcount(element)
    protected = np.array([element] + [fresh("male") for _ in range(5999)], dtype=object)
    text_job(protected)
    del protected
    gc.collect()
    assert sys.getrefcount(element) == before


@pytest.mark.parametrize("distinct", [9, 300, 70000])
def test_columns_of_many_distinct_texts(distinct):
    rows = max(6000, distinct)
    values = np.array([f"t{k}" for k in range(distinct)], dtype=object)
    protected = values[np.random.default_rng(4).integers(0, distinct, rows)]
    for texts in (protected, protected.astype(str).astype(object)):
        text_job(texts, "t1", "t7")
        text_job(texts, "t8", "absent")


def test_columns_read_in_turn():
    a, b = text_column(6000, "object", seed=1), text_column(6000, "shared objects", seed=2)
    for protected in (a, b, a, b):
        text_job(protected)
