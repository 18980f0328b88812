// The interpreter's entry into the library: the only exported symbol.
#include "runtime/modules.hpp"
#include "vexo_core/modules.hpp"

extern "C" PyMODINIT_FUNC PyInit_vexo_core(void) { return vexo::runtime::package_init(vexo::library()); }
