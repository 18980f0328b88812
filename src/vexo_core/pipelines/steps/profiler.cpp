// The segment profiler.
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

py::object profiler_execute(Args&) { not_built("ProfilerStep.execute"); }

}  // namespace vexo::pipelines::steps
