// Resampling repair of segments and the repaired datasets it makes.
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

py::object resample_biased_segments_execute(Args&) { not_built("ResampleBiasedSegmentsStep.execute"); }

py::object resample_unbiased_segments_execute(Args&) { not_built("ResampleUnbiasedSegmentsStep.execute"); }

py::object resample_custom_segments_execute(Args&) { not_built("ResampleCustomSegmentsStep.execute"); }

py::object resample_group(Args&) { not_built("resample_group"); }

py::object make_repaired_dataset(Args&) { not_built("make_repaired_dataset"); }

}  // namespace vexo::pipelines::steps
