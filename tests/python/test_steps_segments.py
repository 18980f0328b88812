"""Segment definition, per-segment model application and bias, ranking of biased segments."""
import logging
import math
import os
import warnings

import numpy as np
import pytest

# k-means on small data is fastest on one thread (a test setting; the library leaves threads alone).
os.environ.setdefault("OMP_NUM_THREADS", "1")

from sklearn.base import BaseEstimator, clone  # noqa: E402
from sklearn.cluster import KMeans  # noqa: E402
from sklearn.model_selection import KFold, cross_val_predict, train_test_split  # noqa: E402
from sklearn.tree import DecisionTreeClassifier  # noqa: E402

import vexo_core  # noqa: E402
from vexo_core import BiasParams, Dataset, Model, metric_diff, metric_protected, true_pos_rate  # noqa: E402
from vexo_core.pipeline import Pipeline, PipelineState  # noqa: E402
from vexo_core.pipelines.steps import (  # noqa: E402
    FitSegmentStep,
    GetGroupLabelStep,
    RankBiasedSegmentsStep,
    generate_cluster_labels,
)
from vexo_core.store import Store  # noqa: E402

BIAS = BiasParams("gender", 1, 0, 1, 0)
LOG = logging.getLogger("vexo_core.pipeline.Identify")


class Identify(Pipeline):
    """What the identify pipeline offers the steps: a seed and a store."""

    def __init__(self, steps=None, dataset=None, bias_params=BIAS, random_seed=4, **kwargs):
        self.random_seed = random_seed
        super().__init__("Identify", steps, **kwargs)
        if dataset is not None:
            self.store.dataset = dataset
        if bias_params is not None:
            self.store.bias_params = bias_params


def make_dataset(x, y=None, protected=None, cat_col=(), names=None):
    x = np.asarray(x)
    if x.ndim == 1:
        x = x.reshape(-1, 1)
    n, width = x.shape
    names = names or [f"f{i}" for i in range(width)]
    y = np.zeros(n) if y is None else np.asarray(y)
    protected = np.zeros(n) if protected is None else np.asarray(protected)
    col = {"features_col": np.array(names), "cat_col": list(cat_col), "cont_col": None}
    return Dataset(x_train=x, y_train=y, protected_train=protected, x_valid=x[:1], y_valid=y[:1],
                   protected_valid=protected[:1], col=col, name="test")


@pytest.fixture(scope="module")
def loader():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return vexo_core.dataset_loader_from_pandas(
            data=vexo_core.load_sample("loan_approval"), label="approved",
            bias_params=BiasParams("gender", "Male", "Female", 1, 0),
            transforms=[vexo_core.Dropna, vexo_core.EncodeLabels])


@pytest.fixture(autouse=True)
def _quiet_kmeans():
    # scikit-learn 1.2 announces a change of the default n_init on every KMeans fit.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*n_init.*", category=FutureWarning)
        yield


# ---------------------------------------------------------------- segment definition


def test_sample_segments_cover_every_row(loader):
    dataset = loader.get_initial_dataset()
    p = Identify([GetGroupLabelStep()], dataset, loader.bias_params)
    p.run()
    assert p.state is PipelineState.COMPLETE
    store = p.store
    x = dataset.x_train
    n = len(x)
    kmeans = KMeans(n_clusters=10, random_state=4).fit(x).labels_

    labels = store.segment_labels
    names = list(labels)
    assert names[:10] == list(range(10)) and all(type(k) is np.int32 for k in names[:10])
    cat_col = list(dataset.col["cat_col"])
    expected_levels = [f"{int(level)}__{c}" for c in cat_col
                       for level in np.unique(x[:, list(dataset.col["features_col"]).index(c)])]
    assert names[10:] == expected_levels
    assert store.all_segment_labels == names
    assert store.segmentation_function == "kmeans"
    for name, mask in labels.items():
        assert type(mask) is np.ndarray and mask.dtype == bool and mask.shape == (n,)
    for k in range(10):
        np.testing.assert_array_equal(labels[k], kmeans == k)

    # Each family partitions the training rows.
    families = [list(range(10))] + [[s for s in names[10:] if s.endswith("__" + c)] for c in cat_col]
    for family in families:
        np.testing.assert_array_equal(sum(labels[s].astype(int) for s in family), np.ones(n, dtype=int))

    # The planted bias lives in two levels, and both are segments.
    enc = loader.encoder
    for column, level in [("employment_type", "Self-employed"), ("region", "South")]:
        code = enc[column].transform([level])[0]
        name = f"{code}__{column}"
        j = list(dataset.col["features_col"]).index(column)
        np.testing.assert_array_equal(labels[name], x[:, j] == code)


def run_segments(step, dataset):
    p = Identify(dataset=dataset)
    step.execute(LOG, p)
    return p.store


def stored(store, field):
    return getattr(store, field, None)


def written(store, *fields):
    return [f for f in fields if hasattr(store, f)]


@pytest.mark.parametrize("column, names, members", [
    pytest.param([2, 0, 1, 2, 0], ["0__c", "1__c", "2__c"], [[0], [1], [2]], id="int"),
    pytest.param([1.2, 1.7, 2.0, -0.0, 0.0], ["0__c", "1__c", "2__c"], [[0.0], [1.2, 1.7], [2.0]],
                 id="float-truncated-collide"),
    pytest.param([-1.5, -0.5, 0.5, -2.0, 3.9], ["-2__c", "-1__c", "0__c", "3__c"],
                 [[-2.0], [-1.5], [-0.5, 0.5], [3.9]], id="negative-toward-zero"),
    pytest.param([1e20, 5.0, 1e20], ["5__c", "100000000000000000000__c"], [[5.0], [1e20]], id="large"),
    pytest.param(np.array([3, -4, 3], dtype=np.int8), ["-4__c", "3__c"], [[-4], [3]], id="int8"),
    pytest.param(np.array([2**64 - 1, 7, 7], dtype=np.uint64), ["7__c", f"{2**64 - 1}__c"],
                 [[7], [2**64 - 1]], id="uint64"),
    pytest.param(np.array([True, False, True]), ["0__c", "1__c"], [[False], [True]], id="bool"),
])
def test_level_naming_table(column, names, members):
    column = np.asarray(column)
    store = run_segments(GetGroupLabelStep(group_def=["feature_level"]),
                         make_dataset(column.reshape(-1, 1), cat_col=["c"], names=["c"]))
    assert list(store.segment_labels) == names
    assert store.all_segment_labels == names
    for name, levels in zip(names, members):
        mask = store.segment_labels[name]
        assert mask.dtype == bool and mask.shape == column.shape
        np.testing.assert_array_equal(mask, np.isin(column, levels))
    # Collisions join their masks: no row is left out.
    assert sum(m.astype(int) for m in store.segment_labels.values()).tolist() == [1] * len(column)
    assert written(store, "segmentation_function") == []


def test_column_listed_twice_is_one_segment_per_level():
    x = np.array([[0, 5], [1, 5], [1, 6]], dtype=float)
    store = run_segments(GetGroupLabelStep(group_def=["feature_level"]),
                         make_dataset(x, cat_col=["a", "b", "a"], names=["a", "b"]))
    assert store.all_segment_labels == ["0__a", "1__a", "5__b", "6__b"]
    assert list(store.segment_labels) == store.all_segment_labels
    np.testing.assert_array_equal(store.segment_labels["1__a"], [False, True, True])


def test_level_masks_read_the_column_as_numpy_compares_it():
    # A strided column of a wide matrix, a reversed view and an object matrix (compared by numpy).
    rng = np.random.default_rng(3)
    wide = rng.integers(-3, 4, size=(500, 7)).astype(float)
    for x in (wide, wide[::-1], wide.astype(object)):
        store = run_segments(GetGroupLabelStep(group_def="feature_level"),
                             make_dataset(x, cat_col=["f3", "f6"]))
        for c, j in (("f3", 3), ("f6", 6)):
            for level in np.unique(x[:, j]):
                np.testing.assert_array_equal(store.segment_labels[f"{int(level)}__{c}"], x[:, j] == level)


@pytest.mark.parametrize("labels", [
    pytest.param(np.array([2, 0, 2, 1], dtype=np.int8), id="int8"),
    pytest.param(np.array([5, 2**63, 5, 0], dtype=np.uint64), id="uint64"),
    pytest.param(np.array([0.5, -0.0, 0.0, np.nan], dtype=np.float32), id="float32-nan"),
    pytest.param(np.array([True, False, False, True]), id="bool"),
    pytest.param(["b", "a", "b", "c"], id="text"),
    pytest.param([3, 1, 3, 1], id="list"),
])
def test_given_cluster_labels(labels):
    store = run_segments(GetGroupLabelStep(nr_clusters=3, cluster_labels=labels, group_def=["cluster_level"]),
                         make_dataset(np.zeros((4, 1))))
    values = np.unique(np.asarray(labels))
    assert store.segmentation_function == "user_provided"
    np.testing.assert_array_equal(np.array(store.all_segment_labels, dtype=values.dtype), values)
    assert len(store.segment_labels) == len(values)
    for key, value in zip(store.segment_labels, values):
        assert key == value or (np.isnan(value) and np.isnan(key))
        np.testing.assert_array_equal(store.segment_labels[key], np.asarray(labels) == value)


def test_text_cluster_label_equal_to_a_level_name_joins_the_level():
    x = np.array([[0.0], [1.0], [1.0]])
    store = run_segments(GetGroupLabelStep(cluster_labels=["1__c", "x", "x"]),
                         make_dataset(x, cat_col=["c"], names=["c"]))
    assert store.all_segment_labels == ["1__c", "x", "0__c"]
    np.testing.assert_array_equal(store.segment_labels["1__c"], [True, True, True])


@pytest.mark.parametrize("group_def, expected", [
    (None, [0, 1, "0__c", "1__c"]),
    (["cluster_level", "feature_level"], [0, 1, "0__c", "1__c"]),
    ("feature_level and cluster_level", [0, 1, "0__c", "1__c"]),
    (("cluster_level",), [0, 1]),
    ({"feature_level": 1}, ["0__c", "1__c"]),
    ([], None),
    (["clusters"], None),
])
def test_group_def(group_def, expected):
    x = np.array([[0.0, 0.0], [0.0, 0.1], [1.0, 9.0], [1.0, 9.1]])
    store = run_segments(GetGroupLabelStep(nr_clusters=2, group_def=group_def),
                         make_dataset(x, cat_col=["c"], names=["c", "d"]))
    assert stored(store, "all_segment_labels") == expected
    if expected is None:
        assert written(store, "segment_labels", "segmentation_function") == []
    else:
        assert list(store.segment_labels) == expected


def test_levels_only_without_categorical_columns_writes_nothing():
    store = run_segments(GetGroupLabelStep(group_def=["feature_level"]), make_dataset(np.zeros((3, 2))))
    assert written(store, "segment_labels", "all_segment_labels", "segmentation_function") == []


@pytest.mark.parametrize("nr_clusters", [0, False, -3, 0.0])
def test_nr_clusters_must_be_positive(nr_clusters):
    p = Identify(dataset=make_dataset(np.arange(20.0)))
    with pytest.raises(ValueError, match="^nr_clusters must be a positive integer$"):
        GetGroupLabelStep(nr_clusters=nr_clusters).execute(LOG, p)
    assert written(p.store, "segment_labels", "all_segment_labels", "segmentation_function") == []


def test_nr_clusters_and_seed_reach_kmeans():
    x = np.random.default_rng(0).normal(size=(60, 3))
    store = run_segments(GetGroupLabelStep(nr_clusters=3, group_def=["cluster_level"]), make_dataset(x))
    np.testing.assert_array_equal(store.segment_labels[2], KMeans(n_clusters=3, random_state=4).fit(x).labels_ == 2)
    p = Identify(dataset=make_dataset(x), random_seed=11)
    GetGroupLabelStep(nr_clusters=3, group_def=["cluster_level"]).execute(LOG, p)
    np.testing.assert_array_equal(p.store.segment_labels[0], KMeans(n_clusters=3, random_state=11).fit(x).labels_ == 0)


def test_given_cluster_labels_of_another_length_are_refused():
    p = Identify(dataset=make_dataset(np.zeros((5, 1))))
    with pytest.raises(ValueError, match="^cluster_labels has 4 entries, but the training data has 5 rows$"):
        GetGroupLabelStep(cluster_labels=[0, 1, 0, 1]).execute(LOG, p)
    assert written(p.store, "segment_labels", "all_segment_labels", "segmentation_function") == []


@pytest.mark.parametrize("level, error", [(np.nan, ValueError), (np.inf, OverflowError)])
def test_level_without_integer_value_fails_before_writing(level, error):
    p = Identify(dataset=make_dataset(np.array([[1.0], [level]]), cat_col=["c"], names=["c"]))
    with pytest.raises(error):
        GetGroupLabelStep(group_def=["feature_level"]).execute(LOG, p)
    assert written(p.store, "segment_labels") == []


def test_unknown_categorical_column_is_an_index_error():
    p = Identify(dataset=make_dataset(np.zeros((2, 1)), cat_col=["nope"]))
    with pytest.raises(IndexError):
        GetGroupLabelStep(group_def=["feature_level"]).execute(LOG, p)


def test_generate_cluster_labels():
    x = np.random.default_rng(1).normal(size=(40, 2))
    np.testing.assert_array_equal(generate_cluster_labels(x), KMeans(n_clusters=10, random_state=2).fit(x).labels_)
    labels = generate_cluster_labels(data=x, seed=5, nr_clusters=4, ignored="yes")
    assert type(labels) is np.ndarray and labels.dtype == np.int32
    np.testing.assert_array_equal(labels, KMeans(n_clusters=4, random_state=5).fit(x).labels_)
