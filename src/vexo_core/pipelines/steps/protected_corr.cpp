// Protected-group statistics, second and third stage: which features stand in for the protected
// attribute, and which go with the label differently in the two groups. Correlations are numpy's own
// (a threshold compares them, and a hand-made one differs in the last bit).
#include "runtime/protocols.hpp"
#include "vexo_core/pipelines/steps/protected_stats.hpp"

namespace vexo::pipelines::steps::protected_stats {

namespace {

using runtime::get_item;
using tables::store_of;

py::object column(py::handle rows, Py_ssize_t i) {
  return get_item(rows, py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt), py::int_(i)));
}

// `np.corrcoef(a, b)[0][1]`. A column constant within the rows, or fewer than two rows, has no
// correlation: NaN, which numpy gives with notices the caller did nothing to cause. Fewer than two rows
// never reach numpy (its notice there is a Python warning); for the constant column numpy's
// floating-point notices are silenced around this one call.
py::object correlation(Args& a, py::handle x, py::handle y) {
  py::object np = a.global("np");
  const std::size_t rows = py::len(x);
  if (rows < 2 && py::len(y) == rows) return np.attr("float64")(np.attr("nan"));
  py::object matrix;
  runtime::with_context(np.attr("errstate")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore"),
                        [&](py::handle) { matrix = np.attr("corrcoef")(x, y); });
  return get_item(get_item(matrix, py::int_(0)), py::int_(1));
}

py::object feature_names(Args& a) { return store_of(a).attr("dataset").attr("get_dataset_column_names")(); }

// The table of a stage's rows, ranked within each segment by `rank_of` into `rank_column`, sorted by
// segment and rank.
StageTables ranked_stage(Args& a, py::list rows, py::list columns, const char* rank_of, const char* rank_column,
                         bool ascending) {
  py::object table = a.global("pd").attr("DataFrame")(rows, py::arg("columns") = columns);
  runtime::set_item(table, py::str(rank_column), tables::rank_within_segment(table, rank_of));
  table = table.attr("sort_values")(py::arg("by") = tables::names({"segment", rank_column}),
                                    py::arg("ascending") = ascending);
  py::object clean = tables::with_enough_rows(a, table);
  return {table, clean, tables::split_json(clean)};
}

// The training rows' protected values as the correlations take them: as they are when they are numbers,
// else as the codes EncodeLabels gives the protected column.
py::object training_numbers(Args& a) {
  py::object dataset = store_of(a).attr("dataset");
  py::object train = dataset.attr("protected_train");
  if (auto numbers = tables::protected_numbers(a, train)) return *numbers;
  py::object bias_params = store_of(a).attr("bias_params");
  return tables::protected_codes(a, train, dataset.attr("protected_valid"), bias_params.attr("privileged"),
                                 bias_params.attr("unprivileged"));
}

// `protected`: the training rows' protected values as numbers (training_numbers).
void append_proxy_rows(Args& a, py::handle label, py::handle protected_, py::list& rows) {
  py::handle self = a[0];
  py::object segment_mask = get_item(store_of(a).attr("segment_labels"), label);
  py::object segment_rows = get_item(store_of(a).attr("dataset").attr("x_train"), segment_mask);
  py::object group_volume = get_item(segment_rows.attr("shape"), py::int_(0));
  py::object segment_protected = get_item(protected_, segment_mask);
  const Py_ssize_t features = py::len(feature_names(a));
  for (Py_ssize_t i = 0; i < features; ++i) {
    py::object name = get_item(feature_names(a), py::int_(i));
    py::object corr = correlation(a, column(segment_rows, i), segment_protected);
    const bool proxy =
        runtime::truthy(runtime::compare(a.global("np").attr("absolute")(corr), self.attr("proxy_threshold"), Py_GT));
    rows.append(py::make_tuple(label, name, corr, py::str(proxy ? "proxy_issue" : "no_issue"), group_volume));
  }
}

// `(protected_train == value) & segment_mask`
py::object group_mask(Args& a, py::handle segment_mask, const char* group) {
  py::object match = equal_elementwise(a, store_of(a).attr("dataset").attr("protected_train"), "protected_train",
                                       store_of(a).attr("bias_params").attr(group), group);
  return runtime::bit_and(match, segment_mask);
}

void append_difference_rows(Args& a, py::handle label, py::list& rows) {
  py::handle self = a[0];
  py::object np = a.global("np");
  py::object segment_mask = get_item(store_of(a).attr("segment_labels"), label);
  py::object dataset = store_of(a).attr("dataset");
  py::object group_volume = tables::selected_rows(a, dataset.attr("x_train"), segment_mask);
  py::object mask_priv = group_mask(a, segment_mask, "privileged");
  py::object mask_unpriv = group_mask(a, segment_mask, "unprivileged");
  // Each group's rows are selected once and cut into columns.
  py::object rows_priv = get_item(dataset.attr("x_train"), mask_priv);
  py::object labels_priv = get_item(dataset.attr("y_train"), mask_priv);
  py::object rows_unpriv = get_item(dataset.attr("x_train"), mask_unpriv);
  py::object labels_unpriv = get_item(dataset.attr("y_train"), mask_unpriv);
  const Py_ssize_t features = py::len(feature_names(a));
  for (Py_ssize_t i = 0; i < features; ++i) {
    py::object name = get_item(feature_names(a), py::int_(i));
    py::object corr_priv = np.attr("absolute")(correlation(a, column(rows_priv, i), labels_priv));
    py::object corr_unpriv = np.attr("absolute")(correlation(a, column(rows_unpriv, i), labels_unpriv));
    py::object difference = np.attr("absolute")(corr_unpriv - corr_priv);
    const bool small = runtime::truthy(runtime::compare(difference, self.attr("correlation_threshold"), Py_LT));
    rows.append(py::make_tuple(label, name, corr_priv, corr_unpriv, difference,
                               py::str(small ? "no_issue" : "correlation_issue"), group_volume));
  }
}

}  // namespace

StageTables proxy_correlations(Args& a) {
  py::list rows;
  // Made at the first segment (a null handle until then): without a segment the step reads neither the
  // dataset nor the bias question.
  py::object protected_;
  for (py::handle label : store_of(a).attr("segment_labels")) {
    if (!protected_) protected_ = training_numbers(a);
    append_proxy_rows(a, label, protected_, rows);
  }
  return ranked_stage(a, rows,
                      tables::names({"segment", "feature_name", "correlation", "proxy_issue", "group_volume"}),
                      "correlation", "rank_proxy", true);
}

StageTables label_correlation_differences(Args& a) {
  py::list rows;
  for (py::handle label : store_of(a).attr("segment_labels")) append_difference_rows(a, label, rows);
  return ranked_stage(a, rows,
                      tables::names({"segment", "feature_name", "corr_privileged", "corr_unprivileged",
                                     "correlation_difference", "correlation_issue", "group_volume"}),
                      "correlation_difference", "rank_corr_diff", false);
}

}  // namespace vexo::pipelines::steps::protected_stats
