// Quantile binning and the binned datasets it makes.
//
// The edges of a continuous column are numpy.quantile's own result (its interpolation is part of the
// answer). The bin numbers and the float64 copies of the other columns are written by one kernel pass
// per matrix, a block of rows at a time, which gives numpy.digitize(..., right=True)'s numbers without
// a temporary array per column. Columns the kernel cannot read (objects, text, non-native byte order)
// are handed to numpy in column order, so their errors arise where the column loop meets them.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kernels/binning.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/numpy_bridge.hpp"
#include "vexo_core/pipelines/steps/tables.hpp"

namespace vexo::pipelines::steps {

namespace {

namespace k = kernels;
using runtime::get_item;
using tables::dataset_of;
using runtime::set_item;

constexpr const char* kNothingToBin = "Nothing to bin, all columns have continuous data";

// `[:, i]`
py::object column_key(Py_ssize_t i) {
  return py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt), py::int_(i));
}

// A column's quantile edges as numpy.digitize would read them (converted to float64), with their order.
// `values` is empty and `readable` false when they are not a 1-D list of numbers; numpy then decides.
struct Edges {
  py::object array;
  bool readable = false;
  std::vector<double> values;
  k::EdgeOrder order = k::EdgeOrder::Increasing;
};

std::vector<double> as_doubles(const k::Column& c) {
  std::vector<double> out(c.size);
  const k::ColumnFill copy{.source = c, .target = out.data(), .target_stride = sizeof(double)};
  k::fill_columns({&copy, 1}, c.size);
  return out;
}

Edges read_edges(py::handle np, py::object array) {
  Edges edges{.array = array};
  std::optional<k::Column> c = bridge::native_column(array);
  py::object converted;
  if (!c) {
    converted = np.attr("asarray")(array, py::arg("dtype") = np.attr("float64"));
    c = bridge::native_column(converted);
  }
  if (!c) return edges;
  edges.readable = true;
  edges.values = as_doubles(*c);
  edges.order = k::edge_order(edges.values);
  return edges;
}

// numpy.digitize accepts NaN edges and then puts every value into the last bin; refuse them, and
// name the column in the refusal of edges out of order.
void check_edges(const Edges& edges, py::handle name) {
  if (!edges.readable) return;
  const std::string column = py::str(name);
  if (edges.order == k::EdgeOrder::NotANumber) {
    runtime::raise(PyExc_ValueError,
                   "Cannot bin the continuous column '" + column +
                       "': its quantile edges hold NaN (NaN or infinite values in its training rows)");
  }
  if (edges.order == k::EdgeOrder::NotMonotonic) {
    runtime::raise(PyExc_ValueError, "Cannot bin the continuous column '" + column +
                                         "': its quantile edges are neither increasing nor decreasing");
  }
}

// A fresh float64 matrix being filled column by column.
class BinnedMatrix {
 public:
  explicit BinnedMatrix(py::object target) : target_(std::move(target)) {}

  // target[:, i] = source
  void copy(Py_ssize_t i, py::object source) {
    if (!add_fill(i, source, nullptr)) set_item(target_, column_key(i), source);
  }

  // target[:, i] = np.digitize(source, edges, right=True)
  void bin(py::handle np, Py_ssize_t i, py::object source, const Edges& edges) {
    if (edges.readable && add_fill(i, source, &edges)) return;
    py::object bins = np.attr("digitize")(source, edges.array, py::arg("right") = true);
    set_item(target_, column_key(i), bins);
  }

  // The planned columns, in one pass over the rows; the interpreter lock is released for large
  // matrices, as the kernel reads and writes only buffers this object keeps alive.
  void fill() {
    if (fills_.empty()) return;
    const std::size_t rows = fills_.front().source.size;
    bridge::without_gil(rows * fills_.size(), [&] { k::fill_columns(fills_, rows); });
  }

 private:
  bool add_fill(Py_ssize_t i, const py::object& source, const Edges* edges) {
    const std::optional<k::Column> from = bridge::native_column(source);
    if (!from) return false;
    py::object view = get_item(target_, column_key(i));
    const std::optional<k::Column> to = bridge::native_column(view);
    if (!to || to->dtype != k::DType::Float64 || to->size != from->size || !bridge::writeable(view)) return false;
    k::ColumnFill fill{.source = *from,
                       .target = static_cast<double*>(const_cast<void*>(to->data)),
                       .target_stride = to->stride};
    if (edges) {
      fill.bin = true;
      fill.edges = edges->values;
      fill.order = edges->order;
    }
    fills_.push_back(fill);
    keep_.push_back(source);
    keep_.push_back(std::move(view));
    return true;
  }

  py::object target_;
  std::vector<py::object> keep_;
  std::vector<k::ColumnFill> fills_;
};

// Columns beyond the named features are copied too, so the binned matrices hold no uninitialised
// memory.
void copy_unnamed_columns(BinnedMatrix& target, py::handle source, Py_ssize_t named) {
  py::object shape = source.attr("shape");
  if (py::len(shape) != 2) return;
  const Py_ssize_t columns = get_item(shape, py::int_(1)).cast<Py_ssize_t>();
  for (Py_ssize_t i = named; i < columns; ++i) target.copy(i, get_item(source, column_key(i)));
}

}  // namespace

py::object binning_execute(Args& a) {
  py::handle self = a[0];
  py::handle pipeline = a["pipeline"];
  py::object np = a.global("np");

  py::object binned_x_train = np.attr("empty")(dataset_of(pipeline).attr("x_train").attr("shape"));
  py::object binned_x_valid = np.attr("empty")(dataset_of(pipeline).attr("x_valid").attr("shape"));
  py::object features = get_item(dataset_of(pipeline).attr("col"), py::str("features_col"));
  py::object continuous = get_item(dataset_of(pipeline).attr("col"), py::str("cont_col"));
  py::dict feature_thresholds;
  if (continuous.is_none()) {
    a["log"].attr("info")(kNothingToBin);
    return py::none();
  }

  BinnedMatrix train(binned_x_train);
  BinnedMatrix valid(binned_x_valid);
  std::deque<Edges> edges_kept;  // the fills point into these until the matrices are filled
  Py_ssize_t i = 0;
  for (py::handle name : py::iter(features)) {
    if (!runtime::contains(continuous, name)) {
      train.copy(i, get_item(dataset_of(pipeline).attr("x_train"), column_key(i)));
      valid.copy(i, get_item(dataset_of(pipeline).attr("x_valid"), column_key(i)));
    } else {
      py::object column = get_item(dataset_of(pipeline).attr("x_train"), column_key(i));
      py::object edges = np.attr("quantile")(column, self.attr("binning_quantiles"), py::arg("axis") = 0);
      set_item(feature_thresholds, name, edges);
      const Edges& read = edges_kept.emplace_back(read_edges(np, edges));
      check_edges(read, name);
      train.bin(np, i, column, read);
      valid.bin(np, i, get_item(dataset_of(pipeline).attr("x_valid"), column_key(i)), read);
    }
    ++i;
  }
  copy_unnamed_columns(train, dataset_of(pipeline).attr("x_train"), i);
  copy_unnamed_columns(valid, dataset_of(pipeline).attr("x_valid"), i);
  train.fill();
  valid.fill();

  py::object parent = dataset_of(pipeline);
  py::object y_train = dataset_of(pipeline).attr("y_train");
  py::object protected_train = dataset_of(pipeline).attr("protected_train");
  py::object y_valid = dataset_of(pipeline).attr("y_valid");
  py::object protected_valid = dataset_of(pipeline).attr("protected_valid");
  py::object col = dataset_of(pipeline).attr("col");
  py::object binned = a.global("make_binned_dataset")(parent, binned_x_train, y_train, protected_train, binned_x_valid,
                                                     y_valid, protected_valid, col, py::none());
  py::object store = pipeline.attr("store");
  runtime::set_attr(store, "binned_dataset", binned);
  runtime::set_attr(store, "feature_thresholds", feature_thresholds);
  return py::none();
}

py::object make_binned_dataset(Args& a) {
  py::object history = a["parent_dataset"].attr("history");
  return a.global("Dataset")(py::arg("x_train") = a["x_train_b"], py::arg("y_train") = a["y_train_b"],
                             py::arg("protected_train") = a["protected_train_b"], py::arg("x_valid") = a["x_valid_b"],
                             py::arg("y_valid") = a["y_valid_b"], py::arg("protected_valid") = a["protected_valid_b"],
                             py::arg("col") = a["col"], py::arg("history") = history, py::arg("name") = a["name"]);
}

}  // namespace vexo::pipelines::steps
