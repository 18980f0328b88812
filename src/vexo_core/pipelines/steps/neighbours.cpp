// Nearest neighbours of the training and validation rows.
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

py::object nearest_neighbors_execute(Args&) { not_built("NearestNeighborsStep.execute"); }

}  // namespace vexo::pipelines::steps
