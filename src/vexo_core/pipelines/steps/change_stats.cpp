// Prediction-change statistics between a baseline and a repaired pipeline.
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

py::object calculate_pipeline_change_stats_execute(Args&) { not_built("CalculatePipelineChangeStatsStep.execute"); }

}  // namespace vexo::pipelines::steps
