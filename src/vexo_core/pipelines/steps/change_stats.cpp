// Prediction-change statistics between a baseline and a repaired pipeline.
//
// A side whose pipeline, store, dataset or model is missing ends the step without a result while the
// run goes on; an ERROR record names what was missing, so the run does not look like a comparison
// that happened. Only the lookups are guarded: an AttributeError from inside an estimator's fit is the
// estimator's fault and fails the step.
#include <optional>
#include <string>

#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

namespace {

constexpr const char* kLengthMismatch =
    "The length of the array with model predictions for the baseline pipeline validation dataset is different than "
    "the length of the array with model predictions for the pipeline validation dataset. The two arrays with "
    "predictions cannot be compared";

// Where a side's model and dataset come from, as the ERROR records name them.
struct Side {
  const char* pipeline;
  const char* dataset;
  const char* fitting;  // the INFO text written before an unfitted model is fitted
};

constexpr Side kRepaired{"the running pipeline", "the repaired dataset", "Fitting model on the repaired dataset"};
constexpr Side kBaseline{"the baseline pipeline", "the baseline dataset",
                         "Fitting model on the baseline pipeline dataset"};

void log_missing(py::handle log, const std::string& what) {
  log.attr("error")(py::str("CalculatePipelineChangeStatsStep: " + what + ", so no predictions are compared"));
}

// `lookup()`, or nothing, logged as `what`, when it raises AttributeError.
template <class F>
std::optional<py::object> look_up(py::handle log, const std::string& what, F&& lookup) {
  try {
    return lookup();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    log_missing(log, what);
    return std::nullopt;
  }
}

// The side's model, fitted on its dataset's training rows when it holds no fit yet (a fitted model is
// used as it is); nothing when a lookup fails.
std::optional<py::object> ready_model(py::handle log, py::handle pipeline, py::handle dataset, const Side& side) {
  const std::string owner = side.pipeline;
  std::optional<py::object> get_model =
      look_up(log, owner + " has no get_model()", [&] { return pipeline.attr("get_model"); });
  if (!get_model) return std::nullopt;
  std::optional<py::object> model =
      look_up(log, owner + "'s get_model() gives no model", [&] { return (*get_model)(); });
  if (!model) return std::nullopt;
  std::optional<py::object> fitted = look_up(log, owner + "'s model has no model_fitted", [&] {
    return py::object(py::bool_(runtime::truthy(model->attr("model_fitted"))));
  });
  if (!fitted) return std::nullopt;
  if (fitted->ptr() == Py_True) return model;

  log.attr("info")(side.fitting);
  std::optional<py::object> fit = look_up(log, owner + "'s model has no fit", [&] { return model->attr("fit"); });
  if (!fit) return std::nullopt;
  const std::string rows = side.dataset;
  std::optional<py::object> x = look_up(log, rows + " has no x_train", [&] { return dataset.attr("x_train"); });
  if (!x) return std::nullopt;
  std::optional<py::object> y = look_up(log, rows + " has no y_train", [&] { return dataset.attr("y_train"); });
  if (!y) return std::nullopt;
  (*fit)(*x, *y);
  return model;
}

// The baseline pipeline's dataset, read through its own store chain.
std::optional<py::object> baseline_dataset(py::handle log, py::handle baseline) {
  if (baseline.is_none()) {
    log_missing(log, "no baseline pipeline was given");
    return std::nullopt;
  }
  std::optional<py::object> store =
      look_up(log, "the baseline pipeline has no store", [&] { return baseline.attr("store"); });
  if (!store) return std::nullopt;
  return look_up(log, "the baseline pipeline's store has no dataset", [&] { return store->attr("dataset"); });
}

// The side's predictions of its validation rows, checked as the other steps check a model's own:
// the outcome labels come from the running pipeline's bias question, as the comparison's do.
py::object validation_predictions(Args& a, py::handle pipeline, py::handle model, py::handle dataset) {
  py::object x = dataset.attr("x_valid");
  py::object returned = model.attr("predict")(x);
  py::object np = a.global("np");
  // A store without bias_params fails at the comparison, as it always has.
  py::object bias_params = runtime::get_attr_or(pipeline.attr("store"), "bias_params", py::none());
  py::list classes = label_classes(np, dataset.attr("y_valid"), bias_params);
  return check_predictions(np, model, returned, py::len(x), classes);
}

}  // namespace

py::object calculate_pipeline_change_stats_execute(Args& a) {
  py::handle self = a[0];
  py::handle log = a["log"];
  py::handle pipeline = a["pipeline"];

  py::object dataset_f;
  try {
    dataset_f = runtime::get_item(pipeline.attr("store").attr("repaired_datasets"), py::int_(-1));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_IndexError)) throw;
    return py::none();  // no repaired dataset yet: nothing to compare
  }
  std::optional<py::object> model_f = ready_model(log, pipeline, dataset_f, kRepaired);
  if (!model_f) return py::none();
  py::object pred_f = validation_predictions(a, pipeline, *model_f, dataset_f);

  py::object baseline = self.attr("baseline_pipeline");
  std::optional<py::object> dataset_i = baseline_dataset(log, baseline);
  if (!dataset_i) return py::none();
  std::optional<py::object> model_i = ready_model(log, baseline, *dataset_i, kBaseline);
  if (!model_i) return py::none();
  py::object pred_i = validation_predictions(a, pipeline, *model_i, *dataset_i);

  if (py::len(pred_f) != py::len(pred_i)) runtime::raise(PyExc_IndexError, kLengthMismatch);

  for (py::handle metric : py::iter(self.attr("metrics"))) {
    py::object positive = pipeline.attr("store").attr("bias_params").attr("positive_outcome_label");
    py::object negative = pipeline.attr("store").attr("bias_params").attr("negative_outcome_label");
    py::object compared =
        metric(py::arg("predi") = pred_i, py::arg("predf") = pred_f, py::arg("positive_outcome_label") = positive,
               py::arg("negative_outcome_label") = negative);
    pipeline.attr("store").attr("compared_pred_metrics").attr("append")(compared);
    log.attr("info")("compare pipeline predictions", compared);
  }
  return py::none();
}

}  // namespace vexo::pipelines::steps
