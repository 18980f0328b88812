// vexo_core.db.migrate: readies a database on the first session of a process. Creates the tables it
// lacks and, on a database without a schema version, records the version and the login's user with
// its default project.
//
// Two processes may open a new database at the same moment. Each step tolerates the other process
// doing the same work: table creation is tried again when it collides with the other's, and a
// version row that the other stored first means the database is not new to this one.
#include "runtime/errors.hpp"
#include "runtime/function.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::db::migrate {

namespace {

using runtime::Args;

// Tables or indexes created by another process between our look and our CREATE make it fail; the
// next attempt finds them and creates only what is still missing. Each collision means the other
// process created one more object, so one attempt per table and index of the schema (plus ours)
// always reaches the end.
std::size_t create_attempts(py::handle metadata) {
  std::size_t objects = 1;
  for (py::handle table : metadata.attr("sorted_tables")) objects += 1 + py::len(table.attr("indexes"));
  return objects;
}

void create_missing_tables(Args& a, py::handle engine) {
  py::object metadata = a.global("models").attr("Base").attr("metadata");
  py::object db_error = a.global("DBAPIError");
  const std::size_t attempts = create_attempts(metadata);
  for (std::size_t attempt = 1;; ++attempt) {
    try {
      metadata.attr("create_all")(py::arg("bind") = engine);
      return;
    } catch (py::error_already_set& e) {
      if (attempt >= attempts || !e.matches(db_error)) throw;
    }
  }
}

// Stores the version row when there is none. Returns whether the database is new to this process.
bool record_version(Args& a, py::handle session) {
  py::object schema_version = a.global("models").attr("SchemaVersion");
  try {
    session.attr("query")(schema_version).attr("one")();
    return false;
  } catch (py::error_already_set& e) {
    if (!e.matches(a.global("NoResultFound"))) throw;
  }
  py::object row = schema_version(py::arg("version") = a.global("LATEST_SCHEMA_VERSION"));
  session.attr("add")(row);
  try {
    session.attr("commit")();
  } catch (py::error_already_set& e) {
    // `version` is the table's key: another process stored the row first.
    if (!e.matches(a.global("IntegrityError"))) throw;
    session.attr("rollback")();
    return false;
  }
  return true;
}

py::object migrate(Args& a) {
  py::handle engine = a["engine"];
  create_missing_tables(a, engine);
  runtime::with_context(a["Session"](), [&](py::handle session) {
    if (!record_version(a, session)) return;
    py::object project = a.global("models").attr("ProjectRecord").attr("get_default_project")(session);
    session.attr("add")(project);
    session.attr("commit")();
  });
  return py::none();
}

}  // namespace

void exec(py::module_& m) {
  runtime::from_import(m, ".", {"models"});
  runtime::from_import(m, "sqlalchemy.exc", {"NoResultFound", "DBAPIError", "IntegrityError"});

  m.attr("LATEST_SCHEMA_VERSION") = py::int_(1);
  runtime::def(m, "migrate", "engine, Session", migrate);
}

}  // namespace vexo::db::migrate
