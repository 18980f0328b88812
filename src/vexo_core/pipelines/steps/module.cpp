// vexo_core.pipelines.steps: every ready-made step and the module functions the steps call.
//
// A step's constructor stores its arguments unchanged, in a fixed order, and does nothing else; its
// execute reads the running pipeline and its store and writes its results into that store. The
// bodies live in one file per concern (see steps.hpp).
#include <initializer_list>
#include <utility>
#include <vector>

#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

namespace {

// Docstrings for the step classes below. Each line after the first keeps four spaces of indent, as
// a docstring written inside a Python class body would.
constexpr const char* kFitSegmentDoc = R"(Fit a model to every segment of the training data.

    model: the model applied to every segment.
    fit_metrics: metrics computed for each segment, to judge how well the model fits it.
    bias_metric: one metric that encodes a fairness definition; segments are ranked by it.
    train_model_segment: True trains the model on each segment's own training rows; False trains
        it once on the whole training data, not per segment.
    )";

// Differs from the unbiased text only in the fallback when feature_list is not given: here the
// store's biased_segment_labels, there every segment not in them.
constexpr const char* kResampleBiasedDoc =
    R"(Equalise the rows with positive and negative outcome of the privileged and the
    unprivileged group in the segments listed in feature_list, or else in the store's
    biased_segment_labels.

    ratio_resample: how many rows the resampled data gets, as a balance between the largest and
        the smallest group; 1 gives every group as many rows as the largest one.
    feature_list: names of the segments to resample; their masks come from the store's
        segment_labels.
    )";

constexpr const char* kResampleUnbiasedDoc =
    R"(Equalise the rows with positive and negative outcome of the privileged and the
    unprivileged group in the segments listed in feature_list, or else in the segments that are
    not in the store's biased_segment_labels.

    ratio_resample: how many rows the resampled data gets, as a balance between the largest and
        the smallest group; 1 gives every group as many rows as the largest one.
    feature_list: names of the segments to resample; their masks come from the store's
        segment_labels.
    )";

// Unlike the two texts above, the segments come from the caller as masks, not from the store's
// segment_labels.
constexpr const char* kResampleCustomDoc =
    R"(Equalise the rows with positive and negative outcome of the privileged and the
    unprivileged group in segments given by the caller as masks.

    ratio_resample: how many rows the resampled data gets, as a balance between the largest and
        the smallest group; 1 gives every group as many rows as the largest one.
    segment_masks: a dictionary from a mask name of any kind to a boolean array over the
        training rows.
    )";

constexpr const char* kChangeStatsDoc =
    R"(Summarise the changes in predictions on the validation data between a baseline
    pipeline and a pipeline with a repaired dataset.
    )";

constexpr const char* kBinningDoc = R"(Bin the dataset.

    binning_quantiles: the quantile levels by which every continuous feature is binned.
    )";

constexpr const char* kNeighboursDoc = R"(Find the nearest neighbours of the rows of the pipeline's dataset and write a
    dictionary of neighbour indexes and distances to the store.

    n_neighbors: how many neighbours are found for every row.
    scale_data: whether the features are standardised before the search.
    )";

// The profiler and protected-stats steps both take group_threshold with the same default, 1000.
constexpr const char* kProfilerDoc = R"(Profile every segment feature by feature against the whole training data.

    For every segment and feature: an entropy and a relative entropy on binned training data, a
    descriptive statistic (by default the mean) and an index of the segment's statistic against
    the average of all training rows.

    descriptive_metric: the statistic computed on a feature's values.
    index_threshold: half-width of the band around 100 within which an index counts as average.
    limited_features_threshold: bias value above which a segment is marked as having limited
        features.
    group_threshold: least number of training rows a segment needs to stay in the stored tables.

    Stores profiler_dataframe_clean, profiler_dataframe_top5 and their JSON texts.
    )";

// group_threshold is compared with each segment's group_volume by the issue stage: with 1000, a
// segment of 999 rows gets low_volume_group and one of 1000 gets no_volume_issue.
constexpr const char* kProtectedStatsDoc = R"(Compare the privileged and the unprivileged group in every segment.

    Looks at the outcome volumes of the two groups, each feature's correlation with the label and
    with the protected attribute, leaves out small groups, and reports six kinds of issue: low
    group volume, sample size, sample skew, limited features, correlation and proxy.

    sampling_threshold: a group is under-sampled when its size, as a percentage of the mean size
        of the two groups, is below this.
    skew_threshold: largest tolerated difference between the groups' favourable-outcome rates.
    limited_features_threshold: bias value above which a segment has limited features.
    correlation_threshold: largest tolerated difference between the groups' label correlations.
    proxy_threshold: correlation with the protected attribute above which a feature is a proxy.
    group_threshold: least number of training rows a segment needs to be reported.
    )";

// A constructor that stores its arguments, in the given order, under the given attribute names.
runtime::Impl store_arguments(std::vector<std::pair<const char*, const char*>> attribute_to_parameter) {
  // The lambda owns the moved vector, so each constructor keeps its own order. The names are
  // string literals at every call here, so the pointers stay valid for the module's life. a[0] is
  // self and a[parameter] reads the bound argument by name.
  return [order = std::move(attribute_to_parameter)](Args& a) -> py::object {
    // Attributes are set in the vector's order, not the signature's. CalculateMetricsStep, for
    // example, stores metrics first although it is the last parameter.
    for (const auto& [attribute, parameter] : order) runtime::set_attr(a[0], attribute, a[parameter]);
    return py::none();
  };
}

// The common case: each attribute takes its parameter's own name. NearestNeighborsStep is the one
// caller that needs store_arguments directly.
runtime::Impl store_same_names(std::initializer_list<const char*> names) {
  std::vector<std::pair<const char*, const char*>> order;
  for (const char* name : names) order.emplace_back(name, name);
  return store_arguments(std::move(order));
}

// Execute signatures. The first also accepts extra keyword arguments, which the body ignores; the
// second accepts only the three parameters.
constexpr const char* kExecuteWithKeywords = "self, log, pipeline, **kwargs";
constexpr const char* kExecute = "self, log, pipeline";

// Every step class derives from the module's own Step, so import_names must have bound that name
// before any step_class call. Without a doc the class gets no docstring set here.
runtime::ClassBuilder step_class(py::module_& m, const char* name, const char* doc = nullptr) {
  runtime::ClassBuilder cls(m, name);
  cls.base(m.attr("Step"));
  if (doc) cls.doc(doc);
  return cls;
}

// The default binning quantiles: ten levels, 0 as an int and then i / 10.0 for i = 1..9. So i = 3
// gives 0.3, and the last level is 0.9, with no 1.0.
py::list binning_levels() {
  py::list levels;
  levels.append(py::int_(0));
  for (int i = 1; i <= 9; ++i) levels.append(py::float_(i / 10.0));
  return levels;
}

// Builds a Python list from objects, used for list-valued defaults such as [accuracy] or
// [true_pos_rate].
py::list list_of(std::initializer_list<py::object> items) {
  py::list out;
  for (const py::object& item : items) out.append(item);
  return out;
}

// Binds names into the module namespace as a Python module's import lines would. The class
// definitions and defaults below read several of them (Step, List, Type, Callable, Model, np and
// the metric functions). The ".." imports resolve against the package that holds this module.
void import_names(py::module_& m) {
  using runtime::from_import;
  from_import(m, "logging", {"Logger"});
  from_import(m, "typing", {"Callable", "List", "Type"});
  runtime::import_as(m, "numpy", "np");
  from_import(m, "pandas.core.frame", {"DataFrame"});
  from_import(m, "sklearn.cluster", {"KMeans"});
  from_import(m, "scipy.stats", {"entropy"});
  from_import(m, "sklearn.neighbors", {"NearestNeighbors"});
  from_import(m, "sklearn.preprocessing", {"StandardScaler"});
  runtime::import_as(m, "json", "json");
  runtime::import_as(m, "pandas", "pd");
  // accuracy, true_pos_rate and predictions_changed serve as constructor defaults. metric_diff and
  // metric_protected are looked up by name from the execute bodies when they score each metric.
  from_import(m, "..metrics", {"accuracy", "metric_diff", "predictions_changed", "true_pos_rate", "metric_protected"});
  from_import(m, "..model", {"Model"});
  from_import(m, "..pipeline", {"Step"});
  from_import(m, "..dataset", {"Dataset"});
  from_import(m, "..utils", {"flag_biased_groups", "split_dataset"});
}

// Fitting the pipeline's model and scoring its predictions.
void define_model_steps(py::module_& m) {
  {
    // refit defaults to True and is stored with x and y, in signature order.
    auto cls = step_class(m, "FitModelStep", "Step for training the model");
    cls.def("__init__", "self, x, y, refit=True", store_same_names({"x", "y", "refit"}));
    cls.def("execute", kExecuteWithKeywords, fit_model_execute);
    cls.publish();
  }
  {
    auto cls = step_class(m, "CalculateMetricsStep");
    // Each "?" in a signature takes its default from .defaults, in order; here metrics defaults to
    // [true_pos_rate]. The other five parameters default to None, so calculate_metrics_execute
    // predicts with the pipeline's model while pred is None.
    cls.def("__init__", "self, x=None, pred=None, label=None, protected=None, bias_params=None, metrics=?",
            store_same_names({"metrics", "x", "pred", "label", "protected", "bias_params"}),
            {.defaults = {list_of({m.attr("true_pos_rate")})}, .annotations = {{"metrics", m.attr("List")}}});
    cls.def("execute", kExecuteWithKeywords, calculate_metrics_execute);
    cls.publish();
  }
}

// Defining the segments, fitting the model to each and ranking them by bias.
void define_segment_steps(py::module_& m) {
  {
    auto cls = step_class(m, "GetGroupLabelStep", "Step for generating cluster labels");
    cls.def("__init__", "self, nr_clusters=None, cluster_labels=None, group_def=None",
            store_same_names({"nr_clusters", "cluster_labels", "group_def"}));
    // Takes no extra keywords, unlike the fit and metrics steps.
    cls.def("execute", kExecute, get_group_label_execute);
    cls.publish();
  }
  // A module function rather than a method, with seed defaulting to 2 and a return annotation of
  // numpy's ndarray.
  runtime::def(m, "generate_cluster_labels", "data, seed=2, **kwargs", generate_cluster_labels,
               {.annotations = {{"return", m.attr("np").attr("ndarray")}}});
  {
    auto cls = step_class(m, "FitSegmentStep", kFitSegmentDoc);
    // The two "?" are filled in order: fit_metrics gets [accuracy] and bias_metric gets
    // true_pos_rate. The annotations Type[Model] and List[Callable] are subscripted once, when the
    // class is defined.
    cls.def("__init__", "self, model, fit_metrics=?, bias_metric=?, train_model_segment=False",
            store_same_names({"model", "fit_metrics", "bias_metric", "train_model_segment"}),
            {.defaults = {list_of({m.attr("accuracy")}), m.attr("true_pos_rate")},
             .annotations = {{"model", m.attr("Type")[m.attr("Model")]},
                             {"fit_metrics", m.attr("List")[m.attr("Callable")]}}});
    cls.def("execute", kExecute, fit_segment_execute);
    cls.publish();
  }
  {
    auto cls = step_class(m, "RankBiasedSegmentsStep");
    // Segments are ranked against a cutoff of 0.4 unless the caller gives another.
    cls.def("__init__", "self, cutoff=0.4", store_same_names({"cutoff"}));
    cls.def("execute", kExecuteWithKeywords, rank_biased_segments_execute, {.annotations = {{"return", py::none()}}});
    cls.publish();
  }
}

// Repairing segments by resampling them, and the repaired datasets that come of it.
void define_resampling(py::module_& m) {
  // One None object serves as the return annotation of all three resampling executes.
  const py::object none = py::none();
  {
    auto cls = step_class(m, "ResampleBiasedSegmentsStep", kResampleBiasedDoc);
    // The biased and unbiased steps share this constructor and docstring layout; only their
    // execute functions differ.
    cls.def("__init__", "self, ratio_resample=1, feature_list=None",
            store_same_names({"ratio_resample", "feature_list"}));
    cls.def("execute", kExecuteWithKeywords, resample_biased_segments_execute, {.annotations = {{"return", none}}});
    cls.publish();
  }
  {
    auto cls = step_class(m, "ResampleUnbiasedSegmentsStep", kResampleUnbiasedDoc);
    cls.def("__init__", "self, ratio_resample=1, feature_list=None",
            store_same_names({"ratio_resample", "feature_list"}));
    cls.def("execute", kExecuteWithKeywords, resample_unbiased_segments_execute, {.annotations = {{"return", none}}});
    cls.publish();
  }
  // Module-level helpers with every parameter required; the resampling executes call them to
  // resample a group and wrap the result as a dataset.
  runtime::def(
      m, "resample_group",
      "data, label, protected, positive_outcome, negative_outcome, privileged, unprivileged, ratio, random_seed",
      resample_group);
  runtime::def(
      m, "make_repaired_dataset",
      "parent_dataset, x_train_r, y_train_r, protected_train_r, x_valid_r, y_valid_r, protected_valid_r, col, name",
      make_repaired_dataset);
  {
    auto cls = step_class(m, "ResampleCustomSegmentsStep", kResampleCustomDoc);
    cls.def("__init__", "self, ratio_resample=1, segment_masks=None",
            store_same_names({"ratio_resample", "segment_masks"}));
    cls.def("execute", kExecuteWithKeywords, resample_custom_segments_execute, {.annotations = {{"return", none}}});
    cls.publish();
  }
}

// Fitting and scoring the model on a repaired dataset, and comparing it with a baseline.
void define_repaired_steps(py::module_& m) {
  py::object List = m.attr("List");
  {
    auto cls = step_class(m, "FitRepairedModelStep", "Fit the model to a repaired dataset in the pipeline store.");
    // The dataset is chosen by index or by id, both None by default; refit is stored first
    // although it is the last parameter.
    cls.def("__init__", "self, repaired_dataset_index=None, repaired_dataset_id=None, refit=True",
            store_same_names({"refit", "repaired_dataset_index", "repaired_dataset_id"}));
    cls.def("execute", kExecuteWithKeywords, fit_repaired_model_execute);
    cls.publish();
  }
  {
    auto cls = step_class(m, "CalculateRepairedMetricsStep");
    // step_metrics defaults to an empty list. calculate_repaired_metrics_execute scores
    // pipeline.metrics first and then step_metrics, skipping any function already seen by
    // identity, so a metric in both lists is scored once.
    cls.def("__init__", "self, repaired_dataset_index=None, repaired_dataset_id=None, pred=None, step_metrics=[]",
            store_same_names({"step_metrics", "pred", "repaired_dataset_index", "repaired_dataset_id"}),
            {.annotations = {{"step_metrics", List}}});
    cls.def("execute", kExecuteWithKeywords, calculate_repaired_metrics_execute);
    cls.publish();
  }
  {
    auto cls = step_class(m, "CalculatePipelineChangeStatsStep", kChangeStatsDoc);
    // Compares against baseline_pipeline, with predictions_changed as the only default metric.
    cls.def("__init__", "self, baseline_pipeline=None, metrics=?", store_same_names({"metrics", "baseline_pipeline"}),
            {.defaults = {list_of({m.attr("predictions_changed")})}, .annotations = {{"metrics", List}}});
    cls.def("execute", kExecuteWithKeywords, calculate_pipeline_change_stats_execute);
    cls.publish();
  }
}

// Binning the dataset.
void define_binning(py::module_& m) {
  {
    auto cls = step_class(m, "BinningStep", kBinningDoc);
    // The default quantile list is built once here from binning_levels.
    cls.def("__init__", "self, binning_quantiles=?", store_same_names({"binning_quantiles"}),
            {.defaults = {binning_levels()}});
    cls.def("execute", kExecute, binning_execute);
    cls.publish();
  }
  // Docstring text is passed exactly as given, including its leading space.
  runtime::def(
      m, "make_binned_dataset",
      "parent_dataset, x_train_b, y_train_b, protected_train_b, x_valid_b, y_valid_b, protected_valid_b, col, name",
      make_binned_dataset, {.doc = " create a binned dataset"});
}

// Describing the rows and the segments: neighbours, feature profiles, protected-group statistics.
void define_analysis_steps(py::module_& m) {
  {
    auto cls = step_class(m, "NearestNeighborsStep", kNeighboursDoc);
    // The only constructor here whose attribute name differs from its parameter: n_neighbors is
    // stored as nr_neighbors, while scale_data keeps its own name.
    cls.def("__init__", "self, n_neighbors=10, scale_data=True",
            store_arguments({{"nr_neighbors", "n_neighbors"}, {"scale_data", "scale_data"}}));
    cls.def("execute", kExecute, nearest_neighbors_execute);
    cls.publish();
  }
  {
    auto cls = step_class(m, "ProfilerStep", kProfilerDoc);
    // descriptive_metric defaults to numpy's mean function itself; any callable taking a feature's
    // values can replace it.
    cls.def(
        "__init__",
        "self, descriptive_metric=?, index_threshold=20, limited_features_threshold=0.2, group_threshold=1000",
        store_same_names({"descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"}),
        {.defaults = {m.attr("np").attr("mean")}});
    cls.def("execute", kExecute, profiler_execute);
    cls.publish();
  }
  {
    auto cls = step_class(m, "ProtectedStatsStep", kProtectedStatsDoc);
    // All six thresholds are stored under their parameter names, in signature order, for the
    // protected-stats stages to read from self.
    cls.def("__init__",
            "self, sampling_threshold=80, skew_threshold=0.2, limited_features_threshold=0.2, "
            "correlation_threshold=0.2, proxy_threshold=0.5, group_threshold=1000",
            store_same_names({"sampling_threshold", "skew_threshold", "limited_features_threshold",
                              "correlation_threshold", "proxy_threshold", "group_threshold"}));
    cls.def("execute", kExecute, protected_stats_execute);
    cls.publish();
  }
}

}  // namespace

// Runs when the module is created. import_names has to come first, because step_class and the
// defaults read names it binds. The define calls then add classes and functions to the module in
// this order.
void exec(py::module_& m) {
  import_names(m);
  define_model_steps(m);
  define_segment_steps(m);
  define_resampling(m);
  define_repaired_steps(m);
  define_binning(m);
  define_analysis_steps(m);
}

}  // namespace vexo::pipelines::steps
