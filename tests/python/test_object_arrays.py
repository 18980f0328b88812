"""2-D arrays of objects (what `to_numpy()` gives a frame with a text column) with empty cells: Dropna drops the
rows the frame's Dropna drops, the guess calls every column categorical, and the whole flow gives the frame's
results."""

import decimal

import numpy as np
import pandas as pd
import pytest

from flows import assert_same_flow
from vexo_core import BiasParams, DatasetLoader, Dropna, dataset_loader_from_pandas, guess_cont_cat_col

pytestmark = pytest.mark.usefixtures("empty_event_registry")

EMPTY = {"None": None, "NaN": np.nan, "float nan": float("nan"), "np.float64 nan": np.float64("nan"),
         "pd.NA": pd.NA, "NaT": pd.NaT, "datetime64 NaT": np.datetime64("NaT"), "Decimal NaN": decimal.Decimal("NaN")}
# Cells that read as empty in other ways but are values.
FILLED = {"empty text": "", "text nan": "nan", "text None": "None", "zero": 0, "False": False,
          "infinity": np.inf, "Decimal": decimal.Decimal("1.5"), "date": pd.Timestamp("2020-01-01")}


def objects_with(cells):
    """One row per cell, the cell beside a text and a number, and a complete row between any two."""
    rows = []
    for i, cell in enumerate(cells):
        rows += [["M", cell, i], ["F", 0.5, i]]
    data = np.empty((len(rows), 3), dtype=object)
    data[:] = rows
    return data


def test_dropna_drops_the_rows_of_empty_cells_as_a_frame_does():
    data = objects_with(list(EMPTY.values()) + list(FILLED.values()))
    out, encoder = Dropna.encode(data=data)
    assert encoder is None and out.dtype == object
    kept = [row for row in data.tolist() if not any(cell is value for cell in row for value in EMPTY.values())]
    assert len(kept) == len(data) - len(EMPTY)
    assert out.tolist() == kept
    frame = pd.DataFrame(data)
    assert out.tolist() == Dropna.encode(data=frame)[0].to_numpy().tolist() == frame.dropna().to_numpy().tolist()


def test_dropna_on_an_array_of_a_frame_drops_the_frame_s_rows():
    # Each column's own kind of gap, as to_numpy() writes it into the objects.
    frame = pd.DataFrame({
        "text": ["a", None, "c", "d", "e", "f", "g", "h"],
        "float": [0.5, 1.5, np.nan, 3.5, 4.5, 5.5, 6.5, 7.5],
        "Int64": pd.array([1, 2, 3, None, 5, 6, 7, 8], dtype="Int64"),
        "string": pd.array(["p", "q", "r", "s", None, "u", "v", "w"], dtype="string"),
        "dates": pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04", "2020-01-05", None,
                                 "2020-01-07", "2020-01-08"]),
        "category": pd.Categorical(["x", "y", "x", "y", "x", "y", None, "x"]),
        "bool": [True, False, True, False, True, False, True, False],
    })
    data = frame.to_numpy()
    assert data.dtype == object
    out, _ = Dropna.encode(data=data)
    assert out.tolist() == Dropna.encode(data=frame)[0].to_numpy().tolist() == data[[0, 7]].tolist()


@pytest.mark.parametrize("data", [
    np.array([[1.0, np.inf], [np.nan, 2.0], [3.0, -np.inf]]),
    np.array([[1, 2], [3, 4]], dtype="uint8"),
    np.array([[1j, 2], [complex(np.nan, 0), 3]]),
    np.array([["2020-01-01", "NaT"], ["2020-01-02", "2020-01-03"]], dtype="datetime64[D]"),
], ids=["floats", "uint8", "complex", "dates"])
def test_dropna_on_arrays_of_other_types_is_isnan(data):
    # Not pandas' reading: infinities stay even where pandas counts them missing.
    with pd.option_context("mode.use_inf_as_na", True):
        out, _ = Dropna.encode(data=data)
    np.testing.assert_array_equal(out, data[~np.isnan(data).any(axis=1)])


@pytest.mark.parametrize("data, error", [
    (np.zeros((1, 2), dtype="V4"), TypeError),  # raw bytes, no text: isnan refuses them
    (np.array([1.0, np.nan]), np.AxisError),
    (np.array(["a", None], dtype=object), np.AxisError),  # one row of cells, not rows
    (np.array(["a", "b"]), np.AxisError),  # as its array of objects
])
def test_dropna_keeps_numpy_s_errors(data, error):
    with pytest.raises(error):
        Dropna.encode(data=data)


# Cells that read as empty elsewhere, written as text.
TEXTS = [["M", "nan", "1"], ["F", "", "0"], ["None", "<NA>", "0"], ["F", "NaT", "1"]]


@pytest.mark.parametrize("dtype", ["<U4", ">U4", "S4"])
def test_dropna_reads_numpy_text_as_its_array_of_objects(dtype):
    # isnan refused it; no text is empty, so every row stays.
    data = np.array(TEXTS, dtype=dtype)
    out, encoder = Dropna.encode(data=data)
    twin, _ = Dropna.encode(data=data.astype(object))
    assert encoder is None and out.dtype == data.dtype and out is not data
    assert out.tolist() == twin.tolist() == data.tolist()


@pytest.mark.parametrize("dtype", ["U", "S"])
def test_a_text_array_under_dropna_is_refused_as_its_array_of_objects(dtype):
    # Every column of it is text: the loader refuses the features and label a model cannot fit.
    data = np.array(TEXTS * 3, dtype=dtype)
    refusals = []
    for table in (data, data.astype(object)):
        with pytest.raises(ValueError) as info:
            DatasetLoader(table, "y", ["g", "x", "y"], bias_params=BiasParams("g", "M", "F", "1", "0"),
                          transforms=[Dropna])
        refusals.append(str(info.value))
    assert refusals[0] == refusals[1]
    if dtype == "U":
        assert refusals[0] == (
            "feature column 'x' holds text, which a model cannot fit, and label column 'y' holds text, but the "
            "library takes the outcomes as numbers: EncodeLabels encodes them but takes a DataFrame only: pass the "
            "table as one (pd.DataFrame(array, columns=names_col)) with EncodeLabels the last transform, or encode "
            "the text before loading")
    else:  # bytes are no groups given as str
        assert refusals[0] == "protected column 'g' has no row with the privileged value 'M'"


NUMERICS = ["int16", "int32", "int64", "float16", "float32", "float64"]


def guessed_by_unique(data, names):
    """The array rule with numpy's unique, for arrays whose columns it can sort."""
    categorical = [names[i] for i in range(data.shape[1]) if len(np.unique(data[:, i])) / data.shape[0] < 0.001]
    return list(names) if data.dtype not in NUMERICS else categorical


@pytest.mark.parametrize("data", [
    np.column_stack([np.zeros(3000), np.arange(3000.0)]),
    np.column_stack([np.zeros(3000), np.arange(3000)]).astype("int16"),
    np.array([["a", "b"], ["c", "d"]]),
    np.array([[True, False], [True, True]]),
    np.arange(6, dtype="uint8").reshape(3, 2),
    np.array([["M", 1.5], ["F", 2.5]], dtype=object),
    np.zeros((3000, 2), dtype=object),
], ids=["floats", "int16", "text", "bools", "uint8", "objects", "objects of one value"])
def test_guess_on_arrays_follows_the_unique_rule(data):
    cat, cont = guess_cont_cat_col(data, np.asarray(["p", "q"]))
    expected = guessed_by_unique(data, ["p", "q"])
    assert list(cat) == expected and list(cont) == [n for n in ["p", "q"] if n not in expected]


@pytest.mark.parametrize("dtype", [object, str, bool, float])
def test_guess_on_an_array_without_rows_fails_as_on_a_frame(dtype):
    with pytest.raises(ZeroDivisionError):
        guess_cont_cat_col(np.empty((0, 2), dtype=dtype), ["a", "b"])
    cat, cont = guess_cont_cat_col(np.empty((0, 0), dtype=dtype), [])
    assert cat.size == cont.size == 0


@pytest.mark.parametrize("gap", ["None", "NaN", "pd.NA"])
def test_guess_on_objects_with_gaps_is_the_guess_without_them(gap):
    data = np.array([["M", 1.5, "u"], [EMPTY[gap], 2.5, "v"], ["F", EMPTY[gap], "w"], ["F", 3, EMPTY[gap]]],
                    dtype=object)
    with pytest.raises(TypeError):
        np.unique(data[:, 0])  # the sort the guess may not make
    names = np.asarray(["sex", "x", "t"])
    cat, cont = guess_cont_cat_col(data, names)
    assert list(cat) == list(names) and cont.size == 0
    complete, _ = guess_cont_cat_col(data[[0]], names)
    assert list(complete) == list(cat)


TEXT = BiasParams("sex", "M", "F", 1, 0)
ROLES = {"cat_col": ["sex", "y", "k"], "cont_col": ["a", "c"]}


@pytest.fixture(scope="module")
def gaps():
    """600 rows: a text protected column, two float features, an integer feature of objects and a 0/1 label,
    with empty cells of each kind (NaN in floats, None and pd.NA among the integers and the text)."""
    rng = np.random.default_rng(0)
    a = rng.normal(size=600)
    df = pd.DataFrame({"a": a, "sex": np.where(rng.integers(0, 2, 600) == 1, "M", "F"), "c": rng.normal(size=600),
                       "k": rng.integers(0, 9, 600).astype(object), "y": (a + rng.normal(size=600) > 0).astype(int)})
    row = df.index
    df.loc[row % 37 == 1, "a"] = np.nan
    df.loc[row % 41 == 2, "k"] = None
    df.loc[row % 43 == 3, "k"] = pd.NA
    df.loc[row % 47 == 4, "c"] = np.nan
    df.loc[row % 53 == 5, "sex"] = None
    return df


def assert_same_arrays(ours, ref):
    for field in ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"):
        got, want = getattr(ours.initial_dataset, field), getattr(ref.initial_dataset, field)
        assert got.dtype == want.dtype, field
        np.testing.assert_array_equal(got, want, err_msg=field)


def test_dropna_on_the_array_of_a_frame_gives_the_frame_s_flow(gaps):
    frame = dataset_loader_from_pandas(gaps, "y", bias_params=TEXT, transforms=[Dropna], **ROLES)
    array = DatasetLoader(gaps.to_numpy(), "y", list(gaps), bias_params=TEXT, transforms=[Dropna], **ROLES)
    dataset = array.initial_dataset
    assert len(dataset.x_train) + len(dataset.x_valid) + len(array.get_test_data()[0]) == len(gaps.dropna())
    assert_same_arrays(array, frame)
    assert_same_flow(array, frame)


def test_guessed_kinds_of_an_array_with_gaps_flow_as_the_array_without_them(gaps):
    data = gaps.to_numpy()
    complete = data[~gaps.isna().any(axis=1).to_numpy()]
    ours = DatasetLoader(data, "y", list(gaps), bias_params=TEXT, transforms=[Dropna])
    ref = DatasetLoader(complete, "y", list(gaps), bias_params=TEXT, transforms=[Dropna])
    for kinds in ("cat_col", "cont_col"):
        assert list(ours.initial_dataset.col[kinds]) == list(ref.initial_dataset.col[kinds])
    assert list(ours.initial_dataset.col["cat_col"]) == ["a", "c", "k"]
    assert_same_flow(ours, ref)
