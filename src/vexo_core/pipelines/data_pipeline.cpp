// vexo_core.pipelines.data_pipeline: the first pipeline of every analysis and the root of the chain
// of stores. It holds the dataset, the bias question, the model and the metric lists; its creation
// and each run are announced through the event registry.
#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"
#include "vexo_core/pipelines/common.hpp"

namespace vexo::pipelines::data_pipeline {

namespace {

using runtime::Args;
using runtime::set_attr;

// Logged unconditionally near the end of every construction.
constexpr const char* kProtectedColumnWarning =
    "Vexo removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset";
constexpr const char* kNoBiasParams = "A DataPipeline object needs bias parameters passed in the bias_params variable";
constexpr const char* kNoData = "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from";

// Seeded after the data is in the store; the array converts to the span that default_lists takes.
constexpr const char* kResultLists[] = {"repaired_datasets", "computed_metrics", "protected_metrics", "diff_metrics"};

// Passes only name and steps, so the store already set on self is the one the pipeline keeps.
void run_pipeline_init(Args& a) {
  a.global("Pipeline").attr("__init__")(a[0], py::arg("name") = a["name"], py::arg("steps") = a["steps"]);
}

// Writes the dataset and the bias question into the store, then runs the Pipeline constructor.
void take_data(Args& a, py::handle store) {
  py::handle self = a[0];
  py::handle loader = a["dataset_loader"];
  // A truthy loader wins: the dataset and bias_params arguments are then ignored and never
  // checked. Example: DataPipeline(dataset_loader=L, dataset=D) stores L.initial_dataset, not D.
  if (runtime::truthy(loader)) {
    set_attr(self, "dataset_loader", loader);
    set_attr(store, "dataset", loader.attr("initial_dataset"));
    set_attr(store, "bias_params", loader.attr("bias_params"));
    run_pipeline_init(a);
    return;
  }
  py::handle dataset = a["dataset"];
  // Raised before any store write, so a store the caller passed in is left untouched.
  if (!runtime::truthy(dataset)) runtime::raise(PyExc_ValueError, kNoData);
  set_attr(store, "dataset", dataset);
  set_attr(store, "bias_params", a["bias_params"]);
  // Raised after the store was written: a store the caller passed in shows the dataset and a none
  // bias_params.
  if (!runtime::truthy(a["bias_params"])) runtime::raise(PyExc_ValueError, kNoBiasParams);
  run_pipeline_init(a);
}

py::object data_pipeline_init(Args& a) {
  py::handle self = a[0];
  // Set first, because the store's model field and warn_if_fitted below both read it back from
  // self.
  set_attr(self, "model", own_model(a, "model"));
  set_attr(self, "metrics", a["metrics"]);
  set_attr(self, "name", a["name"]);
  // Set before the Pipeline constructor, which keeps a store the pipeline already has.
  py::object store = runtime::truthy(a["store"]) ? py::reinterpret_borrow<py::object>(a["store"]) : a.global("Store")();
  set_attr(self, "store", store);
  take_data(a, store);

  // Read back from self instead of reusing the local, so the writes below go to whatever store the
  // Pipeline constructor left on the pipeline.
  store = self.attr("store");
  set_attr(store, "model", self.attr("model"));
  default_lists(store, kResultLists);

  // A fresh copy of the default model has model_fitted None, so only a model the caller passed in
  // already fitted warns.
  warn_if_fitted(self, self.attr("model"));
  self.attr("log").attr("warning")(py::str(kProtectedColumnWarning));
  // Announced last, once the store holds the dataset, the model and the empty result lists.
  a.global("handle_event")(a.global("Events").attr("DATA_PIPELINE_CREATED"), self);
  return py::none();
}

py::object data_pipeline_init_steps(Args& a) {
  py::handle self = a[0];
  // Steps given to the constructor are kept; only an empty list gets the default three: fit,
  // measure, then binning.
  if (runtime::truthy(self.attr("steps"))) return py::none();
  py::list steps;
  // Needs self.metrics and the store's dataset and bias_params, so it must run after __init__ has
  // set them.
  append_fit_and_measure(a, steps, self.attr("store"));
  steps.append(a.global("BinningStep")());
  set_attr(self, "steps", steps);
  return py::none();
}

}  // namespace

// Dataset, List and Callable, used in the annotations below, are not among the explicit imports,
// so here they can only come from the wildcard import of .steps.
void exec(py::module_& m) {
  using runtime::from_import;
  runtime::from_import_all(m, ".steps");
  from_import(m, "..biasparams", {"BiasParams"});
  from_import(m, "..store", {"Store"});
  from_import(m, "..dataset_loader", {"DatasetLoader"});
  from_import(m, "..metrics", {"true_pos_rate"});
  from_import(m, "..model", {"DefaultRandomForestClassifier", "Model"});
  from_import(m, "..pipeline", {"Pipeline"});
  from_import(m, "..db.events", {"Events", "handle_event"});

  // Built once per module load: every DataPipeline made without metrics keeps this same list
  // object.
  py::list default_metrics;
  default_metrics.append(m.attr("true_pos_rate"));

  runtime::ClassBuilder cls(m, "DataPipeline");
  cls.base(m.attr("Pipeline"));
  cls.doc("The Data Pipeline");
  // The two ? placeholders take the two .defaults in order; the model default is a single instance
  // made here, the identity that own_model checks for.
  cls.def("__init__",
          "self, dataset_loader=None, dataset=None, bias_params=None, model=?, metrics=?, store=None, steps=[], "
          "name='DataPipeline'",
          data_pipeline_init,
          {.defaults = {m.attr("DefaultRandomForestClassifier")(), default_metrics},
           .annotations = {{"dataset_loader", m.attr("DatasetLoader")},
                           {"dataset", m.attr("Dataset")},
                           {"bias_params", m.attr("BiasParams")},
                           {"model", m.attr("Model")},
                           {"metrics", m.attr("List")[m.attr("Callable")]},
                           {"store", m.attr("Store")}}});
  cls.def("init_steps", "self", data_pipeline_init_steps);
  // Returns None whatever key is passed.
  cls.def("get_debias_params_by_key", "self, key", nothing,
          {.doc = "used to return bias params artefacts logged by Name"});
  cls.def("get_debias_params_all", "self", store_field("bias_params"),
          {.doc = "used to return all bias params artefacts in project"});
  cls.def("get_metrics_for_pipeline", "self", store_field("computed_metrics"),
          {.doc = "return metrics calculated on dataset in pipeline"});
  cls.def("get_diff_metrics", "self", store_field("diff_metrics"),
          {.doc = "return metrics calculated as the difference between privileged and\n        unprivileged"});
  cls.def("get_protected_metrics", "self", store_field("protected_metrics"),
          {.doc = "return dict with protected metrics"});
  cls.def("get_dataset", "self", store_field("dataset"));
  cls.def("get_model_architecture", "self", model_attribute("model_architecture"),
          {.doc = "Return the model's architecture"});
  cls.def("get_model_fit", "self", model_attribute("model_fitted"), {.doc = "Return the model's fit"});
  cls.def("get_model", "self", model_of,
          {.doc = "Get the model from the pipeline", .annotations = {{"return", m.attr("Model")}}});
  // Returns None; nothing is generated.
  cls.def("auto_debias", "self", nothing,
          {.doc = "The default place where the system's default debias pipeline is to be generated"});
  // Emits PIPELINE_RUN_STARTED, runs the steps, then emits DATA_PIPELINE_RUN.
  cls.def("run", "self", recorded_run("DATA_PIPELINE_RUN"));
  cls.publish();
}

}  // namespace vexo::pipelines::data_pipeline
