// Protected-group statistics, first stage: per segment, the training rows of each group with each
// outcome, and whether a group is missing, under-sampled or skewed.
#include <cstdint>

#include "runtime/protocols.hpp"
#include "vexo_core/pipelines/steps/protected_stats.hpp"

namespace vexo::pipelines::steps::protected_stats {

namespace {

using runtime::get_item;
using tables::store_of;

// Training-row counts within one segment, split by group (privileged or unprivileged) and outcome
// (positive or negative).
struct Volumes {
  std::int64_t priv_pos, priv_neg, unpriv_pos, unpriv_neg;

  // An empty cell makes every verdict missing_sample; it also keeps the divisions below off a zero
  // denominator, since priv() or unpriv() can only be zero when two of these counts are.
  bool missing() const { return priv_pos == 0 || priv_neg == 0 || unpriv_pos == 0 || unpriv_neg == 0; }
  std::int64_t priv() const { return priv_neg + priv_pos; }
  std::int64_t unpriv() const { return unpriv_neg + unpriv_pos; }
};

// `100 * (1 + (mine - other) / (mine + other))`: a group's size as a percentage of the mean size of
// the two. Python divides two integers below 2**53 exactly as doubles do.
double share_of_mean(std::int64_t mine, std::int64_t other) {
  // Example: mine 30, other 70 gives (30 - 70) / 100 = -0.4, so 60.0; equal sizes give 100.0, and
  // the two shares of a pair always add to 200.
  const double quotient = static_cast<double>(mine - other) / static_cast<double>(mine + other);
  return 100.0 * (1.0 + quotient);
}

// The double becomes a Python float and is compared by Python's rules with whatever type the
// threshold has.
bool less_than(double value, py::handle threshold) {
  return runtime::truthy(runtime::compare(py::float_(value), threshold, Py_LT));
}
bool greater_than(double value, py::handle threshold) {
  return runtime::truthy(runtime::compare(py::float_(value), threshold, Py_GT));
}

const char* low_sample_issue(py::handle self, const Volumes& v) {
  if (v.missing()) return "missing_sample";
  py::object threshold = self.attr("sampling_threshold");
  // Example with threshold 80: priv 90, unpriv 10 gives an unprivileged share of 100 * (1 -
  // 80/100) = 20, so low_unpriv_sample; the unprivileged check wins when both are below.
  if (less_than(share_of_mean(v.unpriv(), v.priv()), threshold)) return "low_unpriv_sample";
  if (less_than(share_of_mean(v.priv(), v.unpriv()), threshold)) return "low_priv_sample";
  return "no_issue";
}

const char* skew_issue(py::handle self, const Volumes& v) {
  if (v.missing()) return "missing_sample";
  // Positive-outcome rate of each group. Example: 40 of 100 privileged is 0.4 and 30 of 50
  // unprivileged is 0.6; a difference of 0.2 over a threshold of 0.1 gives skewed_priv_sample.
  const double priv_share = static_cast<double>(v.priv_pos) / static_cast<double>(v.priv());
  const double unpriv_share = static_cast<double>(v.unpriv_pos) / static_cast<double>(v.unpriv());
  py::object threshold = self.attr("skew_threshold");
  if (greater_than(unpriv_share - priv_share, threshold)) return "skewed_priv_sample";
  if (greater_than(priv_share - unpriv_share, threshold)) return "skewed_unpriv_sample";
  return "no_issue";
}

// `(outcome_match & group_match & segment_mask)` counted as rows of x_train.
std::int64_t volume(Args& a, py::handle x_train, py::handle outcome_match, py::handle group_match,
                    py::handle segment_mask) {
  // The three boolean masks are combined element-wise, so all must have one entry per training
  // row.
  py::object mask = runtime::bit_and(runtime::bit_and(outcome_match, group_match), segment_mask);
  return tables::selected_rows(a, x_train, mask).cast<std::int64_t>();
}

py::tuple sampling_row(Args& a, py::handle label) {
  py::handle self = a[0];
  py::object segment_mask = get_item(store_of(a).attr("segment_labels"), label);
  py::object dataset = store_of(a).attr("dataset");
  py::object x_train = dataset.attr("x_train");
  py::object group_volume = tables::selected_rows(a, x_train, segment_mask);

  py::object bias_params = store_of(a).attr("bias_params");
  py::object y_train = dataset.attr("y_train");
  py::object protected_train = dataset.attr("protected_train");
  // Each comparison goes through equal_elementwise, so a label of the wrong type stops the step
  // with a ValueError instead of counting zero rows.
  py::object positive =
      equal_elementwise(a, y_train, "y_train", bias_params.attr("positive_outcome_label"), "positive_outcome_label");
  py::object negative =
      equal_elementwise(a, y_train, "y_train", bias_params.attr("negative_outcome_label"), "negative_outcome_label");
  py::object privileged =
      equal_elementwise(a, protected_train, "protected_train", bias_params.attr("privileged"), "privileged");
  py::object unprivileged =
      equal_elementwise(a, protected_train, "protected_train", bias_params.attr("unprivileged"), "unprivileged");

  Volumes v{};
  v.priv_pos = volume(a, x_train, positive, privileged, segment_mask);
  v.priv_neg = volume(a, x_train, negative, privileged, segment_mask);
  v.unpriv_pos = volume(a, x_train, positive, unprivileged, segment_mask);
  v.unpriv_neg = volume(a, x_train, negative, unprivileged, segment_mask);

  // The field order must match the column names in sample_volumes: sample_issue1 is the missing
  // check alone, sample_issue2 the low-sample verdict, sample_issue3 the skew verdict.
  return py::make_tuple(label, v.priv_pos, v.priv_neg, v.unpriv_pos, v.unpriv_neg,
                        py::str(v.missing() ? "missing_sample" : "no_issue"), py::str(low_sample_issue(self, v)),
                        py::str(skew_issue(self, v)), group_volume);
}

}  // namespace

StageTables sample_volumes(Args& a) {
  py::list rows;
  // One row per segment, in the iteration order of segment_labels.
  for (py::handle label : store_of(a).attr("segment_labels")) rows.append(sampling_row(a, label));
  py::object table = a.global("pd").attr("DataFrame")(
      rows, py::arg("columns") = tables::names({"segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos",
                                                "vol_unpriv_neg", "sample_issue1", "sample_issue2", "sample_issue3",
                                                "group_volume"}));
  // Both the full table and the rows of segments with enough training rows are returned; only the
  // latter is turned into JSON.
  py::object clean = tables::with_enough_rows(a, table);
  return {table, clean, tables::split_json(clean)};
}

}  // namespace vexo::pipelines::steps::protected_stats
