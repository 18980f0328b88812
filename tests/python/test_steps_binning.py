"""BinningStep and make_binned_dataset, run inside real pipelines on real Datasets."""

import numpy as np
import pytest

import conftest
from conftest import logged_failure
from vexo_core import BiasParams, Dataset, Dropna, EncodeLabels, Pipeline, PipelineState, dataset_loader_from_pandas
from vexo_core import load_sample
from vexo_core.pipelines.steps import BinningStep, make_binned_dataset

DEFAULT_LEVELS = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]


# Every record from INFO up is captured.
pytestmark = pytest.mark.usefixtures("info_logs")


def make_dataset(x_train, x_valid, features, cont, cat=()):
    n, m = len(x_train), len(x_valid)
    return conftest.make_dataset(x_train, x_valid, protected=np.arange(n) % 3 == 0,
                                 protected_valid=np.arange(m) % 3 == 0, names=features, cat=cat, cont=cont,
                                 history=[("parent-id", "parent", {})], name="parent")


def run_binning(dataset, step=None):
    pipeline = Pipeline("Binning", [step or BinningStep()])
    pipeline.store.dataset = dataset
    pipeline.run()
    return pipeline


def numpy_binning(x_train, x_valid, features, cont, levels):
    """The plain numpy expression the step stands for."""
    train, valid, edges = np.empty(x_train.shape), np.empty(x_valid.shape), {}
    for i, name in enumerate(features):
        if name in cont:
            edges[name] = np.quantile(x_train[:, i], levels, axis=0)
            train[:, i] = np.digitize(x_train[:, i], edges[name], right=True)
            valid[:, i] = np.digitize(x_valid[:, i], edges[name], right=True)
        else:
            train[:, i] = x_train[:, i]
            valid[:, i] = x_valid[:, i]
    return train, valid, edges


# (training column, validation column, edges, training bins, validation bins)
WORKED = {
    "one to a hundred": (
        np.arange(1, 101), [0, 1, 2, 10, 11, 90, 91, 101],
        [1, 10.9, 20.8, 30.7, 40.6, 50.5, 60.4, 70.3, 80.2, 90.10000000000001],
        [0] + [1] * 9 + [k for k in range(2, 10) for _ in range(10)] + [10] * 10,
        [0, 0, 1, 1, 2, 9, 10, 10]),
    "constant": ([7.5] * 6, [-1, 7.5, 7.6], [7.5] * 10, [0] * 6, [0, 0, 10]),
    # numpy interpolates the 0.9 level down from the upper value: 1 - 1 * 0.8 = 0.20000000000000018.
    "eight zeros and two ones": ([0] * 8 + [1, 1], [0, 0.1, 0.2, 0.5, 1, 2], [0] * 8 + [0.20000000000000018, 1],
                                 [0] * 8 + [9, 9], [0, 8, 8, 9, 9, 10]),
}


@pytest.mark.parametrize("case", WORKED.values(), ids=WORKED.keys())
def test_worked_examples(case):
    train, valid, edges, train_bins, valid_bins = case
    # Beside the continuous column, a categorical one coded 0..3, held as floats.
    x_train = np.column_stack([np.arange(len(train)) % 4, train])
    x_valid = np.column_stack([np.arange(len(valid)) % 4, valid])
    pipeline = run_binning(make_dataset(x_train, x_valid, ["level", "amount"], ["amount"], cat=["level"]))
    assert pipeline.state is PipelineState.COMPLETE

    thresholds = pipeline.store.feature_thresholds
    assert list(thresholds) == ["amount"]
    assert thresholds["amount"].dtype == np.float64 and thresholds["amount"].tolist() == edges
    binned = pipeline.store.binned_dataset
    assert binned.x_train.dtype == binned.x_valid.dtype == np.float64
    assert binned.x_train[:, 1].tolist() == train_bins
    assert binned.x_valid[:, 1].tolist() == valid_bins
    assert binned.x_train[:, 0].tolist() == [float(v % 4) for v in range(len(train))]
    assert binned.x_valid[:, 0].tolist() == [float(v % 4) for v in range(len(valid))]


def test_binned_dataset_continues_its_parent():
    parent = make_dataset(np.arange(40.0).reshape(20, 2), np.arange(10.0).reshape(5, 2), ["a", "b"], ["b"])
    parent_history = list(parent.history)
    pipeline = run_binning(parent)
    binned = pipeline.store.binned_dataset

    assert isinstance(binned, Dataset) and binned is not parent
    for field in ("y_train", "protected_train", "y_valid", "protected_valid", "col"):
        assert getattr(binned, field) is getattr(parent, field), field
    assert binned.history[:-1] == parent_history and parent.history == parent_history
    assert binned.history[-1] == (binned.id, None, binned.checksum) and binned.name is None
    assert not binned.x_train.flags.writeable and not binned.x_valid.flags.writeable


def test_results_land_in_the_running_pipelines_own_store():
    from vexo_core import Store

    parent_store = Store()
    parent_store.dataset = make_dataset(np.arange(20.0).reshape(10, 2), np.arange(4.0).reshape(2, 2), ["a", "b"], ["a"])
    pipeline = Pipeline("Binning", [BinningStep()], inherit_store=parent_store)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert isinstance(pipeline.store.binned_dataset, Dataset)
    for field in ("binned_dataset", "feature_thresholds"):
        with pytest.raises(AttributeError):
            getattr(parent_store, field)


def test_continuous_names_none_logs_the_notice_and_stores_nothing(caplog):
    dataset = make_dataset(np.ones((4, 2)), np.ones((2, 2)), ["a", "b"], None)
    pipeline = Pipeline("Binning", [BinningStep()])
    pipeline.store.dataset = dataset
    pipeline.store.binned_dataset = "earlier"
    pipeline.store.feature_thresholds = "earlier too"
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    # The wording says the reverse of its condition; it stands as the library writes it.
    assert ("INFO", "Nothing to bin, all columns have continuous data") in [
        (r.levelname, r.getMessage()) for r in caplog.records if r.name == "vexo_core.pipeline.Binning"]
    assert (pipeline.store.binned_dataset, pipeline.store.feature_thresholds) == ("earlier", "earlier too")


@pytest.mark.parametrize("cont", [[], np.array([], dtype=str), ["not a feature"]], ids=["list", "array", "unknown"])
def test_no_continuous_feature_copies_every_column_as_floats(cont):
    x_train = np.array([[1, 2], [3, 4], [5, 6]], dtype=np.int16)
    pipeline = run_binning(make_dataset(x_train, x_train[:1], ["a", "b"], cont))
    assert pipeline.store.feature_thresholds == {}
    binned = pipeline.store.binned_dataset
    assert binned.x_train.dtype == np.float64 and binned.x_train.tolist() == [[1, 2], [3, 4], [5, 6]]
    assert binned.x_valid.tolist() == [[1, 2]]


def test_empty_levels_put_every_value_in_bin_zero():
    x_train = np.array([[1.0, 5], [2, np.inf], [3, -1]])
    x_valid = np.array([[np.nan, 0], [9, 9]])
    pipeline = run_binning(make_dataset(x_train, x_valid, ["a", "b"], ["a", "b"]), BinningStep([]))
    assert pipeline.state is PipelineState.COMPLETE
    assert [edges.shape for edges in pipeline.store.feature_thresholds.values()] == [(0,), (0,)]
    assert not pipeline.store.binned_dataset.x_train.any() and not pipeline.store.binned_dataset.x_valid.any()


def test_default_levels_are_shared_and_left_alone():
    first, second = BinningStep(), BinningStep()
    assert first.binning_quantiles is second.binning_quantiles
    assert first.binning_quantiles == DEFAULT_LEVELS
    run_binning(make_dataset(np.arange(20.0).reshape(10, 2), np.ones((2, 2)), ["a", "b"], ["a"]), first)
    assert first.binning_quantiles == DEFAULT_LEVELS


@pytest.mark.parametrize("bad", [np.nan, np.inf], ids=["nan", "infinite"])
def test_nan_edges_are_refused_naming_the_column(caplog, bad):
    # numpy would take NaN edges and put every value in the last bin without a word.
    x_train = np.column_stack([np.arange(10.0), np.arange(10.0)])
    x_train[3, 1] = bad
    x_train[4, 1] = -np.inf if bad == np.inf else 0
    pipeline = Pipeline("Binning", [BinningStep()])
    pipeline.store.dataset = make_dataset(x_train, x_train[:2], ["fine", "broken"], ["fine", "broken"])
    with np.errstate(invalid="ignore"):  # numpy's own warning on inf - inf
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    error = logged_failure(caplog, "Binning")
    assert type(error) is ValueError and "'broken'" in str(error) and "NaN" in str(error)
    for field in ("binned_dataset", "feature_thresholds"):
        assert not hasattr(pipeline.store, field)


def test_levels_out_of_order_are_refused_naming_the_column(caplog):
    pipeline = run_binning(make_dataset(np.arange(20.0).reshape(10, 2), np.ones((2, 2)), ["a", "b"], ["b"]),
                           BinningStep([0.5, 0.1, 0.9]))
    assert pipeline.state is PipelineState.FAILED
    error = logged_failure(caplog, "Binning")
    assert type(error) is ValueError and "'b'" in str(error)


def test_decreasing_levels_are_binned_as_numpy_bins_them():
    levels = [0.9, 0.5, 0.5, 0.1]
    x_train = np.arange(40.0).reshape(20, 2)
    x_valid = np.array([[-5.0, np.nan], [19, 19], [100, 39], [20, 20]])
    pipeline = run_binning(make_dataset(x_train, x_valid, ["a", "b"], ["a", "b"]), BinningStep(levels))
    assert pipeline.state is PipelineState.COMPLETE
    train, valid, edges = numpy_binning(x_train, x_valid, ["a", "b"], ["a", "b"], levels)
    binned = pipeline.store.binned_dataset
    np.testing.assert_array_equal(binned.x_train, train)
    np.testing.assert_array_equal(binned.x_valid, valid)
    assert binned.x_valid[0, 1] == 0  # NaN against descending edges: bin 0, as numpy puts it


def test_columns_beyond_the_named_features_are_copied():
    x_train = np.arange(40, dtype=np.int64).reshape(10, 4)
    x_valid = np.arange(8, dtype=np.int64).reshape(2, 4)
    pipeline = run_binning(make_dataset(x_train, x_valid, ["a", "b"], ["a"]))
    binned = pipeline.store.binned_dataset
    np.testing.assert_array_equal(binned.x_train[:, 1:], x_train[:, 1:].astype(float))
    np.testing.assert_array_equal(binned.x_valid[:, 1:], x_valid[:, 1:].astype(float))


@pytest.mark.parametrize("change, error", [
    (lambda d: d.col.pop("cont_col"), KeyError),
    (lambda d: d.col.update(features_col=np.array(["a", "b", "c"])), IndexError),
], ids=["no cont_col", "more names than columns"])
def test_failures_store_nothing(caplog, change, error):
    dataset = make_dataset(np.arange(20.0).reshape(10, 2), np.ones((2, 2)), ["a", "b"], ["a"])
    change(dataset)
    pipeline = run_binning(dataset)
    assert pipeline.state is PipelineState.FAILED and type(logged_failure(caplog, "Binning")) is error
    assert not hasattr(pipeline.store, "binned_dataset")


def test_text_in_a_copied_column_fails_the_run(caplog):
    x = np.array([["low", 1.0], ["high", 2.0]], dtype=object)
    pipeline = run_binning(make_dataset(x, x, ["t", "n"], ["n"]))
    assert pipeline.state is PipelineState.FAILED and type(logged_failure(caplog, "Binning")) is ValueError


def test_no_dataset_fails_the_run(caplog):
    pipeline = Pipeline("Binning", [BinningStep()])
    pipeline.run()
    assert pipeline.state is PipelineState.FAILED and type(logged_failure(caplog, "Binning")) is AttributeError


def _matrices(dtype, layout, rng):
    x_train = rng.normal(0, 50, size=(700, 5))
    x_train[:, 2] = np.round(x_train[:, 2] / 40)  # few distinct values: long runs of equal edges
    x_valid = rng.normal(0, 60, size=(300, 5))
    x_valid[::7, 1] = np.nan
    x_valid[1, 3], x_valid[2, 3] = np.inf, -np.inf
    if np.dtype(dtype).kind in "iu":
        x_train, x_valid = np.abs(x_train), np.nan_to_num(np.abs(x_valid), posinf=1e3, neginf=0)
    x_train, x_valid = x_train.astype(dtype), x_valid.astype(dtype)
    if layout == "fortran":
        return np.asfortranarray(x_train), np.asfortranarray(x_valid)
    if layout == "strided":
        # Every other row and column of a wider matrix, read backwards.
        wide_train = np.repeat(np.repeat(x_train, 2, axis=0), 2, axis=1)[::-2, ::-2]
        wide_valid = np.repeat(np.repeat(x_valid, 2, axis=0), 2, axis=1)[::-2, ::-2]
        return wide_train, wide_valid
    return x_train, x_valid


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int8, np.uint64, ">f8", np.float16])
@pytest.mark.parametrize("layout", ["c", "fortran", "strided"])
@pytest.mark.parametrize("levels", ["default", "many", "descending"])
def test_matches_the_numpy_expression(dtype, layout, levels):
    rng = np.random.default_rng(3)
    x_train, x_valid = _matrices(dtype, layout, rng)
    levels = {"default": DEFAULT_LEVELS, "many": sorted(rng.random(45)), "descending": DEFAULT_LEVELS[::-1]}[levels]
    features = ["a", "b", "c", "d", "e"]
    cont = ["b", "c", "d", "e"]
    pipeline = run_binning(make_dataset(x_train, x_valid, features, cont, cat=["a"]), BinningStep(levels))
    assert pipeline.state is PipelineState.COMPLETE

    train, valid, edges = numpy_binning(x_train, x_valid, features, cont, levels)
    binned = pipeline.store.binned_dataset
    np.testing.assert_array_equal(binned.x_train, train)
    np.testing.assert_array_equal(binned.x_valid, valid)
    assert list(pipeline.store.feature_thresholds) == cont
    for name in cont:
        np.testing.assert_array_equal(pipeline.store.feature_thresholds[name], edges[name])


def test_loan_sample():
    loader = dataset_loader_from_pandas(load_sample("loan_approval"), label="approved",
                                        bias_params=BiasParams("gender", "Male", "Female", 1, 0),
                                        transforms=[Dropna, EncodeLabels])
    dataset = loader.get_initial_dataset()
    pipeline = run_binning(dataset)
    assert pipeline.state is PipelineState.COMPLETE

    features, cont = dataset.col["features_col"], dataset.col["cont_col"]
    train, valid, edges = numpy_binning(dataset.x_train, dataset.x_valid, features, cont, DEFAULT_LEVELS)
    binned = pipeline.store.binned_dataset
    np.testing.assert_array_equal(binned.x_train, train)
    np.testing.assert_array_equal(binned.x_valid, valid)
    assert list(pipeline.store.feature_thresholds) == [name for name in features if name in cont]
    continuous = np.isin(features, cont)
    assert set(np.unique(binned.x_train[:, continuous])) <= set(range(11))


def test_make_binned_dataset():
    parent = make_dataset(np.ones((3, 2)), np.ones((1, 2)), ["a", "b"], ["a"])
    arrays = [np.zeros((3, 2)), np.arange(3), np.arange(3), np.zeros((1, 2)), np.arange(1), np.arange(1)]
    made = make_binned_dataset(parent, *arrays, parent.col, "binned")
    fields = ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid")
    assert all(getattr(made, f) is a for f, a in zip(fields, arrays))
    assert made.col is parent.col and made.name == "binned"
    assert made.history == parent.history + [(made.id, "binned", made.checksum)]
    with pytest.raises(AttributeError):
        make_binned_dataset(object(), *arrays, parent.col, None)
