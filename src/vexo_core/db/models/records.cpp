// The operations of the record classes of vexo_core.db.models.
#include "vexo_core/db/models/records.hpp"

#include <initializer_list>

#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"

namespace vexo::db::models::records {

namespace {

using runtime::set_attr;

// Texts and values joined with nothing between them, each in its str() form, as an f-string.
py::str join(std::initializer_list<py::handle> pieces) {
  py::list texts;
  for (py::handle piece : pieces) texts.append(py::str(piece));
  return py::str("").attr("join")(texts);
}

py::tuple names(std::initializer_list<const char*> fields) {
  py::tuple out(fields.size());
  std::size_t i = 0;
  for (const char* f : fields) out[i++] = py::str(f);
  return out;
}

// Every record is added to the session before a relationship links it to a stored one: reaching
// the session along a backref is what SQLAlchemy 2.0 drops, and 1.4 warns of it.

// getpass.getuser() fails where the process has neither a passwd entry nor a login variable (a
// container run under an arbitrary uid); every pipeline would fail with it, so such a login is
// stored under a fixed name.
py::object login_name(Args& a) {
  try {
    return a.global("getpass").attr("getuser")();
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    return py::str(kUnknownLogin);
  }
}

// The oldest row of `cls` matching `conditions`, or None. No unique constraint guards these rows:
// two processes racing at first use leave two, and taking the oldest keeps both working.
py::object oldest(py::handle session, py::handle cls, const py::dict& conditions) {
  py::object query = session.attr("query")(cls).attr("filter_by")(**conditions);
  return query.attr("order_by")(cls.attr("id")).attr("first")();
}

}  // namespace

py::object user_json(Args&) { return names({"id", "username", "full_name", "is_active", "roles"}); }

py::object user_get_current_user(Args& a) {
  py::handle cls = a["cls"];
  py::handle session = a["session"];
  py::object username = login_name(a);
  py::dict conditions;
  conditions["username"] = username;
  py::object user = oldest(session, cls, conditions);
  if (user.is_none()) {
    user = cls(**conditions);
    session.attr("add")(user);
    session.attr("commit")();
  }
  return user;
}

py::object user_rolenames(Args& a) {
  try {
    return a[0].attr("roles").attr("split")(",");
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    return py::list();
  }
}

py::object user_identity(Args& a) { return a[0].attr("id"); }

py::object user_repr(Args& a) {
  py::handle self = a[0];
  py::object id = self.attr("id");
  py::object username = self.attr("username");
  py::object full_name = self.attr("full_name");
  return join({py::str("<User ["), id, py::str("] "), username, py::str(" \""), full_name, py::str("\">")});
}

runtime::Impl fields_repr(const char* opening, const char* first, const char* second) {
  return [opening, first, second](Args& a) -> py::object {
    py::object one = a[0].attr(first);
    py::object two = a[0].attr(second);
    return join({py::str(opening), one, py::str(" "), two, py::str(">")});
  };
}

py::object project_get_default_project(Args& a) {
  py::handle cls = a["cls"];
  py::handle session = a["session"];
  py::object user = a.global("User").attr("get_current_user")(session);
  py::dict conditions;
  conditions["name"] = cls.attr("DEFAULT_NAME");
  conditions["owner"] = user;
  py::object project = oldest(session, cls, conditions);
  if (project.is_none()) {
    project = cls(py::arg("name") = cls.attr("DEFAULT_NAME"));
    session.attr("add")(project);
    set_attr(project, "owner", user);
    session.attr("commit")();
  }
  return project;
}

py::object project_json(Args&) { return names({"id", "name", "owner_id", "created_date", "end_date", "owner"}); }

py::object pipeline_is_complete(Args& a) {
  return runtime::compare(a[0].attr("state"), a.global("PipelineState").attr("COMPLETE"), Py_EQ);
}

py::object pipeline_to_db(Args& a) {
  py::handle session = a["session"];
  py::handle pipeline = a["pipeline"];
  // The lookup commits what it creates: nothing of this pipeline is in the session yet.
  py::object project = a.global("ProjectRecord").attr("get_default_project")(session);
  py::object id = pipeline.attr("id");
  py::object name = pipeline.attr("name");
  py::object state = pipeline.attr("state");
  py::object record = a["cls"](py::arg("id") = id, py::arg("name") = name, py::arg("type") = a["kind"],
                               py::arg("state") = state);
  session.attr("add")(record);
  set_attr(record, "project", project);
  if (runtime::has_attr(pipeline, "dataset_loader")) {
    py::object loader = a.global("DatasetLoaderRecord").attr("to_db")(session, pipeline.attr("dataset_loader"));
    set_attr(loader, "data_pipeline", record);
  }
  return record;
}

py::object dataset_loader_to_db(Args& a) {
  py::handle session = a["session"];
  py::handle loader = a["dataset_loader"];
  py::object label = loader.attr("label");
  py::object splits = loader.attr("splits");
  py::object record = a["cls"](py::arg("label") = label, py::arg("test_splits") = splits);
  session.attr("add")(record);
  py::object params = a.global("BiasParamsRecord").attr("to_db")(session, loader.attr("bias_params"));
  set_attr(params, "dataloader", record);
  return record;
}

py::object bias_params_to_db(Args& a) {
  py::handle session = a["session"];
  py::handle params = a["bias_params"];
  py::object protected_ = params.attr("protected");
  py::object privileged = params.attr("privileged");
  py::object unprivileged = params.attr("unprivileged");
  py::str positive(params.attr("positive_outcome_label"));
  py::str negative(params.attr("negative_outcome_label"));
  py::object record = a["cls"](py::arg("protected") = protected_, py::arg("privileged") = privileged,
                               py::arg("unprivileged") = unprivileged, py::arg("positive_outcome_label") = positive,
                               py::arg("negative_outcome_label") = negative);
  session.attr("add")(record);
  return record;
}

py::object dataset_to_db(Args& a) {
  py::handle session = a["session"];
  py::object name = a["dataset"].attr("name");
  py::object record = a["cls"](py::arg("name") = name, py::arg("kind") = a.global("DatasetKind").attr("INITIAL"));
  session.attr("add")(record);
  return record;
}

}  // namespace vexo::db::models::records
