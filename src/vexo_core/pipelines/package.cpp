// vexo_core.pipelines: gathers the ready-made pipelines and the public steps under one import. The
// body only imports and lists names.
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::pipelines {

namespace {

// Becomes __all__ in this order. Each name is bound by an import in exec, and a name listed here
// without one would make a star import of the package fail with AttributeError.
constexpr const char* kPublicNames[] = {
    "DataPipeline",
    "DebiasPipeline",
    "IdentifyBiasedSegmentPipeline",
    "RepairSegmentPipeline",
    "FitModelStep",
    "CalculateMetricsStep",
    "GetGroupLabelStep",
    "FitSegmentStep",
    "RankBiasedSegmentsStep",
    "ResampleBiasedSegmentsStep",
    "resample_group",
    "make_repaired_dataset",
    "ResampleUnbiasedSegmentsStep",
    "ResampleCustomSegmentsStep",
    "FitRepairedModelStep",
    "CalculateRepairedMetricsStep",
    "CalculatePipelineChangeStatsStep",
    "BinningStep",
    "make_binned_dataset",
    "NearestNeighborsStep",
    "ProfilerStep",
    "ProtectedStatsStep",
    "EvaluateSourcesBiasStep",
    "EvaluateDebiasPipeline",
};

}  // namespace

void exec(py::module_& m) {
  using runtime::from_import;
  from_import(m, ".data_pipeline", {"DataPipeline"});
  // EvaluateSourcesBiasStep comes from the debias pipeline module, not from the steps module.
  from_import(m, ".debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"});
  from_import(m, ".identify_pipeline", {"IdentifyBiasedSegmentPipeline"});
  from_import(m, ".repair_pipeline", {"RepairSegmentPipeline"});
  from_import(m, ".evaluate_debias_pipeline", {"EvaluateDebiasPipeline"});
  // Keep this list in step with kPublicNames: a step imported here but not listed there is still
  // reachable as an attribute, yet a star import leaves it out.
  from_import(m, ".steps",
              {"CalculateMetricsStep", "FitModelStep", "FitSegmentStep", "GetGroupLabelStep", "RankBiasedSegmentsStep",
               "CalculateRepairedMetricsStep", "FitRepairedModelStep", "ResampleBiasedSegmentsStep",
               "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep", "make_repaired_dataset", "resample_group",
               "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
               "ProfilerStep", "ProtectedStatsStep"});

  // __all__ is set only after the imports have bound every name it lists.
  py::list all;
  for (const char* name : kPublicNames) all.append(py::str(name));
  m.attr("__all__") = all;
}

}  // namespace vexo::pipelines
