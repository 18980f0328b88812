// The metric steps: score the model's predictions with the pipeline's metric functions, over all rows,
// per protected group and as the difference between the groups, into the store's three metric lists.
#include <string_view>

#include "runtime/protocols.hpp"
#include "vexo_core/metrics/quiet.hpp"
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

namespace {

constexpr const char* kComputed = "computed dataset metrics";
constexpr const char* kComputedProtected = "computed dataset protected metrics";
constexpr const char* kComputedDiff = "computed the difference between metrics for privileged and unprivileged groups";
constexpr const char* kDatasetMetric = "dataset_metric";
constexpr const char* kDiffMetric = "diff_metric";
constexpr const char* kProtectedMetric = "protected_metric";

bool named_one_of(py::handle metric, std::initializer_list<std::string_view> names) {
  const std::string name = py::str(metric.attr("__name__"));
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

// What a prediction was made from: the prediction itself, the features and the model's fit.
py::tuple prediction_basis(py::handle pred, py::handle features, py::handle model) {
  return py::make_tuple(pred, features, fit_fingerprint(model));
}

bool same_object(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }

bool same_basis(const py::tuple& kept, py::handle pred, py::handle features, py::handle model) {
  return same_object(kept[0], pred) && same_object(kept[1], features) && holds_fit(kept[2], model);
}

// The step's `pred`, made with `pipeline.model` on `features` when the step holds none. A prediction
// the step made itself is made again once the features or the model's fit differ from those it was
// made from; a prediction the caller gave is used as it is and the model is never read. The model's
// own predictions are checked against `label`'s classes before they are kept.
void ensure_prediction(Args& a, py::handle self, py::handle pipeline, py::handle features, py::handle label,
                       py::handle bias_params) {
  py::object pred = self.attr("pred");
  if (!pred.is_none()) {
    py::object basis = recall(a, self);
    if (basis.is_none()) return;
    py::tuple kept = basis;
    if (!same_object(kept[0], pred)) return;
    py::object model = pipeline.attr("model");
    if (same_basis(kept, pred, features, model)) return;
  }
  py::object model = pipeline.attr("model");
  py::object returned = model.attr("predict")(features);
  py::object np = a.global("np");
  py::object made = check_predictions(np, model, returned, py::len(features), label_classes(np, label, bias_params));
  runtime::set_attr(self, "pred", made);
  remember(a, self, prediction_basis(made, features, model));
}

}  // namespace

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

py::object calculate_metrics_execute(Args& a) {
  py::handle self = a[0];
  py::handle log = a["log"];
  py::handle pipeline = a["pipeline"];
  ensure_prediction(a, self, pipeline, self.attr("x"), self.attr("label"), self.attr("bias_params"));

  auto keywords = [&](py::handle metric) {
    py::object pred = self.attr("pred");
    py::object label = self.attr("label");
    py::object protected_values = self.attr("protected");
    py::object bias_params = self.attr("bias_params");
    return metric_keywords(metric, pred, label, protected_values, bias_params);
  };
  py::list computed, protected_metrics, diff;
  // A group without rows is measured NaN, without numpy's notices.
  const vexo::metrics::QuietEmptyGroups quiet;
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
  py::object dataset = selected_repaired_dataset(self, pipeline, log);
  if (!dataset) return py::none();
  // A missing bias_params fails below, at the metrics, as it always has.
  py::object bias_params = runtime::get_attr_or(pipeline.attr("store"), "bias_params", py::none());
  ensure_prediction(a, self, pipeline, dataset.attr("x_valid"), dataset.attr("y_valid"), bias_params);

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
  // A group without rows is measured NaN, without numpy's notices.
  const vexo::metrics::QuietEmptyGroups quiet;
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
