// What the ready-made pipelines of vexo_core.pipelines share: the data-leak warning and the
// getter bodies that read one field through a pipeline's store.
#pragma once

#include "runtime/function.hpp"
#include "runtime/python.hpp"

namespace vexo::pipelines {

inline constexpr const char* kDataLeakWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results";

// `self.store.<field>`, read at call time through the store chain.
runtime::Impl store_field(const char* field);
// `self.model.<attribute>`.
runtime::Impl model_attribute(const char* attribute);
// A body that does nothing and returns None.
py::object nothing(runtime::Args& a);
// A body that returns a new empty list on every call.
py::object empty_list(runtime::Args& a);

// A new adapter of the model's class around an unfitted copy of its estimator (scikit-learn's
// `clone`; objects outside the estimator protocol are deep-copied), for a fit that must not touch the
// model the caller holds.
py::object unfitted_copy(py::handle model);

// The model argument `parameter` as a pipeline keeps it: the caller's own object as given, but the
// default adapter (made once, in the function's `__defaults__`) as an unfitted copy of its own, so
// that no fit carries over from one pipeline to the next.
py::object own_model(runtime::Args& a, const char* parameter);

// Logs the data-leak warning on `pipeline.log` when `model.model_fitted` is true.
void warn_if_fitted(py::handle pipeline, py::handle model);

// `store.repaired_datasets[index]`; ValueError saying why there is none when the list is empty or
// missing (no segment was flagged, so nothing was repaired; or no repair has run).
py::object repaired_dataset_at(py::handle store, int index);

// The segment getters of the debias and evaluation pipelines, reading `owner.store`.
py::object segment_all_labels(py::handle owner);
py::object segment_by_label(py::handle owner, py::handle name);

}  // namespace vexo::pipelines
