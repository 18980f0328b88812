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
// The keywords of a metric call, in the order a Python call reads them: `metric` first when given
// (a null handle leaves it out), then pred, label, protected and the four fields of `bias_params`.
py::dict metric_keywords(py::handle metric, py::handle pred, py::handle label, py::handle protected_values,
                         py::handle bias_params);

// predictions.cpp
// The classes a prediction may take: the distinct values of `label` and the two outcome labels of
// `bias_params` (none: the label's values alone).
py::list label_classes(py::handle np, py::handle label, py::handle bias_params);
// `pred` as the flow takes it (a list or tuple as a numpy array, anything else as it is); raises
// ValueError naming the estimator's class (the adapter's `model_architecture`) and what it returned,
// unless that is one-dimensional with one value per row (`rows`), each among `classes`.
py::object check_predictions(py::handle np, py::handle model, py::handle pred, std::size_t rows,
                             const py::list& classes);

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
// The repaired dataset of the pipeline store's list `repaired_datasets` that `step` selects:
// `datasets[index]` for a given `repaired_dataset_index`, the first dataset whose `id` equals a given
// `repaired_dataset_id` (both given must name the same dataset), else the last one. A null object
// when the store has no such list (logged under `missing` with its traceback when a text is given),
// or when neither selector is given and the list is empty; ValueError when a given selector matches
// nothing.
py::object selected_repaired_dataset(py::handle step, py::handle pipeline, py::handle log,
                                     const char* missing = nullptr);

// memory.cpp
// A step's memory from one run to the next, kept outside the step so that vars(step) holds only the
// attributes its constructor and execute document: a weak-keyed table on the running execute
// function (`a.function()`), whose entry goes with its step. A step object that cannot be a weak key
// remembers nothing. `recall` gives None when nothing is kept.
py::object recall(Args& a, py::handle step);
void remember(Args& a, py::handle step, py::handle value);
void forget(Args& a, py::handle step);

// What tells one fit of `model` from another: the model, its fitted estimator (the model itself when
// it is no adapter) and that estimator's attribute values. A refit through scikit-learn keeps the
// estimator object but binds new fitted attributes (arrays, tree lists, boosters), so the values tell
// a new fit from the old one. Objects are held weakly wherever they allow it, so a kept fingerprint
// does not keep a superseded fit alive; `holds_fit` tells whether `model` still holds the kept fit.
py::tuple fit_fingerprint(py::handle model);
bool holds_fit(py::handle kept, py::handle model);

}  // namespace vexo::pipelines::steps
