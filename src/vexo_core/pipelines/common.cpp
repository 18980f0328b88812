/*
 * Holds the bodies and helpers the pipeline classes share. Constructors pick a store with
 * choose_store, keep their model through own_model (which may call unfitted_copy) and seed result
 * lists with default_lists. Getters are closures from store_field and model_attribute that read
 * through self at call time, and run bodies wrap Pipeline.run between two handle_event calls. The
 * segment and repaired-dataset readers turn a missing store field into a message saying what is
 * absent.
 */
#include "vexo_core/pipelines/common.hpp"

#include <string>

#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"

namespace vexo::pipelines {

namespace {

constexpr const char* kNoSegmentLabels = "there is no mask available for the segment";
constexpr const char* kNoSegmentMask = "There is no mask available for the segment";
constexpr const char* kNotASegment = " not in the segments definedby the identify method";
constexpr const char* kNoRepairedDataset = "There is no repaired dataset: ";
constexpr const char* kNothingFlagged = "no segment was flagged as biased, so nothing was repaired";
constexpr const char* kNoRepair = "no repair has run on this data";

}  // namespace

// A store counts as given only when truthy, so None falls through to the pipeline test; the chosen
// store is returned, not attached to anything.
py::object choose_store(runtime::Args& a) {
  if (runtime::truthy(a["store"])) return py::reinterpret_borrow<py::object>(a["store"]);
  if (runtime::truthy(a["pipeline"])) return a.global("Store")(py::arg("parent_store") = a["pipeline"].attr("store"));
  return a.global("Store")();
}

// Reads the store's dataset and bias_params and self.metrics when the steps are built, not when
// they run, so all three must already be set; the measuring step gets pred=None.
void append_fit_and_measure(runtime::Args& a, py::list& steps, py::handle store) {
  py::object dataset = store.attr("dataset");
  steps.append(a.global("FitModelStep")(dataset.attr("x_train"), dataset.attr("y_train"), py::arg("refit") = true));
  steps.append(a.global("CalculateMetricsStep")(
      py::arg("x") = dataset.attr("x_valid"), py::arg("pred") = py::none(), py::arg("label") = dataset.attr("y_valid"),
      py::arg("protected") = dataset.attr("protected_valid"), py::arg("bias_params") = store.attr("bias_params"),
      py::arg("metrics") = a[0].attr("metrics")));
}

void default_lists(py::handle store, std::span<const char* const> fields) {
  for (const char* field : fields) store.attr("set_default")(field, py::list());
}

// The finishing event is looked up by name only after Pipeline.run returns, so a name missing from
// Events raises AttributeError after the steps have run.
py::object run_and_record(runtime::Args& a, const char* event) {
  py::handle self = a[0];
  a.global("handle_event")(a.global("Events").attr("PIPELINE_RUN_STARTED"), self);
  a.global("Pipeline").attr("run")(self);
  a.global("handle_event")(a.global("Events").attr(event), self);
  return py::none();
}

runtime::Impl recorded_run(const char* event) {
  return [event](runtime::Args& a) { return run_and_record(a, event); };
}

runtime::Impl store_field(const char* field) {
  return [field](runtime::Args& a) -> py::object { return a[0].attr("store").attr(field); };
}

runtime::Impl model_attribute(const char* attribute) {
  return [attribute](runtime::Args& a) -> py::object { return a[0].attr("model").attr(attribute); };
}

py::object model_of(runtime::Args& a) { return a[0].attr("model"); }

py::object nothing(runtime::Args&) { return py::none(); }

py::object empty_list(runtime::Args&) { return py::list(); }

py::object unfitted_copy(py::handle model) {
  // Call-time imports, as function-local ones: the modules' namespaces hold only their documented names.
  py::object clone = runtime::import_module("sklearn.base").attr("clone");
  // safe=False lets clone fall back to a deep copy for an architecture that is not an estimator;
  // copy.copy is shallow, so the copy shares every other attribute with model and only the two set
  // below differ.
  py::object estimator = clone(model.attr("model_architecture"), py::arg("safe") = false);
  py::object copy = runtime::import_module("copy").attr("copy")(model);
  runtime::set_attr(copy, "model_architecture", estimator);
  runtime::set_attr(copy, "model_fitted", py::none());
  return copy;
}

py::object own_model(runtime::Args& a, const char* parameter) {
  py::handle given = a[parameter];
  // None and the other plain defaults of the signature are no adapters.
  if (given.is_none() || !runtime::has_attr(given, "model_architecture")) {
    return py::reinterpret_borrow<py::object>(given);
  }
  // Only an object identical to one of the function's defaults is copied, so an equal but distinct
  // adapter from the caller is kept as given. Example: DataPipeline() with no model finds the one
  // DefaultRandomForestClassifier made in exec and returns a copy of it.
  py::object defaults = runtime::get_attr_or(a.function(), "__defaults__", py::none());
  if (!defaults.is_none()) {
    for (py::handle value : defaults) {
      if (value.is(given)) return unfitted_copy(given);
    }
  }
  return py::reinterpret_borrow<py::object>(given);
}

void warn_if_fitted(py::handle pipeline, py::handle model) {
  // A model_fitted of None, as unfitted_copy leaves it, counts as false, so a fresh default model
  // does not trigger the warning.
  if (runtime::truthy(model.attr("model_fitted"))) pipeline.attr("log").attr("warning")(py::str(kDataLeakWarning));
}

py::object repaired_dataset_at(py::handle store, int index) {
  // A missing attribute is treated like an empty list; the index goes through Python indexing, so
  // -1 reads the last dataset.
  py::object datasets = runtime::get_attr_or(store, "repaired_datasets", py::list());
  if (py::len(datasets) > 0) return runtime::get_item(datasets, py::int_(index));
  py::object flagged = runtime::get_attr_or(store, "biased_segment_labels", py::none());
  // Only a flagged value that is present and falsy, such as [], chooses the nothing-flagged
  // message; a missing one (None) or a non-empty one gives the no-repair message.
  const bool nothing_flagged = !flagged.is_none() && !runtime::truthy(flagged);
  runtime::raise(PyExc_ValueError, std::string(kNoRepairedDataset) + (nothing_flagged ? kNothingFlagged : kNoRepair));
}

py::object segment_all_labels(py::handle owner) {
  try {
    return owner.attr("store").attr("all_segment_labels");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    runtime::raise_during(e.value(), PyExc_AttributeError, py::str(kNoSegmentLabels));
  }
}

py::object segment_by_label(py::handle owner, py::handle name) {
  // This membership test sits outside the try, so a store without all_segment_labels raises its
  // own AttributeError here, and a label that is not listed gives ValueError before any mask is
  // read.
  if (!runtime::contains(owner.attr("store").attr("all_segment_labels"), name)) {
    runtime::raise(PyExc_ValueError, py::str(name).cast<std::string>() + kNotASegment);
  }
  try {
    py::object store = owner.attr("store");
    py::object mask = runtime::get_item(store.attr("segment_labels"), name);
    py::object dataset = store.attr("dataset");
    py::object x = runtime::get_item(dataset.attr("x_train"), mask);
    py::object y = runtime::get_item(dataset.attr("y_train"), mask);
    py::object protected_values = runtime::get_item(dataset.attr("protected_train"), mask);
    return py::make_tuple(x, y, protected_values);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    runtime::raise_during(e.value(), PyExc_AttributeError, py::str(kNoSegmentMask));
  }
}

}  // namespace vexo::pipelines
