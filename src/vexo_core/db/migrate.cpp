// vexo_core.db.migrate: readies a database on the first session of a process. Creates the tables it
// lacks and, on a database without a schema version, records the version and the login's user with
// its default project.
//
// Two processes may open a new database at the same moment. Each step tolerates the other process
// doing the same work: table creation is tried again when it collides with the other's, and a
// version row that the other stored first means the database is not new to this one.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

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

// PostgreSQL's codes for an object another session created first: duplicate table, duplicate
// object (a type), and the unique violation of its catalog when both create one at once.
constexpr std::array<const char*, 3> kCollisionCodes = {"42P07", "42710", "23505"};

// Only the error of a concurrent creation is worth another attempt: a refused, unreachable or
// locked database fails at once.
bool created_meanwhile(Args& a, py::error_already_set& e) {
  if (!e.matches(a.global("DBAPIError"))) return false;
  py::object orig = e.value().attr("orig");
  py::object code = runtime::get_attr_or(orig, "pgcode", py::none());
  if (py::isinstance<py::str>(code)) {
    std::string text = code.cast<std::string>();
    return std::find(kCollisionCodes.begin(), kCollisionCodes.end(), text) != kCollisionCodes.end();
  }
  return py::str(orig).cast<std::string>().find("already exists") != std::string::npos;
}

void create_missing_tables(Args& a, py::handle engine) {
  py::object metadata = a.global("models").attr("Base").attr("metadata");
  const std::size_t attempts = create_attempts(metadata);
  for (std::size_t attempt = 1;; ++attempt) {
    try {
      metadata.attr("create_all")(py::arg("bind") = engine);
      return;
    } catch (py::error_already_set& e) {
      if (attempt >= attempts || !created_meanwhile(a, e)) throw;
    }
  }
}

// What keeps the library from writing a table that is already there: a column it writes that the
// table lacks, or a column it does not write that may not be empty (and has no default).
void table_conflicts(py::handle inspector, py::handle table, std::vector<std::string>& problems) {
  py::object name = table.attr("name");
  py::list found = inspector.attr("get_columns")(name);
  py::object keys = inspector.attr("get_pk_constraint")(name)[py::str("constrained_columns")];
  py::set present;
  for (py::handle column : found) present.add(column[py::str("name")]);
  for (py::handle column : table.attr("columns")) {
    if (!runtime::contains(present, column.attr("name"))) {
      problems.push_back(py::str("table \"{}\" has no column \"{}\"").format(name, column.attr("name")));
    }
  }
  py::object ours = table.attr("columns");
  for (py::handle column : found) {
    py::object column_name = column[py::str("name")];
    if (runtime::contains(ours, column_name) || runtime::contains(keys, column_name)) continue;
    if (runtime::truthy(column[py::str("nullable")]) || !column.attr("get")("default").is_none()) continue;
    problems.push_back(
        py::str("table \"{}\" has a column \"{}\" that may not be empty, which this library does not write")
            .format(name, column_name));
  }
}

// A database made by an older or foreign layout fails at first use with one error that says so,
// before anything is created or written in it.
void check_layout(Args& a, py::handle engine) {
  py::object inspector = a.global("inspect")(engine);
  py::set existing(inspector.attr("get_table_names")());
  std::vector<std::string> problems;
  for (py::handle table : a.global("models").attr("Base").attr("metadata").attr("sorted_tables")) {
    if (runtime::contains(existing, table.attr("name"))) table_conflicts(inspector, table, problems);
  }
  if (problems.empty()) return;
  std::string text = py::repr(engine.attr("url")).cast<std::string>();  // the database layer masks the password
  text = "The database " + text + " was made by another layout than this library's and was left unchanged: ";
  for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
  runtime::raise(PyExc_RuntimeError, text);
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
  check_layout(a, engine);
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
  runtime::from_import(m, "sqlalchemy", {"inspect"});
  runtime::from_import(m, "sqlalchemy.exc", {"NoResultFound", "DBAPIError", "IntegrityError"});

  m.attr("LATEST_SCHEMA_VERSION") = py::int_(1);
  runtime::def(m, "migrate", "engine, Session", migrate);
}

}  // namespace vexo::db::migrate
