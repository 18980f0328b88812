// vexo_core.pipelines.evaluate_debias_pipeline: shows what a debias run changed in the data. Its one
// step identifies the biased segments again on the first repaired dataset and keeps those results
// (after repair) beside the debias pipeline's own (initial debias).
#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"
#include "vexo_core/pipelines/common.hpp"

namespace vexo::pipelines::evaluate_debias_pipeline {

namespace {

using runtime::Args;
using runtime::set_attr;

// The getter pairs: the after-repair side reads the evaluation's own store, the initial-debias side
// the debias pipeline's store at call time.
struct Pair {
  const char* after_repair;
  const char* initial_debias;
  const char* field;
};
constexpr Pair kPairs[] = {
    {"get_issues_dataframe_final_after_repair", "get_issues_dataframe_final_initial_debias", "issues_dataframe_final"},
    {"get_corr_dataframe_clean_after_repair", "get_corr_dataframe_clean_initial_debias", "corr_dataframe_clean"},
    {"get_proxy_dataframe_clean_after_repair", "get_proxy_dataframe_clean_initial_debias", "proxy_dataframe_clean"},
    {"get_profiler_dataframe_clean_after_repair", "get_profiler_dataframe_clean_initial_debias",
     "profiler_dataframe_clean"},
    {"get_profiler_dataframe_top5_after_repair", "get_profiler_dataframe_top5_initial_debias",
     "profiler_dataframe_top5"},
    {"get_profiler_issues_summary_after_repair", "get_profiler_issues_summary_initial_debias", "issues_summary"},
};

py::object evaluate_init(Args& a) {
  py::handle self = a[0];
  py::handle debias = a["debias_pipeline"];
  if (!runtime::truthy(debias)) runtime::raise(PyExc_ValueError, "The debias_pipeline parameter cannot be None");
  set_attr(self, "debias_pipeline", debias);
  set_attr(self, "data_pipeline",
           runtime::truthy(a["data_pipeline"]) ? py::reinterpret_borrow<py::object>(a["data_pipeline"])
                                               : debias.attr("data_pipeline"));
  set_attr(self, "identify_pipeline", runtime::truthy(a["identify_pipeline"])
                                          ? py::reinterpret_borrow<py::object>(a["identify_pipeline"])
                                          : debias.attr("identify_pipeline"));
  set_attr(self, "random_seed", a["random_seed"]);
  set_attr(self, "store", a.global("Store")());

  // The step list is fixed: a `steps` argument is accepted and dropped.
  py::list steps;
  steps.append(a.global("EvaluateSourcesBiasStep")());
  // A store argument replaces the one set above.
  a.global("Pipeline").attr("__init__")(self, py::arg("name") = a["name"], py::arg("steps") = steps,
                                        py::arg("store") = a["store"]);
  py::object store = self.attr("store");
  default_lists(store, kEvaluatedFields);
  set_attr(self, "parent_id", debias.attr("id"));
  return py::none();
}

// A field the evaluation writes when it completes (the evaluated dataset, its bias question); a debias
// pipeline without a repaired dataset says why there is none.
runtime::Impl evaluated_field(const char* field) {
  return [field](Args& a) -> py::object {
    py::handle self = a[0];
    try {
      return self.attr("store").attr(field);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
      repaired_dataset_at(self.attr("debias_pipeline").attr("store"), 0);
      throw;  // there is one: the evaluation has not run yet
    }
  };
}

runtime::Impl debias_store_field(const char* field) {
  return [field](Args& a) -> py::object { return a[0].attr("debias_pipeline").attr("store").attr(field); };
}

}  // namespace

void exec(py::module_& m) {
  using runtime::from_import;
  from_import(m, "..pipeline", {"Pipeline"});
  from_import(m, "..store", {"Store"});
  from_import(m, ".data_pipeline", {"DataPipeline"});
  from_import(m, ".debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"});

  py::object str_type = runtime::type_object(&PyUnicode_Type);
  py::object int_type = runtime::type_object(&PyLong_Type);
  py::object list_type = runtime::type_object(&PyList_Type);

  runtime::ClassBuilder cls(m, "EvaluateDebiasPipeline");
  cls.base(m.attr("Pipeline"));
  cls.def("__init__",
          "self, data_pipeline=None, debias_pipeline=None, identify_pipeline=None, name='EvaluateDebiasPipeline', "
          "steps=[], store=None, random_seed=4",
          evaluate_init,
          {.annotations = {{"data_pipeline", m.attr("DataPipeline")},
                           {"debias_pipeline", m.attr("DebiasPipeline")},
                           {"identify_pipeline", m.attr("Pipeline")},
                           {"name", str_type},
                           {"steps", list_type},
                           {"store", m.attr("Store")},
                           {"random_seed", int_type}}});
  cls.def("init_steps", "self", nothing);
  cls.def("get_debias_params_all", "self", evaluated_field("bias_params"));
  cls.def("get_dataset", "self", evaluated_field("dataset"));
  cls.def("auto_debias", "self", nothing,
          {.doc = "The default place where a default debias pipeline is to be generated"});
  for (const Pair& pair : kPairs) {
    cls.def(pair.after_repair, "self", store_field(pair.field));
    cls.def(pair.initial_debias, "self", debias_store_field(pair.field));
  }
  cls.def("get_identify_segment_labels", "self", store_field("segment_labels"));
  cls.def("get_identify_segment_all_labels", "self", [](Args& a) { return segment_all_labels(a[0]); });
  cls.def("get_identify_segment_by_label", "self, name", [](Args& a) { return segment_by_label(a[0], a["name"]); });
  cls.publish();
}

}  // namespace vexo::pipelines::evaluate_debias_pipeline
