// vexo_core.db.events: the in-process event registry that keeps the database code apart from the
// pipelines. Pipelines fire events; the persistence layer registers the handlers.
#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::db::events {

namespace {

using runtime::Args;

py::object register_handler(Args& a) {
  // Indexing the defaultdict creates the event's list on first use.
  a.global("EVENT_HANDLERS")[a["event_type"]].attr("append")(a["handler"]);
  return py::none();
}

py::object handle_event(Args& a) {
  // get() with a fresh default: firing an event nobody listens to adds no key.
  py::object handlers = a.global("EVENT_HANDLERS").attr("get")(a["event_name"], py::list());
  py::tuple args = py::reinterpret_borrow<py::tuple>(a["args"]);
  // The live list: a handler added to this event while it fires is reached too.
  for (py::handle handler : py::iter(handlers)) handler(*args);
  return py::none();
}

}  // namespace

void exec(py::module_& m) {
  runtime::import_as(m, "collections", "collections");
  runtime::from_import(m, "enum", {"Enum"});

  runtime::publish_enum(m, "Events",
                        {{"DATA_PIPELINE_CREATED", py::str("data-pipeline-created")},
                         {"DATA_PIPELINE_RUN", py::str("data-pipeline-run")},
                         {"IDENTIFY_PIPELINE_CREATED", py::str("identify-pipeline-created")},
                         {"IDENTIFY_PIPELINE_RUN", py::str("identify-pipeline-run")},
                         {"REPAIR_PIPELINE_CREATED", py::str("repair-pipeline-created")},
                         {"REPAIR_PIPELINE_RUN", py::str("repair-pipeline-run")},
                         // Fired by the recorded pipelines as a run begins: the run
                         // record stores only what the run itself adds.
                         {"PIPELINE_RUN_STARTED", py::str("pipeline-run-started")}});

  py::object list_type = runtime::type_object(&PyList_Type);
  m.attr("EVENT_HANDLERS") = m.attr("collections").attr("defaultdict")(list_type);

  runtime::def(m, "register_handler", "event_type, handler", register_handler);
  runtime::def(m, "handle_event", "event_name, *args", handle_event);

  py::list all;
  all.append("handle_event");
  all.append("register_handler");
  all.append("Events");
  m.attr("__all__") = all;
}

}  // namespace vexo::db::events
