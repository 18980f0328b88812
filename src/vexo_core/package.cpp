// The package body of vexo_core: loads the modules in order, binds their public names, and
// publishes __version__ and __all__.
#include <array>
#include <string_view>

#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::package {

namespace {

// The public names, in the order of __all__.
constexpr std::array<const char*, 56> kPublicNames = {
    "BiasParams", "Dataset", "DatasetLoader", "dataset_loader_from_pandas", "dataset_loader_from_csv",
    "split_dataset", "guess_cont_cat_col", "save_obj", "load_obj", "flag_biased_groups", "Dropna",
    "EncodeLabels", "Pipeline", "Step", "DataPipeline", "DebiasPipeline", "IdentifyBiasedSegmentPipeline",
    "RepairSegmentPipeline", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
    "ResampleCustomSegmentsStep", "resample_group", "make_repaired_dataset", "Model",
    "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "DefaultLogisticRegression", "accuracy",
    "true_pos_rate", "true_neg_rate", "equal_opportunity", "demographic_parity", "equal_odds_tnr",
    "equal_odds_tpr", "metric_diff", "metric_protected", "Store", "FitModelStep", "CalculateMetricsStep",
    "FitSegmentStep", "GetGroupLabelStep", "RankBiasedSegmentsStep", "FitRepairedModelStep",
    "CalculateRepairedMetricsStep", "load_sample", "predictions_changed", "CalculatePipelineChangeStatsStep",
    "BinningStep", "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
    "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "PipelineState", "__version__",
};

}  // namespace

// Each from_import binds the listed names of one submodule on the package, one module after
// another in the order written; the database startup runs only after all of them are bound, and
// __version__ and __all__ are set last.
void exec(py::module_& m) {
  using runtime::from_import;
  from_import(m, ".biasparams", {"BiasParams"});
  from_import(m, ".dataset", {"Dataset"});
  from_import(m, ".dataset_loader", {"DatasetLoader", "dataset_loader_from_csv", "dataset_loader_from_pandas"});
  from_import(m, ".metrics",
              {"accuracy", "demographic_parity", "equal_odds_tnr", "equal_odds_tpr", "equal_opportunity", "metric_diff",
               "metric_protected", "true_neg_rate", "true_pos_rate", "predictions_changed"});
  from_import(m, ".model",
              {"DefaultLogisticRegression", "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "Model"});
  from_import(m, ".pipeline", {"Pipeline", "Step", "PipelineState"});
  from_import(m, ".pipelines",
              {"CalculateMetricsStep", "CalculateRepairedMetricsStep", "DataPipeline", "DebiasPipeline", "FitModelStep",
               "FitRepairedModelStep", "FitSegmentStep", "GetGroupLabelStep", "IdentifyBiasedSegmentPipeline",
               "RankBiasedSegmentsStep", "RepairSegmentPipeline", "ResampleBiasedSegmentsStep",
               "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep", "make_repaired_dataset", "resample_group",
               "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
               "ProfilerStep", "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline"});
  from_import(m, ".store", {"Store"});
  from_import(m, ".transforms", {"Dropna", "EncodeLabels"});
  from_import(m, ".utils",
              {"flag_biased_groups", "guess_cont_cat_col", "load_obj", "save_obj", "split_dataset", "load_sample"});
  // startup is bound on the package but is not among kPublicNames, so it stays out of __all__.
  from_import(m, ".db.handlers", {"startup"});

  // Runs as part of executing the package, so importing vexo_core runs it too, after every
  // submodule above has been loaded.
  m.attr("startup")();
  // __version__ is the last entry of kPublicNames; setting it here makes every name in __all__ an
  // attribute that exists.
  m.attr("__version__") = py::str("1.0.0.a.dev");

  // __all__ keeps the order of kPublicNames, not the import order above: its 56 entries are the 55
  // names the from_import calls bind, startup aside, plus __version__, so a name added to a
  // from_import list is exported only once it is also added to kPublicNames and the array's size
  // is raised.
  py::list all;
  for (const char* name : kPublicNames) all.append(py::str(name));
  m.attr("__all__") = all;
}

}  // namespace vexo::package
