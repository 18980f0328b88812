// vexo_core.pipelines.steps: the bodies of the step classes and module functions, one file per
// concern; module.cpp declares the module with them.
#pragma once

#include "runtime/function.hpp"
#include "runtime/python.hpp"

namespace vexo::pipelines::steps {

using runtime::Args;

// fitting.cpp
py::object fit_model_execute(Args& a);
py::object fit_repaired_model_execute(Args& a);

// metrics.cpp
py::object calculate_metrics_execute(Args& a);
py::object calculate_repaired_metrics_execute(Args& a);

// segments.cpp
py::object get_group_label_execute(Args& a);
py::object generate_cluster_labels(Args& a);

// segment_fit.cpp
py::object fit_segment_execute(Args& a);

// ranking.cpp
py::object rank_biased_segments_execute(Args& a);

// resampling.cpp
py::object resample_biased_segments_execute(Args& a);
py::object resample_unbiased_segments_execute(Args& a);
py::object resample_custom_segments_execute(Args& a);
py::object resample_group(Args& a);
py::object make_repaired_dataset(Args& a);

// change_stats.cpp
py::object calculate_pipeline_change_stats_execute(Args& a);

// binning.cpp
py::object binning_execute(Args& a);
py::object make_binned_dataset(Args& a);

// neighbours.cpp
py::object nearest_neighbors_execute(Args& a);

// profiler.cpp
py::object profiler_execute(Args& a);

// protected_stats.cpp
py::object protected_stats_execute(Args& a);

// selection.cpp
// The repaired dataset of `datasets` (the store's list) that `step` selects: `datasets[index]` for a
// given `repaired_dataset_index`, the first dataset whose `id` equals a given `repaired_dataset_id`
// (both given must name the same dataset), else the last one. A null object when neither is given
// and the list is empty; ValueError when a given selector matches nothing.
py::object select_repaired_dataset(py::handle step, py::handle datasets);

// For a body that is not part of the library yet.
[[noreturn]] void not_built(const char* what);

}  // namespace vexo::pipelines::steps
