// vexo_core.pipelines.identify_pipeline: the pipeline that finds where in the training data a
// model is biased. It segments the training rows, measures the model's bias per segment, flags the
// most biased share, profiles each segment and detects its data issues; results stay in its store.
#include <string>

#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"
#include "vexo_core/pipelines/common.hpp"

namespace vexo::pipelines::identify_pipeline {

namespace {

using runtime::Args;
using runtime::set_attr;

// Store attributes handed to default_lists after the base constructor has run;
// get_metrics_for_pipeline and get_protected_metrics read these same two names.
constexpr const char* kMetricLists[] = {"computed_metrics", "protected_metrics"};

constexpr const char* kDoc = R"(Segment the training dataset and evaluate each segment for bias.

    pipeline: a pipeline with a dataset in its store; its dataset is used to compute the segment
        labels and to identify the biased groups.
    identify_model: the model used to identify the biased groups.
    nr_clusters: how many groups the clustering forms from the training dataset.
    )";

constexpr const char* kFromDebiasDoc = R"(Create a new identify pipeline from a debias pipeline.

    The new pipeline analyses the most recent repaired dataset of the debias pipeline.
    kwargs: further keyword arguments for creating the identify pipeline.
    )";

// Builds five steps that run in this order: segment labels, per-segment fitting, ranking against
// the cutoff, profiling, then protected statistics. The fitting step reads model, fit_metrics and
// bias_metric from self, so identify_init must set them before calling this, as it does.
py::list default_steps(Args& a) {
  py::handle self = a[0];
  py::list steps;
  // The grouping options pass through unchanged from the constructor, where nr_clusters and
  // cluster_labels default to None.
  steps.append(a.global("GetGroupLabelStep")(py::arg("group_def") = a["group_def"],
                                             py::arg("nr_clusters") = a["nr_clusters"],
                                             py::arg("cluster_labels") = a["cluster_labels"]));
  steps.append(a.global("FitSegmentStep")(
      py::arg("model") = self.attr("model"), py::arg("fit_metrics") = self.attr("fit_metrics"),
      py::arg("bias_metric") = self.attr("bias_metric"), py::arg("train_model_segment") = a["train_model_segment"]));
  steps.append(a.global("RankBiasedSegmentsStep")(py::arg("cutoff") = a["cutoff"]));
  // The profiler and protected-stats thresholds are fixed here rather than taken as constructor
  // arguments, so a caller who needs other values must pass their own steps list.
  steps.append(a.global("ProfilerStep")(py::arg("descriptive_metric") = a.global("np").attr("mean"),
                                        py::arg("index_threshold") = 20,
                                        py::arg("limited_features_threshold") = 0.2,
                                        py::arg("group_threshold") = 1000));
  steps.append(a.global("ProtectedStatsStep")(py::arg("sampling_threshold") = 80, py::arg("skew_threshold") = 0.2,
                                              py::arg("limited_features_threshold") = 0.2,
                                              py::arg("correlation_threshold") = 0.2,
                                              py::arg("proxy_threshold") = 0.5, py::arg("group_threshold") = 1000));
  return steps;
}

py::object identify_init(Args& a) {
  py::handle self = a[0];
  set_attr(self, "model", own_model(a, "identify_model"));
  set_attr(self, "fit_metrics", a["fit_metrics"]);
  set_attr(self, "bias_metric", a["bias_metric"]);
  set_attr(self, "name", a["name"]);
  set_attr(self, "random_seed", a["random_seed"]);

  // Any falsy steps value, None or an empty list, falls back to the defaults. A non-empty list is
  // used as given, and then cutoff, group_def, nr_clusters, cluster_labels and train_model_segment
  // have no effect.
  py::object steps = runtime::truthy(a["steps"]) ? py::reinterpret_borrow<py::object>(a["steps"]) : default_steps(a);
  set_attr(self, "steps", steps);
  set_attr(self, "store", choose_store(a));

  // Given no store, the Pipeline constructor keeps the one chosen above.
  a.global("Pipeline").attr("__init__")(self, py::arg("name") = a["name"], py::arg("steps") = steps,
                                        py::arg("store") = a["store"]);
  // The store is read back from self after the base constructor, because that call leaves the
  // final store attribute, and the metric lists are defaulted on that object.
  py::object store = self.attr("store");
  default_lists(store, kMetricLists);

  warn_if_fitted(self, self.attr("model"));
  // parent_id is set only for a truthy pipeline argument; otherwise this method does not write it.
  if (runtime::truthy(a["pipeline"])) set_attr(self, "parent_id", a["pipeline"].attr("id"));
  // The creation event fires last, once every attribute above is in place.
  a.global("handle_event")(a.global("Events").attr("IDENTIFY_PIPELINE_CREATED"), self);
  return py::none();
}

// What `cls(pipeline=..., store=..., **kwargs)` says when kwargs repeats one of the named keywords.
[[noreturn]] void raise_repeated_keyword(py::handle cls, py::handle key) {
  // Builds a callee name such as "pkg.mod.Foo()". When __module__ is missing, is not a string, or
  // is "builtins", only the qualified name plus "()" is used.
  py::object module = runtime::get_attr_or(cls, "__module__", py::none());
  std::string callee = py::str(cls.attr("__qualname__")).cast<std::string>() + "()";
  if (py::isinstance<py::str>(module) && !runtime::equals(module, py::str("builtins"))) {
    callee = module.cast<std::string>() + "." + callee;
  }
  runtime::raise(PyExc_TypeError,
                 callee + " got multiple values for keyword argument '" + py::str(key).cast<std::string>() + "'");
}

// The new store has the debias store as its parent, and its dataset is the debias store's last
// repaired dataset, at index -1.
py::object from_debias_pipeline(Args& a) {
  py::handle cls = a[0];
  py::handle debias = a["debias_pipeline"];
  py::object store = a.global("Store")(py::arg("parent_store") = debias.attr("store"));
  py::object newest = repaired_dataset_at(debias.attr("store"), -1);
  set_attr(store, "dataset", newest);

  // The three fixed keywords go in first. A kwargs key equal to pipeline, identify_model or store
  // raises TypeError instead of overriding it; for example, kwargs {"store": s} gives "...got
  // multiple values for keyword argument 'store'".
  py::dict arguments;
  arguments["pipeline"] = debias.attr("data_pipeline");
  arguments["identify_model"] = own_model(a, "identify_model");
  arguments["store"] = store;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(a["kwargs"])) {
    if (arguments.contains(key)) raise_repeated_keyword(cls, key);
    arguments[key] = value;
  }
  // Calling cls rather than the class by name means a subclass gets an instance of itself.
  return py::reinterpret_borrow<py::object>(cls)(**arguments);
}

// getattr(self.store.bias_params, key, None): any attribute of the record, not only its fields.
py::object debias_params_by_key(Args& a) {
  // A missing store or bias_params raises here, outside the try; only the lookup of key itself is
  // turned into None.
  py::object params = a[0].attr("store").attr("bias_params");
  try {
    return py::getattr(params, a["key"]);
  } catch (py::error_already_set& e) {
    // Only AttributeError yields None; any other error raised while reading the attribute
    // propagates.
    if (!e.matches(PyExc_AttributeError)) throw;
    return py::none();
  }
}

}  // namespace

// The imports come first because the defaults below are built from the imported names while the
// module runs.
void exec(py::module_& m) {
  using runtime::from_import;
  from_import(m, "..db.events", {"Events", "handle_event"});
  from_import(m, "..metrics", {"accuracy", "true_pos_rate"});
  from_import(m, "..model", {"DefaultRandomForestClassifier"});
  from_import(m, "..pipeline", {"Pipeline"});
  from_import(m, "..store", {"Store"});
  runtime::from_import_all(m, ".steps");
  from_import(m, ".", {"debias_pipeline"});

  // The default group_def and fit_metrics are built once per module execution, as is one
  // DefaultRandomForestClassifier instance for each of the two methods that default
  // identify_model.
  py::list group_def;
  group_def.append(py::str("cluster_level"));
  group_def.append(py::str("feature_level"));
  py::list fit_metrics;
  fit_metrics.append(m.attr("accuracy"));

  runtime::ClassBuilder cls(m, "IdentifyBiasedSegmentPipeline");
  cls.base(m.attr("Pipeline"));
  cls.doc(kDoc);
  // Each "?" in the signature takes the next entry of defaults, in order: identify_model,
  // group_def, fit_metrics, then bias_metric as true_pos_rate.
  cls.def("__init__",
          "self, pipeline=None, identify_model=?, train_model_segment=False, nr_clusters=None, cluster_labels=None, "
          "group_def=?, steps=None, store=None, fit_metrics=?, bias_metric=?, cutoff=0.4, name='IdentifyPipeline', "
          "random_seed=4",
          identify_init,
          {.defaults = {m.attr("DefaultRandomForestClassifier")(), group_def, fit_metrics, m.attr("true_pos_rate")},
           .annotations = {{"pipeline", m.attr("Pipeline")}}});
  cls.def_class("from_debias_pipeline", "cls, debias_pipeline, identify_model=?, **kwargs", from_debias_pipeline,
                {.doc = kFromDebiasDoc,
                 .defaults = {m.attr("DefaultRandomForestClassifier")()},
                 .annotations = {{"debias_pipeline", py::str("debias_pipeline.DebiasPipeline")},
                                 {"identify_model", m.attr("Model")}}});
  // These getters read store attributes by name. Of them, this class defaults only
  // computed_metrics and protected_metrics; diff_metrics, issues_summary, profiler_dataframe_top5
  // and bias_params depend on what the steps write.
  cls.def("get_metrics_for_pipeline", "self", store_field("computed_metrics"),
          {.doc = "return metrics calculated on dataset in pipeline"});
  cls.def("get_protected_metrics", "self", store_field("protected_metrics"),
          {.doc = "return dict with protected metrics"});
  cls.def("get_diff_metrics", "self", store_field("diff_metrics"));
  cls.def("get_issues", "self", store_field("issues_summary"));
  cls.def("get_profile", "self", store_field("profiler_dataframe_top5"));
  cls.def("get_dataset", "self", store_field("dataset"));
  cls.def("get_debias_params_all", "self", store_field("bias_params"),
          {.doc = "used to return all bias params artefacts in project"});
  cls.def("get_debias_params_by_key", "self, key", debias_params_by_key,
          {.doc = "used to return bias params artefacts logged by Name"});
  cls.def("auto_debias", "self", nothing,
          {.doc = "The default place where a default debias pipeline is to be generated"});
  cls.def("run", "self", recorded_run("IDENTIFY_PIPELINE_RUN"), {.doc = "Run the pipeline"});
  cls.publish();
}

}  // namespace vexo::pipelines::identify_pipeline
