// The model fitting steps: fit the pipeline's model in place, on the arrays bound to the step or on
// the training split of a repaired dataset from the store.
#include "runtime/protocols.hpp"
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

namespace {

constexpr const char* kFitting = "Fitting model";
constexpr const char* kRefitting = "Refitting model";
// The run of 16 blanks is part of the text.
constexpr const char* kNoRepairedDatasets =
    "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep";

// Fits a model that holds no fit yet, and refits a fitted one when the step asks for it, on the
// arrays `source.<x>` and `source.<y>`, read once the log line is written.
void fit_or_refit(py::handle step, py::handle log, py::handle model, py::handle source, const char* x_name,
                  const char* y_name) {
  const char* text;
  if (!runtime::truthy(model.attr("model_fitted"))) {
    text = kFitting;
  } else if (runtime::truthy(step.attr("refit"))) {
    text = kRefitting;
  } else {
    return;
  }
  log.attr("info")(text);
  py::object x = source.attr(x_name);
  py::object y = source.attr(y_name);
  model.attr("fit")(x, y);
}

}  // namespace

py::object fit_model_execute(Args& a) {
  py::handle self = a[0];
  py::object model = a["pipeline"].attr("get_model")();
  fit_or_refit(self, a["log"], model, self, "x", "y");
  return py::none();
}

py::object fit_repaired_model_execute(Args& a) {
  py::handle self = a[0];
  py::handle log = a["log"];
  py::handle pipeline = a["pipeline"];
  py::object dataset = selected_repaired_dataset(self, pipeline, log, kNoRepairedDatasets);
  if (!dataset) return py::none();

  py::object model = pipeline.attr("get_model")();
  fit_or_refit(self, log, model, dataset, "x_train", "y_train");
  return py::none();
}

}  // namespace vexo::pipelines::steps
