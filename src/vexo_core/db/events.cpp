// vexo_core.db.events: the in-process event registry that keeps the database code apart from the
// pipelines. Pipelines fire events; the persistence layer registers the handlers.
#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::db::events {

void exec(py::module_& m) {
  using runtime::Args;
  runtime::import_as(m, "collections", "collections");
  runtime::from_import(m, "enum", {"Enum"});

  m.attr("Events") = runtime::make_enum(m, "Events",
                                        {{"DATA_PIPELINE_CREATED", py::str("data-pipeline-created")},
                                         {"DATA_PIPELINE_RUN", py::str("data-pipeline-run")},
                                         {"IDENTIFY_PIPELINE_CREATED", py::str("identify-pipeline-created")},
                                         {"IDENTIFY_PIPELINE_RUN", py::str("identify-pipeline-run")},
                                         {"REPAIR_PIPELINE_CREATED", py::str("repair-pipeline-created")},
                                         {"REPAIR_PIPELINE_RUN", py::str("repair-pipeline-run")}});

  py::object list_type = runtime::type_object(&PyList_Type);
  m.attr("EVENT_HANDLERS") = m.attr("collections").attr("defaultdict")(list_type);

  runtime::def(m, "register_handler", "event_type, handler", [](Args& a) -> py::object {
    // Indexing the defaultdict creates the event's list on first use.
    a.global("EVENT_HANDLERS")[a[0]].attr("append")(a[1]);
    return py::none();
  });

  runtime::def(m, "handle_event", "event_name, *args", [](Args& a) -> py::object {
    // get() with a fresh default: firing an event nobody listens to adds no key.
    py::object handlers = a.global("EVENT_HANDLERS").attr("get")(a[0], py::list());
    py::tuple args = py::reinterpret_borrow<py::tuple>(a[1]);
    // The live list: a handler added to this event while it fires is reached too.
    for (py::handle handler : py::iter(handlers)) {
      PyObject* r = PyObject_Call(handler.ptr(), args.ptr(), nullptr);
      if (!r) runtime::throw_current();
      Py_DECREF(r);
    }
    return py::none();
  });

  py::list all;
  all.append("handle_event");
  all.append("register_handler");
  all.append("Events");
  m.attr("__all__") = all;
}

}  // namespace vexo::db::events
