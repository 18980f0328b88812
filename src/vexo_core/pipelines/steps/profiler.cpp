// The segment profiler: per segment and feature, the caller's statistic of the segment against the
// whole training data as an index around 100, ranked within the segment and joined with the
// segment's bias value.
#include <initializer_list>
#include <vector>

#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/pipelines/steps/tables.hpp"

namespace vexo::pipelines::steps {

namespace {

using runtime::get_item;
using runtime::set_item;

constexpr std::initializer_list<const char*> kProfilerColumns = {
    "segment",     "feature_name",          "feature_all_statistic",   "feature_segment_statistic",
    "feature_segment_index", "feature_index_ranking", "comparison_with_average", "group_volume"};

constexpr std::initializer_list<const char*> kUserVisible = {
    "segment", "feature_name", "feature_segment_statistic", "feature_segment_index", "comparison_with_average",
    "group_volume"};

using tables::names;
using tables::store_of;

struct EntropyFailures {
  py::list segment;   // the segment's own entropy raised
  py::list relative;  // no relative entropy for the pair
};

// What a run learns once per feature of the whole training data: the whole column's entropy (or
// that it failed) and its statistic. Both depend on the column only, and asking again for every
// segment made the step's cost grow with segments times rows. Each is taken where the first pair
// needs it, so the first calls and errors come in the same order as before.
struct WholeColumn {
  py::object entropy;
  bool entropy_known = false;  // entropy taken; a null `entropy` then means it failed
  py::object statistic;
};

// The entropies are computed only to find the pairs where they fail. A pair whose own segment
// entropy failed has no relative entropy either: borrowing another pair's value would report a
// failure as a success.
void try_entropies_as_given(Args& a, py::handle label, py::handle name, py::handle segment_column,
                            py::handle whole_column, WholeColumn& whole, EntropyFailures& failures) {
  py::object segment_entropy;
  try {
    segment_entropy = a.global("entropy")(segment_column);
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    failures.segment.append(py::make_tuple(label, name));
  }
  try {
    if (!segment_entropy) {
      failures.relative.append(py::make_tuple(label, name));
      return;
    }
    if (!whole.entropy_known) {
      whole.entropy_known = true;
      whole.entropy = a.global("entropy")(whole_column);
    }
    if (!whole.entropy) {
      failures.relative.append(py::make_tuple(label, name));
      return;
    }
    py::object relative = segment_entropy / whole.entropy;  // computed for its failure only
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    failures.relative.append(py::make_tuple(label, name));
  }
}

// A column whose values sum to zero (all zero in the segment, say) is no distribution: its entropy is
// NaN, and a ratio with a zero entropy NaN or infinite. numpy's floating-point notices on those are
// silenced around the entropies only; whatever raises still raises and is recorded.
void try_entropies(Args& a, py::handle label, py::handle name, py::handle segment_column, py::handle whole_column,
                   WholeColumn& whole, EntropyFailures& failures) {
  py::object quiet = a.global("np").attr("errstate")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore");
  runtime::with_context(quiet, [&](py::handle) {
    try_entropies_as_given(a, label, name, segment_column, whole_column, whole, failures);
  });
}

// `int(100 * (1 + (s - a) / divisor))`, in Python's order of operations on whatever the statistic returned.
py::object truncated_index(py::handle s, py::handle a, py::handle divisor) {
  py::object quotient = (py::reinterpret_borrow<py::object>(s) - py::reinterpret_borrow<py::object>(a)) /
                        py::reinterpret_borrow<py::object>(divisor);
  py::object scaled = py::int_(100) * (py::int_(1) + quotient);
  return runtime::to_int(scaled);
}

// The index of the segment statistic `s` against the whole-population statistic `a`. A zero
// population statistic divides by 0.1 instead, with both statistics computed afresh.
py::object feature_index(py::handle metric, py::handle segment_column, py::handle whole_column, py::handle s,
                         py::handle a) {
  if (!runtime::equals(a, py::int_(0))) {
    try {
      return truncated_index(s, a, a);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ZeroDivisionError)) throw;
    }
  }
  py::object fresh_s = py::reinterpret_borrow<py::object>(metric)(segment_column);
  py::object fresh_a = py::reinterpret_borrow<py::object>(metric)(whole_column);
  return truncated_index(fresh_s, fresh_a, py::float_(0.1));
}

struct Bands {
  py::object above;
  py::object below;
};

py::str comparison_with_average(py::handle index, const Bands& bands) {
  if (runtime::truthy(runtime::compare(index, bands.above, Py_GT))) return py::str("above_average");
  if (runtime::truthy(runtime::compare(index, bands.below, Py_LT))) return py::str("below_average");
  return py::str("within_avg_interval");
}

// One row per segment and feature, in the order of the segments and of the feature columns.
py::list profiler_rows(Args& a, const Bands& bands, EntropyFailures& failures) {
  py::handle self = a[0];
  py::object np = a.global("np");
  py::list rows;
  std::vector<WholeColumn> whole_columns;
  for (py::handle label : store_of(a).attr("segment_labels")) {
    py::object mask = get_item(store_of(a).attr("segment_labels"), label);
    py::object x_train = store_of(a).attr("dataset").attr("x_train");
    // The segment's rows are selected once and cut into columns, as each column of them would be.
    py::object segment_rows = get_item(x_train, mask);
    py::object group_volume = get_item(segment_rows.attr("shape"), py::int_(0));
    const Py_ssize_t features = py::len(store_of(a).attr("dataset").attr("get_dataset_column_names")());
    if (whole_columns.size() < static_cast<std::size_t>(features)) whole_columns.resize(features);
    for (Py_ssize_t i = 0; i < features; ++i) {
      WholeColumn& whole = whole_columns[i];
      py::object name = get_item(store_of(a).attr("dataset").attr("get_dataset_column_names")(), py::int_(i));
      py::object column_key = py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt), py::int_(i));
      py::object whole_column = get_item(x_train, column_key);
      py::object segment_column = get_item(segment_rows, column_key);

      try_entropies(a, label, name, segment_column, whole_column, whole, failures);

      py::object metric = self.attr("descriptive_metric");
      py::object s = metric(segment_column);
      if (!whole.statistic) whole.statistic = metric(whole_column);
      py::object all = whole.statistic;
      py::object index = feature_index(metric, segment_column, whole_column, s, all);
      py::str comparison = comparison_with_average(index, bands);
      py::object ranking = np.attr("absolute")(index - py::int_(100));
      rows.append(py::make_tuple(label, name, all, s, index, ranking, comparison, group_volume));
    }
  }
  return rows;
}

// The profiler table: the rows, their rank within the segment, the segment's bias value and its verdict.
py::object profiler_table(Args& a, py::list rows) {
  py::object table = a.global("pd").attr("DataFrame")(rows, py::arg("columns") = names(kProfilerColumns));
  set_item(table, py::str("rank_index"), tables::rank_within_segment(table, "feature_index_ranking"));

  return tables::bias_table(a, table)
      .attr("sort_values")(py::arg("by") = names({"segment", "rank_index"}), py::arg("ascending") = false);
}

}  // namespace

py::object profiler_execute(Args& a) {
  py::handle self = a[0];
  tables::record_thresholds(store_of(a), self, py::str("ProfilerStep"),
                            {"descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"});
  EntropyFailures failures;
  Bands bands{py::int_(100) + self.attr("index_threshold"), py::int_(100) - self.attr("index_threshold")};

  py::object table = profiler_table(a, profiler_rows(a, bands, failures));

  py::object clean = tables::with_enough_rows(a, table);
  py::object profiler_json = tables::split_json(clean);

  py::object top_rows = clean.attr("sort_values")(py::arg("by") = names({"segment", "rank_index"}),
                                                  py::arg("ascending") = true)
                            .attr("groupby")(py::str("segment"))
                            .attr("head")(5);
  py::object top5 = get_item(top_rows, names(kUserVisible));
  py::object top5_json = tables::split_json(top_rows);

  runtime::set_attr(store_of(a), "profiler_dataframe_clean", clean);
  runtime::set_attr(store_of(a), "profiler_dataframe_top5", top5);
  if (runtime::truthy(profiler_json)) runtime::set_attr(store_of(a), "profiler_json", profiler_json);
  if (runtime::truthy(top5_json)) runtime::set_attr(store_of(a), "profiler_json_top5", top5_json);
  if (runtime::truthy(failures.segment)) runtime::set_attr(store_of(a), "entropy_segment_failed", failures.segment);
  if (runtime::truthy(failures.relative)) {
    runtime::set_attr(store_of(a), "relative_entropy_segment_failed", failures.relative);
  }
  return py::none();
}

}  // namespace vexo::pipelines::steps
