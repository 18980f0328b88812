"""vexo_core.model: the adapter, the three seeded defaults and the estimator lookup at call time."""

from unittest import mock

import numpy as np
import pytest
import sklearn.ensemble
import sklearn.linear_model
import xgboost
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression

import vexo_core
from vexo_core import model

DEFAULTS = [model.DefaultRandomForestClassifier, model.DefaultXGBoostClassifier, model.DefaultLogisticRegression]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(120, 4))
    y = (x[:, 0] + 0.5 * x[:, 1] > 0).astype(np.int64)
    return x, y


class Recorder:
    """An estimator in scikit-learn's shape that remembers its calls."""

    def __init__(self, fit_result=None):
        self.calls = []
        self.fit_result = fit_result

    def fit(self, x, y):
        self.calls.append(("fit", x, y))
        return self if self.fit_result is None else self.fit_result

    def predict(self, x):
        self.calls.append(("predict", x))
        return np.zeros(len(x), dtype=np.int64)


@pytest.mark.parametrize("missing", [None, False, 0, [], "", {}])
def test_a_missing_estimator_is_refused(missing):
    with pytest.raises(ValueError) as caught:
        model.Model(missing)
    assert str(caught.value) == "model_architecture must be provided"


def test_an_estimator_whose_truth_test_fails_counts_as_given():
    # An unfitted ensemble raises AttributeError from __len__ in a truth test.
    forest = RandomForestClassifier(n_estimators=3, random_state=0)
    with pytest.raises(AttributeError):
        bool(forest)
    adapter = model.Model(forest)
    assert adapter.model_architecture is forest and adapter.model_fitted is None

    class Ambiguous:
        def __bool__(self):
            raise ValueError("truth value is ambiguous")

    assert isinstance(model.Model(Ambiguous()).model_architecture, Ambiguous)


def test_an_interrupt_in_the_truth_test_passes_through():
    class Interrupting:
        def __len__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        model.Model(Interrupting())


def test_model_wraps_a_user_estimator(data):
    x, y = data
    estimator = Recorder()
    adapter = model.Model(estimator, unused="ignored", other=1)
    assert list(vars(adapter)) == ["model_architecture", "model_fitted"]
    with pytest.raises(AttributeError):
        adapter.predict(x)  # nothing fitted yet: None has no predict
    assert adapter.fit(x, y) is None
    assert adapter.model_fitted is estimator
    assert estimator.calls[0][1] is x and estimator.calls[0][2] is y
    np.testing.assert_array_equal(adapter.predict(x), np.zeros(len(x)))
    assert estimator.calls[1][1] is x


def test_a_given_fitted_object_predicts_at_once_until_the_next_fit(data):
    x, y = data
    fitted, estimator = Recorder(), Recorder(fit_result="refit")
    adapter = model.Model(estimator, fitted)
    adapter.predict(x)
    assert fitted.calls[0][0] == "predict" and estimator.calls == []
    adapter.fit(x, y)
    assert adapter.model_fitted == "refit"


def test_a_failing_fit_leaves_the_adapter_as_it_was(data):
    x, y = data

    class Broken:
        def fit(self, x, y):
            raise RuntimeError("cannot fit")

    adapter = model.Model(Broken())
    with pytest.raises(RuntimeError, match="cannot fit"):
        adapter.fit(x, y)
    assert adapter.model_fitted is None


@pytest.mark.parametrize("cls", [model.Model] + DEFAULTS)
def test_argument_errors_are_the_interpreters(cls, data):
    x, y = data
    with pytest.raises(TypeError):
        cls() if cls is model.Model else cls(LogisticRegression())
    adapter = model.DefaultLogisticRegression() if cls is model.Model else cls()
    with pytest.raises(TypeError):
        adapter.fit(x)


@pytest.mark.parametrize("cls", [model.Model] + DEFAULTS)
def test_every_adapter_fits_and_predicts(cls, data):
    x, y = data
    adapter = model.Model(LogisticRegression(max_iter=500)) if cls is model.Model else cls()
    assert adapter.model_fitted is None
    assert adapter.fit(x, y) is None
    # scikit-learn's fit returns the estimator itself.
    assert adapter.model_fitted is adapter.model_architecture
    pred = adapter.predict(x)
    np.testing.assert_array_equal(pred, adapter.model_architecture.predict(x))
    assert (pred == y).mean() > 0.8


EXPECTED_PARAMS = {
    model.DefaultRandomForestClassifier: (sklearn.ensemble.RandomForestClassifier, dict(
        n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1, oob_score=False,
        random_state=4)),
    model.DefaultXGBoostClassifier: (xgboost.XGBClassifier, dict(
        use_label_encoder=False, eval_metric="logloss", random_state=4, verbosity=0, silent=True)),
    model.DefaultLogisticRegression: (sklearn.linear_model.LogisticRegression, dict(random_state=4, max_iter=1000)),
}


@pytest.mark.parametrize("cls", DEFAULTS)
def test_defaults_build_their_seeded_estimator_whatever_the_keywords(cls):
    estimator_cls, params = EXPECTED_PARAMS[cls]
    for adapter in (cls(), cls(n_estimators=10, max_iter=5, random_state=0)):
        assert type(adapter.model_architecture) is estimator_cls
        assert adapter.model_fitted is None
        assert list(vars(adapter)) == ["model_architecture", "model_fitted"]
        actual = adapter.model_architecture.get_params()
        for name, value in params.items():
            assert actual[name] == value and type(actual[name]) is type(value), name
    assert cls().model_architecture is not cls().model_architecture


@pytest.mark.parametrize("cls, global_name, keywords", [
    (model.DefaultRandomForestClassifier, "RandomForestClassifier",
     ["n_estimators", "min_samples_leaf", "max_features", "max_depth", "n_jobs", "oob_score", "random_state"]),
    (model.DefaultXGBoostClassifier, "XGBClassifier",
     ["use_label_encoder", "eval_metric", "random_state", "verbosity", "silent"]),
    (model.DefaultLogisticRegression, "LogisticRegression", ["random_state", "max_iter"]),
])
def test_defaults_look_their_estimator_class_up_at_each_call(cls, global_name, keywords):
    with mock.patch(f"vexo_core.model.{global_name}") as replacement:
        adapter = cls()
    assert adapter.model_architecture is replacement.return_value
    (args, kwargs), = [(c.args, c.kwargs) for c in replacement.call_args_list]
    assert args == () and list(kwargs) == keywords
    # Restored afterwards.
    assert type(cls().model_architecture) is EXPECTED_PARAMS[cls][0]


def test_module_surface():
    names = [n for n in vars(model) if not n.startswith("__")]
    assert names == ["LogisticRegression", "XGBClassifier", "RandomForestClassifier", "Model",
                     "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "DefaultLogisticRegression"]
    assert model.LogisticRegression is sklearn.linear_model.LogisticRegression
    assert model.XGBClassifier is xgboost.XGBClassifier
    assert model.RandomForestClassifier is sklearn.ensemble.RandomForestClassifier
    assert model.Model.__bases__ == (object,)
    for cls in [model.Model] + DEFAULTS:
        assert getattr(vexo_core, cls.__name__) is cls
        assert cls.__module__ == "vexo_core.model" and cls.__qualname__ == cls.__name__
        assert [n for n in vars(cls) if n in ("__init__", "fit", "predict")] == ["__init__", "fit", "predict"]
        assert cls.__init__.__annotations__ == {"return": None}
        assert cls.fit.__annotations__ == {} and cls.predict.__annotations__ == {}
        if cls is not model.Model:
            assert cls.__bases__ == (model.Model,)
