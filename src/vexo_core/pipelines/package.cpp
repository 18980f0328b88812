// vexo_core.pipelines: the subpackage of ready-made pipelines and their steps. Its modules are
// imported by name until the pipelines themselves are part of the library.
#include "vexo_core/modules.hpp"

namespace vexo::pipelines {

void exec(py::module_&) {}

}  // namespace vexo::pipelines
