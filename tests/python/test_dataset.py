"""Dataset: frozen train/validation arrays with id, checksum, history and the 15-feature cut."""

import pickle
import uuid

import numpy as np
import pytest

import vexo_core
from vexo_core import Dataset

NOTICE = ("The training dataset has more than 15 features. We included only the first 15 features in the "
          "dataset\n")
ARRAYS = ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid")


def make_arrays(width, rows=4):
    return {
        "x_train": np.arange(rows * width, dtype=float).reshape(rows, width),
        "y_train": np.arange(rows) % 2,
        "protected_train": np.arange(rows) % 3,
        "x_valid": np.arange(2 * width, dtype=float).reshape(2, width) + 100,
        "y_valid": np.array([0, 1]),
        "protected_valid": np.array([1, 2]),
    }


def make_col(width, cat=None, cont=None):
    names = np.asarray([f"f{i}" for i in range(width)], dtype=str)
    return {"features_col": names, "cat_col": cat if cat is not None else np.asarray([], dtype=str),
            "cont_col": cont if cont is not None else np.asarray([], dtype=str)}


def test_fields_in_order_and_arrays_held_not_copied():
    arrays = make_arrays(3)
    col = make_col(3)
    ds = Dataset(**arrays, col=col, name="initial")
    assert list(vars(ds)) == ["x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid",
                              "col", "distances_train", "indices_train", "distances_valid", "indices_valid",
                              "id", "checksum", "name", "history"]
    for field in ARRAYS:
        assert getattr(ds, field) is arrays[field]
    assert ds.col is col
    assert ds.name == "initial"
    assert ds.distances_train is None and ds.indices_valid is None
    assert isinstance(ds.id, uuid.UUID) and ds.id.version == 4
    assert list(ds.checksum) == list(ARRAYS)


def test_arrays_frozen_also_for_the_caller():
    arrays = make_arrays(3)
    ds = Dataset(**arrays, col=make_col(3))
    for field in ARRAYS:
        assert not arrays[field].flags.writeable
    with pytest.raises(ValueError):
        arrays["y_train"][0] = 5
    with pytest.raises(ValueError):
        ds.x_valid[0, 0] = 1.0


def test_neighbour_arrays_are_held_unchanged():
    distances = np.zeros((4, 2))
    ds = Dataset(**make_arrays(3), col=make_col(3), distances_train=distances, indices_train=[1, 2])
    assert ds.distances_train is distances and distances.flags.writeable
    assert ds.indices_train == [1, 2]


@pytest.mark.parametrize("width", [1, 14, 15])
def test_fifteen_columns_or_fewer_stay_whole(width, capsys):
    arrays = make_arrays(width)
    cat, cont = ["f0"], np.asarray(["f0"])
    col = make_col(width, cat=cat, cont=cont)
    features = col["features_col"]
    ds = Dataset(**arrays, col=col)
    assert capsys.readouterr().out == ""
    assert ds.x_train is arrays["x_train"] and ds.x_valid is arrays["x_valid"]
    assert col["features_col"] is features and col["cat_col"] is cat and col["cont_col"] is cont


def test_sixteen_columns_are_cut_to_fifteen(capsys):
    arrays = make_arrays(16)
    x_train, x_valid = arrays["x_train"], arrays["x_valid"]
    cat = np.asarray(["f15", "f1", "f1"])
    cont = ["f2", "f15", "f14"]
    col = make_col(16, cat=cat, cont=cont)
    ds = Dataset(**arrays, col=col)

    assert capsys.readouterr().out == NOTICE
    assert ds.x_train.shape == (4, 15) and ds.x_valid.shape == (2, 15)
    assert np.array_equal(ds.x_train, x_train[:, :15]) and np.shares_memory(ds.x_train, x_train)
    # The full arrays stay writable for their other holders; the 15-column views are frozen.
    assert x_train.flags.writeable and not ds.x_train.flags.writeable
    assert ds.y_train is arrays["y_train"]
    # The caller's dictionary holds the new entries; the old sequences are untouched.
    assert ds.col is col
    assert list(col["features_col"]) == [f"f{i}" for i in range(15)]
    assert col["cat_col"] == ["f1", "f1"] and col["cont_col"] == ["f2", "f14"]
    assert list(cat) == ["f15", "f1", "f1"] and cont == ["f2", "f15", "f14"]


def test_cut_of_a_list_of_names_gives_a_list():
    col = {"features_col": [f"f{i}" for i in range(20)], "cat_col": ["f19"], "cont_col": ["f0"]}
    arrays = make_arrays(20)
    arrays["x_valid"] = np.zeros((2, 30))
    ds = Dataset(**arrays, col=col)
    assert col["features_col"] == [f"f{i}" for i in range(15)]
    assert col["cat_col"] == [] and col["cont_col"] == ["f0"]
    assert ds.x_valid.shape == (2, 15)


def test_history_is_a_new_list_and_the_default_stays_empty():
    first = Dataset(**make_arrays(3), col=make_col(3), name="a")
    second = Dataset(**make_arrays(3), col=make_col(3))
    assert first.history == [(first.id, "a", first.checksum)]
    assert first.history[0][2] is first.checksum
    assert len(second.history) == 1
    assert Dataset.__init__.__defaults__[-2] == []

    parent_history = first.get_dataset_history()
    child = Dataset(**make_arrays(3), col=make_col(3), history=parent_history, name="child")
    assert child.history[0] is parent_history[0]
    assert child.history[1] == (child.id, "child", child.checksum)
    assert len(parent_history) == 1


def test_checksum_equal_for_equal_bytes_ids_differ():
    one = Dataset(**make_arrays(3), col=make_col(3))
    two = Dataset(**make_arrays(3), col=make_col(3))
    assert one.checksum == two.checksum
    assert one.id != two.id
    assert one.checksum["x_train"] == hash(one.x_train.tobytes())
    assert one != two and one == one


class Bytes(np.ndarray):
    """An array whose bytes are its own to say."""

    def tobytes(self, order="C"):
        return b"own"


@pytest.mark.parametrize("layout", [
    lambda a: a,
    lambda a: np.asfortranarray(a),  # not in C order: tobytes reorders
    lambda a: a[::2],  # strided
    lambda a: a[:0],  # empty
    lambda a: a.astype(">f8"),  # byte-swapped
    lambda a: a.astype(object),
    lambda a: a.astype(bool),
    lambda a: a.view(Bytes),
], ids=["c order", "fortran", "strided", "empty", "byte-swapped", "object", "bool", "subclass"])
def test_checksum_is_the_hash_of_tobytes_for_every_layout(layout):
    arrays = {name: layout(value) for name, value in make_arrays(3, rows=6).items()}
    expected = {name: hash(value.tobytes()) for name, value in arrays.items()}
    assert Dataset(**arrays, col=make_col(3)).checksum == expected


def test_getters_return_the_stored_objects():
    ds = Dataset(**make_arrays(3), col=make_col(3, cat=["f0"], cont=["f1", "f2"]))
    assert ds.get_dataset_column_names() is ds.col["features_col"]
    assert ds.get_dataset_cat_col() is ds.col["cat_col"]
    assert ds.get_dataset_cont_col() is ds.col["cont_col"]
    for field in ARRAYS:
        assert getattr(ds, f"get_dataset_{field}")() is getattr(ds, field)
    assert ds.get_dataset_history() is ds.history
    assert ds.get_dataset_id() is ds.id
    assert ds.get_dataset_checksum() is ds.checksum


def test_get_dataset_column_takes_the_first_of_a_repeated_name():
    col = {"features_col": np.asarray(["a", "b", "a"]), "cat_col": [], "cont_col": []}
    arrays = make_arrays(3)
    ds = Dataset(**arrays, col=col)
    train, valid = ds.get_dataset_column("a")
    assert np.array_equal(train, arrays["x_train"][:, 0]) and np.array_equal(valid, arrays["x_valid"][:, 0])
    assert not train.flags.writeable and not valid.flags.writeable
    train_b, _ = ds.get_dataset_column("b")
    assert np.array_equal(train_b, arrays["x_train"][:, 1])


@pytest.mark.filterwarnings("ignore:Calling nonzero on 0d arrays:DeprecationWarning")
@pytest.mark.parametrize("features", [np.asarray(["a", "b", "c"]), ["a", "b", "c"]])
def test_get_dataset_column_unknown_or_list_names_fail(features):
    ds = Dataset(**make_arrays(3), col={"features_col": features, "cat_col": [], "cont_col": []})
    with pytest.raises(IndexError):
        ds.get_dataset_column("z" if isinstance(features, np.ndarray) else "a")


def test_construction_failures():
    with pytest.raises(ValueError) as info:
        Dataset()
    assert str(info.value) == ("DatasetLoader class is attempting to make an                 instance of "
                               "Dataset class without x_train")

    x = np.zeros((3, 4))
    with pytest.raises(AttributeError):
        Dataset(x_train=x)
    assert not x.flags.writeable

    wide = np.zeros((3, 16))
    with pytest.raises(TypeError):
        Dataset(x_train=wide)
    assert wide.flags.writeable

    with pytest.raises(IndexError):
        Dataset(x_train=np.zeros(3))

    arrays = make_arrays(3)
    with pytest.raises(AttributeError):
        Dataset(**arrays, col=make_col(3), history=())
    assert not arrays["protected_valid"].flags.writeable

    with pytest.raises(KeyError):
        Dataset(**make_arrays(16), col={"features_col": [str(i) for i in range(16)], "cat_col": []})


def test_pickles_with_its_arrays():
    ds = Dataset(**make_arrays(3), col=make_col(3), name="n")
    again = pickle.loads(pickle.dumps(ds, protocol=4))
    assert type(again) is Dataset and type(again).__module__ == "vexo_core.dataset"
    for field in ARRAYS:
        assert np.array_equal(getattr(again, field), getattr(ds, field))
    assert again.id == ds.id and again.history == ds.history


def test_module_namespace():
    mod = vexo_core.dataset
    assert mod.uuid.__name__ == "uuid" and mod.np is np
    assert Dataset.__module__ == "vexo_core.dataset" and Dataset.__bases__ == (object,)
