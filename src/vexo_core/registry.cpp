// Every module the library holds, the package first.
#include <array>

#include "runtime/modules.hpp"
#include "vexo_core/modules.hpp"

namespace vexo {

namespace {

using runtime::ModuleEntry;

constexpr const char* kPackage = "vexo_core";

// The flag is true exactly for the three names that later entries extend (the package, pipelines
// and db), and each of those precedes its own modules.
const std::array kModules = {
    ModuleEntry{kPackage, true, &vexo::package::exec},
    ModuleEntry{"vexo_core.biasparams", false, &vexo::biasparams::exec},
    ModuleEntry{"vexo_core.dataset", false, &vexo::dataset::exec},
    ModuleEntry{"vexo_core.dataset_loader", false, &vexo::dataset_loader::exec},
    ModuleEntry{"vexo_core.transforms", false, &vexo::transforms::exec},
    ModuleEntry{"vexo_core.utils", false, &vexo::utils::exec},
    ModuleEntry{"vexo_core.metrics", false, &vexo::metrics::exec},
    ModuleEntry{"vexo_core.model", false, &vexo::model::exec},
    ModuleEntry{"vexo_core.store", false, &vexo::store::exec},
    ModuleEntry{"vexo_core.pipeline", false, &vexo::pipeline::exec},
    ModuleEntry{"vexo_core.pipelines", true, &vexo::pipelines::exec},
    ModuleEntry{"vexo_core.pipelines.steps", false, &vexo::pipelines::steps::exec},
    ModuleEntry{"vexo_core.pipelines.data_pipeline", false, &vexo::pipelines::data_pipeline::exec},
    ModuleEntry{"vexo_core.pipelines.debias_pipeline", false, &vexo::pipelines::debias_pipeline::exec},
    ModuleEntry{"vexo_core.pipelines.identify_pipeline", false, &vexo::pipelines::identify_pipeline::exec},
    ModuleEntry{"vexo_core.pipelines.repair_pipeline", false, &vexo::pipelines::repair_pipeline::exec},
    ModuleEntry{"vexo_core.pipelines.evaluate_debias_pipeline", false,
                &vexo::pipelines::evaluate_debias_pipeline::exec},
    ModuleEntry{"vexo_core.db", true, &vexo::db::exec},
    ModuleEntry{"vexo_core.db.events", false, &vexo::db::events::exec},
    ModuleEntry{"vexo_core.db.handlers", false, &vexo::db::handlers::exec},
    ModuleEntry{"vexo_core.db.migrate", false, &vexo::db::migrate::exec},
    ModuleEntry{"vexo_core.db.models", false, &vexo::db::models::exec},
    ModuleEntry{"vexo_core.db.serializer", false, &vexo::db::serializer::exec},
};

// The table and the package name are tied together once, in a namespace-scope constant, so every
// call shares that one object.
const runtime::Library kLibrary{kPackage, kModules};

}  // namespace

// The reference stays valid for the program's lifetime, because both the library and the module
// array it is built from have static storage.
const runtime::Library& library() { return kLibrary; }

}  // namespace vexo
