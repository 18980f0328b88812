"""Fixtures shared by the test modules: the database backends and the test run's database, the shipped
sample and a loader on it, a small frame and its bias question, and the fixtures of the step tests."""

import os

# Before scikit-learn starts its OpenMP pool: k-means on small data is fastest on one thread, and a
# loaded machine makes many threads very slow. Only the tests do this; the library never does.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import sysconfig  # noqa: E402

import vexo_core  # noqa: E402
from vexo_core import BiasParams, load_sample  # noqa: E402
from vexo_core.db import models  # noqa: E402
from vexo_core.db.events import EVENT_HANDLERS  # noqa: E402

# The installed-package run (.ci/run) sets VEXO_TEST_INSTALLED: the library under test must then be the
# one installed in this interpreter's environment, never a build folder that PYTHONPATH lets in.
if os.environ.get("VEXO_TEST_INSTALLED"):
    _library_dir = os.path.dirname(vexo_core.__path__[0])
    assert os.path.samefile(_library_dir, sysconfig.get_path("platlib")), (
        f"testing the library in {_library_dir}, not the one installed in {sysconfig.get_path('platlib')}")

# --- Database backends (tests/python/pg.py): `postgres_server`, `db_url`, `db_engine`. ---
from pg import db_engine, db_url, postgres_server  # noqa: E402,F401
# --- end of database backends ---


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
def empty_event_registry():
    """An event registry with no handler for one test; the package's own registrations come back afterwards."""
    saved = {key: list(value) for key, value in EVENT_HANDLERS.items()}
    EVENT_HANDLERS.clear()
    yield EVENT_HANDLERS
    EVENT_HANDLERS.clear()
    EVENT_HANDLERS.update(saved)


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


# --- Segment tables: `segment_pipeline`, a one-step pipeline over a hand-made store. ---
import numpy as np  # noqa: E402

from vexo_core import BiasParams, Dataset, Pipeline, Store  # noqa: E402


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
        y = np.zeros(rows, dtype=np.int64) if y is None else np.asarray(y)
        protected = np.zeros(rows, dtype=np.int64) if protected is None else np.asarray(protected)
        names = [f"f{i}" for i in range(width)] if names is None else list(names)
        dataset = Dataset(x_train=x, y_train=y, protected_train=protected, x_valid=x[:1], y_valid=y[:1],
                          protected_valid=protected[:1],
                          col={"features_col": np.array(names), "cat_col": [], "cont_col": names}, name="hand-made")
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
# --- end of segment tables ---


# --- The identify sequence on the shipped sample: `identify_run`, one run shared by the session. ---
import warnings  # noqa: E402

from threadpoolctl import threadpool_limits  # noqa: E402

from vexo_core import DefaultRandomForestClassifier  # noqa: E402
from vexo_core.pipelines.steps import (FitSegmentStep, GetGroupLabelStep, ProfilerStep,  # noqa: E402
                                       ProtectedStatsStep, RankBiasedSegmentsStep)


class IdentifySequence(Pipeline):
    """The five steps and the seed and model the identify pipeline gives them."""

    def __init__(self, dataset, bias_params, random_seed=4):
        self.random_seed = random_seed
        self.model = DefaultRandomForestClassifier()
        steps = [GetGroupLabelStep(group_def=["cluster_level", "feature_level"]), FitSegmentStep(model=self.model),
                 RankBiasedSegmentsStep(), ProfilerStep(), ProtectedStatsStep()]
        super().__init__("Identify", steps)
        self.store.dataset = dataset
        self.store.bias_params = bias_params


@pytest.fixture(scope="session")
def identify_run(sample_loader):
    """The identify sequence run once on the sample: the pipeline and the warnings the run raised.

    The forest fits take seconds, so every check of the run reads this one. k-means runs on one OpenMP
    thread (fast and with the same labels on small data).
    """
    pipeline = IdentifySequence(sample_loader.get_initial_dataset(), sample_loader.bias_params)
    with threadpool_limits(limits=1, user_api="openmp"), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pipeline.run()
    return pipeline, caught
# --- end of identify sequence ---


# --- The process-wide database connection: `fresh_database`. ---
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
# --- end of the process-wide database connection ---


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
