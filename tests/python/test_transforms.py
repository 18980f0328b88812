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


@pytest.mark.parametrize("data, error", [(np.array([["a", "b"]]), TypeError), (np.array([1.0, np.nan]), np.AxisError)])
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
