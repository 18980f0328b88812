"""Dropna and EncodeLabels: the transforms a caller hands to the dataset loader."""

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

import vexo_core
from vexo_core import Dropna, EncodeLabels

CAT_MESSAGE = ("'cat_col' must not be empty. Please pass in the                              "
               "list of columns with categorical data ")
CONT_MESSAGE = ("'cont_col' must not be empty. Please pass in the                             "
                "list of columns with continuous data ")


@pytest.fixture
def frame():
    return pd.DataFrame({"a": ["x", "y", "x", "z"], "b": [1.5, 2.5, 3.5, 4.5], "c": [2, 10, 1, 2]},
                        index=[10, 11, 13, 17])


def test_operations_are_static():
    assert Dropna.__module__ == EncodeLabels.__module__ == "vexo_core.transforms"
    assert isinstance(vars(Dropna)["encode"], staticmethod)
    assert list(k for k in vars(EncodeLabels) if not k.startswith("__")) == ["encode", "decode"]
    out_class, _ = Dropna.encode(data=pd.DataFrame({"a": [1]}))
    out_instance, _ = Dropna().encode(data=pd.DataFrame({"a": [1]}))
    assert out_class.equals(out_instance)


def test_dropna_on_a_frame_keeps_index_labels():
    df = pd.DataFrame({"a": [1.0, 2.0, np.nan, 4.0, 5.0], "b": list("vwxyz")})
    out, encoder = Dropna.encode(data=df, cat_col=["b"], cont_col=["a"], bias_params=None)
    assert encoder is None
    assert list(out.index) == [0, 1, 3, 4]
    assert df.shape == (5, 2)

    complete = pd.DataFrame({"a": [1, 2]})
    same, _ = Dropna.encode(complete)
    assert same.equals(complete) and same is not complete


def test_dropna_on_arrays():
    floats = np.array([[1.0, 2.0], [np.nan, 3.0], [4.0, 5.0]])
    out, encoder = Dropna.encode(data=floats)
    assert encoder is None and np.array_equal(out, floats[[0, 2]])
    ints = np.array([[1, 2], [3, 4]])
    out, _ = Dropna.encode(ints)
    assert np.array_equal(out, ints)


@pytest.mark.parametrize("data", [None, [[1.0, np.nan]], pd.Series([1.0, np.nan])])
def test_dropna_refuses_other_input(data):
    # A bare None here used to surface later as an unpacking error in the loader.
    with pytest.raises(TypeError) as info:
        Dropna.encode(data=data)
    assert str(info.value) == "'data' must be a Pandas DataFrame object or a NumPy array"


@pytest.mark.parametrize("data, error", [(np.zeros((1, 2), dtype="V4"), TypeError),
                                         (np.array([1.0, np.nan]), np.AxisError)])
def test_dropna_numpy_errors_pass_through(data, error):
    with pytest.raises(error):
        Dropna.encode(data=data)


def test_encode_keeps_column_order_and_encoder_order(frame):
    original = frame.copy()
    out, encoder = EncodeLabels.encode(data=frame, cat_col=["c", "a"], cont_col=["b"], bias_params=None)
    assert list(out.columns) == ["a", "b", "c"]
    assert list(encoder) == ["c", "a"]
    assert all(isinstance(e, LabelEncoder) for e in encoder.values())
    assert list(out["a"]) == [0, 1, 0, 2]
    assert list(out["b"]) == [1.5, 2.5, 3.5, 4.5]
    # Codes follow the sorted text forms: "1" < "10" < "2".
    assert list(encoder["c"].classes_) == ["1", "10", "2"]
    assert list(out["c"]) == [2, 1, 0, 2]
    assert list(out.index) == [10, 11, 13, 17]
    assert frame.equals(original)


def test_encode_gives_a_missing_value_its_own_code():
    df = pd.DataFrame({"a": ["x", None, "x"], "b": [1, 2, 3]})
    out, encoder = EncodeLabels.encode(df, ["b"], ["a"])
    assert list(encoder["a"].classes_) == ["None", "x"]
    assert list(out["a"]) == [1, 0, 1]


def test_encode_errors_in_their_order(frame):
    with pytest.raises(TypeError) as info:
        EncodeLabels.encode(data=np.zeros((2, 2)))
    assert str(info.value) == "'data' must be a Pandas DataFrame object"
    with pytest.raises(ValueError) as info:
        EncodeLabels.encode(data=frame)
    assert str(info.value) == CAT_MESSAGE
    with pytest.raises(ValueError) as info:
        EncodeLabels.encode(data=frame, cat_col=["a"])
    assert str(info.value) == CONT_MESSAGE
    with pytest.raises(KeyError):
        EncodeLabels.encode(data=frame, cat_col=["a"], cont_col=["b"])
    with pytest.raises(ValueError):
        EncodeLabels.encode(data=frame, cat_col=[], cont_col=["a", "b", "c"])


def test_decode_round_trip(frame):
    out, encoder = EncodeLabels.encode(frame, ["b"], ["c", "a"])
    back = EncodeLabels.decode(encoder, out, ["b"], ["c", "a"])
    assert list(back.columns) == ["b", "c", "a"]
    assert list(back.index) == [10, 11, 13, 17]
    assert list(back["b"]) == list(frame["b"])
    assert list(back["c"]) == ["2", "10", "1", "2"]
    assert list(back["a"]) == list(frame["a"])
    with pytest.raises(ValueError) as info:
        EncodeLabels.decode(encoder, out, None, ["a"])
    assert str(info.value) == CONT_MESSAGE


def test_module_namespace():
    mod = vexo_core.transforms
    assert mod.pd is pd and mod.np is np and mod.LabelEncoder is LabelEncoder


class Text(str):
    """Text that sorts backwards: only the encoder's own comparisons may order it."""

    def __lt__(self, other):
        return str.__gt__(self, other)


def encode_as_written(data, cont_col, cat_col):
    """The encoding step by step: fit on the text form, then transform it."""
    encoder = {}
    encoded = pd.DataFrame()
    for name in cat_col:
        encoder[name] = LabelEncoder()
        encoder[name].fit(data[name].astype(str))
        encoded[name] = encoder[name].transform(data[name].astype(str))
    encoded.set_index(data.index, inplace=True)
    return pd.concat([data.loc[:, cont_col], encoded], axis=1)[data.columns.values.tolist()].copy(), encoder


def blocks(frame):
    """How pandas holds the frame: its blocks' types and columns."""
    return [(str(b.dtype), list(b.mgr_locs)) for b in frame._mgr.blocks]


COLUMN_KINDS = {
    "object text": ["b", "a", "c", "a", "b", "a"],
    "unicode text": ["é", "e", "Z", "ä", "e", "Ω"],
    "int64": [2, 10, 1, -3, 2, 10],
    "int8": np.array([5, -128, 127, 0, 5, 5], dtype="int8"),
    "uint64": np.array([2**64 - 1, 0, 7, 7, 0, 2**63], dtype="uint64"),
    "bool": [True, False, True, True, False, True],
    "float": [1.5, 2.0, -0.0, 0.0, 1e20, 2.0],
    "float with NaN": [1.5, np.nan, 0.1, np.nan, 1.5, 3.0],
    "float32": np.array([0.1, 0.1, -0.0, 0.0, 3.0, 1e-8], dtype="float32"),
    "float16": np.array([0.1, np.inf, -0.0, 0.0, 0.1, 1e-8], dtype="float16"),
    # NaNs of different bits are one text, "nan".
    "NaN payloads": np.array([0x7FF8000000000001, 0x7FF8000000000002, 0, 0xFFF8000000000000, 0, 1],
                             dtype="uint64").view("float64"),
    # Equal texts held by different objects are one value.
    "equal texts apart": ["ab", "".join(["a", "b"]), "b", "".join(["b"]), "ab", "ab"],
    "mixed objects": [1, "1", 1.0, True, None, np.nan],
    "categorical": pd.Categorical(["b", "a", "b", "c", "a", "b"]),
    "string dtype": pd.array(["b", None, "a", "b", "a", "a"], dtype="string"),
    "nullable ints": pd.array([3, None, 12, 3, 1, 1], dtype="Int64"),
    "dates": pd.to_datetime(["2021-01-02", "2020-05-01", "2021-01-02", "2020-05-01 10:30", "2019-01-01",
                             "2019-01-01"]),
    "str subclass": [Text("b"), Text("a"), Text("c"), Text("a"), Text("b"), Text("a")],
    "long double": np.array([0.5, 1.25, 0.5, -0.0, 0.0, 3.0], dtype="longdouble"),
    "byte-swapped floats": np.array([0.5, 1.25, 0.5, -0.0, 0.0, 3.0], dtype=">f8"),
    "byte-swapped ints": np.array([5, -1, 5, 300, 0, 0], dtype=">i4"),
    "one value": ["k"] * 6,
}


@pytest.mark.parametrize("kind", list(COLUMN_KINDS))
def test_encode_labels_matches_fit_then_transform(kind):
    frame = pd.DataFrame({"v": COLUMN_KINDS[kind], "x": np.arange(6.0)}, index=[5, 3, 9, 1, 0, 8])
    out, encoder = EncodeLabels.encode(data=frame, cat_col=["v"], cont_col=["x"])
    ref_out, ref_encoder = encode_as_written(frame, ["x"], ["v"])
    pd.testing.assert_frame_equal(out, ref_out)
    assert blocks(out) == blocks(ref_out) and out._is_copy is ref_out._is_copy is None
    assert not np.shares_memory(out["x"].to_numpy(), frame["x"].to_numpy())
    ours, ref = encoder["v"], ref_encoder["v"]
    assert type(ours) is LabelEncoder and list(vars(ours)) == list(vars(ref)) == ["classes_"]
    assert ours.classes_.dtype == ref.classes_.dtype and ours.classes_.shape == ref.classes_.shape
    assert list(ours.classes_) == list(ref.classes_)
    assert all(type(c) is type(r) for c, r in zip(ours.classes_, ref.classes_))
    codes = ours.transform(frame["v"].astype(str))
    assert codes.dtype == out["v"].dtype == np.int64
    np.testing.assert_array_equal(codes, out["v"])


def mixed_frame(rows=300, seed=3):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "age": rng.integers(18, 80, rows), "t": rng.choice(["a", "b", "c"], rows).astype(object),
        "w": rng.integers(0, 9, rows).astype("int32"), "x": rng.normal(size=rows),
        "k": rng.integers(0, 4, rows), "flag": rng.random(rows) < 0.5, "n": rng.integers(0, 5, rows),
        "y": rng.normal(size=rows).astype("float32"), "z": pd.array(rng.integers(0, 3, rows), dtype="Int64"),
    }, index=rng.permutation(rows) + 7)


@pytest.mark.parametrize("case", ["continuous of several types", "no int64 continuous", "one block per column",
                                  "repeated index", "a name in both lists", "a column in neither list"])
def test_encode_labels_keeps_the_layout_of_the_join(case):
    # The codes and the int64 continuous columns are joined in one block of their own: the frame,
    # its blocks and its errors stay those of the join written out.
    frame, cont, cat = mixed_frame(), ["age", "w", "x", "flag", "y", "z"], ["t", "k", "n"]
    if case == "no int64 continuous":
        cont = ["w", "x", "flag", "y", "z"]
        frame = frame[cont + cat]
    elif case == "one block per column":
        frame = pd.concat([frame[[c]] for c in frame.columns], axis=1, copy=False)
    elif case == "repeated index":
        frame.index = [1, 2, 2] + list(range(3, len(frame)))
    elif case == "a name in both lists":
        cat = cat + ["x"]
    elif case == "a column in neither list":
        cont = cont[1:]
    def outcome(fn):
        try:
            return fn()
        except Exception as error:  # the same failure on both sides
            return type(error)

    ours = outcome(lambda: EncodeLabels.encode(data=frame, cat_col=cat, cont_col=cont))
    ref = outcome(lambda: encode_as_written(frame, cont, cat))
    if isinstance(ref, type):
        assert ours is ref
        return
    pd.testing.assert_frame_equal(ours[0], ref[0])
    assert blocks(ours[0]) == blocks(ref[0]) and ours[0]._is_copy is ref[0]._is_copy is None
    for name in cont:
        assert not np.shares_memory(ours[0][name].to_numpy(), frame[name].to_numpy())


def test_encode_labels_many_values_and_rows():
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"n": rng.integers(-500, 500, 20_000), "t": rng.integers(0, 3000, 20_000).astype(str),
                          "f": rng.uniform(0, 40, 20_000).round(1), "x": rng.normal(size=20_000)})
    frame["t"] = frame["t"].astype(object)
    out, encoder = EncodeLabels.encode(data=frame, cat_col=["n", "t", "f"], cont_col=["x"])
    ref_out, ref_encoder = encode_as_written(frame, ["x"], ["n", "t", "f"])
    pd.testing.assert_frame_equal(out, ref_out)
    assert blocks(out) == blocks(ref_out)
    for name in ("n", "t", "f"):
        np.testing.assert_array_equal(encoder[name].classes_, ref_encoder[name].classes_)


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"v": pd.Series([], dtype=object), "x": pd.Series([], dtype=float)}),
    pd.DataFrame([["a", "b", 1.0]], columns=["v", "v", "x"]),  # a repeated name selects a frame
], ids=["no rows", "repeated name"])
def test_encode_labels_edge_tables_fail_or_pass_as_written(frame):
    try:
        ref = encode_as_written(frame, ["x"], ["v"])
    except Exception as error:
        with pytest.raises(type(error)) as info:
            EncodeLabels.encode(data=frame, cat_col=["v"], cont_col=["x"])
        assert str(info.value) == str(error)
        return
    out, encoder = EncodeLabels.encode(data=frame, cat_col=["v"], cont_col=["x"])
    pd.testing.assert_frame_equal(out, ref[0])
    assert encoder["v"].classes_.dtype == ref[1]["v"].classes_.dtype


@pytest.mark.parametrize("method", ["fit", "transform"])
def test_encode_labels_calls_a_replaced_encoder_method(monkeypatch, method):
    """scikit-learn's own class with a method replaced on it: the encoder's calls are made as written."""
    import functools

    seen = []
    original = getattr(LabelEncoder, method)

    @functools.wraps(original)
    def recording(self, y):
        seen.append(method)
        return original(self, y)

    monkeypatch.setattr(LabelEncoder, method, recording)
    frame = pd.DataFrame({"g": ["m", "f", "m"], "k": [3, 1, 3], "x": [0.5, 1.5, 2.5]})
    out, _ = EncodeLabels.encode(data=frame, cat_col=["g", "k"], cont_col=["x"])
    assert seen == [method, method]
    assert list(out["g"]) == [1, 0, 1] and list(out["k"]) == [1, 0, 1]


class OwnDropna(pd.DataFrame):
    """A frame class with its own idea of missing rows."""

    @property
    def _constructor(self):
        return OwnDropna

    def dropna(self, *args, **kwargs):
        return self.iloc[:1]


DROPNA_KINDS = {
    "float NaN": [1.5, np.nan, 0.0, -np.inf, 2.0],
    "float32 NaN": np.array([1.5, np.nan, 0.0, np.inf, 2.0], dtype="float32"),
    "float16": np.array([1.5, np.nan, 0.0, 1.0, 2.0], dtype="float16"),
    "byte-swapped NaN": np.array([1.5, np.nan, 0.0, 1.0, 2.0], dtype=">f8"),
    "complex NaN": np.array([1j, complex(np.nan, 0), 0, 1, complex(0, np.nan)]),
    "int": [3, 1, 4, 1, 5],
    "uint8": np.array([3, 1, 4, 1, 5], dtype="uint8"),
    "bool": [True, False, True, True, False],
    "text": ["a", "b", "", "nan", "None"],
    "text and None": ["a", None, "c", "d", "e"],
    "text and NaN": ["a", "b", np.nan, "d", "e"],
    "text and NA/NaT": ["a", pd.NA, "c", pd.NaT, "e"],
    "decimal NaN": ["a", "b", "c", __import__("decimal").Decimal("NaN"), "e"],
    "objects": [1, 2.5, float("inf"), np.datetime64("NaT"), "x"],
    "str subclass": [Text("a"), Text("b"), Text("c"), Text("d"), Text("e")],
    "dates NaT": pd.to_datetime(["2020-01-01", None, "2020-01-03", "2020-01-04", None]),
    "timedelta NaT": pd.to_timedelta(["1 day", None, "2 days", "3 days", "4 days"]),
    "categorical NaN": pd.Categorical(["a", None, "b", "a", "b"]),
    "nullable Int64": pd.array([1, None, 3, 4, 5], dtype="Int64"),
    "string NA": pd.array(["a", "b", None, "d", "e"], dtype="string"),
}


@pytest.mark.parametrize("kind", list(DROPNA_KINDS))
def test_dropna_frame_is_pandas_dropna(kind):
    frame = pd.DataFrame({"v": DROPNA_KINDS[kind], "x": [0.5, 1.5, 2.5, 3.5, np.nan], "k": list("pqrst")},
                         index=[4, 4, 2, 9, 0])
    try:
        ref = frame.dropna(axis=0)
    except ValueError as error:  # pandas refuses big-endian numbers
        with pytest.raises(ValueError) as info:
            Dropna.encode(data=frame)
        assert str(info.value) == str(error)
        return
    out, none = Dropna.encode(data=frame)
    assert none is None and out is not frame
    pd.testing.assert_frame_equal(out, ref)
    assert (out._is_copy is None) == (ref._is_copy is None)  # the same SettingWithCopy behaviour


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]}),  # complete: a copy
    pd.DataFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=object)}),
    pd.DataFrame(index=[1, 2, 3]),  # no columns
    pd.DataFrame([[1.0, np.nan, "a"], [2.0, 3.0, None], [4.0, 5.0, "c"]], columns=["a", "a", "b"]),
    pd.DataFrame([[1.0, np.nan], [2.0, 3.0]], columns=pd.MultiIndex.from_tuples([("a", 1), ("a", 2)])),
], ids=["complete", "no rows", "no columns", "repeated names", "multiindex"])
def test_dropna_edge_frames(frame):
    out, _ = Dropna.encode(data=frame)
    assert out is not frame
    pd.testing.assert_frame_equal(out, frame.dropna(axis=0))


def test_dropna_follows_the_frame_and_pandas_options():
    own = OwnDropna({"a": [1.0, np.nan, 3.0]})
    assert list(Dropna.encode(data=own)[0]["a"]) == [1.0]
    frame = pd.DataFrame({"a": [1.0, np.inf, 3.0], "b": ["x", "y", "z"]})
    with pd.option_context("mode.use_inf_as_na", True):
        out, _ = Dropna.encode(data=frame)
    assert list(out["a"]) == [1.0, 3.0]
