// The process-wide connection of vexo_core.db.models: the connection string, the engine, the
// per-thread session registry, and the two user lookups that take their session from it.
#pragma once

#include <string>

#include "runtime/function.hpp"
#include "runtime/python.hpp"

namespace vexo::db::models::engine {

using runtime::Args;

// Binds DEFAULT_DB_PATH, _dsn, _engine, _Session and the initialisation state in the module.
void declare_globals(py::module_& m);

py::object set_dsn(Args& a);
py::object get_engine(Args& a);
py::object get_session(Args& a);
py::object close_session(Args& a);

// __enter__ and __exit__ of _DatabaseUse: the library's own use of the database (one thread at a
// time on an in-memory database; passwords masked in the errors that leave it).
py::object database_use_enter(Args& a);
py::object database_use_exit(Args& a);

py::object user_lookup(Args& a);
py::object user_identify(Args& a);

// The connection string with its passwords replaced by "***" (in the user part and in the
// `password=` and `sslpassword=` query parameters), also when the database layer cannot parse it.
std::string hide_password(const std::string& dsn);

}  // namespace vexo::db::models::engine
