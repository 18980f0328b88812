// The engine and the per-thread sessions of vexo_core.db.models.
//
// Nothing connects at import: the engine and the session registry are made by the first session
// request, which also migrates the schema. That first request is guarded by a lock, so threads
// racing to it make one engine and migrate once; a migration that fails is tried again by the next
// request, with the same engine and registry.
#include "vexo_core/db/engine.hpp"

#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"

namespace vexo::db::models::engine {

namespace {

using runtime::truthy;

constexpr const char* kDsnTooLate =
    "set_dsn: the connection string takes effect only before the first session; the database already in use "
    "is kept";

void with_init_lock(Args& a, const std::function<void(py::handle)>& body) {
  runtime::with_context(a.global("_init_lock"), body);
}

// An SQLite database in memory lives as long as its connection: every connection of a pool would
// open an empty one of its own, so such a URL gets one connection shared by every thread.
bool in_memory_sqlite(Args& a, py::handle dsn) {
  py::object url;
  try {
    url = a.global("sqlalchemy").attr("engine").attr("make_url")(dsn);
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    return false;  // create_engine reports the unusable string itself
  }
  if (!runtime::equals(url.attr("get_backend_name")(), py::str("sqlite"))) return false;
  py::object database = url.attr("database");
  return database.is_none() || !truthy(database) || runtime::equals(database, py::str(":memory:"));
}

// The database layer quotes a string it cannot parse in its error: hide the password there.
void hide_password_in(py::error_already_set& e, py::handle dsn) {
  if (!py::isinstance<py::str>(dsn)) return;
  std::string text = dsn.cast<std::string>();
  std::string hidden = hide_password(text);
  if (hidden == text) return;
  py::tuple args = e.value().attr("args");
  py::list cleaned;
  for (py::handle arg : args) {
    if (py::isinstance<py::str>(arg)) {
      cleaned.append(py::str(arg).attr("replace")(text, hidden));
    } else {
      cleaned.append(arg);
    }
  }
  runtime::set_attr(e.value(), "args", py::tuple(cleaned));
}

// A password given as a query parameter (`?password=...`) goes to the driver as the same keyword,
// but the engine's printable form would show it: move it into the URL's own password, which the
// database layer masks.
py::object target(Args& a, const py::object& dsn) {
  py::object url;
  try {
    url = a.global("sqlalchemy").attr("engine").attr("make_url")(dsn);
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    return dsn;
  }
  py::object query = url.attr("query");
  if (!runtime::contains(query, py::str("password")) || !url.attr("password").is_none()) return dsn;
  py::object password = runtime::get_item(query, py::str("password"));
  if (!py::isinstance<py::str>(password)) return dsn;  // given twice: left to the database layer
  py::list names;
  names.append(py::str("password"));
  return url.attr("difference_update_query")(names).attr("set")(py::arg("password") = password);
}

py::object make_engine(Args& a) {
  py::object dsn = a.global("_dsn");
  py::dict options;
  options["json_serializer"] = a.global("json_serializer");
  bool memory = in_memory_sqlite(a, dsn);
  if (memory || truthy(dsn.attr("startswith")("sqlite:"))) {
    py::dict connect_args;
    connect_args["check_same_thread"] = false;
    options["connect_args"] = connect_args;
  }
  if (memory) options["poolclass"] = a.global("sqlalchemy").attr("pool").attr("StaticPool");
  try {
    return a.global("create_engine")(target(a, dsn), **options);
  } catch (py::error_already_set& e) {
    if (runtime::is_ordinary(e)) hide_password_in(e, dsn);
    throw;
  }
}

}  // namespace

std::string hide_password(const std::string& dsn) {
  std::string out = dsn;
  // The user part ends at the last "@"; it starts after the scheme, which an unparseable string
  // may write with fewer slashes (or none).
  std::size_t at = out.rfind('@');
  if (at != std::string::npos) {
    std::size_t start = 0;
    std::size_t scheme = out.find(":/");
    if (scheme < at) {
      start = out.find_first_not_of('/', scheme + 1);
    } else {
      std::size_t first = out.find(':');
      if (first < at && out.find(':', first + 1) < at) start = first + 1;
    }
    std::size_t colon = out.find(':', start);
    if (colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  std::size_t query = out.find('?');
  while (query != std::string::npos) {
    std::size_t key = out.find("password=", query);
    if (key == std::string::npos) break;
    bool starts_parameter = out[key - 1] == '?' || out[key - 1] == '&';
    std::size_t value = key + 9;
    std::size_t end = out.find('&', value);
    if (end == std::string::npos) end = out.size();
    if (starts_parameter) out.replace(value, end - value, "***");
    query = out.find('&', value);
  }
  return out;
}

void declare_globals(py::module_& m) {
  py::object path = m.attr("Path")(m.attr("__file__"));
  m.attr("DEFAULT_DB_PATH") = runtime::true_divide(path, py::str("../../../../vexo.db"));
  m.attr("_dsn") = runtime::add(py::str("sqlite:///"), py::str(m.attr("DEFAULT_DB_PATH")));
  m.attr("_engine") = py::none();
  m.attr("_Session") = py::none();
  m.attr("_migrated") = false;
  // Reentrant: the thread that creates the engine inside get_session takes it a second time.
  m.attr("_init_lock") = py::module_::import("threading").attr("RLock")();
  m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
}

py::object set_dsn(Args& a) {
  a.globals()["_dsn"] = a["dsn"];
  if (truthy(a.global("_engine"))) a.global("logger").attr("warning")(kDsnTooLate);
  return py::none();
}

py::object get_engine(Args& a) {
  if (!truthy(a.global("_engine"))) {
    with_init_lock(a, [&](py::handle) {
      if (!truthy(a.global("_engine"))) a.globals()["_engine"] = make_engine(a);
    });
  }
  return a.global("_engine");
}

py::object get_session(Args& a) {
  auto ready = [&] { return truthy(a.global("_migrated")) && truthy(a.global("_Session")); };
  if (!ready()) {
    with_init_lock(a, [&](py::handle) {
      if (ready()) return;
      py::object engine = a.global("get_engine")();
      if (!truthy(a.global("_Session"))) {
        py::object factory = a.global("sessionmaker")(py::arg("bind") = engine);
        a.globals()["_Session"] = a.global("scoped_session")(factory);
      }
      a.global("migrate").attr("migrate")(a.global("_engine"), a.global("_Session"));
      a.globals()["_migrated"] = true;
    });
  }
  return a.global("_Session")();
}

py::object close_session(Args& a) {
  a.global("_Session").attr("close")();
  return py::none();
}

namespace {

// Runs a read on the thread's session and ends the transaction that the read began, so the
// connection does not stay idle in a transaction holding its snapshot. A transaction the caller
// had already begun is left to the caller.
py::object read_and_end(Args& a, const std::function<py::object(py::handle)>& read) {
  py::object session = a.global("_Session")();
  bool had_transaction = truthy(session.attr("in_transaction")());
  py::object result;
  try {
    result = read(session);
  } catch (...) {
    if (!had_transaction) session.attr("close")();
    throw;
  }
  if (!had_transaction) session.attr("close")();
  return result;
}

}  // namespace

py::object user_lookup(Args& a) {
  return read_and_end(a, [&](py::handle session) {
    py::object query = session.attr("query")(a["cls"]);
    return query.attr("filter_by")(py::arg("username") = a["username"]).attr("one_or_none")();
  });
}

py::object user_identify(Args& a) {
  return read_and_end(a, [&](py::handle session) { return session.attr("get")(a["cls"], a["id"]); });
}

}  // namespace vexo::db::models::engine
