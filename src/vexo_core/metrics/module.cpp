// vexo_core.metrics: accuracy and fairness measures over arrays of predictions and labels.
//
// Every value is what the plain numpy expression gives (counts are the builtin sum of a boolean
// array, rates the true quotient of two counts). When the inputs are 1-D numpy arrays that numpy
// compares in their own dtype, the counting kernels compute the same counts in one pass without
// materialising boolean arrays; anything else (text, objects, mixed dtypes, other containers) goes
// through the numpy expression itself.
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kernels/metrics.hpp"
#include "runtime/errors.hpp"
#include "runtime/function.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/metrics/quiet.hpp"
#include "vexo_core/modules.hpp"
#include "vexo_core/numpy_bridge.hpp"

namespace vexo::metrics {

namespace {

using runtime::Args;
using runtime::get_item;
namespace k = kernels;
using bridge::check_lengths;
using bridge::check_one_dimensional;
using bridge::count_without_gil;
using bridge::float64_scalar;
using bridge::GroupCodes;
using bridge::int64_scalar;
using bridge::native_column;
using bridge::native_value;
using bridge::object_text_codes;
using bridge::plain_values;
using bridge::PlainValues;
using bridge::same_index;
using bridge::text_column;
using bridge::text_value;
using bridge::without_gil;

// ---- Python expressions ----

py::object eq(py::handle a, py::handle b) { return runtime::compare(a, b, Py_EQ); }

// `(a == b) & (c == d)`, the comparisons made left to right as Python makes them (C++ leaves the
// order of function arguments open, and a comparison may warn, raise or have effects).
py::object both_equal(py::handle a, py::handle b, py::handle c, py::handle d) {
  py::object left = eq(a, b);
  py::object right = eq(c, d);
  return left & right;
}

py::object nan(Args& a) { return a.global("np").attr("nan"); }

// Both arrays one-dimensional (each named as the caller named it), then of one length.
void check_pair(Args& a, py::handle first, const char* first_name, py::handle second, const char* second_name) {
  py::object np = a.global("np");
  check_one_dimensional(np, first, first_name);
  check_one_dimensional(np, second, second_name);
  check_lengths(first, first_name, second, second_name);
}

py::dict entry(const char* key, py::handle value) {
  py::dict d;
  d[key] = value;
  return d;
}

// `sum(x)`: a boolean numpy array is counted natively (numpy.int64, or the int 0 when empty, as the
// builtin gives); anything else goes through the builtin.
py::object count(Args& a, py::handle x) {
  const std::optional<k::Column> c = native_column(x);
  if (c && c->dtype == k::DType::Bool) {
    if (c->size == 0) return py::int_(0);
    return int64_scalar(count_without_gil(c->size, {x}, [&] { return k::count_true(*c); }));
  }
  return a.global("sum")(x);
}

// A kernel count as `sum` would have returned it over `rows` booleans.
py::object count_value(std::int64_t n, std::size_t rows) {
  return rows == 0 ? py::object(py::int_(0)) : int64_scalar(n);
}

// `hits / support if support != 0 else np.nan`, from kernel counts.
py::object rate(Args& a, std::int64_t hits, std::int64_t support) {
  if (support == 0) return nan(a);
  return float64_scalar(static_cast<double>(hits) / static_cast<double>(support));
}

// `round(mean, 2)` of `equal` agreeing rows out of `rows` (> 0), as numpy rounds a float64.
py::object rounded_share(std::int64_t equal, std::size_t rows) {
  return float64_scalar(k::round_decimals(static_cast<double>(equal) / static_cast<double>(rows), 2));
}

// Whether a QuietEmptyGroups is alive: per thread, as each thread makes its own metric calls.
thread_local bool quiet_empty_groups = false;

// `round(equal.mean(), 2)` of an empty boolean array, without numpy's notices: the mean of no rows is
// numpy's own `0.0 / 0` (the same NaN, its sign included), divided with the invalid-value notice off.
py::object quiet_empty_mean(Args& a) {
  py::object np = a.global("np");
  py::object mean;
  runtime::with_context(np.attr("errstate")(py::arg("invalid") = "ignore"),
                        [&](py::handle) { mean = np.attr("float64")(0.0) / py::int_(0); });
  return a.global("round")(mean, 2);
}

bool empty_bool_array(py::handle x) {
  const std::optional<k::Column> c = native_column(x);
  return c && c->dtype == k::DType::Bool && c->size == 0;
}

// ---- the single metrics ----

py::object accuracy_value(Args& a, py::handle pred_in, py::handle label_in) {
  py::object np = a.global("np");
  py::object pred = np.attr("asarray")(pred_in);
  py::object label = np.attr("asarray")(label_in);
  check_pair(a, pred, "pred", label, "label");
  const std::optional<k::Column> p = native_column(pred);
  const std::optional<k::Column> l = native_column(label);
  // Empty arrays take numpy's own path: the mean of nothing is NaN with numpy's warning (without it
  // in a step's quiet calls).
  if (p && l && p->dtype == l->dtype && p->size > 0) {
    const std::int64_t equal = count_without_gil(p->size, {pred, label}, [&] { return k::count_equal(*p, *l); });
    return rounded_share(equal, p->size);
  }
  py::object equal = eq(pred, label);
  if (quiet_empty_groups && empty_bool_array(equal)) return quiet_empty_mean(a);
  return a.global("round")(equal.attr("mean")(), 2);
}

// The rate of rows predicted right among those whose label is `outcome`.
py::object outcome_rate_value(Args& a, py::handle pred, py::handle label, py::handle outcome) {
  check_pair(a, pred, "pred", label, "label");
  const std::optional<k::Column> p = native_column(pred);
  const std::optional<k::Column> l = native_column(label);
  if (p && l && p->dtype == l->dtype) {
    if (const std::optional<k::Scalar> v = native_value(outcome, l->dtype)) {
      const k::OutcomeCounts c =
          count_without_gil(p->size, {pred, label}, [&] { return k::outcome_counts(*p, *l, *v); });
      return rate(a, c.hits, c.support);
    }
  }
  py::object correct = count(a, both_equal(pred, label, label, outcome));
  py::object actual = count(a, eq(label, outcome));
  if (runtime::truthy(runtime::compare(actual, py::int_(0), Py_NE))) return correct / actual;
  return nan(a);
}

py::object predicted_share_value(Args& a, py::handle pred, py::handle outcome) {
  check_one_dimensional(a.global("np"), pred, "pred");
  if (const std::optional<k::Column> p = native_column(pred)) {
    if (const std::optional<k::Scalar> v = native_value(outcome, p->dtype)) {
      const std::int64_t matches = count_without_gil(p->size, {pred}, [&] { return k::count_value(*p, *v); });
      if (p->size == 0) return nan(a);
      return float64_scalar(static_cast<double>(matches) / static_cast<double>(p->size));
    }
  }
  py::object positives = count(a, eq(pred, outcome));
  const std::size_t rows = py::len(pred);
  if (rows != 0) return positives / py::int_(rows);
  return nan(a);
}

py::object accuracy(Args& a) { return entry("accuracy", accuracy_value(a, a["pred"], a["label"])); }

py::object true_pos_rate(Args& a) {
  return entry("true_pos_rate", outcome_rate_value(a, a["pred"], a["label"], a["positive_outcome_label"]));
}

py::object true_neg_rate(Args& a) {
  return entry("true_neg_rate", outcome_rate_value(a, a["pred"], a["label"], a["negative_outcome_label"]));
}

py::object demographic_parity(Args& a) {
  return entry("demographic_parity", predicted_share_value(a, a["pred"], a["positive_outcome_label"]));
}

// An alias calls whatever the module holds under `target` now, with exactly three keywords.
py::object alias(Args& a, const char* own, const char* target, const char* outcome_param) {
  py::object result = a.global(target)(py::arg("pred") = a["pred"], py::arg("label") = a["label"],
                                       py::arg(outcome_param) = a[outcome_param]);
  return entry(own, get_item(result, py::str(target)));
}

py::object equal_odds_tpr(Args& a) { return alias(a, "equal_odds_tpr", "true_pos_rate", "positive_outcome_label"); }
py::object equal_odds_tnr(Args& a) { return alias(a, "equal_odds_tnr", "true_neg_rate", "negative_outcome_label"); }
py::object equal_opportunity(Args& a) {
  return alias(a, "equal_opportunity", "true_pos_rate", "positive_outcome_label");
}

// ---- recognising the module's own metrics ----

using MetricImpl = py::object (*)(Args&);

enum class Measure { Accuracy, TruePosRate, TrueNegRate, DemographicParity };

struct OwnMetric {
  MetricImpl impl;
  const char* name;
  Measure measure;
  const char* delegate;  // an alias: the module global it calls
};

constexpr std::array kOwnMetrics = {
    OwnMetric{&accuracy, "accuracy", Measure::Accuracy, nullptr},
    OwnMetric{&true_pos_rate, "true_pos_rate", Measure::TruePosRate, nullptr},
    OwnMetric{&true_neg_rate, "true_neg_rate", Measure::TrueNegRate, nullptr},
    OwnMetric{&demographic_parity, "demographic_parity", Measure::DemographicParity, nullptr},
    OwnMetric{&equal_odds_tpr, "equal_odds_tpr", Measure::TruePosRate, "true_pos_rate"},
    OwnMetric{&equal_odds_tnr, "equal_odds_tnr", Measure::TrueNegRate, "true_neg_rate"},
    OwnMetric{&equal_opportunity, "equal_opportunity", Measure::TruePosRate, "true_pos_rate"},
};

const OwnMetric* own_metric_of(py::handle fn) {
  const runtime::Impl* impl = runtime::native_impl(fn);
  if (!impl) return nullptr;
  const MetricImpl* target = impl->target<MetricImpl>();
  if (!target) return nullptr;
  for (const OwnMetric& m : kOwnMetrics) {
    if (m.impl == *target) return &m;
  }
  return nullptr;
}

// The measure `metric` computes when calling it is known to be exactly one of the module's
// metrics: one of its functions, still under its own name (the combinators read the value under
// `metric.__name__`), and for an alias, the module still holding the original it delegates to.
std::optional<Measure> own_measure(Args& a, py::handle metric) {
  const OwnMetric* m = own_metric_of(metric);
  if (!m) return std::nullopt;
  py::object name = metric.attr("__name__");
  if (!py::isinstance<py::str>(name) || !name.equal(py::str(m->name))) return std::nullopt;
  if (m->delegate) {
    const OwnMetric* target = own_metric_of(a.global(m->delegate));
    if (!target || target->delegate || target->measure != m->measure) return std::nullopt;
  }
  return m->measure;
}

// ---- the combinators ----

struct GroupValues {
  py::object privileged;
  py::object unprivileged;
};

// pred and label read as plain arrays (the values of a Series included), and how the metric's own
// expressions type their results on them: counts over a Series are Python ints (the builtin sum of
// its Python bools), over an array numpy.int64.
struct PredLabel {
  k::Column pred, label;
  py::object pred_values, label_values;
  py::object series;  // a Series among the two, or none
  bool pred_series = false, label_series = false;
};

std::optional<PredLabel> pred_label(py::handle pred, py::handle label) {
  std::optional<PlainValues> p = plain_values(pred);
  if (!p) return std::nullopt;
  std::optional<PlainValues> l = plain_values(label);
  if (!l) return std::nullopt;
  const std::optional<k::Column> pc = native_column(p->array);
  const std::optional<k::Column> lc = native_column(l->array);
  if (!pc || !lc || pc->dtype != lc->dtype) return std::nullopt;
  PredLabel in{*pc, *lc, p->array, l->array, py::none(), !p->series.is_none(), !l->series.is_none()};
  // Two Series compare position by position only on equal indexes (else pandas aligns or refuses).
  if (in.pred_series && in.label_series && !same_index(p->series, l->series)) return std::nullopt;
  in.series = in.pred_series ? p->series : l->series;
  return in;
}

// Whether a Series `other` (or none) selects and compares in step with the Series among pred and label.
bool in_step(const PredLabel& in, py::handle other) {
  return other.is_none() || in.series.is_none() || same_index(in.series, other);
}

// The kernel measure of `measure`, with the outcome it compares pred or label with.
struct Counting {
  k::GroupMeasure how = k::GroupMeasure::Agreement;
  k::Scalar outcome = k::Scalar::of(false);  // unread for Agreement
};

std::optional<Counting> counting(Args& a, Measure measure, k::DType dtype) {
  k::GroupMeasure how = k::GroupMeasure::OutcomeRate;
  const char* outcome_param = "positive_outcome_label";
  switch (measure) {
    case Measure::Accuracy: return Counting{};
    case Measure::TruePosRate: break;
    case Measure::TrueNegRate: outcome_param = "negative_outcome_label"; break;
    case Measure::DemographicParity: how = k::GroupMeasure::PredictedShare; break;
  }
  const std::optional<k::Scalar> outcome = native_value(a[outcome_param], dtype);
  if (!outcome) return std::nullopt;
  return Counting{how, *outcome};
}

// `hits / support` as the metric's expressions give it: a Python float for two Python ints.
py::object quotient(std::int64_t hits, std::int64_t support, bool python_ints) {
  const double q = static_cast<double>(hits) / static_cast<double>(support);
  if (python_ints) return py::float_(q);
  return float64_scalar(q);
}

// One group's value of `measure` from its kernel counts, as the metric gives it for the group's rows.
py::object group_value(Args& a, Measure measure, const PredLabel& in, const k::GroupCounts& c) {
  switch (measure) {
    case Measure::Accuracy:
      if (c.rows == 0) {
        // An empty group: numpy's mean of nothing, with its warning, as the metric itself gives (and
        // without it, as the metric gives it, in a step's quiet calls).
        py::object none = py::slice(0, 0, 1);
        return accuracy_value(a, get_item(in.pred_values, none), get_item(in.label_values, none));
      }
      return rounded_share(c.equal, static_cast<std::size_t>(c.rows));
    case Measure::TruePosRate:
    case Measure::TrueNegRate:
      // Over a Series label both counts are Python ints; else the support is numpy's.
      if (c.support == 0) return nan(a);
      return quotient(c.hits, c.support, in.label_series);
    case Measure::DemographicParity:
      if (c.rows == 0) return nan(a);
      return quotient(c.matches, c.rows, in.pred_series);
  }
  return py::none();
}

// The group counts of a column of group codes (kernels::kPrivileged, kernels::kUnprivileged).
std::array<k::GroupCounts, 2> coded_counts(const PredLabel& in, const Counting& how, GroupCodes held) {
  const k::GroupCode* data = held->data();
  return count_without_gil(
      in.pred.size, {in.pred_values, in.label_values},
      [&] { return k::coded_group_counts(in.pred, in.label, data, how.how, how.outcome); }, held);
}

// Both groups' counts in one pass, when the protected column is one the kernels or the text codes
// read and both group values compare with it as plain values: numbers numpy compares in the
// column's type, or texts.
std::optional<std::array<k::GroupCounts, 2>> column_counts(Args& a, const PredLabel& in, const Counting& how) {
  std::optional<PlainValues> g = plain_values(a["protected"]);
  if (!g || !in_step(in, g->series)) return std::nullopt;
  if (const std::optional<k::Column> column = native_column(g->array)) {
    if (column->size != in.pred.size) return std::nullopt;
    const std::optional<k::Scalar> privileged = native_value(a["privileged"], column->dtype);
    const std::optional<k::Scalar> unprivileged = native_value(a["unprivileged"], column->dtype);
    if (!privileged || !unprivileged) return std::nullopt;
    return count_without_gil(in.pred.size, {in.pred_values, in.label_values, g->array}, [&] {
      return k::group_counts(in.pred, in.label, *column, *privileged, *unprivileged, how.how, how.outcome);
    });
  }
  if (const std::optional<k::TextColumn> text = text_column(g->array)) {
    if (text->size != in.pred.size) return std::nullopt;
    const std::optional<std::u32string> privileged = text_value(a["privileged"]);
    const std::optional<std::u32string> unprivileged = text_value(a["unprivileged"]);
    if (!privileged || !unprivileged) return std::nullopt;
    auto codes = std::make_shared<std::vector<k::GroupCode>>(text->size);
    without_gil(text->size, [&] { k::text_codes(*text, *privileged, *unprivileged, codes->data()); });
    return coded_counts(in, how, std::move(codes));
  }
  if (std::optional<GroupCodes> codes = object_text_codes(g->array, a["privileged"], a["unprivileged"])) {
    if ((*codes)->size() != in.pred.size) return std::nullopt;
    return coded_counts(in, how, std::move(*codes));
  }
  return std::nullopt;
}

// The counts of the rows a mask (`protected == value`, made by the caller) selects, when it is a
// boolean array or Series that selects them position by position.
std::optional<k::GroupCounts> mask_counts(const PredLabel& in, const Counting& how, py::handle mask) {
  std::optional<PlainValues> m = plain_values(mask);
  if (!m || !in_step(in, m->series)) return std::nullopt;
  const std::optional<k::Column> column = native_column(m->array);
  if (!column || column->dtype != k::DType::Bool || column->size != in.pred.size) return std::nullopt;
  const k::Scalar yes = k::Scalar::of(true), no = k::Scalar::of(false);
  return count_without_gil(in.pred.size, {in.pred_values, in.label_values, m->array}, [&] {
    return k::group_counts(in.pred, in.label, *column, yes, no, how.how, how.outcome)[0];
  });
}

py::object metric_on_rows(Args& a, py::handle mask) {
  py::handle metric = a["metric"];
  py::object pred = get_item(a["pred"], mask);
  py::object label = get_item(a["label"], mask);
  py::object result = metric(py::arg("pred") = pred, py::arg("label") = label,
                             py::arg("positive_outcome_label") = a["positive_outcome_label"],
                             py::arg("negative_outcome_label") = a["negative_outcome_label"]);
  return get_item(result, metric.attr("__name__"));
}

// The two group values of one of the module's metrics from kernel counts over pred and label read
// as plain arrays; nothing when they are not. The protected column is read natively when it can
// be, else each group's mask is the comparison itself, made once, group after group as the metric
// would be called.
std::optional<GroupValues> fused_group_values(Args& a, Measure measure) {
  const std::optional<PredLabel> in = pred_label(a["pred"], a["label"]);
  if (!in) return std::nullopt;
  const std::optional<Counting> how = counting(a, measure, in->pred.dtype);
  if (!how) return std::nullopt;

  if (const auto counts = column_counts(a, *in, *how)) {
    // In the order the metric would be called: the privileged group first.
    py::object privileged_value = group_value(a, measure, *in, (*counts)[0]);
    py::object unprivileged_value = group_value(a, measure, *in, (*counts)[1]);
    return GroupValues{privileged_value, unprivileged_value};
  }
  py::object values[2];
  const char* groups[2] = {"privileged", "unprivileged"};
  for (int g = 0; g < 2; ++g) {
    py::object mask = eq(a["protected"], a[groups[g]]);
    const std::optional<k::GroupCounts> counts = mask_counts(*in, *how, mask);
    values[g] = counts ? group_value(a, measure, *in, *counts) : metric_on_rows(a, mask);
  }
  return GroupValues{values[0], values[1]};
}

py::object metric_on_group(Args& a, py::handle group_value) {
  return metric_on_rows(a, eq(a["protected"], group_value));
}

GroupValues group_values(Args& a) {
  check_pair(a, a["pred"], "pred", a["label"], "label");
  check_one_dimensional(a.global("np"), a["protected"], "protected");
  check_lengths(a["pred"], "pred", a["protected"], "protected");
  if (const std::optional<Measure> measure = own_measure(a, a["metric"])) {
    if (std::optional<GroupValues> fused = fused_group_values(a, *measure)) return std::move(*fused);
  }
  py::object privileged_value = metric_on_group(a, a["privileged"]);
  py::object unprivileged_value = metric_on_group(a, a["unprivileged"]);
  return GroupValues{privileged_value, unprivileged_value};
}

py::object metric_protected(Args& a) {
  GroupValues v = group_values(a);
  py::dict d;
  d[a["metric"].attr("__name__")] = py::make_tuple("privileged", v.privileged, "unprivileged", v.unprivileged);
  return d;
}

py::object metric_diff(Args& a) {
  GroupValues v = group_values(a);
  // A plain difference: NaN exactly when either group's value is NaN. (A 0 for the unprivileged
  // group is the most biased case, not an undefined one.)
  py::dict d;
  d[a["metric"].attr("__name__")] = v.privileged - v.unprivileged;
  return d;
}

// ---- prediction changes ----

py::object predictions_changed(Args& a) {
  py::handle before = a["predi"];
  py::handle after = a["predf"];
  py::handle pos = a["positive_outcome_label"];
  py::handle neg = a["negative_outcome_label"];
  check_pair(a, before, "predi", after, "predf");

  py::dict d;
  const std::optional<k::Column> b = native_column(before);
  const std::optional<k::Column> f = native_column(after);
  if (b && f && b->dtype == f->dtype) {
    const std::optional<k::Scalar> p = native_value(pos, b->dtype);
    const std::optional<k::Scalar> n = native_value(neg, b->dtype);
    if (p && n) {
      const k::FlipCounts c =
          count_without_gil(b->size, {before, after}, [&] { return k::flip_counts(*b, *f, *p, *n); });
      const std::size_t rows = b->size;
      d["pos_outcome_changed"] = count_value(c.pos_to_neg, rows);
      d["neg_outcome_changed"] = count_value(c.neg_to_pos, rows);
      d["all_outcome_changed"] = count_value(c.pos_to_neg + c.neg_to_pos, rows);
      d["count_all_pos_changed"] = count_value(c.pos_after - c.pos_before, rows);
      d["count_all_neg_changed"] = count_value(c.neg_after - c.neg_before, rows);
      return d;
    }
  }
  // Each count as its own statement: the comparisons run in the order the expressions read.
  py::object pos_changed = count(a, both_equal(before, pos, after, neg));
  py::object neg_changed = count(a, both_equal(before, neg, after, pos));
  d["pos_outcome_changed"] = pos_changed;
  d["neg_outcome_changed"] = neg_changed;
  d["all_outcome_changed"] = pos_changed + neg_changed;
  py::object pos_after = count(a, eq(after, pos));
  py::object pos_before = count(a, eq(before, pos));
  d["count_all_pos_changed"] = pos_after - pos_before;
  py::object neg_after = count(a, eq(after, neg));
  py::object neg_before = count(a, eq(before, neg));
  d["count_all_neg_changed"] = neg_after - neg_before;
  return d;
}

}  // namespace

QuietEmptyGroups::QuietEmptyGroups() : was_quiet_(quiet_empty_groups) { quiet_empty_groups = true; }
QuietEmptyGroups::~QuietEmptyGroups() { quiet_empty_groups = was_quiet_; }

void exec(py::module_& m) {
  runtime::import_as(m, "numpy", "np");

  py::dict labels;
  labels["accuracy"] = "Accuracy";
  labels["true_pos_rate"] = "True Positive Rate";
  labels["true_neg_rate"] = "True Negative Rate";
  labels["demographic_parity"] = "Demographic Parity";
  labels["equal_odds_tpr"] = "Equal Odds TPR";
  labels["equal_odds_tnr"] = "Equal Odds TNR";
  labels["equal_opportunity"] = "Equal Opportunity";
  m.attr("METRIC_LABELS") = labels;

  const runtime::FunctionOptions returns_dict{
      .annotations = {{"return", runtime::type_object(&PyDict_Type)}}};
  runtime::def(m, "accuracy", "pred=None, label=None, **kwargs", &accuracy, returns_dict);
  runtime::def(m, "true_pos_rate", "pred=None, label=None, positive_outcome_label=None, **kwargs", &true_pos_rate,
               returns_dict);
  runtime::def(m, "true_neg_rate", "pred=None, label=None, negative_outcome_label=None, **kwargs", &true_neg_rate,
               returns_dict);
  runtime::def(m, "demographic_parity", "pred=None, positive_outcome_label=None, **kwargs", &demographic_parity,
               returns_dict);
  runtime::def(m, "equal_odds_tpr", "pred=None, label=None, positive_outcome_label=None, **kwargs", &equal_odds_tpr,
               returns_dict);
  runtime::def(m, "equal_odds_tnr", "pred=None, label=None, negative_outcome_label=None, **kwargs", &equal_odds_tnr,
               returns_dict);
  runtime::def(m, "equal_opportunity", "pred=None, label=None, positive_outcome_label=None, **kwargs",
               &equal_opportunity, returns_dict);
  constexpr const char* kGroupParams =
      "metric, pred, label, protected, privileged, unprivileged, positive_outcome_label, negative_outcome_label";
  runtime::def(m, "metric_diff", kGroupParams, &metric_diff, returns_dict);
  runtime::def(m, "metric_protected", kGroupParams, &metric_protected, returns_dict);
  runtime::def(m, "predictions_changed", "predi, predf, positive_outcome_label, negative_outcome_label",
               &predictions_changed);
}

}  // namespace vexo::metrics
