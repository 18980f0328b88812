// Protected-group statistics, last stage: one issue table of every segment's findings and a summary
// of it by issue and feature.
#include "runtime/protocols.hpp"
#include "vexo_core/pipelines/steps/protected_stats.hpp"

namespace vexo::pipelines::steps::protected_stats {

namespace {

using runtime::get_item;
using runtime::set_item;
using tables::names;
using tables::store_of;

py::dict renaming(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  py::dict out;
  for (const auto& [from, to] : pairs) out[py::str(from)] = py::str(to);
  return out;
}

py::object column(py::handle table, const char* name) { return get_item(table, py::str(name)); }

py::object merge(py::handle left, py::handle right, py::list on) {
  return left.attr("merge")(right, py::arg("how") = "outer", py::arg("left_on") = on, py::arg("right_on") = on);
}

// `merge(left, right, ["segment", "issue"])`, the joined `issue` column made here as an object column:
// the left value where the row has one, else the right one. pandas makes it through an Index of the
// left values, which guesses float (and warns that it will stop guessing) when the left issues are all
// missing, as they are while no segment has an issue yet.
py::object merge_on_issue(Args& a, py::handle left, py::handle right) {
  py::object renamed = right.attr("rename")(py::arg("columns") = renaming({{"issue", "issue_right"}}));
  py::object merged = left.attr("merge")(renamed, py::arg("how") = "outer",
                                         py::arg("left_on") = names({"segment", "issue"}),
                                         py::arg("right_on") = names({"segment", "issue_right"}),
                                         py::arg("indicator") = "issue_side");
  py::object right_only = runtime::compare(column(merged, "issue_side"), py::str("right_only"), Py_EQ);
  py::object joined = a.global("np").attr("where")(right_only, column(merged, "issue_right"), column(merged, "issue"));
  set_item(merged, py::str("issue"), a.global("pd").attr("Series")(joined, py::arg("dtype") = a.global("object"),
                                                                   py::arg("index") = merged.attr("index")));
  return merged.attr("drop")(py::arg("columns") = names({"issue_right", "issue_side"}));
}

// `table.groupby(keys, group_keys=False)[values].apply(list).reset_index(name=as)`. A list per group is
// never like-indexed, so group_keys changes nothing but pandas' notice on grouping an empty table.
py::object listed(Args& a, py::handle table, py::object keys, const char* values, const char* as) {
  py::object groups = get_item(table.attr("groupby")(keys, py::arg("group_keys") = false), py::str(values));
  return groups.attr("apply")(a.global("list")).attr("reset_index")(py::arg("name") = as);
}

// `table.loc[table[name] != value]`
py::object rows_other_than(py::handle table, const char* name, const char* value) {
  return get_item(table.attr("loc"), runtime::compare(column(table, name), py::str(value), Py_NE));
}

// The issue rows of one kind: the columns selected, the issue column relabelled "issue", the rows kept
// whose issue is not "no_issue" (or, given `only`, equals it).
py::object issue_rows(py::handle table, py::list columns, py::dict renames, const char* only = nullptr) {
  py::object rows = get_item(table, columns);
  rows = rows.attr("rename")(py::arg("columns") = renames);
  if (!only) return rows_other_than(rows, "issue", "no_issue");
  return get_item(rows.attr("loc"), runtime::compare(column(rows, "issue"), py::str(only), Py_EQ));
}

// The features of each segment that have an issue, as one list per segment and issue value.
py::object feature_lists(Args& a, py::handle table, const char* issue) {
  py::object lists = listed(a, table, names({"segment", issue}), "feature_name", "Features");
  return rows_other_than(lists, issue, "no_issue");
}

struct IssueTables {
  py::object table;
  py::object summary;
};

// Every segment's issues, one row per segment and issue, with the features concerned.
py::object issue_table(Args& a, py::handle sampling, py::handle proxy, py::handle corr) {
  py::object np = a.global("np");
  py::object bias = tables::bias_table(a);
  py::object enough = runtime::compare(column(sampling, "group_volume"), a[0].attr("group_threshold"), Py_GE);
  set_item(sampling, py::str("group_volume_issue"),
           np.attr("where")(enough, py::str("no_volume_issue"), py::str("low_volume_group")));

  py::object corr_lists = feature_lists(a, corr, "correlation_issue");
  py::object proxy_lists = feature_lists(a, proxy, "proxy_issue");

  py::object low_sample =
      issue_rows(sampling, names({"segment", "sample_issue2"}), renaming({{"sample_issue2", "issue"}}));
  py::object sample_skew = issue_rows(sampling, names({"segment", "sample_issue3"}),
                                      renaming({{"sample_issue3", "issue"}}), "skewed_unpriv_sample");
  py::object group_issue =
      issue_rows(sampling, names({"segment", "group_volume_issue"}), renaming({{"group_volume_issue", "issue"}}));
  py::object bias_issue =
      issue_rows(bias, names({"segment", "limited_features_issue"}), renaming({{"limited_features_issue", "issue"}}));
  py::object corr_issue =
      issue_rows(corr_lists, names({"segment", "correlation_issue", "Features"}),
                 renaming({{"correlation_issue", "issue"}, {"Features", "Features_correlation"}}));
  py::object proxy_issue = issue_rows(proxy_lists, names({"segment", "proxy_issue", "Features"}),
                                      renaming({{"proxy_issue", "issue"}, {"Features", "Features_proxy"}}));

  py::object issues = get_item(sampling, names({"segment"}));
  issues = merge(issues, low_sample, names({"segment"}));
  for (py::handle rows : {sample_skew, group_issue, bias_issue, corr_issue, proxy_issue}) {
    issues = merge_on_issue(a, issues, rows);
  }
  py::object no_proxy = column(issues, "Features_proxy").attr("isnull")();
  set_item(issues, py::str("features"),
           np.attr("where")(no_proxy, column(issues, "Features_correlation"), column(issues, "Features_proxy")));
  return get_item(issues, names({"segment", "issue", "features"}))
      .attr("sort_values")(py::arg("by") = names({"segment", "issue"}), py::arg("ascending") = true);
}

// The issue table summarised by issue and feature.
py::object issue_summary(Args& a, py::handle sampling, py::handle table) {
  py::object np = a.global("np");
  // Segments with missing samples or too few rows are summarised only under those two issues.
  py::object init = merge(table, get_item(sampling, names({"group_volume_issue", "segment", "sample_issue1"})),
                          names({"segment"}));
  py::object complete = runtime::compare(column(init, "sample_issue1"), py::str("missing_sample"), Py_NE);
  py::object large = runtime::compare(column(init, "group_volume_issue"), py::str("low_volume_group"), Py_NE);
  py::object clean = get_item(init.attr("loc"), runtime::bit_and(complete, large));
  py::object exploded = clean.attr("explode")(py::str("features"));
  set_item(
      exploded, py::str("features"),
      np.attr("where")(column(exploded, "features").attr("isnull")(), py::str("N/A"), column(exploded, "features")));
  py::object by_feature =
      listed(a, get_item(exploded, names({"segment", "issue", "features"})), names({"issue", "features"}), "segment",
             "segments");

  py::object is_missing = runtime::compare(column(table, "issue"), py::str("missing_sample"), Py_EQ);
  py::object is_small = runtime::compare(column(table, "issue"), py::str("low_volume_group"), Py_EQ);
  py::object missing = get_item(table.attr("loc"), is_missing | is_small);
  py::object missing_lists = listed(a, missing, py::str("issue"), "segment", "segments");

  // The rows of both parts with their own labels, as appending them would give.
  py::list parts;
  parts.append(by_feature);
  parts.append(missing_lists);
  py::object summary = a.global("pd").attr("concat")(parts);
  return rows_other_than(summary, "issue", "no_volume_issue");
}

IssueTables issue_tables(Args& a, py::handle sampling, py::handle proxy, py::handle corr) {
  py::object table = issue_table(a, sampling, proxy, corr);
  py::object summary = issue_summary(a, sampling, table);
  return {table, summary};
}

void write(Args& a, py::handle value, const char* field) { runtime::set_attr(store_of(a), field, value); }
void write_if_text(Args& a, py::handle text, const char* field) {
  if (runtime::truthy(text)) write(a, text, field);
}

}  // namespace

void issue_stage(Args& a, const StageTables& sampling, const StageTables& proxy, const StageTables& corr) {
  const IssueTables issues = issue_tables(a, sampling.full, proxy.full, corr.full);
  py::object issues_json = tables::split_json(issues.table);
  py::object summary_json = tables::split_json(issues.summary);

  write(a, sampling.clean, "sampling_dataframe_clean");
  write_if_text(a, sampling.json, "sampling_json");
  write(a, proxy.clean, "proxy_dataframe_clean");
  write_if_text(a, proxy.json, "proxy_json");
  write(a, corr.clean, "corr_dataframe_clean");
  write_if_text(a, corr.json, "corr_json");
  write(a, issues.table, "issues_dataframe_final");
  write_if_text(a, issues_json, "issues_json");
  write(a, issues.summary, "issues_summary");
  write_if_text(a, summary_json, "issues__summary_json");
}

}  // namespace vexo::pipelines::steps::protected_stats
