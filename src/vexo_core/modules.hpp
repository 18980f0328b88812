// The module bodies of the package, one function per Python module.
#pragma once

#include "runtime/modules.hpp"
#include "runtime/python.hpp"

// The package's name and the table of its modules below, in load order (registry.cpp).
namespace vexo { const runtime::Library& library(); }

namespace vexo::package { void exec(py::module_& module); }
namespace vexo::biasparams { void exec(py::module_& module); }
namespace vexo::dataset { void exec(py::module_& module); }
namespace vexo::dataset_loader { void exec(py::module_& module); }
namespace vexo::transforms { void exec(py::module_& module); }
namespace vexo::utils { void exec(py::module_& module); }
namespace vexo::metrics { void exec(py::module_& module); }
namespace vexo::model { void exec(py::module_& module); }
namespace vexo::store { void exec(py::module_& module); }
namespace vexo::pipeline { void exec(py::module_& module); }
namespace vexo::pipelines { void exec(py::module_& module); }
namespace vexo::pipelines::steps { void exec(py::module_& module); }
namespace vexo::pipelines::data_pipeline { void exec(py::module_& module); }
namespace vexo::pipelines::debias_pipeline { void exec(py::module_& module); }
namespace vexo::pipelines::identify_pipeline { void exec(py::module_& module); }
namespace vexo::pipelines::repair_pipeline { void exec(py::module_& module); }
namespace vexo::pipelines::evaluate_debias_pipeline { void exec(py::module_& module); }
namespace vexo::db { void exec(py::module_& module); }
namespace vexo::db::events { void exec(py::module_& module); }
namespace vexo::db::handlers { void exec(py::module_& module); }
namespace vexo::db::migrate { void exec(py::module_& module); }
namespace vexo::db::models { void exec(py::module_& module); }
namespace vexo::db::serializer { void exec(py::module_& module); }
