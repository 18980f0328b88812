// The one repaired dataset a step works on, chosen from the store's list by the step's
// `repaired_dataset_index` and `repaired_dataset_id`.
#include <string>

#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

namespace {

// Uses repr so the messages quote a text id and keep a number bare, e.g. an id of 7 shows as 7 and
// an id of "7" as '7', which keeps the two apart.
std::string shown(py::handle value) { return py::repr(value).cast<std::string>(); }

// A selector counts as given when it is not None: index 0 is the first dataset, not "no index".
py::object select_repaired_dataset(py::handle step, py::handle datasets) {
  py::object index = step.attr("repaired_dataset_index");
  py::object wanted_id = step.attr("repaired_dataset_id");

  // Neither selector is given, so the latest dataset (position -1) is taken; an empty list raises
  // IndexError, and that alone becomes the null object.
  if (index.is_none() && wanted_id.is_none()) {
    try {
      return runtime::get_item(datasets, py::int_(-1));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_IndexError)) throw;
      return py::object();
    }
  }

  // A given index decides the dataset, and a given id then only has to agree with it. The lookup
  // is Python item access, so the list's own indexing rules apply.
  if (!index.is_none()) {
    py::object dataset;
    try {
      dataset = runtime::get_item(datasets, index);
    } catch (py::error_already_set& e) {
      // Only a missing position becomes the ValueError below; any other failure of the lookup
      // propagates as it is.
      if (!e.matches(PyExc_IndexError)) throw;
      runtime::raise(PyExc_ValueError,
                     "No repaired dataset at repaired_dataset_index " + shown(index) + " in the pipeline store");
    }
    if (!wanted_id.is_none() && !runtime::equals(dataset.attr("id"), wanted_id)) {
      runtime::raise(PyExc_ValueError, "repaired_dataset_index " + shown(index) + " and repaired_dataset_id " +
                                           shown(wanted_id) + " select different repaired datasets");
    }
    return dataset;
  }

  // The list is scanned in order, so when several datasets share the id, the earliest one is
  // returned.
  for (py::handle dataset : py::iter(datasets)) {
    if (runtime::equals(dataset.attr("id"), wanted_id)) return py::reinterpret_borrow<py::object>(dataset);
  }
  runtime::raise(PyExc_ValueError,
                 "No repaired dataset with repaired_dataset_id " + shown(wanted_id) + " in the pipeline store");
}

}  // namespace

py::object selected_repaired_dataset(py::handle step, py::handle pipeline, py::handle log, const char* missing) {
  py::object datasets;
  try {
    datasets = pipeline.attr("store").attr("repaired_datasets");
  } catch (py::error_already_set& e) {
    // Only a missing attribute counts as "no list"; other errors raised while reading the store
    // propagate.
    if (!e.matches(PyExc_AttributeError)) throw;
    if (missing) runtime::log_exception(log, e, py::str(missing));
    return py::object();
  }
  return select_repaired_dataset(step, datasets);
}

}  // namespace vexo::pipelines::steps
