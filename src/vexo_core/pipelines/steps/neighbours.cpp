// Nearest neighbours of the training rows, among the training rows.
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "runtime/unpack.hpp"
#include "vexo_core/pipelines/steps/tables.hpp"

namespace vexo::pipelines::steps {

namespace {

// The run of blanks is part of the text.
constexpr const char* kNoDataset =
    "No dataset available at pipeline.store.dataset                for NearestNeighborsStep";

// True only for an AttributeError, so a store without a dataset, or a dataset without x_train, is
// logged and skipped while any other error still propagates.
bool is_attribute_error(const py::error_already_set& e) { return e.matches(PyExc_AttributeError); }

}  // namespace

py::object nearest_neighbors_execute(Args& a) {
  py::handle self = a[0];
  py::handle log = a["log"];
  py::object store = a["pipeline"].attr("store");

  // The thresholds are recorded before the dataset is read, so they reach the store even when the
  // step returns early.
  tables::record_thresholds(store, self, py::str("NearestNeighborsStep"), {"scale_data"});

  py::object x;
  try {
    x = store.attr("dataset").attr("x_train");
  } catch (py::error_already_set& e) {
    if (!is_attribute_error(e)) throw;
    runtime::log_exception(log, e, py::str(kNoDataset));
    // Nothing is written under nearest_neighbors in this case.
    return py::none();
  }

  // The scaler is fitted and applied to the same rows, so distances are measured in standardised
  // units.
  if (runtime::truthy(self.attr("scale_data"))) {
    py::object scaler = a.global("StandardScaler")();
    scaler.attr("fit")(x);
    x = scaler.attr("transform")(x);
  }
  py::object searcher = a.global("NearestNeighbors")(py::arg("n_neighbors") = self.attr("nr_neighbors"),
                                                     py::arg("algorithm") = "ball_tree");
  searcher.attr("fit")(x);
  // kneighbors yields (distances, indices), one row per training row and nr_neighbors columns
  // each; unpack requires exactly two parts.
  std::vector<py::object> found = runtime::unpack(searcher.attr("kneighbors")(x), 2);  // (distances, positions)
  py::dict neighbours;
  // The stored keys reverse the tuple's order: indxs takes the second element, distances the
  // first.
  neighbours["indxs"] = found[1];
  neighbours["distances"] = found[0];
  runtime::set_attr(store, "nearest_neighbors", neighbours);
  return py::none();
}

}  // namespace vexo::pipelines::steps
