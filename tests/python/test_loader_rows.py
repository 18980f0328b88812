"""How the loader divides rows: split_dataset's positions, the row selections and the encoders'
text forms, against the plain expressions they stand for."""

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

import vexo_core
from vexo_core import BiasParams, DatasetLoader, Dropna, EncodeLabels, dataset_loader_from_pandas, split_dataset
from vexo_core import transforms, utils


def ref_split(n, splits, seed):
    """The division written out with ranges, as scikit-learn splits them."""
    v, t = splits[1], splits[2]
    if t == 0:
        train, valid = train_test_split(range(n - 1), test_size=v, random_state=seed)
        return tuple(train), tuple(valid), (n - 1,)
    rest, test = train_test_split(range(n), test_size=t, random_state=seed)
    train, valid = train_test_split(rest, test_size=v / (1 - t), random_state=seed)
    return tuple(train), tuple(valid), tuple(test)


@pytest.mark.parametrize("n", [5, 10, 101, 20_000])
@pytest.mark.parametrize("splits, seed", [([0.6, 0.2, 0.2], 2), ([0.7, 0.3, 0.0], 4), ([0.8, 0.1, 0.1], 0),
                                          ([0.6, 0.2, 0.2], None)])
def test_split_dataset_gives_the_tuples_of_the_range_split(n, splits, seed):
    if seed is None:
        seed = 7
    ours = split_dataset(np.zeros((n, 2)), splits, seed)
    ref = ref_split(n, splits, seed)
    assert ours == ref
    assert all(type(part) is tuple for part in ours)
    assert all(type(p) is int for part in ours for p in part)


@pytest.mark.parametrize("n, splits", [(0, [0.6, 0.2, 0.2]), (1, [0.6, 0.2, 0.2]), (3, [0.6, 0.2, 1.5]),
                                       (1, [0.7, 0.3, 0.0])])
def test_split_dataset_refuses_as_the_range_split_does(n, splits):
    with pytest.raises(ValueError) as ours:
        split_dataset(np.zeros((n, 1)), splits, 2)
    with pytest.raises(ValueError) as ref:
        ref_split(n, splits, 2)
    assert str(ours.value) == str(ref.value)


def test_a_replaced_train_test_split_still_gets_a_range(monkeypatch):
    seen = []

    def fake(positions, test_size, random_state):
        seen.append(positions)
        positions = list(positions)
        return positions[:2], positions[2:]

    monkeypatch.setattr(utils, "train_test_split", fake)
    assert split_dataset(np.zeros((6, 1)), [0.6, 0.2, 0.2], 2) == ((0, 1), (), (2, 3, 4, 5))
    assert seen[0] == range(6)


@pytest.fixture
def table():
    rng = np.random.default_rng(3)
    rows = 40
    return pd.DataFrame({
        "x": rng.normal(size=rows),
        "g": rng.choice(["m", "f"], rows),
        "k": rng.integers(0, 5, rows),
        "y": rng.integers(0, 2, rows),
    })


def arrays_of(loader):
    d = loader.get_initial_dataset()
    return [d.get_dataset_x_train(), d.get_dataset_y_train(), d.get_dataset_protected_train(),
            d.get_dataset_x_valid(), d.get_dataset_y_valid(), d.get_dataset_protected_valid(),
            *loader.get_test_data()]


def assert_rows_as_numpy_picks_them(loader, full, parts):
    """The loader's nine arrays are numpy's selections of `full` (protected column 1, label column 3),
    each a new C-ordered array of its own."""
    expected = []
    for part in parts:
        rows = full[list(part)]
        expected += [np.delete(rows, [1, 3], axis=1), rows[:, 3], rows[:, 1]]
    for ours, ref in zip(arrays_of(loader), expected):
        assert ours.dtype == ref.dtype and ours.shape == ref.shape
        np.testing.assert_array_equal(ours, ref)
        assert ours.flags.c_contiguous and ours.flags.owndata


@pytest.mark.parametrize("division", [
    None,
    [0.5, 0.25, 0.25],
    [[0, 5, 7], [1, 2], [3, 39, -1]],  # explicit positions, a negative one included
    [[4, 2], [], [0]],  # an empty part
    [[np.int64(3), 1], [2], [0, 0]],  # numpy integers, a repeated row
])
def test_loader_rows_are_the_plain_selections(table, division):
    loader = dataset_loader_from_pandas(data=table, label="y", bias_params=BiasParams("g", "m", "f", 1, 0),
                                        cat_col=["g", "y"], cont_col=["x", "k"], transforms=[Dropna, EncodeLabels],
                                        train_valid_test_splits=division)
    # The plain computation: encode, make an array, take positions as lists, drop the two columns.
    encoded = table.copy()
    for name in ("g", "y"):
        encoded[name] = pd.Series(table[name].astype(str)).pipe(lambda s: s.map({c: i for i, c in
                                                                                enumerate(sorted(set(s)))}))
    full = np.asarray(encoded)
    if division is None or not isinstance(division[0], list):
        parts = split_dataset(full, division or [0.6, 0.2, 0.2], 2)
    else:
        parts = division
    assert_rows_as_numpy_picks_them(loader, full, parts)
    x_train = loader.get_initial_dataset().get_dataset_x_train()
    assert not np.shares_memory(x_train, loader.get_test_data()[0])


def test_encode_labels_fits_and_transforms_one_text_form(monkeypatch, table):
    seen = []

    class Spy(transforms.LabelEncoder):
        def fit(self, y):
            seen.append(("fit", y))
            return super().fit(y)

        def transform(self, y):
            seen.append(("transform", y))
            return super().transform(y)

    monkeypatch.setattr(transforms, "LabelEncoder", Spy)
    encoded, encoder = EncodeLabels.encode(data=table, cat_col=["g", "k"], cont_col=["x", "y"])
    assert [step for step, _ in seen] == ["fit", "transform"] * 2
    assert seen[0][1] is seen[1][1] and seen[2][1] is seen[3][1]
    pd.testing.assert_series_equal(seen[2][1], table["k"].astype(str))
    assert list(encoder["k"].classes_) == sorted(set(table["k"].astype(str)))
    np.testing.assert_array_equal(encoded["k"], encoder["k"].transform(table["k"].astype(str)))
    assert vexo_core.EncodeLabels is EncodeLabels


@pytest.mark.parametrize("shares", [None, [0.7, 0.3, 0.0], (0.5, 0.25, 0.25)])
def test_loader_calls_a_replaced_split_dataset(monkeypatch, table, shares):
    """A split_dataset put in the loader's module is called as written and its parts are used."""
    from vexo_core import dataset_loader

    seen = []

    def recording(df, splits, random_seed):
        seen.append((df.shape, splits, random_seed))
        return split_dataset(df, splits, random_seed)

    kwargs = dict(data=table, label="y", bias_params=BiasParams("g", "m", "f", 1, 0), cat_col=["g", "y"],
                  cont_col=["x", "k"], transforms=[Dropna, EncodeLabels], random_seed=5,
                  train_valid_test_splits=shares)
    expected = arrays_of(dataset_loader_from_pandas(**kwargs))
    monkeypatch.setattr(dataset_loader, "split_dataset", recording)
    loader = dataset_loader_from_pandas(**kwargs)
    assert seen == [((40, 4), loader.splits if shares is None else shares, 5)]
    for ours, ref in zip(arrays_of(loader), expected):
        assert ours.dtype == ref.dtype
        np.testing.assert_array_equal(ours, ref)


def test_loader_split_through_a_replaced_train_test_split(monkeypatch, table):
    seen = []

    def fake(positions, test_size, random_state):
        seen.append(positions)
        positions = list(positions)
        return positions[:-3], positions[-3:]

    monkeypatch.setattr(utils, "train_test_split", fake)
    loader = dataset_loader_from_pandas(data=table, label="y", bias_params=BiasParams("g", "m", "f", 1, 0),
                                        cat_col=["g", "y"], cont_col=["x", "k"], transforms=[EncodeLabels])
    assert seen[0] == range(40) and seen[1] == list(range(37))
    x_test, y_test, _ = loader.get_test_data()
    full = np.asarray(EncodeLabels.encode(data=table, cat_col=["g", "y"], cont_col=["x", "k"])[0])
    np.testing.assert_array_equal(x_test, np.delete(full[[37, 38, 39]], [1, 3], axis=1))
    np.testing.assert_array_equal(loader.get_initial_dataset().get_dataset_y_valid(), full[[34, 35, 36], 3])


def table_arrays():
    rng = np.random.default_rng(8)
    floats = rng.normal(size=(30, 5))
    floats[:, 1] = rng.integers(0, 2, 30)  # protected
    floats[:, 3] = rng.integers(0, 2, 30)  # label
    return {
        "float C order": floats,
        "float F order": np.asfortranarray(floats),
        "columns reversed": floats[:, ::-1],
        "every other row": np.repeat(floats, 2, axis=0)[::2],
        "int16": floats.astype("int16"),
        "float32": floats.astype("float32"),
        "byte-swapped": floats.astype(">f8"),
        "bool": floats > 0,
        # Arrays of objects holding numbers: the loader reads them as the arrays of numbers below.
        "objects": floats.astype(object),
        "ints and bools as objects": ints_and_bools(rng).to_numpy(),
    }


def ints_and_bools(rng):
    """A frame of int64 columns with a bool protected column and a bool label (its to_numpy() is objects)."""
    return pd.DataFrame({"a": rng.integers(0, 9, 30), "g": rng.integers(0, 2, 30) == 1, "b": rng.integers(0, 9, 30),
                         "y": rng.integers(0, 2, 30) == 1, "c": rng.integers(-5, 5, 30)})


def as_numbers(kind, data):
    """The array of numbers an array of objects stands for: the same table written in float64, or in int64
    with its bools as 0/1; an array of bools whose columns are named continuous is read as int64 too (the
    binning takes quantiles of them)."""
    if kind == "objects":
        return data.astype(np.float64)
    if kind in ("ints and bools as objects", "bool"):
        return data.astype(np.int64)
    return np.asarray(data)


@pytest.mark.parametrize("kind", list(table_arrays()))
@pytest.mark.parametrize("division", [None, [[3, 0, 3], [29], [1, 2]], [[0, 1], [2], [-1, 5]]])
def test_loader_rows_of_every_array_kind(kind, division):
    data = table_arrays()[kind]
    names = ["a", "g", "b", "y", "c"]
    # The first value of each column and the first that differs from it.
    protected, label = [(c[0], next(v for v in c if v != c[0])) for c in (data[:, 1], data[:, 3])]
    loader = DatasetLoader(data, "y", names, ["g", "y"], ["a", "b", "c"],
                           BiasParams("g", protected[0], protected[1], label[0], label[1]),
                           train_valid_test_splits=division)
    full = as_numbers(kind, data)
    parts = split_dataset(full, [0.6, 0.2, 0.2], 2) if division is None else division
    assert_rows_as_numpy_picks_them(loader, full, parts)


@pytest.mark.parametrize("division", [None, [[3, 0, 3], [29], [1, 2]]])
def test_loader_rows_of_an_object_array_with_text_groups(division):
    # The protected column of text stays apart; the other columns make an array of numbers.
    data = table_arrays()["objects"]
    data[:, 1] = np.where(data[:, 1] == 1, "m", "f")
    loader = DatasetLoader(data, "y", ["a", "g", "b", "y", "c"], ["g", "y"], ["a", "b", "c"],
                           BiasParams("g", "m", "f", 1, 0), train_valid_test_splits=division)
    numbers = np.delete(data, 1, axis=1).astype(float)
    parts = split_dataset(data, [0.6, 0.2, 0.2], 2) if division is None else division
    arrays = arrays_of(loader)
    for k, part in enumerate(parts):
        x, y, p = arrays[3 * k:3 * k + 3]
        rows = list(part)
        assert x.dtype == y.dtype == np.float64
        np.testing.assert_array_equal(x, numbers[rows][:, [0, 1, 3]])
        np.testing.assert_array_equal(y, numbers[rows, 2])
        assert p.dtype == object and list(p) == list(data[rows, 1])


def test_loader_refuses_an_array_of_text():
    data = table_arrays()["float C order"].astype(str)
    with pytest.raises(ValueError) as info:
        DatasetLoader(data, "y", ["a", "g", "b", "y", "c"], ["g", "y"], ["a", "b", "c"],
                      BiasParams("g", "1.0", "0.0", "1.0", "0.0"))
    assert str(info.value) == ("feature columns 'a', 'b', 'c' hold text, which a model cannot fit, and label column 'y' "
                               "holds text, but the library takes the outcomes as numbers: EncodeLabels encodes them "
                               "but takes a DataFrame only: pass the table as one (pd.DataFrame(array, "
                               "columns=names_col)) with EncodeLabels the last transform, or encode the text before "
                               "loading")


def test_loader_rows_outside_the_table_raise_numpys_error(table):
    with pytest.raises(IndexError) as info:
        dataset_loader_from_pandas(data=table, label="y", bias_params=BiasParams("g", "m", "f", 1, 0),
                                   cat_col=["g", "y"], cont_col=["x", "k"], transforms=[EncodeLabels],
                                   train_valid_test_splits=[[0, 1], [2], [40]])
    with pytest.raises(IndexError) as ref:
        np.zeros((40, 2))[[40]]
    assert str(info.value) == str(ref.value)
