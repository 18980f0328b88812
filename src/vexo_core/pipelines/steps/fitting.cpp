// The model fitting steps.
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

py::object fit_model_execute(Args&) { not_built("FitModelStep.execute"); }

py::object fit_repaired_model_execute(Args&) { not_built("FitRepairedModelStep.execute"); }

}  // namespace vexo::pipelines::steps
