// The module bodies of the package, one function per Python module.
#pragma once

#include "runtime/python.hpp"

namespace vexo::package { void exec(py::module_& module); }
namespace vexo::store { void exec(py::module_& module); }
namespace vexo::pipeline { void exec(py::module_& module); }
namespace vexo::db { void exec(py::module_& module); }
namespace vexo::db::events { void exec(py::module_& module); }
