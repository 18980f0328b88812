"""Segment definition, per-segment model application and bias, ranking of biased segments."""
import gc
import logging
import math
import sys
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.cluster import KMeans
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import StratifiedKFold, cross_val_predict, train_test_split
from sklearn.tree import DecisionTreeClassifier

import conftest
import vexo_core
from conftest import blocks
from vexo_core import BiasParams, Model, metric_diff, metric_protected, true_pos_rate
from vexo_core.pipeline import Pipeline, PipelineState
from vexo_core.pipelines.steps import (
    FitSegmentStep,
    GetGroupLabelStep,
    RankBiasedSegmentsStep,
    generate_cluster_labels,
)
from vexo_core.store import Store

# k-means on small data is fastest on one thread (a test setting; the library leaves threads alone).
pytestmark = pytest.mark.usefixtures("kmeans_on_one_thread")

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
    """Labels and protected values are zeros unless given."""
    zeros = np.zeros(len(x))
    return conftest.make_dataset(x, y=zeros if y is None else y, protected=zeros if protected is None else protected,
                                 cat=cat_col, names=names, name="test")


def kmeans_labels(x, n_clusters, seed):
    """KMeans with the two arguments the step names and scikit-learn's defaults for the rest."""
    with warnings.catch_warnings():
        # scikit-learn 1.2 announces the change of its default n_init on every fit made without one.
        warnings.filterwarnings("ignore", message=".*n_init.*", category=FutureWarning)
        return KMeans(n_clusters=n_clusters, random_state=seed).fit(x).labels_


def no_future_warning(work):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = work()
    assert [str(w.message) for w in caught if issubclass(w.category, FutureWarning)] == []
    return result


# ---------------------------------------------------------------- segment definition


def test_sample_segments_cover_every_row(sample_loader):
    loader = sample_loader
    dataset = loader.get_initial_dataset()
    p = Identify([GetGroupLabelStep()], dataset, loader.bias_params)
    no_future_warning(p.run)
    assert p.state is PipelineState.COMPLETE
    store = p.store
    x = dataset.x_train
    n = len(x)
    kmeans = kmeans_labels(x, 10, 4)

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

    # The level holding the planted bias (Self-employed) and one without it (South) are segments.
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


PER_CLUSTER = "k-means needs at least one training row per cluster"


@pytest.mark.parametrize("rows, nr_clusters, message", [
    pytest.param(6, None, f"nr_clusters is 10 (the default), but the training data has 6 rows: {PER_CLUSTER}; pass "
                 "nr_clusters of at most 6, or cluster_labels of your own", id="default-ten"),
    pytest.param(3, 4, f"nr_clusters is 4, but the training data has 3 rows: {PER_CLUSTER}; pass nr_clusters of at "
                 "most 3, or cluster_labels of your own", id="one-too-many"),
    pytest.param(1, np.float64(2.0), f"nr_clusters is 2.0, but the training data has 1 row: {PER_CLUSTER}; pass "
                 "nr_clusters of at most 1, or cluster_labels of your own", id="numpy-float-one-row"),
    pytest.param(0, 1, f"nr_clusters is 1, but the training data has 0 rows: {PER_CLUSTER}", id="no-rows"),
])
def test_more_clusters_than_training_rows_are_refused_before_kmeans(monkeypatch, rows, nr_clusters, message):
    dataset = make_dataset(np.arange(float(rows)))
    with monkeypatch.context() as patched:
        patched.setattr(sys.modules["vexo_core.pipelines.steps"], "KMeans", lambda **kw: pytest.fail("k-means ran"))
        p = Identify(dataset=dataset)
        with pytest.raises(ValueError) as raised:
            GetGroupLabelStep(nr_clusters=nr_clusters, group_def=["cluster_level"]).execute(LOG, p)
    assert str(raised.value) == message
    assert written(p.store, "segment_labels", "all_segment_labels", "segmentation_function") == []
    if rows:  # as many clusters as rows is allowed: one row each
        store = no_future_warning(lambda: run_segments(
            GetGroupLabelStep(nr_clusters=rows, group_def=["cluster_level"]), dataset))
        assert len(store.segment_labels) == rows


def test_nr_clusters_and_seed_reach_kmeans():
    x = np.random.default_rng(0).normal(size=(60, 3))
    store = no_future_warning(lambda: run_segments(GetGroupLabelStep(nr_clusters=3, group_def=["cluster_level"]),
                                                   make_dataset(x)))
    np.testing.assert_array_equal(store.segment_labels[2], kmeans_labels(x, 3, 4) == 2)
    p = Identify(dataset=make_dataset(x), random_seed=11)
    GetGroupLabelStep(nr_clusters=3, group_def=["cluster_level"]).execute(LOG, p)
    np.testing.assert_array_equal(p.store.segment_labels[0], kmeans_labels(x, 3, 11) == 0)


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
    np.testing.assert_array_equal(no_future_warning(lambda: generate_cluster_labels(x)), kmeans_labels(x, 10, 2))
    labels = no_future_warning(lambda: generate_cluster_labels(data=x, seed=5, nr_clusters=4, ignored="yes"))
    assert type(labels) is np.ndarray and labels.dtype == np.int32
    np.testing.assert_array_equal(labels, kmeans_labels(x, 4, 5))


# ---------------------------------------------------------------- per-segment model and bias


class Rule(BaseEstimator):
    """Predicts the second feature as the label ("feature") or the training majority ("majority");
    fails in `fail` = (stage, exception class) on rows whose first feature is 1."""

    def __init__(self, predict_from="feature", fail=None):
        self.predict_from = predict_from
        self.fail = fail

    def _check(self, stage, x):
        if self.fail and self.fail[0] == stage and np.any(x[:, 0] == 1):
            raise self.fail[1]("refused")

    def fit(self, x, y):
        self._check("fit", x)
        self.rows_ = len(x)
        self.majority_ = float(np.mean(y) >= 0.5)
        return self

    def predict(self, x):
        self._check("predict", x)
        if self.predict_from == "majority":
            return np.full(len(x), self.majority_)
        return x[:, 1].astype(float)


def fitted(estimator, dataset):
    model = Model(estimator)
    model.fit(dataset.x_train, dataset.y_train)
    return model


def segment_store(dataset, segments, bias_params=BIAS, random_seed=4):
    p = Identify(dataset=dataset, bias_params=bias_params, random_seed=random_seed)
    p.store.segment_labels = segments
    return p


def two_segments(n=40, seed=0):
    """Rows with first feature 0 ("good") and 1 ("bad"), both groups and outcomes in each."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.repeat([0.0, 1.0], n // 2), rng.integers(0, 2, n), rng.normal(size=n)])
    y = rng.integers(0, 2, n).astype(float)
    protected = np.tile([0.0, 1.0], n // 2)
    return make_dataset(x, y, protected), {"good": x[:, 0] == 0, "bad": x[:, 0] == 1}


SEGMENT_FIELDS = ("segment_data", "segment_fit_metrics", "segment_bias_metrics", "failed_fit_segment_labels",
                  "segment_bias_metrics_segment", "segment_bias_metrics_protected")


def entries(store, label):
    return [f for f in SEGMENT_FIELDS if f != "failed_fit_segment_labels" and label in getattr(store, f, {})]


def test_split_sizes_and_tiny_segments():
    sizes = [1, 2, 3, 4, 10, 11, 50]
    n = sum(sizes)
    rng = np.random.default_rng(5)
    x = np.column_stack([np.zeros(n), rng.integers(0, 2, n)])
    dataset = make_dataset(x, rng.integers(0, 2, n).astype(float), rng.integers(0, 2, n).astype(float))
    segments = blocks(sizes)
    p = segment_store(dataset, segments)
    FitSegmentStep(fitted(Rule(), dataset)).execute(LOG, p)
    store = p.store

    # One row, or two (the last is held out and one is left), cannot be split.
    assert store.failed_fit_segment_labels == ["s0", "s1"]
    assert entries(store, "s0") == entries(store, "s1") == []
    for label, size in zip(segments, sizes):
        if size < 3:
            continue
        train, valid, pred = store.segment_data[label]
        want_train, want_valid = train_test_split(range(size - 1), test_size=0.3, random_state=4)
        assert (train, valid) == (tuple(want_train), tuple(want_valid))
        assert len(valid) == math.ceil(0.3 * (size - 1))
        # Positions count within the segment; the prediction is for those rows.
        np.testing.assert_array_equal(pred, x[segments[label]][list(valid), 1])
    assert store.segment_data["s2"][:2] == ((0,), (1,))


def test_result_fields_and_metric_values():
    dataset, segments = two_segments(60)
    p = segment_store(dataset, segments)
    FitSegmentStep(fitted(Rule(), dataset)).execute(LOG, p)
    store = p.store
    assert not hasattr(store, "failed_fit_segment_labels")
    for label, mask in segments.items():
        _, valid, pred = store.segment_data[label]
        rows = list(valid)
        kwargs = dict(pred=pred, label=dataset.y_train[mask][rows], protected=dataset.protected_train[mask][rows],
                      positive_outcome_label=1, negative_outcome_label=0, privileged=1, unprivileged=0)
        accuracy = vexo_core.accuracy(**kwargs)["accuracy"]
        per_group = metric_protected(metric=vexo_core.accuracy, **kwargs)["accuracy"]
        assert store.segment_fit_metrics[label] == {"accuracy": (accuracy, per_group)}
        assert per_group[0] == "privileged" and per_group[2] == "unprivileged"
        assert store.segment_bias_metrics_segment[label] == true_pos_rate(**kwargs)["true_pos_rate"]
        assert store.segment_bias_metrics[label] == metric_diff(metric=true_pos_rate, **kwargs)["true_pos_rate"]
        assert store.segment_bias_metrics_protected[label] == metric_protected(metric=true_pos_rate, **kwargs)[
            "true_pos_rate"]
    assert list(store.segment_bias_metrics) == ["good", "bad"]


@pytest.mark.parametrize("privileged_only, want", [(False, 1.0), (True, None)])
def test_unprivileged_value_zero_and_segment_without_unprivileged_rows(privileged_only, want):
    # Every label positive and the prediction equal to the protected value: the privileged rows are
    # all found (rate 1), the unprivileged ones none (rate 0), so the difference is 1 - 0.
    n = 30
    protected = np.ones(n) if privileged_only else np.tile([0.0, 1.0], n // 2)
    dataset = make_dataset(np.column_stack([np.zeros(n), protected]), np.ones(n), protected)
    p = segment_store(dataset, {"all": np.ones(n, dtype=bool)})
    FitSegmentStep(fitted(Rule(), dataset)).execute(LOG, p)
    value = p.store.segment_bias_metrics["all"]
    _, privileged, _, unprivileged = p.store.segment_bias_metrics_protected["all"]
    assert privileged == 1.0
    assert not hasattr(p.store, "failed_fit_segment_labels")
    if want is None:
        # A group the validation rows lack is NaN, as the public functions give it (they with numpy's notices,
        # the step without them: warnings are errors here).
        assert math.isnan(unprivileged) and math.isnan(value)
        _, valid, pred = p.store.segment_data["all"]
        kwargs = dict(pred=pred, label=np.ones(len(valid)), protected=np.ones(len(valid)), privileged=1,
                      unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
        with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
            public = metric_protected(metric=vexo_core.accuracy, **kwargs)["accuracy"]
        conftest.assert_same(p.store.segment_fit_metrics["all"]["accuracy"][1], public)
        assert np.signbit(p.store.segment_fit_metrics["all"]["accuracy"][1][3]) == np.signbit(public[3])
    else:
        assert unprivileged == 0.0 and value == want


def test_nothing_to_measure():
    dataset, _ = two_segments()
    model = Model(Rule())
    p = segment_store(dataset, {})
    FitSegmentStep(model).execute(LOG, p)
    assert written(p.store, *SEGMENT_FIELDS) == []
    assert model.model_fitted.rows_ == len(dataset.x_train)

    # Segments that all fail the split: the failures are written, and the step ends saying why.
    p = segment_store(dataset, blocks([1, 2, 0, 37]))
    del p.store.segment_labels["s3"]
    with pytest.raises(ValueError, match="^No segment could be measured: none of the 3 segments "):
        FitSegmentStep(model).execute(LOG, p)
    assert written(p.store, *SEGMENT_FIELDS) == ["failed_fit_segment_labels"]
    assert p.store.failed_fit_segment_labels == ["s0", "s1", "s2"]


def test_rerun_replaces_only_the_fields_it_fills():
    dataset, segments = two_segments()
    p = segment_store(dataset, segments)
    p.store.failed_fit_segment_labels = ["earlier"]
    FitSegmentStep(fitted(Rule(), dataset)).execute(LOG, p)
    assert p.store.failed_fit_segment_labels == ["earlier"]
    assert list(p.store.segment_bias_metrics) == ["good", "bad"]


@pytest.mark.parametrize("fail, failed, kept, errors", [
    pytest.param(None, [], SEGMENT_FIELDS[:3] + SEGMENT_FIELDS[4:], 0, id="no-failure"),
    pytest.param(("fit", ValueError), ["bad"], [], 0, id="fit-fails"),
    pytest.param(("fit", RuntimeError), ["bad"], [], 0, id="fit-fails-otherwise"),
    pytest.param(("predict", ValueError), ["bad"], [], 1, id="predict-fails"),
])
def test_train_per_segment_failures(caplog, fail, failed, kept, errors):
    dataset, segments = two_segments()
    model = Model(Rule(predict_from="majority"))
    p = segment_store(dataset, segments)
    caplog.set_level(logging.INFO)
    FitSegmentStep(model, train_model_segment=True).execute(LOG, p)
    # A fresh copy was fitted per segment; the step's own model (unfitted on arrival) holds the fit
    # on the whole training split.
    own = model.model_fitted
    assert own.rows_ == len(dataset.x_train)

    model.model_architecture.set_params(fail=fail)
    p = segment_store(dataset, segments)
    FitSegmentStep(model, train_model_segment=True).execute(LOG, p)
    store = p.store
    assert getattr(store, "failed_fit_segment_labels", []) == failed
    assert entries(store, "bad") == list(kept)
    assert entries(store, "good") == [f for f in SEGMENT_FIELDS if f != "failed_fit_segment_labels"]
    train, _, pred = store.segment_data["good"]
    majority = float(np.mean(dataset.y_train[segments["good"]][list(train)]) >= 0.5)
    assert set(pred) == {majority}
    assert model.model_fitted is own and own.rows_ == len(dataset.x_train)
    messages = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in messages] == ["Failed to calculate failed_fit_segment_labels"] * errors
    assert all(r.exc_info and r.exc_info[0] is ValueError for r in messages)


@pytest.mark.parametrize("fail", [("fit", KeyboardInterrupt), ("fit", SystemExit), ("predict", KeyboardInterrupt)])
def test_interrupts_pass_through(fail):
    dataset, segments = two_segments()
    p = segment_store(dataset, segments)
    with pytest.raises(fail[1]):
        FitSegmentStep(Model(Rule(fail=fail)), train_model_segment=True).execute(LOG, p)
    assert written(p.store, *SEGMENT_FIELDS) == []


def broken(**kwargs):
    raise ZeroDivisionError("metric broke")


@pytest.mark.parametrize("fit_metrics, bias_params, partial", [
    ([vexo_core.accuracy, broken], BIAS, ["accuracy"]),
    ([vexo_core.accuracy], None, []),
])
def test_metric_failure_keeps_what_was_done(caplog, fit_metrics, bias_params, partial):
    dataset, segments = two_segments()
    p = segment_store(dataset, segments, bias_params=bias_params)
    with pytest.raises(ValueError, match="^No segment could be measured: "):
        FitSegmentStep(fitted(Rule(), dataset), fit_metrics=fit_metrics).execute(LOG, p)
    store = p.store
    assert store.failed_fit_segment_labels == ["good", "bad"]
    assert list(store.segment_data) == ["good", "bad"]
    assert [list(store.segment_fit_metrics[s]) for s in segments] == [partial, partial]
    assert written(store, "segment_bias_metrics", "segment_bias_metrics_segment",
                   "segment_bias_metrics_protected") == []
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["Failed to calculate failed_fit_segment_labels"] * 2
    assert errors[0].exc_info[0] in (ZeroDivisionError, AttributeError)


SPLIT_ADVICE = ("fewer, larger segments (a smaller nr_clusters, or coarser cluster_labels) or a larger table give "
                "each segment enough rows.")


@pytest.mark.parametrize("sizes, fail, fit_metrics, why", [
    pytest.param([1, 2, 0], None, None,
                 "3 have too few training rows to split into a training and a validation part ('s0' with 1 row, "
                 f"'s1' with 2 rows, 's2' with 0 rows): {SPLIT_ADVICE}", id="all-too-small"),
    pytest.param([2] * 8, None, None,
                 "8 have too few training rows to split into a training and a validation part ('s0' with 2 rows, "
                 f"'s1' with 2 rows, 's2' with 2 rows, 's3' with 2 rows, 's4' with 2 rows, and 3 more): "
                 f"{SPLIT_ADVICE}", id="only-the-first-five-named"),
    pytest.param([2, 30], ("fit", RuntimeError), None,
                 "1 has too few training rows to split into a training and a validation part ('s0' with 2 rows): "
                 f"{SPLIT_ADVICE} 1 could not be fitted on their own training part ('s1': RuntimeError: refused).",
                 id="too-small-and-fit-fails"),
    pytest.param([30, 30], ("predict", ValueError), None,
                 "2 failed in the prediction or a metric ('s0': ValueError: refused, 's1': ValueError: refused), "
                 "each logged with its traceback.", id="prediction-fails"),
    pytest.param([30], None, [broken],
                 "1 failed in the prediction or a metric ('s0': ZeroDivisionError: metric broke), each logged with "
                 "its traceback.", id="metric-fails"),
])
def test_no_segment_measured_says_why(caplog, sizes, fail, fit_metrics, why):
    n = sum(sizes)
    x = np.column_stack([np.ones(n), np.arange(n) % 2])  # first feature 1: every row fails where `fail` says
    dataset = make_dataset(x, np.arange(n) % 2, (np.arange(n) // 2) % 2)
    p = segment_store(dataset, blocks(sizes))
    step = FitSegmentStep(Model(Rule(fail=fail)), train_model_segment=fail is not None and fail[0] == "fit")
    if fit_metrics is not None:
        step.fit_metrics = fit_metrics
    if fail and fail[0] == "fit":
        step.model.model_fitted = Rule().fit(x, dataset.y_train)  # the whole-split fit is not the point
    with pytest.raises(ValueError) as raised:
        step.execute(LOG, p)
    assert str(raised.value) == (f"No segment could be measured: none of the {len(sizes)} segments has a bias "
                                 f"value. {why}")
    assert p.store.failed_fit_segment_labels == list(blocks(sizes))
    assert written(p.store, "segment_bias_metrics") == []


def test_empty_fit_metrics_still_measures_bias():
    dataset, segments = two_segments()
    p = segment_store(dataset, segments)
    FitSegmentStep(fitted(Rule(), dataset), fit_metrics=[]).execute(LOG, p)
    assert p.store.segment_fit_metrics == {"good": {}, "bad": {}}
    assert list(p.store.segment_bias_metrics) == ["good", "bad"]


def test_mask_of_another_length_ends_the_step():
    dataset, _ = two_segments()
    p = segment_store(dataset, {"short": np.ones(5, dtype=bool)})
    with pytest.raises(IndexError):
        FitSegmentStep(fitted(Rule(), dataset)).execute(LOG, p)
    assert written(p.store, *SEGMENT_FIELDS) == []


# A learner that memorises its training rows tells in-sample from out-of-fold scoring apart.

def tree_data():
    rng = np.random.default_rng(2)
    n = 200
    x = np.column_stack([rng.integers(0, 2, n), rng.normal(size=(n, 2))])
    return make_dataset(x, rng.integers(0, 2, n).astype(float), rng.integers(0, 2, n).astype(float)), \
        {"a": x[:, 0] == 0, "b": x[:, 0] == 1}


def predictions(store, segments, dataset):
    return {s: store.segment_data[s][2] for s in segments}


def assert_scored(store, segments, dataset, expected_all_rows):
    for label, mask in segments.items():
        _, valid, pred = store.segment_data[label]
        np.testing.assert_array_equal(pred, expected_all_rows[mask][list(valid)])


def test_own_fit_is_scored_out_of_fold():
    dataset, segments = tree_data()
    model = Model(DecisionTreeClassifier(random_state=0))
    step = FitSegmentStep(model)
    x, y = dataset.x_train, dataset.y_train
    oof = cross_val_predict(DecisionTreeClassifier(random_state=0), x, y,
                            cv=StratifiedKFold(5, shuffle=True, random_state=7))
    for _ in range(2):  # the first run fits the model; a re-run finds the fit the step made
        p = segment_store(dataset, segments, random_seed=7)
        step.execute(LOG, p)
        assert_scored(p.store, segments, dataset, oof)
    # The model itself is fitted on the whole training split, and the step keeps no new attribute.
    np.testing.assert_array_equal(model.predict(x), DecisionTreeClassifier(random_state=0).fit(x, y).predict(x))
    assert list(vars(step)) == ["model", "fit_metrics", "bias_metric", "train_model_segment"]


def refit_in_place(model, step, dataset):
    model.fit(dataset.x_train, dataset.y_train)
    return step


def replace_fit(model, step, dataset):
    model.model_fitted = clone(model.model_architecture).fit(dataset.x_train, dataset.y_train)
    return step


def other_step(model, step, dataset):
    return FitSegmentStep(model)


@pytest.mark.parametrize("after_first_run", [refit_in_place, replace_fit, other_step])
def test_fit_made_elsewhere_is_scored_as_given(after_first_run):
    dataset, segments = tree_data()
    model = Model(DecisionTreeClassifier(random_state=0))
    step = FitSegmentStep(model)
    step.execute(LOG, segment_store(dataset, segments))
    step = after_first_run(model, step, dataset)
    p = segment_store(dataset, segments)
    step.execute(LOG, p)
    assert_scored(p.store, segments, dataset, model.predict(dataset.x_train))
    # In sample, the memorising tree is right on every row.
    assert all(m["accuracy"][0] == 1.0 for m in p.store.segment_fit_metrics.values())


@pytest.mark.parametrize("estimator, fitted_part", [
    (lambda: DecisionTreeClassifier(random_state=0), lambda fit: fit.tree_),
    (lambda: RandomForestClassifier(n_estimators=3, random_state=0), lambda fit: fit.estimators_[0]),
])
def test_step_memory_lets_a_superseded_fit_go(estimator, fitted_part):
    dataset, segments = tree_data()
    model = Model(estimator())
    step = FitSegmentStep(model)
    step.execute(LOG, segment_store(dataset, segments))
    first = fitted_part(model.model_fitted)
    model.fit(dataset.x_train[::-1], dataset.y_train[::-1])  # a refit elsewhere replaces the fitted parts
    gc.collect()
    assert sys.getrefcount(first) == 2  # `first` and the call's argument: the step's memory holds nothing of it
    # The step still tells that fit from its own, and scores it as given.
    p = segment_store(dataset, segments)
    step.execute(LOG, p)
    assert_scored(p.store, segments, dataset, model.predict(dataset.x_train))


def test_model_fitted_by_the_caller_is_scored_as_given():
    dataset, segments = tree_data()
    model = fitted(DecisionTreeClassifier(random_state=0), dataset)
    before = model.model_fitted.tree_
    p = segment_store(dataset, segments)
    FitSegmentStep(model).execute(LOG, p)
    assert_scored(p.store, segments, dataset, model.predict(dataset.x_train))
    assert model.model_fitted.tree_ is before


IN_SAMPLE = ". The segments are scored with the model's own predictions on rows it was fitted on."


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


def rare_class_data(negatives=1, n=30):
    rng = np.random.default_rng(3)
    x = np.column_stack([np.repeat([0.0, 1.0], n // 2), rng.normal(size=(n, 2))])
    y = np.ones(n)
    y[rng.choice(n, negatives, replace=False)] = 0
    return make_dataset(x, y, np.tile([0.0, 1.0], n // 2)), {"a": x[:, 0] == 0, "b": x[:, 0] == 1}


class FailsOnFolds(BaseEstimator):
    """Fits on the whole training split, refuses any smaller part."""

    def __init__(self, rows=None):
        self.rows = rows

    def fit(self, x, y):
        if self.rows is not None and len(x) != self.rows:
            raise ValueError("needs every row")
        self.majority_ = np.bincount(y.astype(int)).argmax()
        return self

    def predict(self, x):
        return np.full(len(x), self.majority_, dtype=float)


@pytest.mark.parametrize("make_model, negatives, warning", [
    pytest.param(lambda: vexo_core.DefaultXGBoostClassifier(), 1,
                 "Out-of-fold scoring is not possible: the label value 0.0 has 1 training rows, fewer than the "
                 "5 folds", id="xgboost-one-negative"),
    pytest.param(lambda: vexo_core.DefaultXGBoostClassifier(), 4,
                 "Out-of-fold scoring is not possible: the label value 0.0 has 4 training rows, fewer than the "
                 "5 folds", id="xgboost-four-negatives"),
    pytest.param(lambda: Model(FailsOnFolds(rows=30)), 10, "Out-of-fold scoring failed: ValueError: needs every row",
                 id="fold-fit-raises"),
])
def test_out_of_fold_scoring_that_cannot_be_done_scores_as_given(caplog, make_model, negatives, warning):
    dataset, segments = rare_class_data(negatives)
    model = make_model()
    p = segment_store(dataset, segments)
    p.steps = [FitSegmentStep(model)]
    p.run()
    assert p.state is PipelineState.COMPLETE
    assert list(p.store.segment_bias_metrics) == ["a", "b"]
    assert_scored(p.store, segments, dataset, model.predict(dataset.x_train))
    assert warnings_of(caplog) == [warning + IN_SAMPLE]


def test_xgboost_with_five_of_a_rare_class_is_scored_out_of_fold(caplog):
    dataset, segments = rare_class_data(negatives=5, n=60)
    model = vexo_core.DefaultXGBoostClassifier()
    p = segment_store(dataset, segments, random_seed=11)
    FitSegmentStep(model).execute(LOG, p)
    oof = cross_val_predict(clone(model.model_architecture), dataset.x_train, dataset.y_train,
                            cv=StratifiedKFold(5, shuffle=True, random_state=11))
    assert_scored(p.store, segments, dataset, oof)
    assert warnings_of(caplog) == []


def test_pipeline_without_a_seed_folds_with_the_default_seed():
    dataset, segments = tree_data()

    class Seedless(Pipeline):
        def __init__(self):
            super().__init__("Seedless", [FitSegmentStep(Model(DecisionTreeClassifier(random_state=0)))])
            self.store.dataset = dataset
            self.store.bias_params = BIAS
            self.store.segment_labels = segments

    p = Seedless()
    assert not hasattr(p, "random_seed")
    p.run()
    assert p.state is PipelineState.COMPLETE
    oof = cross_val_predict(DecisionTreeClassifier(random_state=0), dataset.x_train, dataset.y_train,
                            cv=StratifiedKFold(5, shuffle=True, random_state=4))
    assert_scored(p.store, segments, dataset, oof)


# ---------------------------------------------------------------- ranking

NAN = float("nan")
TEN = {f"s{i}": v for i, v in enumerate([0.3, 0.9, 0.1, 0.5, 0.7, 0.2, 0.8, 0.4, 0.6, 0.05])}


@pytest.mark.parametrize("values, cutoff, flagged", [
    pytest.param(TEN, 0.4, ["s1", "s6", "s4", "s8"], id="ten-distinct"),
    pytest.param({"a": 0.5, "b": 0.9}, 0.4, None, id="two-values-none"),
    pytest.param({**{f"n{i}": NAN for i in range(5)}, "a": 0.1, "b": 0.4, "c": 0.3, "d": 0.2, "e": 0.5}, 0.4,
                 ["e", "b"], id="nan-not-counted"),
    pytest.param({"a": 0.0, "b": -0.5, "c": -0.1, "d": 0.2, "e": -1.0}, 1, ["d"], id="zero-and-negative-never"),
    pytest.param({"a": -0.2, "b": 0.0, "c": -0.3}, 1, None, id="none-positive"),
    pytest.param({"a": 0.1, "b": 0.5, "c": 0.5, "d": 0.2, "e": 0.5}, 0.4, ["b", "c"], id="ties-keep-order"),
    pytest.param({"b": 0.5, "a": np.float64(0.7), 3: 0.6, "z": NAN}, 1.5, ["a", 3, "b"], id="cutoff-above-one"),
    pytest.param(TEN, 0, None, id="cutoff-zero"),
    pytest.param({}, 0.4, None, id="empty"),
])
def test_ranking_cutoff_table(caplog, values, cutoff, flagged):
    p = Identify()
    p.store.segment_bias_metrics = values
    before = dict(values)
    p.store.biased_segment_labels = ["stale"]  # an earlier run's answer never outlives a new one
    RankBiasedSegmentsStep(cutoff).execute(LOG, p, unused="ignored")
    assert p.store.biased_segment_labels == (flagged or [])
    assert p.store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)]
    assert list(values.items()) == list(before.items())
    warned = [(r.levelname, r.getMessage()) for r in caplog.records if r.levelno >= logging.WARNING]
    assert warned == ([] if flagged else [("WARNING", "No segment was flagged as biased")])


def test_ranking_without_bias_metrics_logs_and_records_its_cutoff(caplog):
    p = Identify()
    p.store.biased_segment_labels = ["earlier"]
    RankBiasedSegmentsStep().execute(LOG, p)
    errors = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert [(r.levelname, r.getMessage()) for r in errors] == [
        ("ERROR", "There is no segment_bias_metrics in pipeline.store during the execution of the "
                  "RankBiasedSegmentsStep")]
    assert errors[0].exc_info[0] is AttributeError
    assert p.store.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.4)]
    assert p.store.biased_segment_labels == ["earlier"]


def test_ranking_extends_the_thresholds_up_the_chain():
    parent = Store()
    thresholds = [("Other", "x", 1)]
    parent.thresholds = thresholds
    parent.segment_bias_metrics = {"a": 0.1, "b": 0.3, "c": -0.2}
    parent.biased_segment_labels = ["earlier"]
    p = Identify(inherit_store=parent, bias_params=None)
    step = RankBiasedSegmentsStep(0.5)
    step.execute(LOG, p)
    step.execute(LOG, p)
    assert p.store.thresholds is thresholds
    assert thresholds == [("Other", "x", 1)] + [("RankBiasedSegmentsStep", "cutoff", 0.5)] * 2
    assert p.store.biased_segment_labels == ["b"]  # int(3 * 0.5) = 1 candidate
    assert parent.biased_segment_labels == ["earlier"]


def test_ranking_refuses_a_bias_value_that_is_not_a_number():
    p = Identify()
    p.store.segment_bias_metrics = {"a": 0.1, "b": None}
    with pytest.raises(TypeError):
        RankBiasedSegmentsStep().execute(LOG, p)
    assert p.store.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.4)]


# ---------------------------------------------------------------- the three steps on the sample


@pytest.fixture(scope="module")
def sample_run(sample_loader):
    loader = sample_loader
    dataset = loader.get_initial_dataset()
    model = vexo_core.DefaultRandomForestClassifier()
    p = Identify([GetGroupLabelStep(), FitSegmentStep(model), RankBiasedSegmentsStep()], dataset,
                 loader.bias_params)
    p.run()
    first = (dict(p.store.segment_bias_metrics), list(p.store.biased_segment_labels))
    p.run()
    return p, model, dataset, first


def test_sample_identify_steps(sample_loader, sample_run):
    loader = sample_loader
    p, model, dataset, first = sample_run
    store = p.store
    assert p.state is PipelineState.COMPLETE
    assert loader.bias_params.unprivileged == 0

    segments = store.segment_labels
    assert np.logical_or.reduce(list(segments.values())).all()
    enc = loader.encoder
    planted = [f"{enc[c].transform([v])[0]}__{c}" for c, v in [("employment_type", "Self-employed"),
                                                                   ("region", "South")]]
    assert set(planted) <= set(segments)
    assert not hasattr(store, "failed_fit_segment_labels")

    # Every segment is scored on predictions made without its rows: 5 stratified shuffled folds with the seed.
    x, y = dataset.x_train, dataset.y_train
    oof = cross_val_predict(clone(model.model_architecture), x, y, cv=StratifiedKFold(5, shuffle=True, random_state=4))
    assert_scored(store, segments, dataset, oof)

    bias = store.segment_bias_metrics
    assert list(bias) == list(segments)
    # The unprivileged group's encoded value 0 is a group like any other: real differences, no NaN.
    assert not any(math.isnan(v) for v in bias.values())

    ranked = sorted(bias, key=bias.get, reverse=True)[:int(len(bias) * 0.4)]
    assert store.biased_segment_labels == [s for s in ranked if bias[s] > 0]
    assert store.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.4)] * 2

    # A re-run scores the same way and flags the same segments.
    assert first == (bias, store.biased_segment_labels)


def test_training_split_smaller_than_the_folds_is_scored_as_given():
    x = np.array([[0.0, 1.0], [0.0, 2.0], [0.0, 3.0], [0.0, 4.0]])
    dataset = make_dataset(x, np.array([1.0, 0.0, 1.0, 0.0]), np.array([1.0, 0.0, 1.0, 0.0]))
    model = Model(DecisionTreeClassifier(random_state=0))
    p = segment_store(dataset, {"all": np.ones(4, dtype=bool)})
    FitSegmentStep(model).execute(LOG, p)
    assert_scored(p.store, {"all": np.ones(4, dtype=bool)}, dataset, model.predict(x))
