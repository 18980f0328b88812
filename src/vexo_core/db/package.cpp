// vexo_core.db: the database subpackage. Its body holds no statement; its modules are imported
// by name.
#include "vexo_core/modules.hpp"

namespace vexo::db {

void exec(py::module_&) {}

}  // namespace vexo::db
