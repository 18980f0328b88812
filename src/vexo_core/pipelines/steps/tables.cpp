// Helpers shared by the segment table steps.
#include "vexo_core/pipelines/steps/tables.hpp"

#include <string>

#include "kernels/metrics.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/numpy_bridge.hpp"
#include "vexo_core/transforms.hpp"

namespace vexo::pipelines::steps::tables {

using runtime::get_item;

py::object store_of(Args& a) { return a["pipeline"].attr("store"); }

py::object dataset_of(py::handle pipeline) { return pipeline.attr("store").attr("dataset"); }

void record_thresholds(py::handle store, py::handle step, py::handle step_name,
                       std::initializer_list<const char*> parameters) {
  // The list is created only when the store chain lacks it. A list held by a parent store is found
  // through the store's fallback read and extended in place, so the entries land on the parent's
  // list.
  store.attr("set_default")(py::str("thresholds"), py::list());
  py::list entries;
  // Each value is the step's attribute as it reads at this call, so a later change to the step is
  // not reflected in the recorded entries.
  for (const char* name : parameters) entries.append(py::make_tuple(step_name, py::str(name), step.attr(name)));
  store.attr("thresholds").attr("extend")(entries);
}

py::list names(std::initializer_list<const char*> columns) {
  py::list out;
  for (const char* c : columns) out.append(py::str(c));
  return out;
}

py::object with_enough_rows(Args& a, py::handle table) {
  // The comparison is >=, so a segment whose volume equals the threshold is kept: with a threshold
  // of 30, a volume of 30 stays and 29 goes.
  py::object enough = runtime::compare(get_item(table, py::str("group_volume")), a[0].attr("group_threshold"), Py_GE);
  return get_item(table.attr("loc"), enough);
}

py::object bias_table(Args& a, py::handle rows) {
  // With orient "index", each key of the metrics dict becomes a row, and its first value lands in
  // column 0, which the rename turns into equal_opp_diff.
  py::object table = a.global("pd").attr("DataFrame").attr("from_dict")(store_of(a).attr("segment_bias_metrics"),
                                                                         py::arg("orient") = "index");
  // The index is copied into a column because the merge below joins on the column "segment" on
  // both sides.
  runtime::set_item(table, py::str("segment"), table.attr("index"));
  py::dict renames;
  renames[py::int_(0)] = py::str("equal_opp_diff");
  table = table.attr("rename")(py::arg("columns") = renames);
  if (rows) {
    // An outer merge keeps segments that have rows but no bias value, and bias values whose
    // segment has no rows; the missing side is filled with NaN.
    table = rows.attr("merge")(table, py::arg("how") = "outer", py::arg("left_on") = names({"segment"}),
                               py::arg("right_on") = names({"segment"}));
  }
  py::object limited =
      runtime::compare(get_item(table, py::str("equal_opp_diff")), a[0].attr("limited_features_threshold"), Py_GT);
  runtime::set_item(table, py::str("limited_features_issue"),
                    a.global("np").attr("where")(limited, py::str("limited_features_issue"), py::str("no_issue")));
  return table;
}

py::object split_json(py::handle table) { return table.attr("to_json")(py::arg("orient") = "split"); }

py::object rank_within_segment(py::handle table, const char* column) {
  py::object groups = table.attr("groupby")(names({"segment"}));
  // Descending rank: the largest value in each segment gets rank 1, and ties share pandas' default
  // average rank.
  return get_item(groups, py::str(column)).attr("rank")(py::arg("ascending") = false);
}

py::object selected_rows(Args& a, py::handle x, py::handle mask) {
  py::object ndarray = a.global("np").attr("ndarray");
  const std::optional<kernels::Column> m = bridge::native_column(mask);
  // The fast path needs a plain ndarray, not a subclass, so that no overridden indexing is
  // bypassed; the mask must also be a native boolean column.
  if (m && m->dtype == kernels::DType::Bool && runtime::is_exactly(x, ndarray)) {
    py::tuple shape = x.attr("shape");
    // The mask's length must match the rows; on a mismatch, the numpy path below runs and raises
    // numpy's own error.
    if (py::len(shape) >= 1 && shape[0].cast<Py_ssize_t>() == static_cast<Py_ssize_t>(m->size)) {
      const kernels::Column column = *m;
      return py::int_(bridge::count_without_gil(column.size, {mask}, [&] { return kernels::count_true(column); }));
    }
  }
  // Non-boolean masks, such as index lists, and other table types are left to numpy's own
  // indexing.
  return get_item(get_item(x, mask).attr("shape"), py::int_(0));
}

namespace {

// What pandas infers for an object array of real numbers only (NaN among them).
constexpr const char* kRealKinds[] = {"integer", "integer-na", "floating", "mixed-integer-float", "boolean",
                                      "decimal"};

enum class Form { numbers, objects_of_numbers, other };

Form form_of(Args& a, py::handle values) {
  py::object array = a.global("np").attr("asarray")(values);
  const std::string kind = py::str(array.attr("dtype").attr("kind"));
  // Kinds b, i, u, f and c (bool, signed and unsigned integers, floats, complex) count as numbers,
  // e.g. an int64 array of kind "i".
  if (kind.size() == 1 && std::string("biufc").find(kind[0]) != std::string::npos) return Form::numbers;
  if (kind != "O") return Form::other;
  // An empty object array is handed back unchanged, as numbers, without asking pandas to infer a
  // type for nothing.
  if (py::len(array) == 0) return Form::numbers;
  const std::string inferred =
      py::str(a.global("pd").attr("api").attr("types").attr("infer_dtype")(array, py::arg("skipna") = false));
  for (const char* real_kind : kRealKinds) {
    if (inferred == real_kind) return Form::objects_of_numbers;
  }
  return Form::other;
}

// `pd.Series(np.asarray(values, dtype=object))`: the values as a column of objects (a lone value as a
// column of one).
py::object object_column(Args& a, py::handle values) {
  // The object dtype keeps each value as it is, so a mix such as 1 and "a" is not coerced to one
  // common type before coding.
  py::object objects = a.global("np").attr("asarray")(values, py::arg("dtype") = "object");
  return a.global("pd").attr("Series")(objects);
}

}  // namespace

std::optional<py::object> protected_numbers(Args& a, py::handle values) {
  py::object np = a.global("np");
  switch (form_of(a, values)) {
    case Form::numbers:
      return py::reinterpret_borrow<py::object>(values);
    case Form::objects_of_numbers:  // numpy's means and correlations take no objects
      return np.attr("asarray")(values, py::arg("dtype") = np.attr("float64"));
    case Form::other:
      break;
  }
  return std::nullopt;
}

py::object protected_codes(Args& a, py::handle train, py::handle valid, py::handle privileged,
                           py::handle unprivileged) {
  py::list parts;
  parts.append(object_column(a, train));
  parts.append(object_column(a, valid));
  // The two groups' values join the pool, so they take part in the sort order even when no row
  // holds them.
  parts.append(object_column(a, py::make_tuple(privileged, unprivileged)));
  // The training part's length is taken before concatenation: with 5 training rows, 3 validation
  // rows and the 2 group values, 10 values are coded, and codes[0:5] are returned.
  const std::size_t rows = py::len(parts[0]);
  py::object column = a.global("pd").attr("concat")(parts, py::arg("ignore_index") = true);
  py::object codes = transforms::column_codes(a, column);
  return get_item(codes, py::slice(py::int_(0), py::int_(rows), py::none()));
}

}  // namespace vexo::pipelines::steps::tables
