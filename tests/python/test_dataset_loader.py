"""DatasetLoader and its two factories: the path by which a caller's table enters the library."""

import pickle
import typing

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

import vexo_core
from conftest import rows_of
from vexo_core import (BiasParams, Dataset, DatasetLoader, Dropna, EncodeLabels, dataset_loader_from_csv,
                       dataset_loader_from_pandas, load_obj, save_obj, split_dataset)
from vexo_core import dataset_loader as loader_module
from vexo_core import utils

BLANKS = " " * 30
NOTICE = ("The training dataset has more than 15 features. We included only the first 15 features in the "
          "dataset\n")
SAMPLE_COLUMNS = ["age", "income", "loan_amount", "credit_score", "years_employed", "education",
                  "employment_type", "home_ownership", "region", "gender", "approved"]


def loader(frame, bias, **kwargs):
    kwargs.setdefault("label", "y")
    kwargs.setdefault("names_col", frame.columns.values)
    return DatasetLoader(data=frame, bias_params=bias, **kwargs)


def test_module_namespace():
    names = [n for n in vars(loader_module) if not n.startswith("__")]
    assert names == ["List", "pd", "np", "BiasParams", "guess_cont_cat_col", "split_dataset", "Dataset",
                     "DatasetLoader", "dataset_loader_from_pandas", "dataset_loader_from_csv"]
    assert loader_module.List is typing.List
    assert loader_module.split_dataset is utils.split_dataset and loader_module.Dataset is Dataset
    assert DatasetLoader.__init__.__annotations__ == {"bias_params": BiasParams}
    assert DatasetLoader.insert_repaired_dataset.__annotations__ == {"dataset": Dataset}
    assert DatasetLoader.__init__.__defaults__ == (None,) * 8 + (2, None)


def test_fields_in_order(frame, bias):
    ld = loader(frame, bias)
    assert list(vars(ld)) == ["label", "random_seed", "encoder", "bias_params", "splits", "initial_dataset",
                              "history", "test_data", "repaired_datasets"]
    assert ld.random_seed == 2 and ld.encoder is None and ld.bias_params is bias
    assert ld.repaired_datasets == []


@pytest.mark.parametrize("kwargs, message", [
    ({}, f"'data' must not be empty. Please pass in the{BLANKS}dataset to be analyzed"),
    ({"data": "frame"}, f"'label' must not be empty. Please pass in the{BLANKS}label to be predicted"),
    ({"data": "frame", "label": "y"}, f"'names_col' must not be empty. Please pass in{BLANKS}the list of column names"),
    ({"data": "frame", "label": "nope", "names_col": "columns"}, "'label' column name is not found in the dataset"),
    ({"data": "frame", "label": "y", "names_col": "columns"},
     f"'bias_params' must not be empty. Please pass in{BLANKS}the parameters for the debiasing analysis"),
    ({"data": "frame", "label": "y", "names_col": "columns", "bias_params": BiasParams("nope", 1, 0, 1, 0)},
     f"'protected' column name from bias_params is not{BLANKS}found in the dataset"),
    ({"data": "frame", "label": "y", "names_col": "columns", "bias_params": BiasParams("y", 1, 0, 1, 0)},
     "'protected' column name from bias_params must not be the 'label' column"),
])
def test_argument_checks_in_order(frame, kwargs, message):
    kwargs = {k: (frame if v == "frame" else frame.columns.values if v == "columns" else v)
              for k, v in kwargs.items()}
    with pytest.raises(ValueError) as info:
        DatasetLoader(**kwargs)
    assert str(info.value) == message


class RecordingTransform:
    def __init__(self):
        self.calls = []

    def encode(self, **kwargs):
        self.calls.append(kwargs)
        return kwargs["data"], None


def test_checks_run_before_guessing_and_transforms(frame, bias, monkeypatch):
    guesses = []
    real_guess = loader_module.guess_cont_cat_col

    def recording_guess(**kwargs):
        guesses.append(kwargs)
        return real_guess(**kwargs)

    monkeypatch.setattr(loader_module, "guess_cont_cat_col", recording_guess)
    transform = RecordingTransform()
    with pytest.raises(ValueError):
        loader(frame, bias, label="nope", transforms=[transform])
    with pytest.raises(ValueError):
        loader(frame, BiasParams("nope", 1, 0, 1, 0), transforms=[transform])
    assert transform.calls == []
    assert len(guesses) == 1  # the second attempt got as far as guessing, not the transforms

    guesses.clear()
    loader(frame, bias, cat_col=["g"], transforms=[transform])
    # cont_col missing: both lists come from guessing, which sees the table before any transform.
    assert len(guesses) == 1 and guesses[0]["data"] is frame
    call = transform.calls[0]
    assert sorted(call) == ["bias_params", "cat_col", "cont_col", "data"]
    assert call["data"] is frame and call["bias_params"] is bias
    # The label (0/1, guessed continuous in ten rows) counts as categorical.
    assert list(call["cat_col"]) == ["g", "y"] and list(call["cont_col"]) == ["x1", "x2"]


def test_label_is_stored_as_text(bias):
    df = pd.DataFrame({"7": [0, 1] * 5, "g": list("ab") * 5, "x": np.arange(10.0)})
    ld = DatasetLoader(df, 7, df.columns.values, bias_params=bias)
    assert ld.label == "7"
    assert list(ld.initial_dataset.col["features_col"]) == ["x"]
    # The encoders are keyed by the text name, and so is the label's re-encoding.
    ld = DatasetLoader(df, 7, df.columns.values, ["7", "g"], ["x"], bias, transforms=[EncodeLabels])
    assert ld.bias_params == ("g", 0, 1, 1, 0)


def test_given_columns_are_text_arrays_without_protected_and_label(frame, bias):
    ld = loader(frame, bias, cat_col=["g", "y"], cont_col=["x1", "x2"])
    col = ld.initial_dataset.col
    assert list(col) == ["features_col", "cat_col", "cont_col"]
    assert list(col["features_col"]) == ["x1", "x2"]
    assert col["cat_col"].size == 0 and col["cat_col"].dtype.kind == "U"
    assert list(col["cont_col"]) == ["x1", "x2"]
    # A protected or label name in neither list leaves both lists alone.
    ld = loader(frame, bias, cat_col=["x1"], cont_col=["x2"])
    assert list(ld.initial_dataset.col["cat_col"]) == ["x1"] and list(ld.initial_dataset.col["cont_col"]) == ["x2"]


@pytest.mark.parametrize("transforms", [[Dropna, EncodeLabels], [Dropna(), EncodeLabels()]])
def test_encoder_re_encodes_text_bias_values(frame, transforms):
    bias = BiasParams("g", "b", "a", "yes", "no")
    ld = loader(frame.assign(y=np.where(frame.y == 1, "yes", "no")), bias,
                cat_col=["g", "y"], cont_col=["x1", "x2"], transforms=transforms)
    assert list(ld.encoder) == ["g", "y"] and isinstance(ld.encoder["g"], LabelEncoder)
    assert ld.bias_params == ("g", 1, 0, 1, 0) and type(ld.bias_params) is BiasParams
    assert isinstance(ld.bias_params.privileged, np.integer)
    assert bias == ("g", "b", "a", "yes", "no")


def test_numeric_bias_values_meet_text_encoders(frame, bias):
    # EncodeLabels fits on the text form of every value, so the outcome labels 1 and 0 of a 0/1 column
    # have to be re-encoded as "1" and "0"; they used to fail as previously unseen labels.
    df = frame.assign(g=np.where(frame.g == "a", 5, 9))
    ld = loader(df, BiasParams("g", 9, 5, 1, 0), cat_col=["g", "y"], cont_col=["x1", "x2"],
                transforms=[Dropna, EncodeLabels])
    assert ld.bias_params == ("g", 1, 0, 1, 0)
    assert list(ld.encoder["y"].classes_) == ["0", "1"]
    with pytest.raises(ValueError, match="^label column 'y' has no row with the positive outcome 2$"):
        loader(df, BiasParams("g", 9, 5, 2, 0), cat_col=["g", "y"], cont_col=["x1", "x2"], transforms=[EncodeLabels])


def test_numeric_bias_values_meet_float_columns(frame):
    # An integer column with a missing value is stored as float: its text form, and so the encoder's
    # classes, read "1.0", and the bias value 1 has to be handed over that way.
    df = frame.assign(g=np.where(frame.g == "a", 5, 9).astype(float), y=frame.y.astype(float))
    df.loc[3, ["g", "y"]] = np.nan
    ld = loader(df, BiasParams("g", 9, 5, 1, 0), cat_col=["g", "y"], cont_col=["x1", "x2"],
                transforms=[Dropna, EncodeLabels])
    assert ld.bias_params == ("g", 1, 0, 1, 0)
    assert list(ld.encoder["y"].classes_) == ["0.0", "1.0"]
    # A value the column cannot hold unchanged is not rounded into one of its values.
    with pytest.raises(ValueError, match="^label column 'y' has no row with the positive outcome 1.5$"):
        loader(frame, BiasParams("g", "a", "b", 1.5, 0), cat_col=["g", "y"], cont_col=["x1", "x2"],
               transforms=[EncodeLabels])


def test_encoders_with_numeric_classes_get_the_value_as_is(frame):
    class NumericEncoding:
        @staticmethod
        def encode(data=None, **kwargs):
            encoders = {name: LabelEncoder().fit(data[name]) for name in ("g", "y")}
            return data, encoders

    df = frame.assign(g=np.where(frame.g == "a", 5, 9))
    ld = loader(df, BiasParams("g", 9, 5, 1, 0), transforms=[NumericEncoding])
    assert ld.bias_params == ("g", 1, 0, 1, 0)


@pytest.mark.parametrize("transforms", [[Dropna], [], None])
def test_without_a_last_encoder_bias_params_stay(frame, bias, transforms):
    ld = loader(frame, bias, cat_col=["g", "y"], cont_col=["x1", "x2"], transforms=transforms)
    assert ld.encoder is None and ld.bias_params is bias


def test_missing_encoder_entry_is_a_key_error(frame, bias):
    # EncodeLabels always encodes the label and protected columns; an encoder of the caller's that
    # leaves one out fails at its lookup.
    class LabelOnly:
        @staticmethod
        def encode(data=None, cat_col=None, cont_col=None, **kwargs):
            data, encoder = EncodeLabels.encode(data=data, cat_col=cat_col, cont_col=cont_col)
            return data, {"y": encoder["y"]}

    with pytest.raises(KeyError) as info:
        loader(frame, bias, cat_col=["g", "y"], cont_col=["x1", "x2"], transforms=[LabelOnly])
    assert info.value.args == ("g",)


@pytest.mark.parametrize("cat_col, cont_col", [
    (["y"], ["x1", "x2", "g"]),  # the protected column given as continuous
    (["g"], ["x1", "x2", "y"]),  # the label given as continuous
    ([], ["x1", "x2"]),  # both in neither list
    (["g", "y"], ["x1", "y", "x2", "g"]),  # both in both lists
    (["y", "g"], ["x2", "x1"]),  # the lists in another order
])
def test_label_and_protected_are_categorical_whatever_the_lists(frame, cat_col, cont_col):
    # A 0/1 protected column is a natural entry of cont_col; it used to be left out of the encoding
    # (KeyError, or an empty encoding and a length mismatch).
    df = frame.assign(g=np.where(frame.g == "a", 1, 0))
    question = BiasParams("g", 1, 0, 1, 0)
    ld = loader(df, question, cat_col=cat_col, cont_col=cont_col, transforms=[Dropna, EncodeLabels])
    assert sorted(ld.encoder) == ["g", "y"] and ld.bias_params == ("g", 1, 0, 1, 0)
    # The same loader as with the lists given right, in the same order.
    assert sorted(ld.initial_dataset.col["cont_col"]) == ["x1", "x2"]
    right = loader(df, question, cat_col=list(ld.encoder), cont_col=list(ld.initial_dataset.col["cont_col"]),
                   transforms=[Dropna, EncodeLabels])
    assert_same_loader(ld, right)


def test_default_splits_are_fresh_per_loader(frame, bias):
    one, two = loader(frame, bias), loader(frame, bias)
    assert one.splits == [0.6, 0.2, 0.2]
    one.splits.append(1)
    assert two.splits == [0.6, 0.2, 0.2]
    train, valid, test = split_dataset(frame, [0.6, 0.2, 0.2], 2)
    assert np.array_equal(two.initial_dataset.y_train, frame.y.values[list(train)])
    assert np.array_equal(two.test_data[1], frame.y.values[list(test)])


def test_row_positions(frame, bias):
    positions = [[0, 1, 2, 3, 4, 5], [6, 7], [8, 9]]
    one = loader(frame, bias, train_valid_test_splits=positions, random_seed=1)
    two = loader(frame, bias, train_valid_test_splits=positions, random_seed=99)
    assert one.splits == [0.6, 0.2, 0.2]
    features = frame[["x1", "x2"]].to_numpy()
    assert np.array_equal(one.initial_dataset.x_train, features[:6])
    assert np.array_equal(one.initial_dataset.protected_valid, np.array(["a", "b"], dtype=object))
    assert np.array_equal(one.test_data[0], features[8:])
    for a, b in zip(one.test_data, two.test_data):
        assert np.array_equal(a, b)

    repeated = loader(frame, bias, train_valid_test_splits=[[3, 3, 0], (1,), np.array([2])])
    assert np.array_equal(repeated.initial_dataset.y_train, frame.y.values[[3, 3, 0]])
    assert repeated.splits == [0.6, 0.2, 0.2]


@pytest.mark.parametrize("shares", [[0.7, 0.15, 0.15], (0.7, 0.15, 0.15)])
def test_shares_are_copied(frame, bias, shares):
    ld = loader(frame, bias, train_valid_test_splits=shares)
    assert ld.splits == shares and type(ld.splits) is type(shares)
    if isinstance(shares, list):
        assert ld.splits is not shares


def test_zero_test_share_keeps_the_last_row(frame, bias):
    ld = loader(frame, bias, train_valid_test_splits=[0.7, 0.3, 0])
    x_test, y_test, protected_test = ld.test_data
    assert x_test.shape == (1, 2) and np.array_equal(x_test[0], [4.5, 27])
    assert list(protected_test) == ["b"]


@pytest.mark.parametrize("splits, error, message", [
    ([(0, 1, 2), (3,), (4,)], TypeError, None),
    ([], IndexError, None),
    ([[], [], []], ZeroDivisionError, None),
    ([[0, 1], [2]], ValueError, "not enough values to unpack (expected 3, got 2)"),
    ([[0], [1], [2], [3]], ValueError, "too many values to unpack (expected 3)"),
    ([[0, 1], [2], [30]], IndexError, None),
])
def test_bad_divisions(frame, bias, splits, error, message):
    with pytest.raises(error) as info:
        loader(frame, bias, train_valid_test_splits=splits)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("result, error, message", [
    ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
    ((1,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
])
def test_transform_results_unpack_into_two(frame, bias, result, error, message):
    class Odd:
        @staticmethod
        def encode(**kwargs):
            return result

    with pytest.raises(error) as info:
        loader(frame, bias, transforms=[Odd])
    assert str(info.value) == message


def test_dropna_refuses_what_it_cannot_clean(bias):
    rows = [[1.0, "a", 0], [2.0, "b", 1]]
    with pytest.raises(TypeError) as info:
        DatasetLoader(rows, "y", ["x", "g", "y"], ["g"], ["x", "y"], bias, transforms=[Dropna])
    assert str(info.value) == "'data' must be a Pandas DataFrame object or a NumPy array"


def test_other_construction_errors(frame, bias):
    with pytest.raises(AttributeError):
        loader(frame, bias, transforms=[object()])
    with pytest.raises(TypeError):
        loader(frame, bias, transforms=5)


def test_array_input(bias):
    data = np.array([[float(i), i % 2, 10.0 * i, i // 3 % 2] for i in range(10)])
    ld = DatasetLoader(data, "y", ["x", "g", "z", "y"], bias_params=BiasParams("g", 1.0, 0.0, 1.0, 0.0),
                       train_valid_test_splits=[list(range(6)), [6, 7], [8, 9]])
    assert list(ld.initial_dataset.col["features_col"]) == ["x", "z"]
    assert np.array_equal(ld.initial_dataset.x_train, data[:6][:, [0, 2]])
    assert np.array_equal(ld.initial_dataset.protected_train, data[:6, 1])


def test_twenty_features_cut_in_the_dataset_not_in_the_test_data(bias, capsys):
    rng = np.random.default_rng(0)
    df = pd.DataFrame({f"f{i}": rng.normal(size=30) for i in range(20)})
    df.insert(7, "g", ["a", "b"] * 15)
    df["y"] = [0, 1, 1] * 10
    ld = DatasetLoader(df, "y", df.columns.values, bias_params=bias)
    assert capsys.readouterr().out == NOTICE
    assert ld.initial_dataset.x_train.shape[1] == 15
    assert list(ld.initial_dataset.col["features_col"]) == [f"f{i}" for i in range(15)]
    assert ld.test_data[0].shape[1] == 20


def test_initial_dataset_frozen_test_data_writable(frame, bias):
    ld = loader(frame, bias)
    ds = ld.get_initial_dataset()
    for array in (ds.x_train, ds.y_train, ds.protected_train, ds.x_valid, ds.y_valid, ds.protected_valid):
        assert not array.flags.writeable
    x_test, y_test, protected_test = ld.get_test_data()
    assert ld.get_test_data() is ld.test_data
    x_test[0, 0] = -1.0
    y_test[0] = 9


def test_history_and_repaired_datasets(frame, bias):
    ld = loader(frame, bias)
    assert ld.history == [ld.initial_dataset.history] and ld.history[0] is ld.initial_dataset.get_dataset_history()
    assert list(ld.get_all_repaired_dataset()) == []
    with pytest.raises(IndexError) as info:
        ld.get_latest_repaired_dataset()
    assert str(info.value) == "list index out of range"

    ds = ld.initial_dataset
    repaired = rows_of(ds, name="repaired")
    iterator = ld.get_all_repaired_dataset()
    assert ld.insert_repaired_dataset(repaired) is None
    assert next(iterator) is repaired
    assert ld.repaired_datasets == [repaired] and ld.get_latest_repaired_dataset() is repaired
    assert len(ld.history) == 2 and ld.history[1] is repaired.history and len(repaired.history) == 2

    with pytest.raises(AttributeError):
        ld.insert_repaired_dataset("not a dataset")
    assert ld.repaired_datasets[-1] == "not a dataset" and len(ld.history) == 2


def test_factories(frame, bias, tmp_path):
    with pytest.raises(TypeError) as info:
        dataset_loader_from_pandas(None, "y", bias_params=bias)
    assert str(info.value) == "'data' must be a Pandas DataFrame object"
    ld = dataset_loader_from_pandas(frame, "y", bias_params=bias, unused_keyword=1)
    assert list(ld.initial_dataset.col["features_col"]) == ["x1", "x2"]

    with pytest.raises(ValueError) as info:
        dataset_loader_from_csv("", "y", bias_params=bias)
    assert str(info.value) == "'filepath' must be a valid file path to a csv file"
    path = tmp_path / "t.csv"
    frame.to_csv(path, sep=";", index=False)
    ld = dataset_loader_from_csv(str(path), "y", bias_params=bias, sep=";")
    assert list(ld.initial_dataset.col["features_col"]) == ["x1", "x2"]
    with pytest.raises(TypeError):
        dataset_loader_from_csv(str(path), "y", bias_params=bias, not_a_reader_option=1)
    with pytest.raises(FileNotFoundError):
        dataset_loader_from_csv(str(tmp_path / "missing.csv"), "y", bias_params=bias)


# --- the shipped sample ----------------------------------------------------------------------------

def test_sample_loader_partitions_the_complete_rows(sample, sample_loader):
    ld = sample_loader
    assert ld.bias_params == ("gender", 1, 0, 1, 0)
    assert list(ld.encoder["gender"].classes_) == ["Female", "Male"]
    assert ld.history[0] is ld.initial_dataset.get_dataset_history()

    ds = ld.initial_dataset
    features = list(ds.col["features_col"])
    assert features == ["age", "income", "loan_amount", "credit_score", "years_employed", "education",
                        "employment_type", "home_ownership", "region"]
    assert list(ds.col["cat_col"]) == ["education", "employment_type", "home_ownership", "region"]
    assert list(ds.col["cont_col"]) == ["age", "income", "loan_amount", "credit_score", "years_employed"]

    complete = sample.dropna(axis=0)
    assert len(complete) == 19800
    encoded = complete.copy()
    for column in ["education", "employment_type", "home_ownership", "region", "gender", "approved"]:
        encoded[column] = ld.encoder[column].transform(complete[column].astype(str))
    expected = encoded[features + ["gender", "approved"]].to_numpy()

    train, valid, test = split_dataset(expected, [0.6, 0.2, 0.2], 2)
    assert sorted(train + valid + test) == list(range(19800))
    x_test, y_test, protected_test = ld.test_data
    for x, y, p, rows in [(ds.x_train, ds.y_train, ds.protected_train, train),
                          (ds.x_valid, ds.y_valid, ds.protected_valid, valid), (x_test, y_test, protected_test, test)]:
        rows = list(rows)
        assert np.array_equal(x, expected[rows, :9])
        assert np.array_equal(p, expected[rows, 9]) and np.array_equal(y, expected[rows, 10])
    assert set(np.unique(ds.y_train)) == {0.0, 1.0}


def test_sample_without_encoding(sample, sample_bias):
    with pytest.raises(ValueError) as info:
        dataset_loader_from_pandas(sample, label="approved", bias_params=sample_bias, transforms=[Dropna])
    assert str(info.value) == (
        "feature columns 'education', 'employment_type', 'home_ownership', 'region' hold text, which a model "
        "cannot fit: EncodeLabels encodes them (make EncodeLabels the last transform)")
    # Without those columns only the protected column holds text: it is compared by value, and the
    # features and labels are numbers.
    numeric = sample.drop(columns=["education", "employment_type", "home_ownership", "region"])
    ld = dataset_loader_from_pandas(numeric, label="approved", bias_params=sample_bias, transforms=[Dropna])
    assert ld.encoder is None and ld.bias_params is sample_bias
    ds = ld.initial_dataset
    assert ds.x_train.dtype == ds.y_train.dtype == ld.test_data[0].dtype == np.float64
    assert set(ds.protected_train) == {"Male", "Female"} and ds.protected_train.dtype == object


def test_csv_and_pandas_factories_agree(sample_bias, sample_loader):
    path = utils._get_sample_data_path() / "loan_approval.csv"
    from_csv = dataset_loader_from_csv(str(path), label="approved", bias_params=sample_bias,
                                       transforms=[Dropna, EncodeLabels])
    assert_same_loader(from_csv, sample_loader)


def assert_same_loader(one, two):
    assert one.label == two.label and one.splits == two.splits and one.bias_params == two.bias_params
    assert list(one.encoder) == list(two.encoder)
    for key in one.encoder:
        assert list(one.encoder[key].classes_) == list(two.encoder[key].classes_)
    for field in ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"):
        assert np.array_equal(getattr(one.initial_dataset, field), getattr(two.initial_dataset, field))
    for key in ("features_col", "cat_col", "cont_col"):
        assert list(one.initial_dataset.col[key]) == list(two.initial_dataset.col[key])
    for a, b in zip(one.test_data, two.test_data):
        assert np.array_equal(a, b)


def test_loader_and_dataset_survive_object_files(sample_loader, tmp_path):
    prefix = str(tmp_path) + "/"
    save_obj(sample_loader, "loader", prefix)
    save_obj(sample_loader.initial_dataset, "dataset", prefix)
    assert (tmp_path / "loader.pkl").read_bytes()[:2] == b"\x80\x04"

    again = load_obj("loader", tmp_path)
    assert type(again) is DatasetLoader
    assert_same_loader(again, sample_loader)
    assert again.history[0] is again.initial_dataset.history
    assert again.initial_dataset.id == sample_loader.initial_dataset.id

    dataset = load_obj("dataset", tmp_path)
    assert type(dataset) is Dataset and dataset.history == sample_loader.initial_dataset.history
    assert np.array_equal(dataset.x_valid, sample_loader.initial_dataset.x_valid)
    assert pickle.loads(pickle.dumps(DatasetLoader.insert_repaired_dataset)) is DatasetLoader.insert_repaired_dataset


# --- bad tables and bias questions ----------------------------------------------------------------

EMPTY_CELLS = ", which the encoding would make a class of their own: drop them (Dropna) or fill them first"
UNLISTED = ", and EncodeLabels keeps only the columns of the two lists: name "
TEXT = ", which a model cannot fit: EncodeLabels encodes "
MAKE_LAST = " (make EncodeLabels the last transform)"
DROPNA_DROPS = ": Dropna drops the rows that have them (transforms=[Dropna, ...]), or fill them first"
AS_NUMBERS = ", but the library takes the outcomes as numbers: EncodeLabels encodes "
ENCODED_LAST = ": the bias question is encoded through the last transform's encoder, and "
RESPLIT = "; change train_valid_test_splits or random_seed so that the training rows hold both outcomes"
YES_NO = ["yes", "no"] * 5
YES_NO_BIAS = BiasParams("g", "a", "b", "yes", "no")
RARE = [0, 1, 0, 0, 1, 0, 0, 0, 0, 0]


def with_column(**columns):
    return lambda df: df.assign(**columns)


def renamed(**names):
    return lambda df: df.rename(columns=names)


def with_missing(column, rows):
    def change(df):
        df = df.astype({column: object})
        df.loc[rows, column] = None
        return df
    return change


# (change to the ten-row frame, loader keywords, message); the default is the usual call: guessed
# columns, [Dropna, EncodeLabels], group "a" privileged and outcome 1 positive.
BAD_INPUTS = {
    "label with one class": (with_column(y=[1] * 10), {},
                             "label column 'y' holds only 1; both outcomes 1 and 0 are needed"),
    "label with one class, no encoding": (with_column(y=[0] * 10), {"transforms": None},
                                          "label column 'y' holds only 0; both outcomes 1 and 0 are needed"),
    "protected with one group": (with_column(g=["a"] * 10), {},
                                 "protected column 'g' has no row with the unprivileged value 'b'"),
    "group value absent": (None, {"bias_params": BiasParams("g", "c", "b", 1, 0)},
                           "protected column 'g' has no row with the privileged value 'c'"),
    "outcome absent": (None, {"bias_params": BiasParams("g", "a", "b", 1, 2)},
                       "label column 'y' has no row with the negative outcome 2"),
    "text outcomes against numbers, no encoding": (
        with_column(y=["1", "0"] * 5), {"transforms": [Dropna]},
        "label column 'y' has no row with the positive outcome 1"),
    "Dropna leaves no rows": (with_column(x1=[np.nan] * 10), {}, "no rows are left after Dropna"),
    "Dropna instance leaves no rows": (with_column(x1=[np.nan] * 10), {"transforms": [Dropna(), EncodeLabels]},
                                       "no rows are left after Dropna"),
    "empty table": (lambda df: df.iloc[:0], {}, "the table has no rows"),
    "empty table, no transforms": (lambda df: df.iloc[:0], {"transforms": None}, "the table has no rows"),
    "repeated column name": (renamed(x2="x1"), {}, "the table has more than one column named 'x1'"),
    "names repeated as text": (renamed(x1=5, x2="5"), {}, "the table has more than one column named '5'"),
    "empty protected cells, encoded": (with_missing("g", [3]), {"transforms": [EncodeLabels]},
                                       "protected column 'g' has 1 empty cell" + EMPTY_CELLS),
    "empty label cells, encoded": (with_missing("y", [2, 7]), {"transforms": [EncodeLabels]},
                                   "label column 'y' has 2 empty cells" + EMPTY_CELLS),
    # A column EncodeLabels would leave out of the table it returns.
    "a feature in neither list": (None, {"cat_col": ["g", "y"], "cont_col": ["x1"]},
                                  "column 'x2' is in neither cat_col nor cont_col" + UNLISTED + "it in one of them"),
    "features in neither list": (with_column(e=[3] * 10), {"cat_col": ["g"], "cont_col": ["x2"]},
                                 "columns 'x1', 'e' are in neither cat_col nor cont_col" + UNLISTED +
                                 "each in one of them"),
    # Text a model cannot fit.
    "a text feature, no encoding": (with_column(x1=list("pq") * 5), {"transforms": [Dropna]},
                                    "feature column 'x1' holds text" + TEXT + "it" + MAKE_LAST),
    "a text label, no encoding": (with_column(y=YES_NO), {"transforms": None, "bias_params": YES_NO_BIAS},
                                  "label column 'y' holds text" + AS_NUMBERS + "it" + MAKE_LAST),
    "text features and label, no encoding": (
        with_column(x2=list("pq") * 5, y=YES_NO, x1=list("rs") * 5), {"transforms": None, "bias_params": YES_NO_BIAS},
        "feature columns 'x1', 'x2' hold text, which a model cannot fit, and label column 'y' holds text" +
        AS_NUMBERS + "them" + MAKE_LAST),
    "a text feature given as continuous": (
        with_column(x1=list("pq") * 5), {"cat_col": ["g", "y"], "cont_col": ["x1", "x2"]},
        "feature column 'x1' holds text" + TEXT[:-len("EncodeLabels encodes ")] +
        "EncodeLabels encodes the columns of cat_col (name it there, not in cont_col)"),
    # Empty cells of pandas' nullable columns, left by no Dropna: no number holds them.
    "empty cells of a nullable feature": (
        lambda df: df.assign(x2=df.x2.astype("Int64").mask(df.index < 2)), {"transforms": None},
        "feature column 'x2' (Int64) has 2 empty cells" + DROPNA_DROPS),
    "empty cells of a nullable label": (
        lambda df: df.assign(y=df.y.astype("Int64").mask(df.index == 4)), {"transforms": None},
        "label column 'y' (Int64) has 1 empty cell" + DROPNA_DROPS),
    "empty cells of a nullable protected column": (
        lambda df: df.assign(g=(df.g == "a").astype("boolean").mask(df.index > 6)),
        {"transforms": None, "bias_params": BiasParams("g", True, False, 1, 0)},
        "protected column 'g' (boolean) has 3 empty cells" + DROPNA_DROPS),
    "empty cells of a nullable feature, encoded": (
        lambda df: df.assign(x2=df.x2.astype("Float64").mask(df.index == 0)),
        {"transforms": [EncodeLabels], "cat_col": ["g", "y"], "cont_col": ["x1", "x2"]},
        "feature column 'x2' (Float64) has 1 empty cell" + DROPNA_DROPS),
    # Label values besides the two outcomes, listed sorted with their counts, five at most.
    "a third label value": (with_column(y=[0, 1, 2, 2, 2, 1, 2, 2, 2, 2]), {},
                            "label column 'y' holds values other than the outcomes 1 and 0: 2 (7 rows)"),
    "a third label value, no encoding": (with_column(y=[0, 1, 2, 2, 2, 1, 2, 2, 2, 2]), {"transforms": None},
                                         "label column 'y' holds values other than the outcomes 1 and 0: 2 (7 rows)"),
    "other label values": (with_column(y=[0, 1, 3, 2, 3, -1, 0, 1, 3, 1]), {},
                           "label column 'y' holds values other than the outcomes 1 and 0: -1 (1 row), 2 (1 row), "
                           "3 (3 rows)"),
    "many other label values": (with_column(y=[0, 1, 8, 7, 6, 5, 4, 3, 2, 2]), {},
                                "label column 'y' holds values other than the outcomes 1 and 0: 2 (2 rows), "
                                "3 (1 row), 4 (1 row), 5 (1 row), 6 (1 row), ..."),
    "a third float label value": (with_column(y=[0.0, 1, 1, 0, 2.5, 0, 0, 1, 1, 0]), {},
                                  "label column 'y' holds values other than the outcomes 1 and 0: 2.5 (1 row)"),
    "a third text outcome": (with_column(y=["maybe"] * 2 + YES_NO[2:]), {"bias_params": YES_NO_BIAS},
                             "label column 'y' holds values other than the outcomes 'yes' and 'no': 'maybe' (2 rows)"),
    "empty label cells, no encoding": (with_column(y=[0, 1, np.nan, 0, 1, np.nan, 0, 1, 1, 0]), {"transforms": None},
                                       "label column 'y' holds values other than the outcomes 1 and 0: nan (2 rows)"),
    # An outcome whose rows all fell out of the training rows (rows 1 and 4 are test rows of the split).
    "a rare outcome outside the training rows": (
        with_column(y=RARE), {},
        "label column 'y' has no row with the positive outcome 1 in the training rows: the table's 2 such rows "
        "fell into the validation or test rows of the split [0.6, 0.2, 0.2] (random_seed 2)" + RESPLIT),
    "a rare outcome, other shares": (
        with_column(y=RARE), {"train_valid_test_splits": (0.5, 0.25, 0.25)},
        "label column 'y' has no row with the positive outcome 1 in the training rows: the table's 2 such rows "
        "fell into the validation or test rows of the split (0.5, 0.25, 0.25) (random_seed 2)" + RESPLIT),
    "a rare negative text outcome": (
        with_column(y=["yes" if v == 0 else "no" for v in RARE]), {"bias_params": YES_NO_BIAS},
        "label column 'y' has no row with the negative outcome 'no' in the training rows: the table's 2 such rows "
        "fell into the validation or test rows of the split [0.6, 0.2, 0.2] (random_seed 2)" + RESPLIT),
    # The bias question is encoded through the last transform's encoder.
    "EncodeLabels before Dropna": (None, {"transforms": [EncodeLabels, Dropna]},
                                   "EncodeLabels must be the last transform" + ENCODED_LAST +
                                   "Dropna after it gives none; place Dropna before EncodeLabels"),
    "an encoding transform before two others": (
        None, {"transforms": [Dropna, EncodeLabels(), Dropna(), Dropna]},
        "EncodeLabels must be the last transform" + ENCODED_LAST +
        "Dropna, Dropna after it give none; place Dropna, Dropna before EncodeLabels"),
    # numpy's text arrays, which hold the column names, drop trailing NUL characters.
    "a name ending in NUL": (renamed(g="g\x00"), {"bias_params": BiasParams("g\x00", "a", "b", 1, 0)},
                             "column name 'g\\x00' ends in a NUL character, which the loader's arrays of column "
                             "names drop: rename the column"),
    "a feature name ending in NUL": (renamed(x1="x1\x00\x00"), {},
                                     "column name 'x1\\x00\\x00' ends in a NUL character, which the loader's "
                                     "arrays of column names drop: rename the column"),
}


@pytest.fixture
def flow_spies(empty_event_registry):
    """What a pipeline run would leave: recorded events and model fits."""
    from vexo_core.db.events import Events, register_handler

    seen = []
    for event in Events:
        register_handler(event, lambda *args, event=event: seen.append(event))
    return seen


@pytest.mark.parametrize("case", list(BAD_INPUTS))
def test_bad_inputs_fail_at_the_loader_naming_what_is_wrong(frame, bias, flow_spies, case):
    from vexo_core import DataPipeline, Model

    change, kwargs, message = BAD_INPUTS[case]
    df = change(frame) if change else frame
    kwargs = {"bias_params": bias, "transforms": [Dropna, EncodeLabels], **kwargs}
    fits = []

    class Spy:
        def fit(self, x, y):
            fits.append(x)
            return self

    with pytest.raises(ValueError) as info:
        ld = dataset_loader_from_pandas(df, "y", **kwargs)
        DataPipeline(ld, model=Model(Spy())).run()
    assert str(info.value) == message
    assert fits == [] and flow_spies == []


ARRAY_ADVICE = (" but takes a DataFrame only: pass the table as one (pd.DataFrame(array, columns=names_col)) with "
                "EncodeLabels the last transform, or encode the text before loading")


class ArrayCodes:
    """A caller's transform that encodes the bias question's columns of an array, and no other."""

    @staticmethod
    def encode(data, **kwargs):
        encoder = {}
        for name, at in (("g", 1), ("y", 3)):
            encoder[name] = LabelEncoder().fit(data[:, at])
        return data, encoder


# (the ten-row frame as an array of objects, changed; bias question; transforms; message): the advice a frame
# gets would end in EncodeLabels' refusal of an array.
ARRAY_REFUSALS = {
    "a text feature": (lambda df: df.assign(x1=list("pq") * 5), None, [],
                       "feature column 'x1' holds text" + TEXT + "it" + ARRAY_ADVICE),
    "text features and label": (lambda df: df.assign(x1=list("pq") * 5, x2=list("rs") * 5, y=YES_NO), YES_NO_BIAS,
                                [Dropna], "feature columns 'x1', 'x2' hold text, which a model cannot fit, and label "
                                "column 'y' holds text" + AS_NUMBERS + "them" + ARRAY_ADVICE),
    "a text label": (lambda df: df.assign(y=YES_NO), YES_NO_BIAS, None,
                     "label column 'y' holds text" + AS_NUMBERS + "it" + ARRAY_ADVICE),
    # A frame would be told to name the column in cat_col, which EncodeLabels would then refuse.
    "a text feature beside a caller's encoder": (lambda df: df.assign(x2=list("pq") * 5, g=[1, 0] * 5),
                                                 BiasParams("g", 1, 0, 1, 0), [ArrayCodes],
                                                 "feature column 'x2' holds text" + TEXT + "it" + ARRAY_ADVICE),
}


@pytest.mark.parametrize("case", list(ARRAY_REFUSALS))
def test_an_array_s_text_is_refused_with_advice_that_works_for_arrays(frame, bias, case):
    change, question, transforms, message = ARRAY_REFUSALS[case]
    df = change(frame)
    question = question or bias
    with pytest.raises(ValueError) as info:
        DatasetLoader(df.to_numpy(), "y", list(df), bias_params=question, transforms=transforms)
    assert str(info.value) == message
    # Followed, the advice loads: the table as a DataFrame, EncodeLabels last.
    as_frame = pd.DataFrame(df.to_numpy(), columns=list(df))
    transforms = [t for t in transforms or [] if t is not ArrayCodes] + [EncodeLabels]
    encoded = DatasetLoader(as_frame, "y", list(df), bias_params=question, transforms=transforms)
    assert encoded.initial_dataset.x_train.dtype.kind in "if"


def test_an_array_under_encode_labels_meets_its_refusal_first(frame, bias):
    # Naming every column in the two lists would not help: EncodeLabels takes a DataFrame only.
    data = frame.assign(x1=list("pq") * 5).to_numpy()
    for cont_col in (["x2"], ["x1", "x2"]):
        with pytest.raises(TypeError) as info:
            DatasetLoader(data, "y", list(frame), ["g", "y"], cont_col, bias, transforms=[Dropna, EncodeLabels])
        assert str(info.value) == "'data' must be a Pandas DataFrame object"

    class ArraysToo(EncodeLabels):
        @staticmethod
        def encode(data, **kwargs):
            return data, None

    # A subclass with an encode of its own may take the array: the lists are checked for it as before.
    with pytest.raises(ValueError) as info:
        DatasetLoader(data, "y", list(frame), ["g", "y"], ["x2"], bias, transforms=[Dropna, ArraysToo])
    assert str(info.value) == "column 'x1' is in neither cat_col nor cont_col" + UNLISTED + "it in one of them"


def test_an_encoder_is_checked_on_the_values_as_written(frame):
    # Numbers meet the text classes of EncodeLabels ("1", "0") as the column writes them.
    df = frame.assign(g=np.where(frame.g == "a", 5, 9))
    with pytest.raises(ValueError) as info:
        loader(df, BiasParams("g", 9, 7, 1, 0), transforms=[Dropna, EncodeLabels])
    assert str(info.value) == "protected column 'g' has no row with the unprivileged value 7"


@pytest.mark.parametrize("rows", [10, 1999])
def test_label_and_protected_are_categorical_whatever_the_guess(frame, rows):
    # Few rows make a 0/1 column look continuous; the guessed lists used to leave the label and the
    # protected column out of the encoding (KeyError, or an empty encoding and a length mismatch).
    base = pd.concat([frame] * (rows // 10 + 1)).iloc[:rows].reset_index(drop=True)
    df = base.assign(g=np.where(base.g == "a", 1, 0))
    bias = BiasParams("g", 1, 0, 1, 0)
    guessed = loader(df, bias, transforms=[Dropna, EncodeLabels])
    assert list(guessed.encoder) == ["g", "y"] and guessed.bias_params == ("g", 1, 0, 1, 0)
    given = loader(df, bias, cat_col=["g", "y"], cont_col=["x1", "x2"], transforms=[Dropna, EncodeLabels])
    assert_same_loader(guessed, given)


def test_training_rows_of_one_outcome(frame, bias):
    # The split the message asks for loads; rows the caller lists are taken as chosen.
    ld = loader(frame.assign(y=RARE), bias, transforms=[Dropna, EncodeLabels], random_seed=5)
    assert set(ld.initial_dataset.y_train) == {0, 1}
    ld = loader(frame, bias, train_valid_test_splits=[[0, 3], [1, 2], [4]])
    assert set(ld.initial_dataset.y_train) == {0}


def test_a_protected_column_of_text_is_compared_by_value(empty_event_registry):
    # Without an encoder the features and labels used to become object arrays beside the text
    # column, and the fit failed ("Unknown label type: 'unknown'").
    from vexo_core import DataPipeline, DefaultLogisticRegression

    rng = np.random.default_rng(5)
    rows = 300
    x = rng.normal(size=(rows, 2))
    df = pd.DataFrame({"x1": x[:, 0], "g": rng.choice(["m", "f"], rows), "x2": rng.integers(0, 9, rows),
                       "y": (x[:, 0] + rng.normal(size=rows) > 0).astype(int)})
    as_text = dataset_loader_from_pandas(df, "y", bias_params=BiasParams("g", "m", "f", 1, 0))
    encoded = dataset_loader_from_pandas(df, "y", bias_params=BiasParams("g", "m", "f", 1, 0), cat_col=["g", "y"],
                                         cont_col=["x1", "x2"], transforms=[EncodeLabels])
    ours, theirs = as_text.initial_dataset, encoded.initial_dataset
    assert ours.x_train.dtype == ours.y_train.dtype == as_text.test_data[0].dtype == np.float64
    for field in ("x_train", "y_train", "x_valid", "y_valid"):
        assert np.array_equal(getattr(ours, field), getattr(theirs, field))
    assert np.array_equal(ours.protected_valid, df.g.to_numpy()[list(split_dataset(df, [0.6, 0.2, 0.2], 2)[1])])

    # The groups' metrics are those of the same table with the groups encoded.
    runs = [DataPipeline(ld, model=DefaultLogisticRegression()) for ld in (as_text, encoded)]
    for run in runs:
        run.run()
    assert runs[0].get_protected_metrics() == runs[1].get_protected_metrics() != []
    assert runs[0].get_metrics_for_pipeline() == runs[1].get_metrics_for_pipeline()


@pytest.mark.parametrize("label, protected", [(3, 1), ("3", "1"), (np.int64(3), np.int64(1))])
def test_integer_column_names_are_found_by_their_text(frame, bias, label, protected, tmp_path):
    named = loader(frame, bias, transforms=[Dropna, EncodeLabels])
    numbered = frame.set_axis(range(4), axis=1)
    question = bias._replace(protected=protected)
    ld = dataset_loader_from_pandas(numbered, label, bias_params=question, transforms=[Dropna, EncodeLabels])
    assert ld.label == "3" and ld.bias_params == (protected, 0, 1, 1, 0)
    assert list(ld.initial_dataset.col["features_col"]) == ["0", "2"]
    for a, b in zip(named.test_data + (named.initial_dataset.x_train,), ld.test_data + (ld.initial_dataset.x_train,)):
        assert np.array_equal(a, b)
    assert list(numbered.columns) == [0, 1, 2, 3]  # the caller's frame keeps its labels

    path = tmp_path / "no_header.csv"
    frame.to_csv(path, header=False, index=False)
    from_csv = dataset_loader_from_csv(str(path), label, bias_params=question, transforms=[Dropna, EncodeLabels],
                                       header=None)
    assert_same_loader(from_csv, ld)
