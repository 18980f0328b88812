// Quantile binning and the binned datasets it makes.
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

py::object binning_execute(Args&) { not_built("BinningStep.execute"); }

py::object make_binned_dataset(Args&) { not_built("make_binned_dataset"); }

}  // namespace vexo::pipelines::steps
