// Helpers shared by the steps that read the pipeline's store and build the segment tables (profiler
// and protected-group statistics).
#pragma once

#include <initializer_list>
#include <optional>

#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps::tables {

// `pipeline.store`, read afresh at each use.
py::object store_of(Args& a);

// `pipeline.store.dataset`, read afresh at each use.
py::object dataset_of(py::handle pipeline);

// The step's entries in the store's `thresholds` registry: `set_default` creates the list on `store`
// when no store of the chain holds it, then one `extend` adds a (step name, parameter, value) tuple
// per parameter, each value the step's attribute of that name.
void record_thresholds(py::handle store, py::handle step, py::handle step_name,
                       std::initializer_list<const char*> parameters);

// A list of column names.
py::list names(std::initializer_list<const char*> columns);

// `table.loc[table["group_volume"] >= self.group_threshold]`.
py::object with_enough_rows(Args& a, py::handle table);

// The segments' bias values (`store.segment_bias_metrics`) as a table with the columns
// `equal_opp_diff` and `segment`, merged (outer) onto `rows` by segment when rows are given, and the
// `limited_features_issue` verdict of every row: "limited_features_issue" where the bias value
// exceeds the step's `limited_features_threshold`, else "no_issue".
py::object bias_table(Args& a, py::handle rows = py::handle());

// `table.to_json(orient="split")`.
py::object split_json(py::handle table);

// `table.groupby(["segment"])[column].rank(ascending=False)`.
py::object rank_within_segment(py::handle table, const char* column);

// `x[mask].shape[0]`: when numpy would select by a boolean mask, the mask's true entries are
// counted instead of copying the rows; anything else goes through numpy.
py::object selected_rows(Args& a, py::handle x, py::handle mask);

// The protected values for a step that computes with them (correlations), when they are numbers:
// an array of a numeric dtype as it is; objects that are all real numbers (NaN among them) as floats.
// Nothing for text or any other values, which such a step takes as codes (protected_codes).
std::optional<py::object> protected_numbers(Args& a, py::handle values);

// The codes of the training rows' protected values `train`, as EncodeLabels would give them: each
// value's code is the position of its text form among the sorted distinct text forms of `train`,
// `valid` (the validation rows' values) and the two groups.
//
// EncodeLabels also counts the test rows, which the steps never see. So when a value occurs only in
// the test rows and sorts before a value of the training rows, these codes differ from the encoded
// table's. Within a segment they are then an affine map of the encoded codes (the same correlations
// but for rounding), unless the segment's training rows hold three or more values, some on each side
// of the missing one.
py::object protected_codes(Args& a, py::handle train, py::handle valid, py::handle privileged,
                           py::handle unprivileged);

}  // namespace vexo::pipelines::steps::tables
