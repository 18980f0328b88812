// The model applied to every segment, with fit metrics and bias values per segment.
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

py::object fit_segment_execute(Args&) { not_built("FitSegmentStep.execute"); }

}  // namespace vexo::pipelines::steps
