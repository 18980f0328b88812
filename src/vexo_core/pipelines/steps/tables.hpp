// Helpers shared by the segment table steps (profiler and protected-group statistics).
#pragma once

#include <initializer_list>

#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps::tables {

// `pipeline.store`, read afresh at each use.
py::object store_of(Args& a);

// A list of column names.
py::list names(std::initializer_list<const char*> columns);

// `table.loc[table["group_volume"] >= self.group_threshold]`.
py::object with_enough_rows(Args& a, py::handle table);

// `table.to_json(orient="split")`.
py::object split_json(py::handle table);

// `table.groupby(["segment"])[column].rank(ascending=False)`.
py::object rank_within_segment(py::handle table, const char* column);

// `x[mask].shape[0]`: when numpy would select by a boolean mask, the mask's true entries are
// counted instead of copying the rows; anything else goes through numpy.
py::object selected_rows(Args& a, py::handle x, py::handle mask);

}  // namespace vexo::pipelines::steps::tables
