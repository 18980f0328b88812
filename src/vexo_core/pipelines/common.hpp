// What the ready-made pipelines of vexo_core.pipelines share: the data-leak warning, the choice of
// store, the recorded run, the evaluated fields and the getter bodies that read one field through a
// pipeline's store.
#pragma once

#include <array>
#include <span>

#include "runtime/function.hpp"
#include "runtime/python.hpp"

namespace vexo::pipelines {

inline constexpr const char* kDataLeakWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results";

// The fields an evaluation copies from its inner debias run, in the order it writes them; the
// evaluation pipeline's store starts each of them as an empty list.
inline constexpr std::array<const char*, 10> kEvaluatedFields = {
    "segment_labels",          "all_segment_labels",       "repaired_datasets",     "profiler_dataframe_clean",
    "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean",
    "issues_dataframe_final",  "issues_summary"};

// The store of a pipeline built on the argument `pipeline`: the given `store`, else a child of the
// given pipeline's store, else a new root store.
py::object choose_store(runtime::Args& a);

// The data pipeline's first two steps, appended to `steps`: the model fitted (refit) on the training
// rows of the store's dataset, then measured with `self.metrics` on its validation rows.
void append_fit_and_measure(runtime::Args& a, py::list& steps, py::handle store);

// `store.set_default(field, [])` for each field, in order: a list visible anywhere on the chain stays
// the one the steps extend.
void default_lists(py::handle store, std::span<const char* const> fields);

// The run of a recorded pipeline: the run-started event, `Pipeline.run(self)`, then `event` (a member
// of `Events`), also after a FAILED run: the record shows what the steps produced before the failure.
py::object run_and_record(runtime::Args& a, const char* event);
// A `run` body calling `run_and_record` with `event`.
runtime::Impl recorded_run(const char* event);

// `self.store.<field>`, read at call time through the store chain.
runtime::Impl store_field(const char* field);
// `self.model.<attribute>`.
runtime::Impl model_attribute(const char* attribute);
// `self.model`.
py::object model_of(runtime::Args& a);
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
