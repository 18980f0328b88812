// vexo_core.model: one shape for a classifier. `Model` wraps any estimator with scikit-learn's
// fit/predict; the three defaults build a fixed, seeded estimator themselves.
#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::model {

namespace {

using runtime::Args;
using runtime::set_attr;

// Whether an estimator was given: None and other false values were not. An estimator whose truth
// test fails counts as given: an unfitted scikit-learn ensemble raises AttributeError from its
// __len__, and it is exactly what callers wrap.
bool provided(py::handle estimator) {
  try {
    return runtime::truthy(estimator);
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;  // interrupts pass
    return true;
  }
}

py::object model_init(Args& a) {
  py::handle self = a[0];
  if (!provided(a["model_architecture"])) runtime::raise(PyExc_ValueError, "model_architecture must be provided");
  set_attr(self, "model_architecture", a["model_architecture"]);
  set_attr(self, "model_fitted", a["model_fitted"]);
  return py::none();
}

py::object fit(Args& a) {
  py::handle self = a[0];
  py::object fitted = self.attr("model_architecture").attr("fit")(a["x"], a["y"]);
  set_attr(self, "model_fitted", fitted);
  return py::none();
}

py::object predict(Args& a) { return a[0].attr("model_fitted").attr("predict")(a["x"]); }

// The estimator class is looked up in the module at each call, so replacing the module global
// changes what the defaults build.
void adopt(Args& a, py::object estimator) {
  set_attr(a[0], "model_architecture", estimator);
  set_attr(a[0], "model_fitted", py::none());
}

py::object random_forest_init(Args& a) {
  adopt(a, a.global("RandomForestClassifier")(py::arg("n_estimators") = 100, py::arg("min_samples_leaf") = 3,
                                              py::arg("max_features") = 0.5, py::arg("max_depth") = 30,
                                              py::arg("n_jobs") = -1, py::arg("oob_score") = false,
                                              py::arg("random_state") = 4));
  return py::none();
}

py::object xgboost_init(Args& a) {
  adopt(a, a.global("XGBClassifier")(py::arg("use_label_encoder") = false, py::arg("eval_metric") = "logloss",
                                     py::arg("random_state") = 4, py::arg("verbosity") = 0,
                                     py::arg("silent") = true));
  return py::none();
}

py::object logistic_regression_init(Args& a) {
  adopt(a, a.global("LogisticRegression")(py::arg("random_state") = 4, py::arg("max_iter") = 1000));
  return py::none();
}

// A default: a subclass of Model whose constructor builds its own estimator.
void publish_default(py::module_& m, py::handle model_cls, const char* name, runtime::Impl init,
                     const runtime::FunctionOptions& returns_none) {
  runtime::ClassBuilder cls(m, name);
  cls.base(model_cls);
  cls.def("__init__", "self, **kwargs", std::move(init), returns_none);
  cls.def("fit", "self, x, y", fit);
  cls.def("predict", "self, x", predict);
  cls.publish();
}

}  // namespace

void exec(py::module_& m) {
  runtime::from_import(m, "sklearn.linear_model", {"LogisticRegression"});
  runtime::from_import(m, "xgboost", {"XGBClassifier"});
  runtime::from_import(m, "sklearn.ensemble", {"RandomForestClassifier"});

  const runtime::FunctionOptions returns_none{.annotations = {{"return", py::none()}}};

  runtime::ClassBuilder model(m, "Model");
  model.def("__init__", "self, model_architecture, model_fitted=None, **kwargs", model_init, returns_none);
  model.def("fit", "self, x, y", fit);
  model.def("predict", "self, x", predict);
  py::object model_cls = model.publish();

  publish_default(m, model_cls, "DefaultRandomForestClassifier", random_forest_init, returns_none);
  publish_default(m, model_cls, "DefaultXGBoostClassifier", xgboost_init, returns_none);
  publish_default(m, model_cls, "DefaultLogisticRegression", logistic_regression_init, returns_none);
}

}  // namespace vexo::model
