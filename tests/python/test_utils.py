"""vexo_core.utils: splitting, column guessing, biased-group flagging, object files and sample data."""

import math
import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

import vexo_core
from vexo_core import flag_biased_groups, guess_cont_cat_col, load_obj, load_sample, save_obj, split_dataset
from vexo_core import utils

BUILD_DIR = os.path.dirname(os.path.dirname(vexo_core.__file__))


def test_module_layout():
    names = [n for n in vars(utils) if not n.startswith("__")]
    assert names == ["Path", "pickle", "sys", "Any", "pd", "np", "train_test_split", "guess_cont_cat_col",
                     "split_dataset", "save_obj", "load_obj", "flag_biased_groups", "_get_sample_data_path",
                     "load_sample"]
    assert utils.train_test_split is train_test_split
    assert utils._get_sample_data_path.__annotations__ == {"return": pathlib.Path}
    assert utils.load_sample.__annotations__ == {"filename": str, "return": utils.Any}


# --- split_dataset ---------------------------------------------------------------------------------

@pytest.mark.parametrize("n, splits, sizes", [
    (10, [0.6, 0.2, 0.2], (6, 2, 2)),
    (10, [0.7, 0.3, 0.0], (6, 3, 1)),
    (3, [0.7, 0.3, 0], (1, 1, 1)),
    (1000, [0.6, 0.2, 0.2], (600, 200, 200)),
    (1001, [0.5, 0.25, False], (750, 250, 1)),
])
def test_split_partitions_every_position(n, splits, sizes):
    train, valid, test = split_dataset(range(n), splits, 2)
    assert (len(train), len(valid), len(test)) == sizes
    assert sorted(train + valid + test) == list(range(n))
    assert all(type(p) is tuple for p in (train, valid, test))


def test_split_follows_train_test_split():
    n, seed = 50, 7
    rest, test = train_test_split(range(n), test_size=0.2, random_state=seed)
    train, valid = train_test_split(rest, test_size=0.2 / (1 - 0.2), random_state=seed)
    assert split_dataset(np.zeros((n, 2)), [0.6, 0.2, 0.2], seed) == (tuple(train), tuple(valid), tuple(test))

    train, valid = train_test_split(range(n - 1), test_size=0.3, random_state=4)
    assert split_dataset(pd.DataFrame({"a": range(n)}), [0.7, 0.3, 0.0], 4) == (tuple(train), tuple(valid), (n - 1,))


def test_split_is_seeded_and_ignores_the_training_share():
    first = split_dataset(range(40), [0.6, 0.2, 0.2], 3)
    assert split_dataset(range(40), [0.0, 0.2, 0.2], 3) == first
    other = split_dataset(range(40), [0.6, 0.2, 0.2], 4)
    assert other != first and [len(p) for p in other] == [len(p) for p in first]


@pytest.mark.parametrize("n, splits, error", [
    (2, [0.7, 0.3, 0.0], ValueError),
    (10, [0.6, 0.2], IndexError),
    (10, [0.6, 0.2, 1.5], ValueError),
    (10, [0.6, 0.2, 1], ZeroDivisionError),
])
def test_split_errors(n, splits, error):
    with pytest.raises(error):
        split_dataset(range(n), splits, 2)


# --- guess_cont_cat_col ----------------------------------------------------------------------------

@pytest.mark.parametrize("rows, expected_cat", [(2000, ["const"]), (1000, [])])
def test_guess_threshold_at_one_per_thousand(rows, expected_cat):
    df = pd.DataFrame({"const": np.full(rows, 7, dtype="int64"), "many": np.arange(rows, dtype="int64")})
    cat, cont = guess_cont_cat_col(data=df, names_col=df.columns.values)
    assert list(cat) == expected_cat
    assert list(cont) == [c for c in ["const", "many"] if c not in expected_cat]


def test_guess_by_dtype_on_a_frame():
    n = 50
    df = pd.DataFrame({
        "text": ["a", "b"] * (n // 2),
        "small": np.arange(n, dtype="uint8"),
        "flag": [True, False] * (n // 2),
        "i64": np.arange(n, dtype="int64"),
        "f32": np.linspace(0, 1, n).astype("float32"),
    })
    cat, cont = guess_cont_cat_col(df, list(df.columns))
    assert list(cat) == ["text", "small", "flag"]
    assert list(cont) == ["i64", "f32"]


def test_guess_on_arrays():
    text = np.array([["a", "b"], ["c", "d"]])
    cat, cont = guess_cont_cat_col(text, np.asarray(["x", "y"]))
    assert list(cat) == ["x", "y"] and cont.size == 0

    floats = np.column_stack([np.zeros(3000), np.arange(3000.0)])
    cat, cont = guess_cont_cat_col(floats, np.asarray(["z", "r"]))
    assert list(cat) == ["z"] and list(cont) == ["r"]

    cat, cont = guess_cont_cat_col(np.arange(6, dtype="uint8").reshape(3, 2), np.asarray(["p", "q"]))
    assert list(cat) == ["p", "q"] and cont.size == 0


@pytest.mark.parametrize("data", [None, [[1, 2]], pd.Series([1, 2])])
def test_guess_without_a_table_calls_everything_continuous(data):
    cat, cont = guess_cont_cat_col(data, ["b", "a", "b"])
    assert cat.size == 0 and cat.dtype.kind == "U"
    assert list(cont) == ["b", "a"] and cont.dtype.kind == "U"


def test_guess_with_labels_outside_names_col():
    df = pd.DataFrame({3: ["u", "v"], "kept": ["a", "b"], "num": [1.0, 2.0], "other": ["c", "d"]})
    cat, cont = guess_cont_cat_col(df, ["3", "kept", "num", "absent"])
    # The integer label 3 and the name "3" are different names: "3" is continuous, 3 categorical.
    assert list(cat) == ["kept", "3", "other"]
    assert list(cont) == ["3", "num", "absent"]


def test_guess_order_follows_names_col_not_hashing():
    names = [f"col_{c}" for c in "qwertyuiopasdfgh"]
    df = pd.DataFrame({n: (["x", "y"] if i % 2 else [1.5, 2.5]) for i, n in enumerate(names)})
    cat, cont = guess_cont_cat_col(df, np.asarray(names))
    assert list(cat) == names[1::2]
    assert list(cont) == names[0::2]
    reordered = names[::-1]
    cat, cont = guess_cont_cat_col(df[reordered], np.asarray(reordered))
    assert list(cat) == reordered[0::2] and list(cont) == reordered[1::2]


def test_guess_is_the_same_in_every_process():
    code = ("import numpy as np, pandas as pd\n"
            "from vexo_core import guess_cont_cat_col\n"
            "names = ['n%d' % i for i in range(24)]\n"
            "df = pd.DataFrame({n: (['x', 'y'] if i % 3 else [0.5, 1.5]) for i, n in enumerate(names)})\n"
            "cat, cont = guess_cont_cat_col(df, np.asarray(names))\n"
            "print(list(cat), list(cont))\n")
    outputs = set()
    for seed in ("1", "2", "3"):
        env = dict(os.environ, PYTHONPATH=BUILD_DIR, PYTHONHASHSEED=seed)
        outputs.add(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                   check=True).stdout)
    assert len(outputs) == 1


def test_guess_errors():
    with pytest.raises(TypeError):
        guess_cont_cat_col(pd.DataFrame({"a": [1]}), None)
    with pytest.raises(ZeroDivisionError):
        guess_cont_cat_col(pd.DataFrame({"a": []}), ["a"])
    with pytest.raises(IndexError):
        guess_cont_cat_col(np.zeros(3), ["a"])


def guessed_as_written(data):
    """The frame rule one column at a time, with pandas' own unique."""
    numerics = ["int16", "int32", "int64", "float16", "float32", "float64"]
    return [c for c in data.columns.values
            if len(data[c].unique()) / len(data) < 0.001 or data[c].dtype not in numerics]


def boundary_frame():
    """2,000 rows: one distinct value is below the threshold, two are not."""
    rows = 2000
    half = np.arange(rows) % 2 == 0
    nans = np.array([0x7FF8000000000001, 0xFFF8000000000000], dtype="uint64").view("float64")
    frame = pd.DataFrame({
        "one int": np.full(rows, 5, dtype="int64"),
        "two ints": np.where(half, 5, 6).astype("int32"),
        "int16 one": np.full(rows, -3, dtype="int16"),
        "zeros of both signs": np.where(half, 0.0, -0.0),  # one value to pandas
        "NaNs of two kinds": np.where(half, nans[0], nans[1]),  # one value
        "NaN and a number": np.where(half, np.nan, 1.0),  # two values
        "float32 zeros": np.where(half, 0.0, -0.0).astype("float32"),
        "float16 one": np.full(rows, 1.5, dtype="float16"),
        "byte-swapped one": np.full(rows, 9, dtype=">i8"),
        "many floats": np.linspace(0, 1, rows),
        "many ints late": np.concatenate([np.zeros(rows - 5, dtype="int64"), np.arange(1, 6)]),
        "text": np.array(["a", "b"] * (rows // 2), dtype=object),
        "bools": half,
    })
    # A strided column: a view into a two-dimensional block.
    block = pd.DataFrame(np.column_stack([np.full(rows, 2.0), np.arange(rows, dtype=float)]), columns=["s1", "s2"])
    return pd.concat([frame, block], axis=1, copy=False)


@pytest.mark.parametrize("rows", [2000, 3001])
def test_guess_on_a_frame_matches_the_unique_rule(rows):
    frame = boundary_frame().iloc[:rows] if rows <= 2000 else pd.concat([boundary_frame()] * 2).iloc[:rows]
    cat, cont = guess_cont_cat_col(frame, frame.columns.values)
    expected = guessed_as_written(frame)
    assert sorted(cat) == sorted(expected)
    assert sorted(cont) == sorted(c for c in frame.columns if c not in expected)


def test_guess_keeps_the_errors_of_unique():
    with pytest.raises(TypeError):  # lists cannot be hashed
        guess_cont_cat_col(pd.DataFrame({"a": [[1], [2]], "b": [1.0, 2.0]}), ["a", "b"])
    repeated = pd.DataFrame([[1.0, 2.0]], columns=["a", "a"])  # a repeated name selects a frame
    with pytest.raises(AttributeError):
        guess_cont_cat_col(repeated, ["a"])


# --- flag_biased_groups ----------------------------------------------------------------------------

WORKED = {"a": 0.3, "b": math.nan, "c": -0.1, "d": 0.5, "e": 0.3, "f": 0.1, "g": 0.2, "h": 0.0}


@pytest.mark.parametrize("cutoff, expected", [
    (0.4, ["d", "a"]),
    (0.5, ["d", "a", "e"]),
    (1, ["d", "a", "e", "g", "f"]),
    (5, ["d", "a", "e", "g", "f"]),
    (0, []),
    (-0.25, ["d", "a", "e", "g", "f"]),
])
def test_flag_worked_example(cutoff, expected):
    before = dict(WORKED)
    assert flag_biased_groups(WORKED, cutoff) == expected
    assert list(WORKED) == list(before) and math.isnan(WORKED["b"])


@pytest.mark.parametrize("groups, cutoff, expected", [
    ({}, 0.4, []),
    ({"a": math.nan, "b": np.nan}, 1, []),
    ({"a": 0.9, "b": 0.8}, 0.4, []),
    ({"a": 0.9, "b": 0.8, "c": 0.7}, 0.4, ["a"]),
    ({i: (math.nan if i % 2 else 1.0) for i in range(10)}, 0.4, [0, 2]),
    ({i: float(i) for i in range(100)}, 0.29, list(range(99, 71, -1))),
    ({"x": 2, "y": 1, "z": 2}, 0.7, ["x", "z"]),
    ({i: float(10 - i) for i in range(10)}, -0.25, [0, 1, 2, 3, 4, 5, 6, 7]),
])
def test_flag_counts(groups, cutoff, expected):
    assert flag_biased_groups(metric_group=groups, cutoff=cutoff) == expected


@pytest.mark.parametrize("groups, cutoff, error", [
    ({"a": None}, 0.4, TypeError),
    ({"a": "x"}, 0.4, TypeError),
    ([("a", 1.0)], 0.4, AttributeError),
    ({"a": 1.0}, math.nan, ValueError),
    ({"a": 1.0}, math.inf, OverflowError),
])
def test_flag_errors(groups, cutoff, error):
    with pytest.raises(error):
        flag_biased_groups(groups, cutoff)


# --- save_obj / load_obj ---------------------------------------------------------------------------

def test_save_and_load_round_trip(tmp_path):
    obj = {"weights": np.arange(5), "name": "m"}
    save_obj(obj, "m", str(tmp_path) + "/")
    written = tmp_path / "m.pkl"
    assert written.read_bytes()[:2] == b"\x80\x04"
    back = load_obj("m", tmp_path)
    assert back["name"] == "m" and np.array_equal(back["weights"], obj["weights"])

    save_obj([1, 2], "m", str(tmp_path) + "/")
    assert load_obj(name="m", path=tmp_path) == [1, 2]


def test_save_joins_without_a_separator(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    save_obj(1, "m", "out")
    save_obj(2, "plain", "")
    assert sorted(os.listdir(tmp_path)) == ["outm.pkl", "plain.pkl"]


def test_path_types_are_checked_by_their_operators(tmp_path):
    with pytest.raises(TypeError):
        save_obj(1, "m", tmp_path)
    assert list(tmp_path.iterdir()) == []
    save_obj(1, "m", str(tmp_path) + "/")
    with pytest.raises(TypeError):
        load_obj("m", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        load_obj("missing", tmp_path)


def test_failing_pickle_keeps_the_previous_file(tmp_path):
    prefix = str(tmp_path) + "/"
    save_obj({"kept": True}, "m", prefix)
    before = (tmp_path / "m.pkl").read_bytes()
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        save_obj(lambda: None, "m", prefix)
    assert (tmp_path / "m.pkl").read_bytes() == before
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        save_obj(lambda: None, "new", prefix)
    assert not (tmp_path / "new.pkl").exists()


# --- sample data -----------------------------------------------------------------------------------

def test_sample_folder_is_beside_the_library():
    package_dir = pathlib.Path(vexo_core.__file__).parent
    assert utils._get_sample_data_path() == package_dir / "sample_data"
    assert utils._get_sample_data_path("other") == package_dir / "other"
    assert not (package_dir / "other").exists()


@pytest.mark.parametrize("name", ["loan_approval", "loan_approval.csv"])
def test_load_shipped_sample(name):
    df = load_sample(name)
    assert isinstance(df, pd.DataFrame)
    assert list(df.columns) == ["age", "income", "loan_amount", "credit_score", "years_employed", "education",
                                "employment_type", "home_ownership", "region", "gender", "approved"]
    assert len(df) == 20000


@pytest.fixture
def sample_folder(tmp_path, monkeypatch):
    folder = tmp_path / "sample_data"
    folder.mkdir()
    monkeypatch.setattr(utils, "_get_sample_data_path", lambda folder_name="sample_data": folder)
    return folder


def test_pickle_sample_wins_over_csv(sample_folder):
    (sample_folder / "x.csv").write_text("a,b\n1,2\n")
    assert list(load_sample("x").columns) == ["a", "b"]
    with open(sample_folder / "x.pkl", "wb") as f:
        pickle.dump({"from": "pkl"}, f)
    assert load_sample("x") == {"from": "pkl"}
    assert load_sample("x.pkl") == {"from": "pkl"}


def test_missing_sample_is_file_not_found(sample_folder):
    with pytest.raises(FileNotFoundError):
        load_sample("nothing")


@pytest.fixture
def nested_samples(sample_folder):
    (sample_folder.parent / "outside.csv").write_text("secret\n1\n")
    (sample_folder / "sub").mkdir()
    (sample_folder / "sub" / "inner.csv").write_text("a\n1\n")
    return sample_folder


@pytest.mark.parametrize("name", ["../outside", "..", "/etc/hostname", "sub/../../outside", "sub/../sub/inner"])
def test_sample_names_cannot_leave_the_folder(nested_samples, monkeypatch, name):
    opened = []
    monkeypatch.setattr(utils, "open", lambda *args: opened.append(args), raising=False)
    with pytest.raises(ValueError):
        load_sample(name)
    assert opened == []


def test_sample_names_inside_the_folder_are_read(nested_samples):
    assert list(load_sample("sub/inner").columns) == ["a"]
    with pytest.raises(IsADirectoryError):
        load_sample("sub/")


def test_sample_with_another_extension_is_refused(sample_folder):
    (sample_folder / "notes.txt").write_text("hello\n")
    with pytest.raises(ValueError):
        load_sample("notes.txt")


class ShowsAnotherText(str):
    """A name whose text (str()) differs from the characters it holds (which open() would read)."""

    def __new__(cls, value, text):
        name = super().__new__(cls, value)
        name.text = text
        return name

    def __str__(self):
        return self.text


@pytest.fixture
def opened(monkeypatch):
    files = []
    real_open = open

    def recording_open(path, mode):
        files.append(str(path))
        return real_open(path, mode)

    monkeypatch.setattr(utils, "open", recording_open, raising=False)
    return files


@pytest.mark.parametrize("make_name, error", [
    (lambda folder: ShowsAnotherText("sub/inner", "../outside"), ValueError),
    (lambda folder: ShowsAnotherText(str(folder.parent / "outside.csv"), "missing"), FileNotFoundError),
    (lambda folder: "link", ValueError),  # sample_data/link.csv -> ../outside.csv
    (lambda folder: "up/outside", ValueError),  # sample_data/up -> the folder's parent
])
def test_sample_names_are_checked_as_they_are_opened(nested_samples, opened, make_name, error):
    (nested_samples / "link.csv").symlink_to(nested_samples.parent / "outside.csv")
    (nested_samples / "up").symlink_to(nested_samples.parent, target_is_directory=True)
    with pytest.raises(error):
        load_sample(make_name(nested_samples))
    assert "outside" not in "".join(opened)


def test_sample_name_is_read_as_the_text_it_was_checked_as(nested_samples, opened):
    (nested_samples / "inner.csv").symlink_to(nested_samples / "sub" / "inner.csv")
    assert list(load_sample(ShowsAnotherText(str(nested_samples.parent / "outside"), "sub/inner")).columns) == ["a"]
    assert list(load_sample("inner").columns) == ["a"]  # a link that stays inside the folder
    assert opened == [str(nested_samples.resolve() / "sub" / "inner.csv")] * 2
