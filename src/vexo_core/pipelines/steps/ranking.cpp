// Ranking of biased segments.
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

py::object rank_biased_segments_execute(Args&) { not_built("RankBiasedSegmentsStep.execute"); }

}  // namespace vexo::pipelines::steps
