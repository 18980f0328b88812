"""The protected and label columns are read by value: a column of objects whose equal values are written apart
(1 and True, 0 and 0.0) gives, under EncodeLabels, the results of the same column written in int64 (or float64),
or is refused naming the forms; a zero written -0.0 is 0.0 in a column of any numeric kind; the question's groups
and outcomes are compared with the column by value; a value other than the two outcomes is named as the caller
wrote it."""

import numpy as np
import pandas as pd
import pytest

from flows import assert_same_flow
from vexo_core import (BiasParams, DatasetLoader, Dropna, EncodeLabels, dataset_loader_from_csv,
                       dataset_loader_from_pandas)

pytestmark = pytest.mark.usefixtures("empty_event_registry")

NUMBERS = BiasParams("s", 1, 0, 1, 0)
ROLES = {"cat_col": ["s", "y"], "cont_col": ["a", "c"]}


def table(seed, rows=400):
    """Two float features, a 0/1 protected column and a 0/1 label that follows the first feature, in int64."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=rows)
    return pd.DataFrame({"a": a, "c": rng.normal(size=rows), "s": rng.integers(0, 2, rows),
                         "y": (a + rng.normal(size=rows) > 0).astype("int64")})


def rewritten(column, seed, form):
    """`column` as objects, about a third of its cells written in `form` (bool, float or a numpy int)."""
    rng = np.random.default_rng(seed + 100)
    cells = column.astype(object)
    for k in np.flatnonzero(rng.random(len(cells)) < 0.3):
        cells.iloc[k] = form(cells.iloc[k])
    return cells


FORMS = {"Python bools": bool, "floats": float, "numpy floats": np.float64}


# The label's forms decide, with the rows' order, whether the old reading refused it or loaded four classes:
# several seeds are taken.
@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("role", ["s", "y"])
@pytest.mark.parametrize("seed", [0, 3])
@pytest.mark.parametrize("transforms", [[Dropna, EncodeLabels], [EncodeLabels]], ids=["Dropna, EncodeLabels",
                                                                                      "EncodeLabels"])
def test_equal_values_written_apart_give_the_results_of_the_column_in_numbers(role, form, seed, transforms):
    df = table(seed)
    mixed = df.assign(**{role: rewritten(df[role], seed, FORMS[form])})
    assert mixed[role].dtype == object
    # The same column written in one type: int64, or float64 where a cell holds a float.
    twin = df.astype({role: np.float64}) if form != "Python bools" else df
    ours = dataset_loader_from_pandas(mixed, "y", bias_params=NUMBERS, transforms=transforms, **ROLES)
    ref = dataset_loader_from_pandas(twin, "y", bias_params=NUMBERS, transforms=transforms, **ROLES)
    assert list(ours.encoder[role].classes_) == list(ref.encoder[role].classes_)
    assert ours.bias_params == ref.bias_params
    for field in ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"):
        np.testing.assert_array_equal(getattr(ours.initial_dataset, field), getattr(ref.initial_dataset, field))
    assert_same_flow(ours, ref)
    # The caller's table is left as it was written.
    assert mixed[role].dtype == object and {type(v) for v in mixed[role]} == {int, FORMS[form]}


def test_groups_named_true_and_false_among_ints_and_bools():
    # The question may name the groups in either form: both name the same rows.
    df = table(1)
    mixed = df.assign(s=rewritten(df.s, 1, bool))
    ours = dataset_loader_from_pandas(mixed, "y", bias_params=BiasParams("s", True, False, 1, 0),
                                      transforms=[EncodeLabels], **ROLES)
    ref = dataset_loader_from_pandas(df, "y", bias_params=NUMBERS, transforms=[EncodeLabels], **ROLES)
    assert ours.bias_params == ref.bias_params
    np.testing.assert_array_equal(ours.initial_dataset.protected_train, ref.initial_dataset.protected_train)


def test_gaps_among_equal_values_written_apart_are_dropped_or_refused_as_the_float_columns():
    df = table(2)
    mixed = df.assign(s=rewritten(df.s, 2, bool))
    mixed.loc[df.index % 45 == 4, "s"] = None
    twin = df.astype({"s": np.float64})
    twin.loc[df.index % 45 == 4, "s"] = np.nan
    ours = dataset_loader_from_pandas(mixed, "y", bias_params=NUMBERS, transforms=[Dropna, EncodeLabels], **ROLES)
    ref = dataset_loader_from_pandas(twin, "y", bias_params=NUMBERS, transforms=[Dropna, EncodeLabels], **ROLES)
    np.testing.assert_array_equal(ours.initial_dataset.protected_train, ref.initial_dataset.protected_train)
    np.testing.assert_array_equal(ours.initial_dataset.x_valid, ref.initial_dataset.x_valid)
    with pytest.raises(ValueError, match=r"^protected column 's' has 9 empty cells, which the encoding"):
        dataset_loader_from_pandas(mixed, "y", bias_params=NUMBERS, transforms=[EncodeLabels], **ROLES)


def with_cells(column, cells):
    column = column.astype(object)
    for position, value in cells.items():
        column.iloc[position] = value
    return column


# A column holding other values than numbers cannot be read as numbers: it is refused, each form of a value
# named with the number of cells written so (not of every cell equal to it), in the order the column first
# shows them.
@pytest.mark.parametrize("role, cells, listed", [
    ("y", [0, 0, 0, False, 1, True, True, "x"], "0 (3 rows) and False (1 row); 1 (1 row) and True (2 rows)"),
    ("y", [1, 0, "x", 1.0, 0, 1, 1.0, 1], "1 (3 rows) and 1.0 (2 rows)"),
    ("s", [True, "unknown", 1, 0, np.True_, 1, 0, 0], "True (2 rows) and 1 (2 rows)"),
])
def test_equal_values_written_apart_beside_text_are_refused_naming_each_form(role, cells, listed):
    df = pd.DataFrame({"a": np.arange(8.0), "c": np.arange(8.0), "s": [0, 1] * 4, "y": [1, 0] * 4})
    df[role] = pd.Series(cells, dtype=object)
    named = {"s": "protected column 's'", "y": "label column 'y'"}[role]
    with pytest.raises(ValueError) as caught:
        dataset_loader_from_pandas(df, "y", bias_params=NUMBERS, transforms=[EncodeLabels], **ROLES)
    assert str(caught.value) == (f"{named} holds equal values written apart, which EncodeLabels would encode as "
                                 f"different classes: {listed}; write each value one way (all numbers, say, or all "
                                 "text) before loading")


def test_feature_columns_keep_the_text_forms_encoding():
    df = table(5)
    mixed = df.assign(k=rewritten(df.s, 5, bool))
    ours = dataset_loader_from_pandas(mixed, "y", bias_params=NUMBERS, transforms=[EncodeLabels],
                                      cat_col=["s", "y", "k"], cont_col=["a", "c"])
    assert list(ours.encoder["k"].classes_) == ["0", "1", "False", "True"]


# Without EncodeLabels the values were always compared by value: the results are those of the int64 column.
def test_without_encode_labels_equal_values_written_apart_flow_as_numbers():
    df = table(6)
    mixed = df.assign(s=rewritten(df.s, 6, bool), y=rewritten(df.y, 7, bool))
    assert_same_flow(dataset_loader_from_pandas(mixed, "y", bias_params=NUMBERS, **ROLES),
                     dataset_loader_from_pandas(df, "y", bias_params=NUMBERS, **ROLES))


# An empty cell among a label's Python numbers is read as NaN, and named as the caller wrote it.
@pytest.mark.parametrize("form", ["frame", "array of objects"])
@pytest.mark.parametrize("gap, named", [(None, "None"), (pd.NA, "<NA>"), (float("nan"), "nan")])
def test_an_empty_label_cell_is_named_as_written(form, gap, named):
    df = table(8, rows=40)
    y = with_cells(df.y, {4: gap, 9: 2})
    data = df.assign(y=y)
    with pytest.raises(ValueError) as caught:
        if form == "frame":
            dataset_loader_from_pandas(data, "y", bias_params=NUMBERS, **ROLES)
        else:
            DatasetLoader(data.to_numpy(), "y", list(data), bias_params=NUMBERS, **ROLES)
    assert str(caught.value) == f"label column 'y' holds values other than the outcomes 1 and 0: 2 (1 row), {named} (1 row)"


# ---- zeros written -0.0 ----

def with_negative_zeros(column, seed, share):
    """`column` (0/1) as float64, about `share` of its zeros written -0.0 (1.0 writes them all so, as `-(x - 1)`
    does when it flips a 0/1 column)."""
    values = column.to_numpy(dtype=np.float64).copy()
    rng = np.random.default_rng(seed + 200)
    values[(values == 0) & (rng.random(len(values)) < share)] = -0.0
    return values


# Each kind of column in which a zero can be written -0.0, made from float64 values.
NEGATIVE_ZERO_KINDS = {
    "float64": pd.Series,
    "float32": lambda v: pd.Series(v.astype(np.float32)),
    "float16": lambda v: pd.Series(v.astype(np.float16)),
    "longdouble": lambda v: pd.Series(v.astype(np.longdouble)),
    "complex128": lambda v: pd.Series(v.astype(np.complex128)),
    "Float64": lambda v: pd.Series(pd.array(v, dtype="Float64")),
    "Float32": lambda v: pd.Series(pd.array(v, dtype="Float32")),
    "floats as objects": lambda v: pd.Series(v.tolist(), dtype=object),
    "numpy floats as objects": lambda v: pd.Series(list(v.astype(np.float32)), dtype=object),
    "complex numbers as objects": lambda v: pd.Series([complex(0, -0.0) if x == 0 and np.signbit(x) else complex(x)
                                                       for x in v], dtype=object),
    # a category's zero is written as the category is, in every row
    "category of floats": lambda v: pd.Series(pd.Categorical(v, categories=[-0.0 if np.signbit(v).any() else 0.0,
                                                                            1.0])),
}


def assert_same_loader(ours, ref):
    assert ours.bias_params == ref.bias_params
    for role in ("s", "y"):
        assert list(ours.encoder[role].classes_) == list(ref.encoder[role].classes_), role
    for field in ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"):
        np.testing.assert_array_equal(getattr(ours.initial_dataset, field), getattr(ref.initial_dataset, field))


# Under EncodeLabels a -0.0 was a class of its own: its rows were in neither group (a silent wrong number), a
# third outcome, or the only zero the question found none of. Each kind gives the loader of the same column
# with its zeros written 0.0; the whole flow follows from the loader's arrays (see the test below).
@pytest.mark.parametrize("kind", list(NEGATIVE_ZERO_KINDS))
@pytest.mark.parametrize("role", ["s", "y"])
@pytest.mark.parametrize("share", [0.3, 1.0], ids=["some zeros", "every zero"])
def test_a_zero_written_negative_is_the_zero_of_its_column(kind, role, share):
    df = table(9)
    make = NEGATIVE_ZERO_KINDS[kind]
    ours = df.assign(**{role: make(with_negative_zeros(df[role], 9, share))})
    twin = df.assign(**{role: make(df[role].to_numpy(dtype=np.float64))})
    written = ours[role].astype(str).tolist()
    assert any(text.startswith(("-0", "(-0")) or "-0j" in text for text in written)
    loaders = [dataset_loader_from_pandas(t, "y", bias_params=NUMBERS, transforms=[Dropna, EncodeLabels], **ROLES)
               for t in (ours, twin)]
    assert_same_loader(*loaders)
    assert ours[role].astype(str).tolist() == written  # the caller's table keeps its -0.0


@pytest.mark.parametrize("role, transforms", [("s", [Dropna, EncodeLabels]), ("y", [EncodeLabels]), ("s", [Dropna])],
                         ids=["protected, Dropna and EncodeLabels", "label, EncodeLabels", "protected, Dropna"])
def test_a_zero_written_negative_flows_as_the_zero(role, transforms):
    df = table(10).astype({"s": np.float64, "y": np.float64})
    ours = df.assign(**{role: with_negative_zeros(df[role], 10, 0.4)})
    assert_same_flow(dataset_loader_from_pandas(ours, "y", bias_params=NUMBERS, transforms=transforms, **ROLES),
                     dataset_loader_from_pandas(df, "y", bias_params=NUMBERS, transforms=transforms, **ROLES))


def test_a_csv_file_holding_negative_zeros_loads_as_its_twin(tmp_path):
    df = table(11).astype({"s": np.float64})
    df.assign(s=-(df.s - 1)).to_csv(tmp_path / "flipped.csv", index=False)
    df.assign(s=1 - df.s).to_csv(tmp_path / "twin.csv", index=False)
    assert "-0.0" in (tmp_path / "flipped.csv").read_text()
    assert_same_loader(*(dataset_loader_from_csv(str(tmp_path / name), "y", bias_params=NUMBERS,
                                                 transforms=[Dropna, EncodeLabels], **ROLES)
                         for name in ("flipped.csv", "twin.csv")))


# ---- the question compared with the column by value ----

def objects(values):
    return pd.Series(list(values), dtype=object)


# Each row: the column as written and the question asked of it, against the same column in plain numbers (or
# bools) asked in the column's own form.
@pytest.mark.parametrize("role, written, question, plain, plain_question", [
    ("y", lambda c: objects(int(v) for v in c), (1.0, 0.0), lambda c: c, (1, 0)),
    ("y", lambda c: objects(int(v) for v in c), (np.float32(1), np.float64(0)), lambda c: c, (1, 0)),
    ("s", lambda c: objects(bool(v) for v in c), (1, 0), lambda c: c.astype(bool), (True, False)),
    ("s", lambda c: c.astype(bool).astype("category"), (1, 0), lambda c: c.astype(bool), (True, False)),
    ("s", lambda c: objects(int(v) for v in c), (True, False), lambda c: c, (1, 0)),
    ("s", lambda c: c.astype(np.float64), (1, -0.0), lambda c: c.astype(np.float64), (1, 0)),
    ("s", lambda c: objects(np.int16(v) for v in c), (np.int64(1), -0.0), lambda c: c, (1, 0)),
    # numbers beside text: their zeros are one value, however written, and so is the question's
    ("s", lambda c: objects("unknown" if k % 50 == 0 else v if v or k % 2 else -0.0 for k, v in enumerate(c * 1.0)),
     (1.0, -0.0), lambda c: objects("unknown" if k % 50 == 0 else v for k, v in enumerate(c * 1.0)), (1.0, 0.0)),
], ids=["object ints asked 1.0/0.0", "object ints asked as numpy floats", "object bools asked 1/0",
        "category of bools asked 1/0", "object ints asked True/False", "floats asked -0.0",
        "object numpy ints asked -0.0", "zeros beside text"])
def test_the_question_is_compared_with_the_column_by_value(role, written, question, plain, plain_question):
    df = table(12)
    def asked(column, pair):
        groups = pair if role == "s" else (1, 0)
        outcomes = pair if role == "y" else (1, 0)
        return dataset_loader_from_pandas(df.assign(**{role: column(df[role])}), "y",
                                          bias_params=BiasParams("s", *groups, *outcomes),
                                          transforms=[Dropna, EncodeLabels], **ROLES)
    assert_same_loader(asked(written, question), asked(plain, plain_question))


# A label's other values are named as written, also where the column is read by value (as floats here).
@pytest.mark.parametrize("cells, named", [
    ({0: 1.0, 1: 2, 2: 3}, "2 (1 row), 3 (1 row)"),
    ({0: -0.0, 1: 2.0, 2: np.int8(7)}, "2.0 (1 row), 7 (1 row)"),
    ({0: True, 1: 2.5}, "2.5 (1 row)"),
])
def test_a_label_read_by_value_names_its_other_values_as_written(cells, named):
    df = table(13, rows=40)
    with pytest.raises(ValueError) as caught:
        dataset_loader_from_pandas(df.assign(y=with_cells(df.y, cells)), "y", bias_params=NUMBERS,
                                   transforms=[EncodeLabels], **ROLES)
    assert str(caught.value) == f"label column 'y' holds values other than the outcomes 1 and 0: {named}"
