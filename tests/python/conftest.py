"""What the test modules share: the database backends, the test run's database and the fixtures that record into
a database of a test's own; the shipped sample, a loader on it and one run of the identify flow on it; hand-made
datasets, frames and pipelines; and the helpers that compare results (`from conftest import ...`)."""

import os

# Before scikit-learn starts its OpenMP pool: k-means on small data is fastest on one thread, and a
# loaded machine makes many threads very slow. Only the tests do this; the library never does.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import logging  # noqa: E402
import math  # noqa: E402
import multiprocessing  # noqa: E402
import sysconfig  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from sqlalchemy.orm import Session  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

import vexo_core  # noqa: E402
from vexo_core import (BiasParams, DataPipeline, Dataset, EncodeLabels, IdentifyBiasedSegmentPipeline,  # noqa: E402
                       Pipeline, Store, dataset_loader_from_pandas, load_sample)
from vexo_core.db import models  # noqa: E402
from vexo_core.db.events import EVENT_HANDLERS  # noqa: E402

# The database backends (tests/python/pg.py): `postgres_server`, `db_url`, `db_engine`.
from pg import db_engine, db_url, postgres_server  # noqa: E402,F401

# The installed-package run (.ci/run) sets VEXO_TEST_INSTALLED: the library under test must then be the
# one installed in this interpreter's environment, never a build folder that PYTHONPATH lets in.
if os.environ.get("VEXO_TEST_INSTALLED"):
    _library_dir = os.path.dirname(vexo_core.__path__[0])
    assert os.path.samefile(_library_dir, sysconfig.get_path("platlib")), (
        f"testing the library in {_library_dir}, not the one installed in {sysconfig.get_path('platlib')}")


# ---------------------------------------------------------------- helpers


def make_dataset(x_train, x_valid=None, *, y=None, protected=None, y_valid=None, protected_valid=None, names=None,
                 cat=(), cont=None, col=None, **fields):
    """A Dataset over a hand-made training matrix (a 1-D array is one feature).

    Unless given: labels and protected values alternate 0/1 (training and validation alike), the validation
    split is the first training row, the features are named f0, f1, ... and `col` is built from `names`,
    `cat` and `cont`. Further keywords (`name`, `history`, ...) go to the Dataset.
    """
    x_train = np.asarray(x_train)
    if x_train.ndim == 1:
        x_train = x_train.reshape(-1, 1)
    rows, width = x_train.shape
    y = np.arange(rows) % 2 if y is None else np.asarray(y)
    protected = np.arange(rows) % 2 if protected is None else np.asarray(protected)
    if x_valid is None:
        x_valid, valid_y, valid_protected = x_train[:1], y[:1], protected[:1]
    else:
        x_valid = np.asarray(x_valid)
        valid_y, valid_protected = np.arange(len(x_valid)) % 2, np.arange(len(x_valid)) % 2
    if col is None:
        names = [f"f{i}" for i in range(width)] if names is None else names
        col = {"features_col": np.array(names), "cat_col": list(cat), "cont_col": cont}
    return Dataset(x_train=x_train, y_train=y, protected_train=protected, x_valid=x_valid,
                   y_valid=valid_y if y_valid is None else np.asarray(y_valid),
                   protected_valid=valid_protected if protected_valid is None else np.asarray(protected_valid),
                   col=col, **fields)


def random_dataset(rows, valid_rows, seed, *, random_labels=False, **fields):
    """A Dataset of two normal features "a" and "b" drawn with the seed, with no lineage yet.

    Labels alternate 0/1 and the protected value alternates in pairs, unless `random_labels` draws both
    (after each split's features, in the order the Dataset takes them).
    """
    rng = np.random.default_rng(seed)
    drawn = {}
    for split, count in (("train", rows), ("valid", valid_rows)):
        x = rng.normal(size=(count, 2))
        if random_labels:
            drawn[split] = x, rng.integers(0, 2, count), rng.integers(0, 2, count)
        else:
            drawn[split] = x, np.arange(count) % 2, (np.arange(count) // 2) % 2
    (x, y, protected), (x_valid, y_valid, protected_valid) = drawn["train"], drawn["valid"]
    fields.setdefault("history", [])
    return make_dataset(x, x_valid, y=y, protected=protected, y_valid=y_valid, protected_valid=protected_valid,
                        col={"features_col": ["a", "b"], "cat_col": [], "cont_col": ["a", "b"]}, **fields)


def rows_of(dataset, train=slice(None), valid=slice(None), **fields):
    """A Dataset of copies of some rows of `dataset` (all of them unless chosen), with its `col` and `history`
    unless given."""
    fields.setdefault("col", dataset.col)
    fields.setdefault("history", dataset.history)
    return Dataset(x_train=dataset.x_train[train].copy(), y_train=dataset.y_train[train].copy(),
                   protected_train=dataset.protected_train[train].copy(), x_valid=dataset.x_valid[valid].copy(),
                   y_valid=dataset.y_valid[valid].copy(), protected_valid=dataset.protected_valid[valid].copy(),
                   **fields)


def blocks(sizes):
    """Masks of consecutive blocks of rows over sum(sizes) rows: a list of sizes gives segments s0, s1, ...,
    a dict of sizes gives its own names."""
    if not isinstance(sizes, dict):
        sizes = {f"s{i}": size for i, size in enumerate(sizes)}
    masks, start = {}, 0
    for name, size in sizes.items():
        mask = np.zeros(sum(sizes.values()), dtype=bool)
        mask[start:start + size] = True
        masks[name] = mask
        start += size
    return masks


def assert_same(ours, ref):
    """The same value of the same type, through dicts and tuples; NaN equals NaN and numpy's masked constant
    equals itself."""
    assert type(ours) is type(ref), (ours, ref)
    if isinstance(ref, dict):
        assert list(ours) == list(ref)
        for key in ref:
            assert_same(ours[key], ref[key])
    elif isinstance(ref, tuple):
        assert len(ours) == len(ref)
        for a, b in zip(ours, ref):
            assert_same(a, b)
    elif ref is np.ma.masked:
        assert ours is np.ma.masked
    elif isinstance(ref, float) and math.isnan(ref):
        assert math.isnan(ours)
    else:
        assert ours == ref


def in_two_processes(target, *args, timeout=120):
    """Runs `target(barrier, results, *args)` in two forked processes, which the barrier lets go together;
    returns what each put in the `results` queue."""
    context = multiprocessing.get_context("fork")
    barrier, results = context.Barrier(2), context.Queue()
    workers = [context.Process(target=target, args=(barrier, results, *args)) for _ in range(2)]
    for w in workers:
        w.start()
    outcomes = [results.get(timeout=timeout) for _ in workers]
    for w in workers:
        w.join(timeout=60)
    return outcomes


def logged(caplog, name):
    """(level name, message) of each captured record of the pipeline `name`'s logger."""
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == f"vexo_core.pipeline.{name}"]


def logged_failure(caplog, name):
    """The one exception that the pipeline `name` logged with its traceback."""
    [error] = [r.exc_info[1] for r in caplog.records if r.exc_info and r.name == f"vexo_core.pipeline.{name}"]
    return error


class ModelPipeline(Pipeline):
    """What the model steps read of a ready-made pipeline, as the data and debias pipelines offer it:
    `get_model()`, `model`, `metrics`, and a store holding `store_fields`."""

    def __init__(self, steps=None, model=None, *, name="StepTest", metrics=None, store_fields=None):
        self.model = model
        self.metrics = [] if metrics is None else metrics
        super().__init__(name, steps)
        for field, value in (store_fields or {}).items():
            setattr(self.store, field, value)

    def get_model(self):
        return self.model


# ---------------------------------------------------------------- the database


@pytest.fixture(scope="session", autouse=True)
def test_database(tmp_path_factory):
    """Every pipeline of the test run is recorded in a temporary SQLite file, never in the default
    `vexo.db` beside the build. Set before anything asks for a session."""
    assert models._engine is None, "a database session was opened before the test database was set"
    default = os.path.normpath(str(models.DEFAULT_DB_PATH))
    existed = os.path.exists(default)
    path = tmp_path_factory.mktemp("database") / "vexo.db"
    models.set_dsn(f"sqlite:///{path}")
    yield path
    assert existed or not os.path.exists(default), f"the tests wrote the default database {default}"


@pytest.fixture
def fresh_database(monkeypatch):
    """The process-wide connection as a new process has it: no engine, no session registry, nothing
    migrated. Call it with a connection string; the test run's own state comes back afterwards."""
    def use(url):
        monkeypatch.setattr(models, "_dsn", url)
        monkeypatch.setattr(models, "_engine", None)
        monkeypatch.setattr(models, "_Session", None)
        monkeypatch.setattr(models, "_migrated", False)
        return models
    yield use
    if hasattr(models._Session, "remove"):
        models._Session.remove()
    if hasattr(models._engine, "dispose"):
        models._engine.dispose()


@pytest.fixture
def login(monkeypatch):
    """The operating-system login the records are stored under (getpass reads LOGNAME first)."""
    monkeypatch.setenv("LOGNAME", "alice")
    return "alice"


@pytest.fixture
def schema(db_engine):
    """`db_engine` with the library's tables created."""
    models.Base.metadata.create_all(db_engine)
    return db_engine


@pytest.fixture
def session(schema, login):
    """A session on `schema`, under `login`."""
    with Session(schema) as s:
        yield s


@pytest.fixture
def recording(db_url, fresh_database, db_engine, login):
    """The library records into a new database (SQLite or PostgreSQL) under `login`; returns an engine of
    the test's own to read it back."""
    fresh_database(db_url)
    return db_engine


@pytest.fixture
def loader():
    """Twenty rows: a numeric feature, a text protected column and a text label, label-encoded."""
    frame = pd.DataFrame({"x1": np.arange(20, dtype=float), "g": list("ab") * 10, "y": ["no", "yes", "yes", "no"] * 5})
    return dataset_loader_from_pandas(frame, label="y", bias_params=BiasParams("g", "a", "b", "yes", "no"),
                                      transforms=[EncodeLabels])


@pytest.fixture
def info_logs(caplog):
    """caplog capturing every record from INFO up. A module asks for it with `pytest.mark.usefixtures`."""
    caplog.set_level(logging.INFO)
    return caplog


@pytest.fixture
def empty_event_registry():
    """An event registry with no handler for one test; the package's own registrations come back afterwards."""
    saved = {key: list(value) for key, value in EVENT_HANDLERS.items()}
    EVENT_HANDLERS.clear()
    yield EVENT_HANDLERS
    EVENT_HANDLERS.clear()
    EVENT_HANDLERS.update(saved)


# ---------------------------------------------------------------- hand-made data


@pytest.fixture
def frame():
    """Ten rows: two numeric features, a text protected column and a 0/1 label."""
    return pd.DataFrame({
        "x1": np.arange(10, dtype=float) / 2,
        "g": list("ababababab"),
        "x2": np.arange(10, dtype="int64") * 3,
        "y": [0, 1, 1, 0, 1, 0, 0, 1, 1, 0],
    })


@pytest.fixture
def bias():
    """The bias question on `frame`: group "a" privileged, label 1 the positive outcome."""
    return BiasParams("g", "a", "b", 1, 0)


@pytest.fixture
def segment_pipeline():
    """Builds a one-step pipeline whose store holds what the segment steps would have left there.

    `x` is the training feature matrix; labels and protected values default to zeros; `segments` maps
    segment names to masks; `bias` becomes `segment_bias_metrics` (by default 0.0 for every segment;
    None leaves the field out).
    """

    def make(step, *, x, segments, y=None, protected=None, names=None, bias=...,
             bias_params=BiasParams("gender", 1, 0, 1, 0)):
        x = np.asarray(x, dtype=float)
        rows, width = x.shape
        names = [f"f{i}" for i in range(width)] if names is None else list(names)
        dataset = make_dataset(x, y=np.zeros(rows, dtype=np.int64) if y is None else y,
                               protected=np.zeros(rows, dtype=np.int64) if protected is None else protected,
                               names=names, cont=names, name="hand-made")
        store = Store()
        store.dataset = dataset
        store.bias_params = bias_params
        store.segment_labels = segments
        if bias is ...:
            bias = {name: 0.0 for name in segments}
        if bias is not None:
            store.segment_bias_metrics = bias
        return Pipeline("Segments", [step], store=store)

    return make


@pytest.fixture
def is_copy_of_default():
    """A check that a pipeline's model is an unfitted copy of a default adapter of its own: same class and
    parameters, other adapter and estimator objects."""

    def check(model, default):
        assert type(model) is type(default) and model is not default
        assert model.model_architecture is not default.model_architecture
        assert type(model.model_architecture) is type(default.model_architecture)
        assert model.model_architecture.get_params() == default.model_architecture.get_params()
        assert model.model_fitted is None
        return True

    return check


# ---------------------------------------------------------------- the shipped sample


@pytest.fixture(scope="module")
def kmeans_on_one_thread():
    """k-means on a few thousand rows is quickest on one OpenMP thread, with the same labels (a test setting;
    the library leaves threads alone). A module asks for it with `pytest.mark.usefixtures`."""
    with threadpool_limits(limits=1, user_api="openmp"):
        yield


@pytest.fixture
def sample():
    """The shipped loan sample (some rows incomplete), made afresh for each test."""
    return load_sample("loan_approval")


@pytest.fixture
def sample_bias():
    """The bias question on the sample: gender is the protected column, approval the label."""
    return BiasParams(protected="gender", privileged="Male", unprivileged="Female", positive_outcome_label=1,
                      negative_outcome_label=0)


@pytest.fixture(scope="session")
def sample_loader():
    """The loader of the sample's complete rows, label-encoded and divided 0.6/0.2/0.2 with the default seed.

    One loader for the whole run: a test that changes it (inserts a repaired dataset, say) builds its
    own with `dataset_loader_from_pandas(sample, ...)` instead.
    """
    return vexo_core.dataset_loader_from_pandas(
        data=vexo_core.load_sample("loan_approval"),
        label="approved",
        bias_params=vexo_core.BiasParams(protected="gender", privileged="Male", unprivileged="Female",
                                         positive_outcome_label=1, negative_outcome_label=0),
        transforms=[vexo_core.Dropna, vexo_core.EncodeLabels],
    )


@pytest.fixture(scope="session")
def identify_run(sample_loader):
    """The default identify flow run once on the sample, with the default seed: the pipeline and the warnings
    the run raised. Its forest fits take seconds, so every test that only reads the run's results reads this
    one and changes nothing in it. k-means runs on one OpenMP thread (fast and with the same labels on small
    data).
    """
    pipeline = IdentifyBiasedSegmentPipeline(DataPipeline(dataset_loader=sample_loader))
    with threadpool_limits(limits=1, user_api="openmp"), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pipeline.run()
    return pipeline, caught
