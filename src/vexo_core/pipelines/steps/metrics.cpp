// The metric steps on the initial and on repaired data.
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

py::object calculate_metrics_execute(Args&) { not_built("CalculateMetricsStep.execute"); }

py::object calculate_repaired_metrics_execute(Args&) { not_built("CalculateRepairedMetricsStep.execute"); }

}  // namespace vexo::pipelines::steps
