// The metric steps: score the model's predictions with the pipeline's metric functions, over all rows,
// per protected group and as the difference between the groups, into the store's three metric lists.
#include <string_view>

#include "runtime/protocols.hpp"
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

namespace {

constexpr const char* kComputed = "computed dataset metrics";
constexpr const char* kComputedProtected = "computed dataset protected metrics";
constexpr const char* kComputedDiff = "computed the difference between metrics for privileged and unprivileged groups";
constexpr const char* kDatasetMetric = "dataset_metric";
constexpr const char* kDiffMetric = "diff_metric";
constexpr const char* kProtectedMetric = "protected_metric";

// Where the step keeps what its own prediction was made from (see ensure_prediction).
constexpr const char* kPredictionBasis = "_prediction_basis";

bool named_one_of(py::handle metric, std::initializer_list<std::string_view> names) {
  const std::string name = py::str(metric.attr("__name__"));
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

// The seven keywords of a metric call, read in the order a Python call would read them, after the
// `metric` keyword when one is given.
py::dict metric_keywords(py::handle metric, py::handle pred, py::handle label, py::handle protected_values,
                         py::handle bias_params) {
  py::dict kw;
  if (metric) kw["metric"] = metric;
  kw["pred"] = pred;
  kw["label"] = label;
  kw["protected"] = protected_values;
  kw["positive_outcome_label"] = bias_params.attr("positive_outcome_label");
  kw["negative_outcome_label"] = bias_params.attr("negative_outcome_label");
  kw["privileged"] = bias_params.attr("privileged");
  kw["unprivileged"] = bias_params.attr("unprivileged");
  return kw;
}

// What a prediction was made from: the prediction itself, the features, the model adapter, its
// fitted estimator (the model itself when it is no adapter) and that estimator's attribute values.
// A refit through scikit-learn returns the same estimator object but binds new fitted attributes
// (arrays, tree lists, boosters), so the attribute values tell a new fit from the old one. Holding
// them keeps their identities unique.
py::tuple prediction_basis(py::handle pred, py::handle features, py::handle model) {
  py::object fitted = runtime::get_attr_or(model, "model_fitted", model);
  py::object state = runtime::get_attr_or(fitted, "__dict__", py::none());
  py::tuple items = PyDict_Check(state.ptr()) ? py::tuple(state.attr("items")()) : py::tuple();
  return py::make_tuple(pred, features, model, fitted, items);
}

bool same_object(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }

bool same_basis(const py::tuple& kept, const py::tuple& now) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (!same_object(kept[i], now[i])) return false;
  }
  py::tuple kept_items = kept[4];
  py::tuple now_items = now[4];
  if (kept_items.size() != now_items.size()) return false;
  for (std::size_t i = 0; i < kept_items.size(); ++i) {
    py::tuple was = kept_items[i];
    py::tuple is = now_items[i];
    if (!runtime::equals(was[0], is[0]) || !same_object(was[1], is[1])) return false;
  }
  return true;
}

// The step's `pred`, made with `pipeline.model` on `features` when the step holds none. A prediction
// the step made itself is made again once the features or the model's fit differ from those it was
// made from; a prediction the caller gave is used as it is and the model is never read.
void ensure_prediction(py::handle self, py::handle pipeline, py::handle features) {
  py::object pred = self.attr("pred");
  if (!pred.is_none()) {
    py::object basis = runtime::get_attr_or(self, kPredictionBasis, py::none());
    if (!PyTuple_Check(basis.ptr())) return;
    py::tuple kept = basis;
    if (!same_object(kept[0], pred)) return;
    py::object model = pipeline.attr("model");
    if (same_basis(kept, prediction_basis(pred, features, model))) return;
  }
  py::object model = pipeline.attr("model");
  py::object made = model.attr("predict")(features);
  runtime::set_attr(self, "pred", made);
  runtime::set_attr(self, kPredictionBasis, prediction_basis(made, features, model));
}

}  // namespace

py::object calculate_metrics_execute(Args& a) {
  py::handle self = a[0];
  py::handle log = a["log"];
  py::handle pipeline = a["pipeline"];
  ensure_prediction(self, pipeline, self.attr("x"));

  auto keywords = [&](py::handle metric) {
    py::object pred = self.attr("pred");
    py::object label = self.attr("label");
    py::object protected_values = self.attr("protected");
    py::object bias_params = self.attr("bias_params");
    return metric_keywords(metric, pred, label, protected_values, bias_params);
  };
  py::list computed, protected_metrics, diff;
  py::object metrics = self.attr("metrics");
  for (py::handle metric : py::iter(metrics)) {
    if (!named_one_of(metric, {"equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"})) {
      computed.append(metric(**keywords(py::handle())));
    }
    protected_metrics.append(a.global("metric_protected")(**keywords(metric)));
  }
  for (py::handle metric : py::iter(metrics)) {
    if (!named_one_of(metric, {"accuracy", "true_pos_rate", "true_neg_rate"})) {
      diff.append(a.global("metric_diff")(**keywords(metric)));
    }
  }

  py::object store = pipeline.attr("store");
  store.attr("computed_metrics").attr("extend")(computed);
  store.attr("protected_metrics").attr("extend")(protected_metrics);
  store.attr("diff_metrics").attr("extend")(diff);

  log.attr("info")(kComputed);
  log.attr("info")(kComputedProtected);
  log.attr("info")(kComputedDiff);
  return py::none();
}

py::object calculate_repaired_metrics_execute(Args& a) {
  py::handle self = a[0];
  py::handle log = a["log"];
  py::handle pipeline = a["pipeline"];
  py::object datasets;
  try {
    datasets = pipeline.attr("store").attr("repaired_datasets");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return py::none();
  }
  py::object dataset = select_repaired_dataset(self, datasets);
  if (!dataset) return py::none();
  ensure_prediction(self, pipeline, dataset.attr("x_valid"));

  // The pipeline's metrics, then the step's own, each function once: a list, so that the entries
  // come out in the same order in every process.
  py::list metrics;
  auto add_new = [&](py::handle metric) {
    for (py::handle known : metrics) {
      if (same_object(known, metric)) return;
    }
    metrics.append(metric);
  };
  for (py::handle metric : py::iter(pipeline.attr("metrics"))) add_new(metric);
  for (py::handle metric : py::iter(self.attr("step_metrics"))) add_new(metric);

  auto keywords = [&](py::handle metric) {
    py::object pred = self.attr("pred");
    py::object label = dataset.attr("y_valid");
    py::object protected_values = dataset.attr("protected_valid");
    py::object bias_params = pipeline.attr("store").attr("bias_params");
    return metric_keywords(metric, pred, label, protected_values, bias_params);
  };
  for (py::handle metric : metrics) {
    py::object own = metric(**keywords(py::handle()));
    py::object diff = a.global("metric_diff")(**keywords(metric));
    py::object protected_result = a.global("metric_protected")(**keywords(metric));
    py::object store = pipeline.attr("store");
    store.attr("computed_metrics").attr("append")(own);
    store.attr("diff_metrics").attr("append")(diff);
    store.attr("protected_metrics").attr("append")(protected_result);
    log.attr("info")(kDatasetMetric, own);
    log.attr("info")(kDiffMetric, diff);
    log.attr("info")(kProtectedMetric, protected_result);
  }
  return py::none();
}

}  // namespace vexo::pipelines::steps
