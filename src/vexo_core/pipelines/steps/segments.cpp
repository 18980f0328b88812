// Segment definition: k-means clusters and categorical levels as masks over the training rows.
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/segments.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/numpy_bridge.hpp"
#include "vexo_core/pipelines/steps/tables.hpp"

namespace vexo::pipelines::steps {

namespace {

using runtime::get_item;
using tables::dataset_of;
using runtime::set_attr;

constexpr const char* kClusterLevel = "cluster_level";
constexpr const char* kFeatureLevel = "feature_level";
// generate_cluster_labels' count when none is given.
constexpr int kDefaultClusters = 10;

// `[values == level for level in levels]`. `levels` is numpy.unique of `values`; for a plain
// numeric array the masks are built in one pass instead of one comparison per level.
std::vector<py::object> level_masks(py::handle values, py::handle levels) {
  std::vector<py::object> masks;
  const auto column = bridge::native_column(values);
  const auto level_column = bridge::native_column(levels);
  if (column && level_column && column->dtype == level_column->dtype) {
    std::vector<std::uint8_t*> buffers;
    for (std::size_t k = 0; k < level_column->size; ++k) {
      bridge::NewArray mask = bridge::new_bool_array(column->size);
      buffers.push_back(reinterpret_cast<std::uint8_t*>(mask.data));
      masks.push_back(std::move(mask.array));
    }
    // The masks are fresh arrays that only this frame knows, and the two columns are held by the
    // caller, so no Python object is touched while the lock is released.
    bridge::without_gil(column->size, [&] { kernels::level_masks(*column, *level_column, buffers); });
    return masks;
  }
  for (py::handle level : py::iter(levels)) masks.push_back(runtime::compare(values, level, Py_EQ));
  return masks;
}

// Enters a segment; a name made twice keeps its first place and gets the union of its masks, so
// no row drops out of the segments. True when the name is new.
bool add_segment(Args& a, py::dict& segments, py::handle name, py::object mask) {
  if (segments.contains(name)) {
    segments[name] = a.global("np").attr("logical_or")(segments[name], mask);
    return false;
  }
  segments[name] = std::move(mask);
  return true;
}

// k-means gives each cluster at least one row: more clusters than training rows fail inside it, with
// a message that names neither the step's argument nor the table.
void check_cluster_count(py::handle nr_clusters, std::size_t rows) {
  py::object count = py::reinterpret_borrow<py::object>(nr_clusters);
  if (count.is_none()) count = py::int_(kDefaultClusters);
  if (!runtime::truthy(runtime::compare(py::int_(rows), count, Py_LT))) return;
  std::string given = py::str(count).cast<std::string>();
  if (nr_clusters.is_none()) given += " (the default)";
  const std::string counted = std::to_string(rows) + (rows == 1 ? " row" : " rows");
  std::string message = "nr_clusters is " + given + ", but the training data has " + counted +
                        ": k-means needs at least one training row per cluster";
  if (rows > 0) message += "; pass nr_clusters of at most " + std::to_string(rows) + ", or cluster_labels of your own";
  runtime::raise(PyExc_ValueError, message);
}

// The cluster label of every row: k-means on the training rows, or the caller's own labels.
py::object cluster_labels(Args& a, py::handle self, py::handle pipeline) {
  py::object given = self.attr("cluster_labels");
  py::object store = pipeline.attr("store");
  if (given.is_none()) {
    py::object nr_clusters = self.attr("nr_clusters");
    const bool counted = !nr_clusters.is_none();
    if (counted && (!runtime::truthy(nr_clusters) ||
                    runtime::truthy(runtime::compare(nr_clusters, py::int_(0), Py_LE)))) {
      runtime::raise(PyExc_ValueError, "nr_clusters must be a positive integer");
    }
    py::object x_train = dataset_of(pipeline).attr("x_train");
    check_cluster_count(nr_clusters, py::len(x_train));
    py::dict kwargs;
    kwargs["data"] = x_train;
    kwargs["seed"] = pipeline.attr("random_seed");
    if (counted) kwargs["nr_clusters"] = nr_clusters;
    py::object labels = a.global("generate_cluster_labels")(**kwargs);
    set_attr(store, "segmentation_function", py::str("kmeans"));
    return labels;
  }
  py::object labels = a.global("np").attr("asarray")(given);
  const std::size_t rows = py::len(dataset_of(pipeline).attr("x_train"));
  const std::size_t entries = py::len(labels);
  if (entries != rows) {
    runtime::raise(PyExc_ValueError, "cluster_labels has " + std::to_string(entries) +
                                         " entries, but the training data has " + std::to_string(rows) + " rows");
  }
  set_attr(store, "segmentation_function", py::str("user_provided"));
  return labels;
}

void add_cluster_segments(Args& a, py::handle self, py::handle pipeline, py::dict& segments, py::list& names) {
  py::object labels = cluster_labels(a, self, pipeline);
  py::object values = a.global("np").attr("unique")(labels);
  std::vector<py::object> masks = level_masks(labels, values);
  std::size_t k = 0;
  for (py::handle value : py::iter(values)) {
    names.append(value);
    add_segment(a, segments, value, std::move(masks[k++]));
  }
}

// "<the level as an integer>__<column>"
py::str level_name(py::handle level, py::handle column) {
  py::object as_int = runtime::to_int(level);
  return py::str(py::str(as_int).cast<std::string>() + "__" + py::str(column).cast<std::string>());
}

void add_level_segments(Args& a, py::handle pipeline, py::dict& segments, py::list& names) {
  py::object np = a.global("np");
  py::object cat_col = get_item(dataset_of(pipeline).attr("col"), py::str("cat_col"));
  for (py::handle column : py::iter(cat_col)) {
    py::object features = get_item(dataset_of(pipeline).attr("col"), py::str("features_col"));
    py::object where = np.attr("where")(runtime::compare(features, column, Py_EQ));
    py::object j = get_item(get_item(where, py::int_(0)), py::int_(0));
    py::object all_rows = py::slice(std::nullopt, std::nullopt, std::nullopt);
    py::object values = get_item(dataset_of(pipeline).attr("x_train"), py::make_tuple(all_rows, j));
    py::object levels = np.attr("unique")(values);
    std::vector<py::str> level_names;
    for (py::handle level : py::iter(levels)) level_names.push_back(level_name(level, column));
    std::vector<py::object> masks = level_masks(values, levels);
    for (std::size_t k = 0; k < level_names.size(); ++k) {
      if (add_segment(a, segments, level_names[k], std::move(masks[k]))) names.append(level_names[k]);
    }
  }
}

}  // namespace

py::object get_group_label_execute(Args& a) {
  py::handle self = a[0];
  py::handle pipeline = a["pipeline"];
  py::dict segment_labels;
  py::list all_clust_labels;
  py::list all_seg_labels;

  py::object group_def = self.attr("group_def");
  if (group_def.is_none()) {
    // What the identify pipeline passes: both families.
    py::list both;
    both.append(py::str(kClusterLevel));
    both.append(py::str(kFeatureLevel));
    group_def = both;
  }
  if (runtime::contains(group_def, py::str(kClusterLevel))) {
    add_cluster_segments(a, self, pipeline, segment_labels, all_clust_labels);
  }
  if (runtime::contains(group_def, py::str(kFeatureLevel))) {
    add_level_segments(a, pipeline, segment_labels, all_seg_labels);
  }

  py::object store = pipeline.attr("store");
  if (runtime::truthy(segment_labels)) set_attr(store, "segment_labels", segment_labels);
  py::object all_labels_created = runtime::add(all_clust_labels, all_seg_labels);
  if (runtime::truthy(all_labels_created)) set_attr(store, "all_segment_labels", all_labels_created);
  return py::none();
}

py::object generate_cluster_labels(Args& a) {
  py::object nr_clusters = a["kwargs"].attr("get")(py::str("nr_clusters"));
  py::object n_clusters = nr_clusters.is_none() ? py::object(py::int_(kDefaultClusters)) : nr_clusters;
  // n_init=10 is scikit-learn 1.2's default, spelled out: it silences the notice of the coming change on
  // every fit and keeps the labels when that default changes.
  py::object kmeans = a.global("KMeans")(py::arg("n_clusters") = n_clusters, py::arg("random_state") = a["seed"],
                                         py::arg("n_init") = 10);
  kmeans.attr("fit")(a["data"]);
  return a.global("np").attr("asarray")(kmeans.attr("labels_"));
}

}  // namespace vexo::pipelines::steps
