"""vexo_core.metrics against the plain numpy computation of every metric.

The reference functions below are the metrics written as numpy expressions. Each metric is
compared with them (values, result types and warning categories) over a table of dtypes, lengths
and memory layouts, then the fixed behaviours, the mended faults and the module surface are checked.
"""

import math
import warnings

import numpy as np
import pandas as pd
import pytest

import vexo_core
from conftest import assert_same
from vexo_core import metrics

# ---- the plain numpy computation ----


def count(mask):
    """`sum(mask)`: numpy.int64 for a non-empty boolean array, the int 0 for an empty one.

    count_nonzero stands in for the builtin on 1-D boolean arrays so that the large cases stay
    fast; test_reference_count_is_the_builtin_sum pins the two together.
    """
    if type(mask) is np.ndarray and mask.dtype == bool and mask.ndim == 1:
        return np.int64(np.count_nonzero(mask)) if mask.size else 0
    return sum(mask)


def ref_accuracy(pred=None, label=None, **_):
    pred, label = np.asarray(pred), np.asarray(label)
    return {"accuracy": round((pred == label).mean(), 2)}


def ref_rate(pred, label, outcome):
    correct = count((pred == label) & (label == outcome))
    actual = count(label == outcome)
    return correct / actual if actual != 0 else np.nan


def ref_true_pos_rate(pred=None, label=None, positive_outcome_label=None, **_):
    return {"true_pos_rate": ref_rate(pred, label, positive_outcome_label)}


def ref_true_neg_rate(pred=None, label=None, negative_outcome_label=None, **_):
    return {"true_neg_rate": ref_rate(pred, label, negative_outcome_label)}


def ref_demographic_parity(pred=None, positive_outcome_label=None, **_):
    positives = count(pred == positive_outcome_label)
    rows = len(pred)
    return {"demographic_parity": positives / rows if rows != 0 else np.nan}


def ref_alias(name, target):
    def alias(pred=None, label=None, positive_outcome_label=None, negative_outcome_label=None, **_):
        return {name: target(pred=pred, label=label, positive_outcome_label=positive_outcome_label,
                             negative_outcome_label=negative_outcome_label)[target.__name__[4:]]}

    return alias


REFERENCE = {
    "accuracy": ref_accuracy,
    "true_pos_rate": ref_true_pos_rate,
    "true_neg_rate": ref_true_neg_rate,
    "demographic_parity": ref_demographic_parity,
    "equal_odds_tpr": ref_alias("equal_odds_tpr", ref_true_pos_rate),
    "equal_odds_tnr": ref_alias("equal_odds_tnr", ref_true_neg_rate),
    "equal_opportunity": ref_alias("equal_opportunity", ref_true_pos_rate),
}
SINGLE = list(REFERENCE)


def ref_group_values(name, pred, label, protected, privileged, unprivileged, pos, neg):
    values = []
    for value in (privileged, unprivileged):
        mask = protected == value
        result = REFERENCE[name](pred=pred[mask], label=label[mask], positive_outcome_label=pos,
                                 negative_outcome_label=neg)
        values.append(result[name])
    return values


def ref_metric_protected(name, *args):
    p, u = ref_group_values(name, *args)
    return {name: ("privileged", p, "unprivileged", u)}


def ref_metric_diff(name, *args):
    p, u = ref_group_values(name, *args)
    return {name: p - u}


def ref_predictions_changed(predi, predf, pos, neg):
    pos_changed = count((predi == pos) & (predf == neg))
    neg_changed = count((predi == neg) & (predf == pos))
    return {
        "pos_outcome_changed": pos_changed,
        "neg_outcome_changed": neg_changed,
        "all_outcome_changed": pos_changed + neg_changed,
        "count_all_pos_changed": count(predf == pos) - count(predi == pos),
        "count_all_neg_changed": count(predf == neg) - count(predi == neg),
    }


# ---- comparing ----


class Raised:
    """What a call raised, compared by exception type."""

    def __init__(self, error):
        self.type = type(error)

    def __eq__(self, other):
        return self.type is other.type


def run(fn, *args, **kwargs):
    """The result of fn (or what it raised) and the sorted names of the warning categories it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = fn(*args, **kwargs)
        except Exception as error:  # numpy's own failures must be the same on both sides
            result = Raised(error)
    return result, sorted({w.category.__name__ for w in caught})


def assert_matches(ours_call, ref_call):
    """Two calls without arguments give the same result and the same kinds of warning."""
    ours, ours_warnings = run(ours_call)
    ref, ref_warnings = run(ref_call)
    assert_same(ours, ref)
    assert ours_warnings == ref_warnings


def test_reference_count_is_the_builtin_sum():
    for mask in (np.array([True, False, True]), np.array([], dtype=bool), np.array([True])[::-1]):
        assert_same(count(mask), sum(mask))


# ---- the dtype table ----

DTYPES = ["bool", "int8", "int16", "int32", "int64", "uint8", "float32", "float64", "text", "object"]
NUMERIC = DTYPES[:8]
# 600_000 rows split among threads in the kernels; text and object arrays only take numpy's path.
LENGTHS = [0, 1, 13, 70_000, 600_000]
LAYOUTS = ["contiguous", "strided", "reversed", "unaligned"]


def outcomes(dtype):
    """(positive, negative, privileged, unprivileged) for columns made by `column`."""
    if dtype == "text":
        return "yes", "no", "yes", "no"
    if dtype == "bool":
        return True, False, True, False
    return 1, 0, 1, 0


def column(codes, dtype, layout):
    """Codes 0, 1 and 2 as a column: 2 is neither outcome (NaN for floats, True for bool)."""
    if dtype == "text":
        values = np.array(["no", "yes", "maybe"])[codes]
    elif dtype == "object":
        values = np.array([0, 1, "other"], dtype=object)[codes]
    elif dtype in ("float32", "float64"):
        values = np.array([0.0, 1.0, np.nan], dtype=dtype)[codes]
    else:
        values = codes.astype(dtype)
    if layout == "contiguous":
        return values
    if layout == "strided":
        doubled = np.repeat(values, 2)
        return doubled[::2]
    if layout == "reversed":
        return values[::-1].copy()[::-1]
    # A field of a packed record: unaligned elements, odd stride.
    record = np.zeros(len(values), dtype=[("pad", "u1"), ("value", values.dtype)])
    record["value"] = values
    view = record["value"]
    assert len(view) == 0 or view.dtype.itemsize == 1 or not view.flags.aligned
    return view


def cases():
    for dtype in DTYPES:
        for rows in LENGTHS:
            if rows == 600_000 and dtype in ("text", "object"):
                continue
            for layout in LAYOUTS:
                if layout == "unaligned" and dtype not in NUMERIC:
                    continue
                yield pytest.param(dtype, rows, layout, id=f"{dtype}-{rows}-{layout}")


def arrays(dtype, rows, layout, seed):
    rng = np.random.default_rng(seed)
    return [column(rng.choice(3, size=rows, p=[0.45, 0.45, 0.1]), dtype, layout) for _ in range(3)]


@pytest.mark.parametrize("dtype, rows, layout", list(cases()))
def test_every_metric_matches_numpy(dtype, rows, layout):
    pred, label, protected = arrays(dtype, rows, layout, seed=rows)
    pos, neg, privileged, unprivileged = outcomes(dtype)
    # The uniform keyword set the steps pass: each single metric takes what it needs.
    uniform = dict(pred=pred, label=label, protected=protected, positive_outcome_label=pos,
                   negative_outcome_label=neg, privileged=privileged, unprivileged=unprivileged)
    for name in SINGLE:
        assert_matches(lambda: getattr(metrics, name)(**uniform), lambda: REFERENCE[name](**uniform))

    group_args = (pred, label, protected, privileged, unprivileged, pos, neg)
    for name in SINGLE:
        keywords = dict(uniform, metric=getattr(metrics, name))
        assert_matches(lambda: metrics.metric_protected(**keywords), lambda: ref_metric_protected(name, *group_args))
        assert_matches(lambda: metrics.metric_diff(**keywords), lambda: ref_metric_diff(name, *group_args))

    assert_matches(
        lambda: metrics.predictions_changed(predi=pred, predf=label, positive_outcome_label=pos,
                                            negative_outcome_label=neg),
        lambda: ref_predictions_changed(pred, label, pos, neg),
    )


# ---- scalars numpy compares in another type, and inputs numpy compares its own way ----

F32_MAX = float(np.finfo(np.float32).max)
PROMOTION_CASES = [
    # float32 arrays compare with a float in float32 below 3.4e38, in float64 above
    ("float32", [0.1, 16777216.0, 3.4e38, F32_MAX, np.inf, np.nan, 1.0],
     [0.1, np.float64(0.1), np.float32(0.1), 3.4e38, F32_MAX, np.inf, np.nan, 16777216, 16777217, True, np.float16(1)]),
    ("float64", [0.1, 2.0**53, np.nan, 1.0, -0.0],
     [0.1, np.float32(0.1), 2**53, 2**53 + 1, True, 0, -0.0, np.longdouble(1)]),
    ("int8", [1, -1, 127, 0], [1, 1.0, 1.5, 300, -1, True, np.int64(1), np.uint64(1), np.float32(1)]),
    ("uint8", [255, 0, 1], [255, 256, -1, np.int8(-1), np.uint8(255)]),
    ("int64", [2**63 - 1, -(2**63), 1, 0], [2**63, 2**63 - 1, -(2**63), 2**64 + 1, np.uint64(2**63), "1", None]),
    ("uint64", [2**64 - 1, 0, 1], [2**64 - 1, -1, np.int64(-1), 1.0]),
    ("bool", [True, False, True], [1, 0, 2, -1, True, np.True_, 1.0, np.int8(1)]),
]


@pytest.mark.parametrize(
    "dtype, values, scalar",
    [pytest.param(d, v, s, id=f"{d}-{type(s).__name__}-{s!r}") for d, v, ss in PROMOTION_CASES for s in ss],
)
def test_scalars_compare_as_numpy_compares_them(dtype, values, scalar):
    pred = np.array(values, dtype=dtype)
    label = pred[::-1].copy()
    protected = pred.copy()
    other = pred[-1]
    kw = dict(pred=pred, label=label, positive_outcome_label=scalar, negative_outcome_label=other)
    for name in ("true_pos_rate", "true_neg_rate", "demographic_parity"):
        assert_matches(lambda: getattr(metrics, name)(**kw), lambda: REFERENCE[name](**kw))
    group_args = (pred, label, protected, scalar, other, scalar, other)
    for name in ("accuracy", "true_pos_rate", "demographic_parity"):
        keywords = dict(kw, metric=getattr(metrics, name), protected=protected, privileged=scalar,
                        unprivileged=other)
        assert_matches(lambda: metrics.metric_protected(**keywords), lambda: ref_metric_protected(name, *group_args))
    assert_matches(
        lambda: metrics.predictions_changed(predi=pred, predf=label, positive_outcome_label=scalar,
                                            negative_outcome_label=other),
        lambda: ref_predictions_changed(pred, label, scalar, other),
    )


def mixed_inputs():
    rng = np.random.default_rng(5)
    base = rng.integers(0, 3, 2_000)
    other = rng.integers(0, 3, 2_000)
    yield "int64-float64", base.astype("int64"), other.astype("float64")
    yield "int32-int64", base.astype("int32"), other.astype("int64")
    yield "bool-int64", base.astype(bool), other.astype("int64")
    yield "int64-object", base.astype("int64"), other.astype(object)
    yield "float16", base.astype("float16"), other.astype("float16")
    yield "big-endian", base.astype(">i8"), other.astype(">i8")
    yield "series", pd.Series(base), pd.Series(other)
    yield "masked", np.ma.masked_array(base, mask=base == 2), np.ma.masked_array(other)


@pytest.mark.parametrize("pred, label", [pytest.param(p, l, id=i) for i, p, l in mixed_inputs()])
def test_inputs_left_to_numpy_give_numpy_results(pred, label):
    kw = dict(pred=pred, label=label, positive_outcome_label=1, negative_outcome_label=0)
    for name in SINGLE:
        assert_matches(lambda: getattr(metrics, name)(**kw), lambda: REFERENCE[name](**kw))


@pytest.mark.parametrize("protected", [
    pytest.param(np.array([1, 0, 1, 2, 0, 1]), id="int64"),
    pytest.param(np.array([True, False, True, True, False, True]), id="bool"),
    pytest.param(np.array([1.0, 0.0, 1.0, np.nan, 0.0, 1.0], dtype="float32"), id="float32"),
    pytest.param(np.array(["m", "f", "m", "x", "f", "m"]), id="text"),
    pytest.param(np.array([1, 0, 1, 2, 0, 1], dtype="uint8")[::-1][::-1], id="uint8"),
])
def test_a_protected_column_of_another_type(protected):
    pred = np.array([1, 0, 1, 1, 0, 0], dtype="int64")
    label = np.array([1, 1, 1, 0, 0, 1], dtype="int64")
    privileged, unprivileged = (("m", "f") if protected.dtype.kind == "U" else (protected[0].item(), protected[1].item()))
    group_args = (pred, label, protected, privileged, unprivileged, 1, 0)
    for name in SINGLE:
        keywords = dict(metric=getattr(metrics, name), pred=pred, label=label, protected=protected,
                        privileged=privileged, unprivileged=unprivileged, positive_outcome_label=1,
                        negative_outcome_label=0)
        assert_matches(lambda: metrics.metric_diff(**keywords), lambda: ref_metric_diff(name, *group_args))


# ---- fixed values ----


@pytest.mark.parametrize("right, rows, expected", [(1, 8, 0.12), (1, 40, 0.02), (5, 8, 0.62), (2, 3, 0.67), (3, 3, 1.0)])
def test_accuracy_rounds_as_numpy(right, rows, expected):
    pred = np.ones(rows, dtype="int64")
    label = np.r_[np.ones(right), np.zeros(rows - right)].astype("int64")
    value = metrics.accuracy(pred=pred, label=label)["accuracy"]
    assert type(value) is np.float64 and value == expected
    # Lists convert like arrays.
    assert metrics.accuracy(pred=pred.tolist(), label=label.tolist()) == {"accuracy": expected}


def test_accuracy_of_nothing_is_nan_with_numpy_warning():
    with pytest.warns(RuntimeWarning):
        value = metrics.accuracy(pred=np.array([], dtype="int64"), label=np.array([], dtype="int64"))["accuracy"]
    assert type(value) is np.float64 and math.isnan(value)


def test_rates_and_counts_keep_numpy_types():
    pred, label = np.array([1, 0, 0, 1]), np.array([1, 1, 0, 1])
    tpr = metrics.true_pos_rate(pred=pred, label=label, positive_outcome_label=1)["true_pos_rate"]
    assert type(tpr) is np.float64 and tpr == 2 / 3  # never rounded
    assert metrics.true_neg_rate(pred=pred, label=label, negative_outcome_label=0) == {"true_neg_rate": 1.0}
    # No positive label: NaN (the plain float numpy.nan); positives none predicted right: 0.0.
    assert metrics.true_pos_rate(pred=pred, label=np.zeros(4, "int64"), positive_outcome_label=1)["true_pos_rate"] is np.nan
    assert metrics.true_pos_rate(pred=1 - label, label=label, positive_outcome_label=1)["true_pos_rate"] == 0.0
    empty = np.array([], dtype="int64")
    assert metrics.demographic_parity(pred=empty, positive_outcome_label=1)["demographic_parity"] is np.nan
    changes = metrics.predictions_changed(predi=pred, predf=pred, positive_outcome_label=1, negative_outcome_label=0)
    assert changes == dict.fromkeys(changes, 0) and all(type(v) is np.int64 for v in changes.values())
    empty = np.array([], dtype="int64")
    changes = metrics.predictions_changed(predi=empty, predf=empty, positive_outcome_label=1, negative_outcome_label=0)
    assert all(type(v) is int and v == 0 for v in changes.values())


def test_demographic_parity_ignores_label():
    pred = np.array([1, 1, 0, 2])
    values = {metrics.demographic_parity(pred=pred, label=label, positive_outcome_label=1)["demographic_parity"]
              for label in (None, np.zeros(4), "anything")}
    assert values == {0.5}


def test_aliases_carry_the_rate_under_their_own_name():
    kw = dict(pred=np.array([1, 0, 0, 1, 0]), label=np.array([1, 1, 0, 1, 0]), positive_outcome_label=1,
              negative_outcome_label=0, protected=np.ones(5), privileged=1, unprivileged=0, extra="ignored")
    tpr = metrics.true_pos_rate(**kw)["true_pos_rate"]
    tnr = metrics.true_neg_rate(**kw)["true_neg_rate"]
    assert metrics.equal_odds_tpr(**kw) == {"equal_odds_tpr": tpr}
    assert metrics.equal_opportunity(**kw) == {"equal_opportunity": tpr}
    assert metrics.equal_odds_tnr(**kw) == {"equal_odds_tnr": tnr}


def test_predictions_changed_counts_flips_and_net_changes():
    predi = np.array([1, 1, 0, 0, 2, 1])
    predf = np.array([0, 1, 1, 2, 0, 0])
    assert metrics.predictions_changed(predi=predi, predf=predf, positive_outcome_label=1, negative_outcome_label=0) == {
        "pos_outcome_changed": 2,
        "neg_outcome_changed": 1,
        "all_outcome_changed": 3,
        "count_all_pos_changed": -1,
        "count_all_neg_changed": 1,
    }


# ---- the mended faults ----


@pytest.mark.parametrize("privileged_labels, unprivileged_labels, expected", [
    ([1, 1, 1, 1, 0], [0, 0], 0.8),  # unprivileged share 0: the most biased group gets its value
    ([0, 0, 0, 0, 0], [0, 0], 0.0),  # both 0
    ([1, 1, 1, 1, 0], [1, 0], 0.8 - 0.5),
])
def test_metric_diff_is_the_plain_difference(privileged_labels, unprivileged_labels, expected):
    label = np.array(privileged_labels + unprivileged_labels)
    protected = np.array([1] * len(privileged_labels) + [0] * len(unprivileged_labels))
    kw = dict(pred=label, label=label, protected=protected, privileged=1, unprivileged=0, positive_outcome_label=1,
              negative_outcome_label=0)
    ours = metrics.metric_diff(metric=metrics.demographic_parity, **kw)["demographic_parity"]
    assert type(ours) is np.float64 and ours == expected
    group_values = metrics.metric_protected(metric=metrics.demographic_parity, **kw)["demographic_parity"]
    assert ours == group_values[1] - group_values[3]

    # The same through a caller's metric, which is called per group.
    def share(pred, label, positive_outcome_label, negative_outcome_label):
        return {"share": np.mean(pred == positive_outcome_label)}

    assert metrics.metric_diff(metric=share, **kw) == {"share": expected}


def test_metric_diff_true_pos_rate_with_unprivileged_zero():
    kw = dict(pred=np.array([1, 1, 1, 1, 0, 0, 0]), label=np.array([1, 1, 1, 1, 1, 1, 1]),
              protected=np.array([1, 1, 1, 1, 0, 0, 0]), privileged=1, unprivileged=0, positive_outcome_label=1,
              negative_outcome_label=0)
    value = metrics.metric_diff(metric=metrics.true_pos_rate, **kw)["true_pos_rate"]
    assert type(value) is np.float64 and value == 1.0


def test_metric_diff_is_nan_only_when_a_group_value_is_nan():
    kw = dict(pred=np.array([1, 0, 1]), label=np.array([1, 1, 0]), protected=np.array([1, 1, 1]), privileged=1,
              unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    # No unprivileged row: its rate is NaN, and so is the difference.
    assert math.isnan(metrics.metric_diff(metric=metrics.true_pos_rate, **kw)["true_pos_rate"])
    assert metrics.metric_protected(metric=metrics.equal_opportunity, **kw)["equal_opportunity"][:3] == (
        "privileged", 0.5, "unprivileged")


LENGTH_CASES = [
    (metrics.accuracy, dict(pred=[1, 0, 1, 1, 0], label=[1, 0, 1, 1]), "pred and label have different lengths: 5 and 4"),
    (metrics.true_pos_rate, dict(pred=np.ones(5), label=np.ones(4), positive_outcome_label=1),
     "pred and label have different lengths: 5 and 4"),
    (metrics.true_neg_rate, dict(pred=np.array(["a"] * 3), label=np.array(["a"] * 4), negative_outcome_label="a"),
     "pred and label have different lengths: 3 and 4"),
    (metrics.equal_opportunity, dict(pred=np.ones(1), label=np.ones(4), positive_outcome_label=1),
     "pred and label have different lengths: 1 and 4"),
    (metrics.predictions_changed, dict(predi=np.ones(2), predf=np.ones(3), positive_outcome_label=1,
                                       negative_outcome_label=0), "predi and predf have different lengths: 2 and 3"),
    (metrics.metric_diff, dict(metric=metrics.true_pos_rate, pred=np.ones(4), label=np.ones(3), protected=np.ones(4),
                               privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0),
     "pred and label have different lengths: 4 and 3"),
    (metrics.metric_protected, dict(metric=metrics.accuracy, pred=np.ones(4), label=np.ones(4), protected=np.ones(6),
                                    privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0),
     "pred and protected have different lengths: 4 and 6"),
]


@pytest.mark.parametrize("fn, kwargs, message", LENGTH_CASES, ids=[c[2][:30] + c[0].__name__ for c in LENGTH_CASES])
def test_inputs_of_different_lengths_raise(fn, kwargs, message):
    with pytest.raises(IndexError) as caught:
        fn(**kwargs)
    assert str(caught.value) == message


# Every array argument of every metric. A column of shape (n, 1) has the right length but would
# broadcast against the (n,) arrays into an n-by-n comparison.
OUTCOMES = dict(positive_outcome_label=1, negative_outcome_label=0)
ARRAY_ARGUMENTS = [
    (metrics.accuracy, dict(pred=None, label=None), ["pred", "label"]),
    (metrics.true_pos_rate, dict(pred=None, label=None, positive_outcome_label=1), ["pred", "label"]),
    (metrics.true_neg_rate, dict(pred=None, label=None, negative_outcome_label=0), ["pred", "label"]),
    (metrics.demographic_parity, dict(pred=None, positive_outcome_label=1), ["pred"]),
    (metrics.equal_odds_tpr, dict(pred=None, label=None, positive_outcome_label=1), ["pred", "label"]),
    (metrics.equal_odds_tnr, dict(pred=None, label=None, negative_outcome_label=0), ["pred", "label"]),
    (metrics.equal_opportunity, dict(pred=None, label=None, positive_outcome_label=1), ["pred", "label"]),
    (metrics.metric_diff, dict(metric=metrics.accuracy, pred=None, label=None, protected=None, privileged=1,
                               unprivileged=0, **OUTCOMES), ["pred", "label", "protected"]),
    (metrics.metric_protected, dict(metric=metrics.true_pos_rate, pred=None, label=None, protected=None,
                                    privileged=1, unprivileged=0, **OUTCOMES), ["pred", "label", "protected"]),
    (metrics.predictions_changed, dict(predi=None, predf=None, **OUTCOMES), ["predi", "predf"]),
]
SHAPE_CASES = [(fn, kwargs, name) for fn, kwargs, names in ARRAY_ARGUMENTS for name in names]


@pytest.mark.parametrize("fn, kwargs, name", SHAPE_CASES, ids=[f"{c[0].__name__}-{c[2]}" for c in SHAPE_CASES])
@pytest.mark.parametrize("column, shape", [
    (np.array([1, 0, 1, 1, 0, 1]).reshape(6, 1), "(6, 1)"),
    (np.ones((2, 3)), "(2, 3)"),
    ([[1], [0], [1], [1], [0], [1]], "(6, 1)"),
    (pd.DataFrame({"p": [1, 0, 1, 1, 0, 1]}), "(6, 1)"),
], ids=["column", "matrix", "nested-list", "frame"])
def test_arrays_of_more_than_one_dimension_are_refused(fn, kwargs, name, column, shape):
    arguments = {k: (np.array([1, 0, 1, 1, 0, 1]) if v is None else v) for k, v in kwargs.items()}
    arguments[name] = column
    with pytest.raises(ValueError) as caught:
        fn(**arguments)
    assert str(caught.value) == f"{name} must be one-dimensional, not of shape {shape}"


def test_perfect_predictions_in_a_column_no_longer_score_half():
    label = np.array([1, 0] * 3)
    with pytest.raises(ValueError):
        metrics.accuracy(pred=label.reshape(-1, 1), label=label)
    assert metrics.accuracy(pred=label.reshape(-1, 1)[:, 0], label=label) == {"accuracy": 1.0}


def test_scalar_inputs_have_no_length_to_check():
    # A single value compares with every element, as numpy does.
    assert metrics.true_pos_rate(pred=1, label=np.array([1, 1, 0]), positive_outcome_label=1) == {"true_pos_rate": 1.0}


# ---- combinators and caller metrics ----


class Logged(np.ndarray):
    """An array that records, in order, the comparisons made on it and the masks applied to it."""

    log = []

    def __array_finalize__(self, obj):
        self.tag = getattr(obj, "tag", None)

    def __eq__(self, other):
        Logged.log.append(("==", self.tag, getattr(other, "tag", other)))
        return np.asarray(self) == np.asarray(other)

    def __getitem__(self, key):
        if isinstance(key, np.ndarray) and key.dtype == bool:
            Logged.log.append(("[mask]", self.tag))
        return super().__getitem__(key)


def logged(tag, values):
    array = np.asarray(values).view(Logged)
    array.tag = tag
    return array


def test_operations_run_in_the_order_the_expressions_read():
    def calls(fn, **kwargs):
        Logged.log = []
        fn(**kwargs)
        return Logged.log

    pred, label = logged("pred", [1, 0, 1, 0]), logged("label", [1, 1, 0, 0])
    protected = logged("protected", [1, 0, 1, 1])
    kw = dict(pred=pred, label=label, positive_outcome_label=1, negative_outcome_label=0)
    for name in ("true_pos_rate", "true_neg_rate", "equal_opportunity"):
        assert calls(getattr(metrics, name), **kw) == calls(REFERENCE[name], **kw), name
    changes = dict(predi=pred, predf=label, positive_outcome_label=1, negative_outcome_label=0)
    assert calls(metrics.predictions_changed, **changes) == calls(lambda **k: ref_predictions_changed(*k.values()),
                                                                  **changes)
    group = dict(kw, protected=protected, privileged=1, unprivileged=0)
    for combinator, reference in ((metrics.metric_protected, ref_metric_protected),
                                  (metrics.metric_diff, ref_metric_diff)):
        ours = calls(combinator, metric=metrics.true_pos_rate, **group)
        ref = calls(lambda **k: reference("true_pos_rate", pred, label, protected, 1, 0, 1, 0), **group)
        assert ours == ref and ours[:3] == [("==", "protected", 1), ("[mask]", "pred"), ("[mask]", "label")]


def test_a_caller_metric_is_called_per_group_with_four_keywords():
    calls = []

    def spread(**kwargs):
        calls.append(kwargs)
        return {"spread": len(kwargs["pred"])}

    pred, label, protected = np.arange(6), np.arange(6) * 10, np.array([1, 0, 1, 2, 1, 0])
    result = metrics.metric_protected(metric=spread, pred=pred, label=label, protected=protected, privileged=1,
                                      unprivileged=0, positive_outcome_label="p", negative_outcome_label="n")
    assert result == {"spread": ("privileged", 3, "unprivileged", 2)}
    assert [list(c) for c in calls] == [["pred", "label", "positive_outcome_label", "negative_outcome_label"]] * 2
    np.testing.assert_array_equal(calls[0]["pred"], [0, 2, 4])
    np.testing.assert_array_equal(calls[1]["label"], [10, 50])
    assert calls[0]["positive_outcome_label"] == "p" and calls[0]["negative_outcome_label"] == "n"


def test_a_metric_without_its_entry_raises_key_error():
    with pytest.raises(KeyError):
        metrics.metric_diff(metric=lambda **kw: {"other": 1}, pred=np.ones(2), label=np.ones(2), protected=np.ones(2),
                            privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def test_aliases_call_the_module_rate_at_call_time(monkeypatch):
    seen = []

    def spy(**kwargs):
        seen.append(list(kwargs))
        return {"true_pos_rate": 0.25}

    monkeypatch.setattr(vexo_core.metrics, "true_pos_rate", spy)
    kw = dict(pred=np.array([1, 0]), label=np.array([1, 1]), protected=np.array([1, 0]), privileged=1, unprivileged=0,
              positive_outcome_label=1, negative_outcome_label=0)
    assert metrics.equal_opportunity(**kw) == {"equal_opportunity": 0.25}
    assert seen == [["pred", "label", "positive_outcome_label"]]
    # Through a combinator too: the alias's value is whatever the replaced rate gives.
    assert metrics.metric_diff(metric=metrics.equal_odds_tpr, **kw) == {"equal_odds_tpr": 0.0}
    assert len(seen) == 3


def test_a_renamed_metric_is_looked_up_under_its_new_name(monkeypatch):
    monkeypatch.setattr(metrics.true_neg_rate, "__name__", "renamed")
    with pytest.raises(KeyError, match="renamed"):
        metrics.metric_diff(metric=metrics.true_neg_rate, pred=np.ones(2), label=np.ones(2), protected=np.ones(2),
                            privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


@pytest.mark.parametrize("fn, params", [
    (metrics.metric_diff, "metric pred label protected privileged unprivileged positive_outcome_label "
                          "negative_outcome_label"),
    (metrics.metric_protected, "metric pred label protected privileged unprivileged positive_outcome_label "
                               "negative_outcome_label"),
    (metrics.predictions_changed, "predi predf positive_outcome_label negative_outcome_label"),
])
def test_combinators_refuse_unknown_and_missing_arguments(fn, params):
    kwargs = {name: np.ones(2) for name in params.split()}
    kwargs["metric"] = metrics.accuracy
    if fn is metrics.predictions_changed:
        del kwargs["metric"]
    with pytest.raises(TypeError):
        fn(**kwargs, extra=1)
    kwargs.popitem()
    with pytest.raises(TypeError):
        fn(**kwargs)


# ---- the module ----


def test_module_surface():
    assert metrics.np is np
    assert list(metrics.METRIC_LABELS.items()) == [
        ("accuracy", "Accuracy"),
        ("true_pos_rate", "True Positive Rate"),
        ("true_neg_rate", "True Negative Rate"),
        ("demographic_parity", "Demographic Parity"),
        ("equal_odds_tpr", "Equal Odds TPR"),
        ("equal_odds_tnr", "Equal Odds TNR"),
        ("equal_opportunity", "Equal Opportunity"),
    ]
    names = ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
             "equal_opportunity", "metric_diff", "metric_protected", "predictions_changed"]
    assert [n for n in vars(metrics) if n in names] == names
    for name in names:
        fn = getattr(metrics, name)
        assert fn.__name__ == name and fn.__module__ == "vexo_core.metrics"
        assert getattr(vexo_core, name) is fn
        assert fn.__annotations__ == ({} if name == "predictions_changed" else {"return": dict})
    assert "METRIC_LABELS" not in vexo_core.__all__
