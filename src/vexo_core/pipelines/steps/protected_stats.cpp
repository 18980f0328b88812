// Protected-group statistics and the issue table.
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

py::object protected_stats_execute(Args&) { not_built("ProtectedStatsStep.execute"); }

}  // namespace vexo::pipelines::steps
