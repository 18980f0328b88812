// vexo_core.pipelines.debias_pipeline: measures a model on repaired data. A debias pipeline runs its
// identify and repair pipelines as phases in its own store, then fits its model on the newest
// repaired dataset and computes the model's metrics there. The module also holds the evaluation
// step, which identifies the biased segments again on the repaired data.
#include <array>
#include <string>

#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"
#include "vexo_core/pipelines/common.hpp"

namespace vexo::pipelines::debias_pipeline {

namespace {

using runtime::Args;
using runtime::set_attr;

// The order in which the constructor creates its lists.
constexpr const char* kCreatedLists[] = {"repaired_datasets", "computed_metrics",      "protected_metrics",
                                         "diff_metrics",      "compared_pred_metrics", "thresholds"};

constexpr const char* kNoIdentifyPipeline =
    "The evaluation needs an identify pipeline: give one to the EvaluateDebiasPipeline or to its DebiasPipeline";

py::list repaired_steps(Args& a, py::handle first) {
  py::list steps;
  steps.append(first);
  steps.append(a.global("FitRepairedModelStep")());
  steps.append(a.global("CalculateRepairedMetricsStep")());
  return steps;
}

// The identify phase, then the model fitted and measured on the store's dataset.
py::list identify_only_steps(Args& a, py::handle store) {
  py::list steps;
  steps.append(a["identify_pipeline"]);
  append_fit_and_measure(a, steps, store);
  return steps;
}

py::object choose_steps(Args& a, py::handle store) {
  py::handle self = a[0];
  py::object identify = self.attr("identify_pipeline");
  py::object repair = self.attr("repair_pipeline");
  if (runtime::truthy(identify) && runtime::truthy(repair)) {
    py::list steps = repaired_steps(a, repair);
    steps.insert(0, identify);
    return steps;
  }
  if (runtime::truthy(identify)) return identify_only_steps(a, store);
  if (runtime::truthy(repair)) return repaired_steps(a, repair);
  return py::reinterpret_borrow<py::object>(a["steps"]);
}

py::object debias_init(Args& a) {
  py::handle self = a[0];
  set_attr(self, "model", own_model(a, "model"));
  set_attr(self, "metrics", a["metrics"]);
  set_attr(self, "random_seed", a["random_seed"]);
  set_attr(self, "data_pipeline", a["data_pipeline"]);
  set_attr(self, "identify_pipeline", a["identify_pipeline"]);
  set_attr(self, "repair_pipeline", a["repair_pipeline"]);

  py::object store = runtime::truthy(a["store"])
                         ? py::reinterpret_borrow<py::object>(a["store"])
                         : a.global("Store")(py::arg("parent_store") = a["data_pipeline"].attr("store"));
  set_attr(self, "store", store);
  py::object steps = choose_steps(a, store);

  // Given no store, the Pipeline constructor keeps the one set above.
  a.global("Pipeline").attr("__init__")(self, py::arg("name") = a["name"], py::arg("steps") = steps,
                                        py::arg("store") = a["store"]);
  store = self.attr("store");
  default_lists(store, kCreatedLists);
  set_attr(self, "parent_id", a["data_pipeline"].attr("id"));
  warn_if_fitted(self, self.attr("model"));
  return py::none();
}

py::object repaired_dataset(Args& a) { return repaired_dataset_at(a[0].attr("store"), 0); }

// --- EvaluateSourcesBiasStep ---

// Ends the evaluation when an inner pipeline's run did not complete: results copied from a failed
// run would be reported as the evaluation's own.
void check_inner_run(py::handle inner) {
  py::object state = runtime::get_attr_or(inner.attr("state"), "name", py::none());
  if (!runtime::equals(state, py::str("FAILED"))) return;
  runtime::raise(PyExc_RuntimeError,
                 "The evaluation's inner pipeline " + py::str(inner.attr("name")).cast<std::string>() + " failed");
}

// Copies the evaluated fields from the inner debias store into the evaluation's own store. Every
// field is read before any is written, so a missing one leaves the earlier results whole.
void copy_results(py::handle inner_store, py::handle own_store) {
  std::array<py::object, kEvaluatedFields.size()> values;
  for (std::size_t i = 0; i < kEvaluatedFields.size(); ++i) values[i] = inner_store.attr(kEvaluatedFields[i]);
  for (std::size_t i = 0; i < kEvaluatedFields.size(); ++i) set_attr(own_store, kEvaluatedFields[i], values[i]);
}

py::object evaluate_execute(Args& a) {
  py::handle pipeline = a["pipeline"];
  py::object dataset = repaired_dataset_at(pipeline.attr("debias_pipeline").attr("store"), 0);
  // Checked before anything is built, run or recorded: without it nothing would be identified.
  py::object identify = pipeline.attr("identify_pipeline");
  if (!runtime::truthy(identify)) runtime::raise(PyExc_ValueError, kNoIdentifyPipeline);

  py::object data_pipeline = pipeline.attr("data_pipeline");
  py::object bias_params = data_pipeline.attr("store").attr("bias_params");
  // The inner pipelines fit copies: the caller's models keep the fits whose metrics were reported.
  py::object data_model = unfitted_copy(data_pipeline.attr("model"));
  py::object inner_data =
      a.global("DataPipeline")(py::arg("dataset") = dataset, py::arg("bias_params") = bias_params,
                               py::arg("model") = data_model, py::arg("metrics") = data_pipeline.attr("metrics"));
  inner_data.attr("run")();
  check_inner_run(inner_data);

  py::object debias = pipeline.attr("debias_pipeline");
  py::object debias_model = unfitted_copy(debias.attr("model"));
  py::object inner_debias =
      a.global("DebiasPipeline")(py::arg("data_pipeline") = inner_data, py::arg("model") = debias_model,
                                 py::arg("metrics") = debias.attr("metrics"), py::arg("identify_pipeline") = identify);
  inner_debias.attr("run")();
  check_inner_run(identify);
  check_inner_run(inner_debias);

  py::object own_store = pipeline.attr("store");
  copy_results(inner_debias.attr("store"), own_store);
  // The dataset the segment masks were drawn over, and the bias question it was evaluated on.
  set_attr(own_store, "dataset", inner_data.attr("store").attr("dataset"));
  set_attr(own_store, "bias_params", bias_params);
  return py::none();
}

}  // namespace

void exec(py::module_& m) {
  using runtime::from_import;
  from_import(m, "..pipeline", {"Pipeline", "Step"});
  from_import(m, "..store", {"Store"});
  from_import(m, "..model", {"Model", "DefaultRandomForestClassifier"});
  from_import(m, "..metrics", {"true_pos_rate"});
  from_import(m, ".data_pipeline", {"DataPipeline"});
  runtime::from_import_all(m, ".steps");

  py::list default_metrics;
  default_metrics.append(m.attr("true_pos_rate"));
  py::object str_type = runtime::type_object(&PyUnicode_Type);
  py::object int_type = runtime::type_object(&PyLong_Type);

  runtime::ClassBuilder cls(m, "DebiasPipeline");
  cls.base(m.attr("Pipeline"));
  cls.def("__init__",
          "self, data_pipeline, model=?, metrics=?, name='DebiasPipeline', steps=[], identify_pipeline=None, "
          "repair_pipeline=None, store=None, random_seed=4",
          debias_init,
          {.defaults = {m.attr("DefaultRandomForestClassifier")(), default_metrics},
           .annotations = {{"data_pipeline", m.attr("DataPipeline")},
                           {"model", m.attr("Model")},
                           {"metrics", m.attr("List")[m.attr("Callable")]},
                           {"name", str_type},
                           {"steps", m.attr("List")},
                           {"identify_pipeline", m.attr("Pipeline")},
                           {"repair_pipeline", m.attr("Pipeline")},
                           {"store", m.attr("Store")},
                           {"random_seed", int_type}}});
  cls.def("init_steps", "self", [](Args& a) -> py::object {
    a[0].attr("steps");
    return py::none();
  });
  cls.def("get_dataset", "self", store_field("dataset"));
  cls.def("get_debias_params_all", "self", store_field("bias_params"));
  cls.def("get_debias_params_by_key", "self, key", nothing);
  cls.def("get_metrics_for_pipeline", "self", store_field("computed_metrics"));
  cls.def("get_protected_metrics", "self", store_field("protected_metrics"));
  cls.def("get_diff_metrics", "self", store_field("diff_metrics"));
  cls.def("get_repaired_dataset", "self", repaired_dataset);
  cls.def("get_thresholds", "self", store_field("thresholds"));
  cls.def("get_model", "self", model_of, {.annotations = {{"return", m.attr("Model")}}});
  cls.def("get_model_architecture", "self", model_attribute("model_architecture"));
  cls.def("get_model_fit", "self", model_attribute("model_fitted"));
  cls.def("get_identify_segment_all_labels", "self", [](Args& a) { return segment_all_labels(a[0]); });
  cls.def("get_identify_segment_by_label", "self, name", [](Args& a) { return segment_by_label(a[0], a["name"]); });
  cls.def("auto_debias", "self", nothing,
          {.doc = "The default place where a default debias pipeline is to be generated"});
  cls.publish();

  runtime::ClassBuilder step(m, "EvaluateSourcesBiasStep");
  step.base(m.attr("Step"));
  step.def("__init__", "self", nothing);
  step.def("execute", "self, log, pipeline", evaluate_execute);
  step.publish();
}

}  // namespace vexo::pipelines::debias_pipeline
