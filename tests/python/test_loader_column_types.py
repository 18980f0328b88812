"""Tables with bool, pandas nullable (Int64, boolean, Float64, string), category and object columns of numbers:
the loader gives numeric arrays, and the whole flow gives the results of the same table written in int64 and
float64."""

import numpy as np
import pandas as pd
import pytest

from flows import assert_same_flow
from vexo_core import (BiasParams, DatasetLoader, Dropna, EncodeLabels, dataset_loader_from_csv,
                       dataset_loader_from_pandas)

pytestmark = pytest.mark.usefixtures("empty_event_registry")

FEATURES = ["a", "b", "c", "k"]
ROLES = {"cat_col": ["sex", "y"], "cont_col": FEATURES}
NUMBERS = BiasParams("sex", 1, 0, 1, 0)
BOOLS = {"groups": BiasParams("sex", True, False, 1, 0), "outcomes": BiasParams("sex", 1, 0, True, False)}


@pytest.fixture(scope="module")
def table():
    """600 rows of numbers: two float features, a 0/1 and a 0..8 integer feature, a 0/1 protected column and a
    0/1 label that follows the first feature."""
    rng = np.random.default_rng(0)
    a = rng.normal(size=600)
    return pd.DataFrame({"a": a, "b": (rng.integers(0, 9, 600) > 4).astype("int64"), "c": rng.normal(size=600),
                         "k": rng.integers(0, 9, 600), "sex": rng.integers(0, 2, 600),
                         "y": (a + rng.normal(size=600) > 0).astype("int64")})


def as_type(**types):
    return lambda df: df.astype(types)


# (change to the table, bias question, loader keywords); the reference is the table itself with NUMBERS.
CASES = {
    "bool feature": (as_type(b=bool), NUMBERS, ROLES),
    "boolean feature": (as_type(b="boolean"), NUMBERS, ROLES),
    "Int64 feature": (as_type(k="Int64"), NUMBERS, ROLES),
    "UInt8 feature": (as_type(k="UInt8"), NUMBERS, ROLES),
    "Float64 feature": (as_type(a="Float64"), NUMBERS, ROLES),
    "bool label, outcomes True and False": (as_type(y=bool), BOOLS["outcomes"], ROLES),
    "bool label, outcomes 1 and 0": (as_type(y=bool), NUMBERS, ROLES),
    "Int64 label": (as_type(y="Int64"), NUMBERS, ROLES),
    "bool protected column, groups True and False": (as_type(sex=bool), BOOLS["groups"], ROLES),
    "boolean protected column, groups 1 and 0": (as_type(sex="boolean"), NUMBERS, ROLES),
    # What `df.sex.unique()` gives for a bool column; stored as Python's bools are.
    "bool protected column, numpy bool groups": (as_type(sex=bool), BiasParams("sex", np.True_, np.False_, 1, 0),
                                                 ROLES),
    "every column nullable": (lambda df: df.convert_dtypes(), NUMBERS, ROLES),
    "bool feature and label, EncodeLabels": (as_type(b=bool, y=bool), BOOLS["outcomes"],
                                             {**ROLES, "transforms": [EncodeLabels]}),
    "Int64 categorical feature, EncodeLabels": (as_type(k="Int64"), NUMBERS,
                                                {"cat_col": ["sex", "y", "k"], "cont_col": ["a", "b", "c"],
                                                 "transforms": [EncodeLabels]}),
    # Categories and Python objects whose values are numbers or bools.
    "category feature, bool label": (as_type(k="category", y=bool), BOOLS["outcomes"], ROLES),
    "category protected column": (as_type(sex="category"), NUMBERS, ROLES),
    "Python bools beside numbers": (lambda df: df.assign(b=(df.b == 1).astype(object)), NUMBERS, ROLES),
    "Python ints and bools in one column": (lambda df: df.assign(k=[bool(v) if v < 2 else int(v) for v in df.k]),
                                            NUMBERS, ROLES),
    "label of Python ints": (as_type(y=object), NUMBERS, ROLES),
}


def assert_same_arrays(ours, ref):
    for field in ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"):
        got, want = getattr(ours.initial_dataset, field), getattr(ref.initial_dataset, field)
        assert got.dtype == want.dtype, field
        np.testing.assert_array_equal(got, want, err_msg=field)  # NaN equal to NaN


@pytest.mark.parametrize("case", list(CASES))
def test_bool_and_nullable_columns_give_the_results_of_numbers(table, case):
    change, bias_params, kwargs = CASES[case]
    ours = dataset_loader_from_pandas(change(table), "y", bias_params=bias_params, **kwargs)
    if "EncodeLabels" in case:  # the codes of the encoded columns are their numbers' codes
        kwargs = {**kwargs, "transforms": [EncodeLabels]}
    else:
        kwargs = {**kwargs, "transforms": None}
    ref = dataset_loader_from_pandas(table, "y", bias_params=NUMBERS, **kwargs)
    assert_same_arrays(ours, ref)
    assert_same_flow(ours, ref)


INTEGER_ROLES = {"cat_col": ["sex", "y"], "cont_col": ["b", "k"]}


# Tables of integers and bools only, as frames and as the 2-D arrays of objects their to_numpy() gives: every
# array is int64, each bool as 0/1 (the float columns of the table above would hide a bool made float).
@pytest.mark.parametrize("form", ["frame", "array of objects"])
@pytest.mark.parametrize("change, bias_params", [
    (as_type(b=bool), NUMBERS),
    (as_type(y=bool), BOOLS["outcomes"]),
    (as_type(sex=bool, y=bool), BiasParams("sex", True, False, True, False)),
    (as_type(k="category", y=bool), NUMBERS),
], ids=["bool feature", "bool label", "bool protected column and label", "category feature, bool label"])
def test_integer_and_bool_columns_give_int64_arrays(table, form, change, bias_params):
    ints = table[["b", "k", "sex", "y"]]
    if form == "frame":
        ours = dataset_loader_from_pandas(change(ints), "y", bias_params=bias_params, **INTEGER_ROLES)
        ref = dataset_loader_from_pandas(ints, "y", bias_params=NUMBERS, **INTEGER_ROLES)
    else:
        data = change(ints).to_numpy()
        assert data.dtype == object
        ours = DatasetLoader(data, "y", list(ints), bias_params=bias_params, **INTEGER_ROLES)
        ref = DatasetLoader(ints.to_numpy(), "y", list(ints), bias_params=NUMBERS, **INTEGER_ROLES)
    assert ref.initial_dataset.x_train.dtype == np.int64
    assert_same_arrays(ours, ref)
    assert_same_flow(ours, ref)


def test_a_csv_file_with_bool_columns_flows_as_the_int64_table(table, tmp_path):
    # read_csv makes "True"/"False" columns bool; the floats are read back exactly (float_precision is
    # handed to read_csv).
    path = tmp_path / "table.csv"
    table.astype({"b": bool, "y": bool}).to_csv(path, index=False)
    ours = dataset_loader_from_csv(str(path), "y", bias_params=BOOLS["outcomes"], float_precision="round_trip",
                                   **ROLES)
    ref = dataset_loader_from_pandas(table, "y", bias_params=NUMBERS, **ROLES)
    assert_same_arrays(ours, ref)
    assert_same_flow(ours, ref)


def test_category_feature_text_groups_and_bool_label():
    # No column is numpy's plain numbers: a category of integers, text groups and a bool label (and a float
    # feature, for the clusters).
    rng = np.random.default_rng(0)
    c = rng.integers(0, 3, 300)
    df = pd.DataFrame({"c": pd.Categorical(c), "a": rng.normal(size=300), "sex": rng.choice(["M", "F"], 300),
                       "y": c + rng.normal(size=300) > 1})
    kwargs = {"cat_col": ["c", "sex", "y"], "cont_col": ["a"]}
    ours = dataset_loader_from_pandas(df, "y", bias_params=BiasParams("sex", "M", "F", True, False), **kwargs)
    ref = dataset_loader_from_pandas(df.astype({"c": "int64", "y": "int64"}), "y",
                                     bias_params=BiasParams("sex", "M", "F", 1, 0), **kwargs)
    assert_same_arrays(ours, ref)
    assert_same_flow(ours, ref)


def test_dropna_drops_the_empty_cells_of_nullable_columns(table):
    empty = table.index % 50 == 7
    df = table.astype({"k": "Int64", "y": "Int64"})
    df.loc[empty, "k"] = pd.NA
    df.loc[table.index % 97 == 3, "y"] = pd.NA
    ours = dataset_loader_from_pandas(df, "y", bias_params=NUMBERS, transforms=[Dropna], **ROLES)
    complete = table[~empty & (table.index % 97 != 3)]
    assert_same_flow(ours, dataset_loader_from_pandas(complete, "y", bias_params=NUMBERS, transforms=[Dropna], **ROLES))


def test_guessed_kinds_count_bool_and_nullable_columns_categorical(table):
    # As the guess counts every type but numpy's plain numbers: the flow is the int64 table's with the
    # column named categorical.
    ours = dataset_loader_from_pandas(table.astype({"b": bool, "k": "Int64"}), "y", bias_params=NUMBERS)
    assert list(ours.initial_dataset.col["cat_col"]) == ["b", "k"]
    assert_same_flow(ours, dataset_loader_from_pandas(table, "y", bias_params=NUMBERS, cat_col=["b", "k", "sex", "y"],
                                                      cont_col=["a", "c"]))


def test_a_table_of_bools_keeps_its_bool_arrays(table):
    # numpy reads bools throughout as bools: nothing is converted (and such tables ran before).
    df = table[["b", "sex", "y"]].astype(bool)
    ld = dataset_loader_from_pandas(df, "y", bias_params=BiasParams("sex", True, False, True, False))
    dataset = ld.initial_dataset
    assert dataset.x_train.dtype == dataset.y_train.dtype == dataset.protected_train.dtype == np.bool_


def test_text_groups_beside_bool_and_nullable_columns(table):
    # The protected column is kept apart as text, the other columns made numbers.
    groups = {"F": 0.0, "M": 1.0}
    df = table.astype({"b": bool, "k": "Int64", "y": "boolean"}).assign(sex=np.where(table.sex == 1, "M", "F"))
    ours = dataset_loader_from_pandas(df, "y", bias_params=BiasParams("sex", "M", "F", True, False), **ROLES)
    assert ours.initial_dataset.x_train.dtype == np.float64 and ours.initial_dataset.protected_train.dtype == object
    assert_same_flow(ours, dataset_loader_from_pandas(table, "y", bias_params=NUMBERS, **ROLES), groups=groups)


# Empty cells (None, pd.NA) among numbers or bools in a column of objects read as NaN, as in the same column
# written in float64: a protected column's rows are then in neither group.
@pytest.mark.parametrize("form", ["frame", "array of objects"])
def test_empty_cells_among_objects_of_numbers_read_as_nan(table, form):
    empty = (table.index % 40 == 3) | (table.index % 40 == 5)
    twin = table.astype({"sex": np.float64, "b": np.float64})
    twin.loc[empty, ["sex", "b"]] = np.nan
    objects = table.astype({"sex": object, "b": object})
    objects["b"] = [bool(v) for v in table.b]
    objects.loc[table.index % 40 == 3, ["sex", "b"]] = None
    objects.loc[table.index % 40 == 5, ["sex", "b"]] = pd.NA

    def load(df, **kwargs):
        if form == "frame":
            return dataset_loader_from_pandas(df, "y", bias_params=NUMBERS, **kwargs)
        return DatasetLoader(df.to_numpy(), "y", list(df), bias_params=NUMBERS, **kwargs)

    with_gaps = load(objects, **ROLES)
    assert_same_arrays(with_gaps, load(twin, **ROLES))
    assert np.isnan(with_gaps.initial_dataset.x_train).any()
    # The protected column's gaps alone: the whole flow runs, as the float64 table's does.
    ours = load(objects.assign(b=table.b), **ROLES)
    ref = load(twin.assign(b=table.b), **ROLES)
    assert_same_arrays(ours, ref)
    assert_same_flow(ours, ref)


@pytest.fixture(scope="module")
def gaps():
    """The table with a text protected column whose every 50th cell is empty (None), and those cells' mask."""
    rng = np.random.default_rng(0)
    a = rng.normal(size=600)
    df = pd.DataFrame({"a": a, "c": rng.normal(size=600), "sex": np.where(rng.integers(0, 2, 600) == 1, "M", "F"),
                       "y": (a + rng.normal(size=600) > 0).astype(int)}).astype({"sex": object})
    empty = df.index % 50 == 0
    df.loc[empty, "sex"] = None
    return df, empty


GAP_ROLES = {"cat_col": ["sex", "y"], "cont_col": ["a", "c"]}
TEXT = BiasParams("sex", "M", "F", 1, 0)


def with_na(df, empty, dtype):
    df = df.astype({"sex": dtype})
    df.loc[empty, "sex"] = pd.NA
    return df


# pandas' missing value in a protected column of text (what convert_dtypes() gives a text column with gaps):
# its rows are in neither group, as those of None are.
@pytest.mark.parametrize("form", ["string", "object", "array of objects"])
def test_pd_na_in_text_groups_reads_as_none(gaps, form):
    df, empty = gaps
    if form == "array of objects":
        data = with_na(df, empty, object).to_numpy()
        ours = DatasetLoader(data, "y", list(df), bias_params=TEXT, **GAP_ROLES)
        ref = DatasetLoader(df.to_numpy(), "y", list(df), bias_params=TEXT, **GAP_ROLES)
        given = data[:, 2]
    else:
        data = with_na(df, empty, form)
        ours = dataset_loader_from_pandas(data, "y", bias_params=TEXT, **GAP_ROLES)
        ref = dataset_loader_from_pandas(df, "y", bias_params=TEXT, **GAP_ROLES)
        given = data.sex.to_numpy()
    protected = ours.initial_dataset.protected_train
    assert protected.dtype == object and None in list(protected) and not any(v is pd.NA for v in protected)
    assert all(value is None or isinstance(value, str) for value in ours.get_test_data()[2])
    assert_same_arrays(ours, ref)
    assert_same_flow(ours, ref)
    # The caller's table keeps its pd.NA.
    assert [v is pd.NA for v in given] == list(empty)


@pytest.mark.parametrize("dtype", ["string", object])
def test_dropna_drops_the_rows_of_pd_na_groups(gaps, dtype):
    df, empty = gaps
    ours = dataset_loader_from_pandas(with_na(df, empty, dtype), "y", bias_params=TEXT, transforms=[Dropna],
                                      **GAP_ROLES)
    dropped = df[~empty].astype({"sex": dtype})
    assert_same_flow(ours, dataset_loader_from_pandas(dropped, "y", bias_params=TEXT, transforms=[Dropna],
                                                      **GAP_ROLES))


BOOL_ROLES = {"cat_col": ["a", "c", "sex", "y"], "cont_col": ["b", "k"]}


def bools_named_continuous(table, form, tmp_path):
    """The table of bools (four features, the protected column and the label) in `form`, with two features
    named continuous, and the same table written in int64."""
    ints = table.assign(a=table.a > 0, c=table.c > 0, k=table.k > 4).astype("int64")
    bools = ints.astype(bool)
    bias_params = BiasParams("sex", True, False, True, False)
    if form == "csv file":
        path = tmp_path / "bools.csv"
        bools.to_csv(path, index=False)
        ours = dataset_loader_from_csv(str(path), "y", bias_params=bias_params, **BOOL_ROLES)
    elif form == "frame":
        ours = dataset_loader_from_pandas(bools, "y", bias_params=bias_params, **BOOL_ROLES)
    elif form == "array of bools":
        ours = DatasetLoader(bools.to_numpy(), "y", list(bools), bias_params=bias_params, **BOOL_ROLES)
    else:  # what to_numpy() gives a frame of bools with a nullable label: objects
        data = bools.astype({"y": "boolean"}).to_numpy()
        assert data.dtype == object
        ours = DatasetLoader(data, "y", list(bools), bias_params=bias_params, **BOOL_ROLES)
    return ours, dataset_loader_from_pandas(ints, "y", bias_params=NUMBERS, **BOOL_ROLES)


# The binning takes quantiles of the continuous columns, which numpy does not take of bools: a table of bools
# with a bool named continuous is read as the same table written in int64.
@pytest.mark.parametrize("form", ["csv file", "frame", "array of bools", "array of objects, boolean label"])
def test_bools_named_continuous_flow_as_the_int64_table(table, form, tmp_path):
    ours, ref = bools_named_continuous(table, form, tmp_path)
    assert ref.initial_dataset.x_train.dtype == np.int64
    assert_same_arrays(ours, ref)
    assert_same_flow(ours, ref)


# (column order, form): one bool named continuous, "k", placed where the column lists are read apart from the
# table's positions: last (a table need not end with its label), after a protected column of text that an
# array of objects keeps apart, before it, first.
BOOL_PLACES = {
    "frame, continuous last": ("sex y a b c k", "frame"),
    "frame, continuous first": ("k a b sex c y", "frame"),
    "objects, continuous last": ("sex y a b c k", "objects"),
    "objects, text groups, continuous last": ("sex a b c y k", "objects, text groups"),
    "objects, continuous right after text groups": ("a sex k b c y", "objects, text groups"),
    "objects, continuous before text groups": ("k a b c y sex", "objects, text groups"),
    "array of bools, continuous last": ("sex y a b c k", "bools"),
}


@pytest.mark.parametrize("case", list(BOOL_PLACES))
def test_a_bool_named_continuous_flows_as_the_int64_table_wherever_it_stands(table, case):
    order, form = BOOL_PLACES[case]
    order = order.split()
    ints = table.assign(a=table.a > 0, c=table.c > 0, k=table.k > 4).astype("int64")[order]
    bools = ints.astype(bool)
    kwargs = {"cat_col": [name for name in order if name != "k"], "cont_col": ["k"]}
    question, twin_question = BiasParams("sex", True, False, True, False), NUMBERS
    if form == "frame":
        ours = dataset_loader_from_pandas(bools, "y", bias_params=question, **kwargs)
    elif form == "bools":
        ours = DatasetLoader(bools.to_numpy(), "y", order, bias_params=question, **kwargs)
    elif form == "objects":
        data = bools.astype(object).to_numpy()
        ours = DatasetLoader(data, "y", order, bias_params=question, **kwargs)
    else:
        groups = np.where(ints.sex == 1, "M", "F")
        ints = ints.assign(sex=groups)
        data = bools.assign(sex=groups).to_numpy()
        assert data.dtype == object
        question, twin_question = BiasParams("sex", "M", "F", True, False), BiasParams("sex", "M", "F", 1, 0)
        ours = DatasetLoader(data, "y", order, bias_params=question, **kwargs)
    ref = dataset_loader_from_pandas(ints, "y", bias_params=twin_question, **kwargs)
    assert ref.initial_dataset.x_train.dtype == np.int64
    assert_same_arrays(ours, ref)
    assert_same_flow(ours, ref)


@pytest.mark.parametrize("change", [
    # A column of Python bools only is bools, not numbers: the table stays one of bools.
    lambda df: df.assign(b=df.b.astype(object)),
    lambda df: df.assign(sex=[bool(v) for v in df.sex]).astype({"sex": object}),
], ids=["object feature of bools", "object protected column of bools"])
def test_objects_of_bools_leave_a_table_of_bools_as_it_is(table, change):
    df = table[["b", "sex", "y"]].astype(bool)
    kwargs = {"cat_col": ["b", "sex", "y"], "cont_col": []}
    bias_params = BiasParams("sex", True, False, True, False)
    ours = dataset_loader_from_pandas(change(df), "y", bias_params=bias_params, **kwargs)
    ref = dataset_loader_from_pandas(df, "y", bias_params=bias_params, **kwargs)
    assert ref.initial_dataset.x_train.dtype == np.bool_
    assert_same_arrays(ours, ref)


def test_bools_beside_nullable_columns_alone_are_read_as_int64(table):
    # No column of plain numbers and no bool named continuous: the nullable one alone makes the bools 0/1.
    df = table[["b", "k", "sex", "y"]]
    kwargs = {"cat_col": ["b", "sex", "y"], "cont_col": ["k"]}
    ours = dataset_loader_from_pandas(df.astype({"b": bool, "k": "Int64", "sex": bool, "y": bool}), "y",
                                      bias_params=NUMBERS, **kwargs)
    ref = dataset_loader_from_pandas(df, "y", bias_params=NUMBERS, **kwargs)
    assert ref.initial_dataset.x_train.dtype == np.int64
    assert_same_arrays(ours, ref)
    assert_same_flow(ours, ref)


def test_categories_of_numbers_text_groups_and_bool_label_without_a_float_column():
    # pandas reads no column as numbers by itself: the categories are made numbers by the loader.
    rng = np.random.default_rng(0)
    c = rng.integers(0, 3, 300)
    df = pd.DataFrame({"c": pd.Categorical(c), "k": pd.Categorical(rng.integers(0, 9, 300)),
                       "sex": rng.choice(["M", "F"], 300), "y": c + rng.normal(size=300) > 1})
    kwargs = {"cat_col": ["c", "k", "sex", "y"], "cont_col": []}
    ours = dataset_loader_from_pandas(df, "y", bias_params=BiasParams("sex", "M", "F", True, False), **kwargs)
    ref = dataset_loader_from_pandas(df.astype({"c": "int64", "k": "int64", "y": "int64"}), "y",
                                     bias_params=BiasParams("sex", "M", "F", 1, 0), **kwargs)
    assert ref.initial_dataset.x_train.dtype == np.int64
    assert_same_arrays(ours, ref)
    assert_same_flow(ours, ref)


def test_an_object_array_with_text_groups_has_its_other_columns_made_numbers(table):
    # to_numpy() of a frame with text groups, a bool and an Int64 column: the rest is the int64 table's.
    df = table[["b", "k", "sex", "y"]]
    text = df.astype({"b": bool, "k": "Int64", "y": bool}).assign(sex=np.where(df.sex == 1, "M", "F"))
    ours = DatasetLoader(text.to_numpy(), "y", list(df), bias_params=BiasParams("sex", "M", "F", True, False),
                         **INTEGER_ROLES)
    ref = DatasetLoader(df.to_numpy(), "y", list(df), bias_params=NUMBERS, **INTEGER_ROLES)
    for field in ("x_train", "y_train", "x_valid", "y_valid"):
        got, want = getattr(ours.initial_dataset, field), getattr(ref.initial_dataset, field)
        assert got.dtype == want.dtype == np.int64, field
        np.testing.assert_array_equal(got, want)
    assert_same_flow(ours, ref, groups={"F": 0, "M": 1})
