// vexo_core.pipelines.repair_pipeline: the pipeline that repairs training data. Its default step
// resamples the outcome groups of every segment the identify run did not flag and appends the
// repaired dataset to the store chain's list.
#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"
#include "vexo_core/pipelines/common.hpp"

namespace vexo::pipelines::repair_pipeline {

namespace {

using runtime::Args;
using runtime::set_attr;

// Unlike the identify pipeline, these lists are defaulted on the chosen store before the base
// constructor runs. They also include compared_pred_metrics, which the change-statistics step
// appends to.
constexpr const char* kMetricLists[] = {"computed_metrics", "protected_metrics", "diff_metrics",
                                        "compared_pred_metrics"};

py::object repair_init(Args& a) {
  py::handle self = a[0];
  set_attr(self, "debias_metrics", a["debias_metrics"]);
  set_attr(self, "name", a["name"]);
  set_attr(self, "random_seed", a["random_seed"]);

  py::object store = choose_store(a);
  set_attr(self, "store", store);
  default_lists(store, kMetricLists);

  // Any falsy steps value, None or an empty list, gets a single default step that resamples with
  // ratio_resample 1.
  py::object steps = py::reinterpret_borrow<py::object>(a["steps"]);
  if (!runtime::truthy(steps)) {
    py::list defaults;
    defaults.append(a.global("ResampleUnbiasedSegmentsStep")(py::arg("ratio_resample") = 1));
    steps = defaults;
  }
  set_attr(self, "steps", steps);

  // The base constructor receives the store already set on self, not the raw store argument, so
  // the store chosen above is the one kept.
  a.global("Pipeline").attr("__init__")(self, py::arg("name") = a["name"], py::arg("steps") = steps,
                                        py::arg("store") = self.attr("store"));
  // parent_id is written only when a truthy pipeline is given, and the creation event fires last.
  if (runtime::truthy(a["pipeline"])) set_attr(self, "parent_id", a["pipeline"].attr("id"));
  a.global("handle_event")(a.global("Events").attr("REPAIR_PIPELINE_CREATED"), self);
  return py::none();
}

}  // namespace

void exec(py::module_& m) {
  using runtime::from_import;
  from_import(m, "..pipeline", {"Pipeline"});
  from_import(m, "..store", {"Store"});
  from_import(m, "..db.events", {"Events", "handle_event"});
  runtime::from_import_all(m, ".steps");

  runtime::ClassBuilder cls(m, "RepairSegmentPipeline");
  cls.base(m.attr("Pipeline"));
  cls.def("__init__",
          "self, pipeline=None, steps=None, store=None, debias_metrics=None, name='RepairPipeline', random_seed=4",
          repair_init, {.annotations = {{"pipeline", m.attr("Pipeline")}}});
  cls.def("run", "self", recorded_run("REPAIR_PIPELINE_RUN"));
  cls.def("get_dataset", "self", store_field("dataset"));
  // Only get_dataset reads the store; these metric and parameter getters are not bound to store
  // fields.
  cls.def("get_metrics_for_pipeline", "self", empty_list, {.doc = "return metrics calculated on dataset in pipeline"});
  cls.def("get_protected_metrics", "self", empty_list, {.doc = "return dict with protected metrics"});
  cls.def("get_diff_metrics", "self", empty_list);
  cls.def("get_debias_params_all", "self", empty_list, {.doc = "used to return all bias params artefacts in project"});
  cls.def("get_debias_params_by_key", "self, key", nothing,
          {.doc = "used to return bias params artefacts logged by Name"});
  cls.def("auto_debias", "self", nothing,
          {.doc = "The default place where a default debias pipeline is to be generated"});
  cls.publish();
}

}  // namespace vexo::pipelines::repair_pipeline
