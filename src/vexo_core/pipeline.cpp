// vexo_core.pipeline: pipelines, their states and the abstract step.
//
// A pipeline runs its work items (steps, and nested pipelines called phases) in order against its
// store and writes the run log to its own child of the `vexo_core.pipeline` logger.
#include <string>

#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::pipeline {

namespace {

using runtime::Args;
using runtime::set_attr;

// Looks PipelineState up in the module's globals on every call, so it reads whichever
// PipelineState the module holds at that moment.
py::object state_member(Args& a, const char* member) { return a.global("PipelineState").attr(member); }

void info(py::handle log, const py::object& message) { log.attr("info")(message); }

// The text of `prefix` followed by str(value), as an f-string would make it.
py::object text(const char* prefix, py::handle value) { return py::str(prefix) + py::str(value); }

// The store is chosen in order: a truthy store argument, else a new Store whose parent_store is a
// truthy inherit_store, else a store attribute the object already has, else a fresh Store.
py::object pipeline_init(Args& a) {
  py::handle self = a[0];
  set_attr(self, "name", a["name"]);
  set_attr(self, "steps", a["steps"]);
  py::handle store = a["store"];
  py::handle inherit_store = a["inherit_store"];
  if (runtime::truthy(store)) {
    set_attr(self, "store", store);
  } else if (runtime::truthy(inherit_store)) {
    set_attr(self, "store", a.global("Store")(py::arg("parent_store") = inherit_store));
  } else if (!runtime::has_attr(self, "store")) {
    set_attr(self, "store", a.global("Store")());
  }
  // Runs after the choice above, so a store kept from before is linked back to this pipeline as
  // well.
  self.attr("store").attr("set_pipeline")(self);
  set_attr(self, "state", state_member(a, "IDLE"));
  set_attr(self, "deleted", py::bool_(false));
  set_attr(self, "child_pipelines", py::list());
  set_attr(self, "id", py::none());
  // Reads self.name, set above, so the child logger is named after this pipeline.
  set_attr(self, "log", a.global("logger").attr("getChild")(self.attr("name")));
  set_attr(self, "parent_id", py::none());
  set_attr(self, "start_date", py::none());
  return py::none();
}

py::object pipeline_init_steps(Args& a) {
  // A None or empty steps raises here; run calls this before its try block, so the error reaches
  // the caller and the state stays IDLE.
  if (!runtime::truthy(a[0].attr("steps"))) runtime::raise(PyExc_NotImplementedError, "Pipeline must define steps");
  return py::none();
}

// Runs one phase. Returns false when the phase ended FAILED.
bool run_phase(Args& a, py::handle self, py::handle log, py::handle phase) {
  info(log, text("Start Phase ", phase.attr("name")));
  // A phase that already has a parent_id keeps it; otherwise it takes this pipeline's parent_id,
  // or this pipeline's id when that is empty. Example: a root with id "A" and no parent gives its
  // phase "A", and that phase passes "A" on to its own phases.
  if (!runtime::truthy(phase.attr("parent_id"))) {
    py::object parent_id = self.attr("parent_id");
    set_attr(phase, "parent_id", runtime::truthy(parent_id) ? parent_id : self.attr("id"));
  }
  // Replaces whatever store the phase was built with, so every phase of a run works on the
  // enclosing pipeline's store.
  set_attr(phase, "store", self.attr("store"));
  // When the phase uses this same run, an ordinary error inside it is caught there and surfaces
  // only as its FAILED state, checked below.
  phase.attr("run")();
  info(log, text("Completed Phase ", phase.attr("name")));
  // A phase that failed fails its enclosing pipeline too: reporting COMPLETE here would hide it.
  py::object state = phase.attr("state");
  return !runtime::equals(state, state_member(a, "FAILED"));
}

py::object pipeline_run(Args& a) {
  py::handle self = a[0];
  self.attr("init_steps")();
  py::object log = self.attr("log");
  info(log, py::str("Starting pipeline"));
  set_attr(self, "start_date", a.global("datetime").attr("datetime").attr("utcnow")());
  set_attr(self, "state", state_member(a, "RUNNING"));
  py::object failed_phase;
  try {
    py::object pipeline_cls = a.global("Pipeline");
    // Iterate the live list: a step appended while the run goes on runs in this same pass.
    for (py::handle item : py::iter(self.attr("steps"))) {
      // Pipeline subclasses count as phases too; any other item is a step, executed with this
      // pipeline's log and the pipeline itself.
      if (runtime::is_instance(item, pipeline_cls)) {
        if (!run_phase(a, self, log, item)) {
          failed_phase = py::reinterpret_borrow<py::object>(item);
          // Steps after a failed phase never run.
          break;
        }
      } else {
        info(log, text("Start step ", item));
        item.attr("execute")(log, self);
        info(log, text("Completed step ", item));
      }
    }
    // COMPLETE only when the loop finished with no failed phase.
    if (!failed_phase) set_attr(self, "state", state_member(a, "COMPLETE"));
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;  // interrupts and exit requests pass through, state stays RUNNING
    // An ordinary error is logged with its traceback and the run returns None without raising
    // again, so callers learn of it only from state FAILED.
    log.attr("error")("Execution failed.");
    runtime::add_handler_frame(a, e);
    runtime::log_exception(log, e);
    set_attr(self, "state", state_member(a, "FAILED"));
    return py::none();
  }
  if (failed_phase) {
    log.attr("error")("Execution failed.");
    log.attr("error")(text("Phase failed: ", failed_phase.attr("name")));
    set_attr(self, "state", state_member(a, "FAILED"));
    return py::none();
  }
  // Logged only on success; both failure paths return before it.
  info(log, py::str("Completed pipeline"));
  return py::none();
}

py::object pipeline_delete(Args& a) {
  py::handle self = a[0];
  set_attr(self, "deleted", py::bool_(true));
  py::object children = self.attr("child_pipelines");
  // Children are deleted recursively but stay in child_pipelines, so the warning below lists them
  // all.
  for (py::handle child : py::iter(children)) child.attr("delete")();
  if (runtime::truthy(children)) {
    py::list names;
    for (py::handle child : py::iter(children)) names.append(child.attr("name"));
    self.attr("log").attr("warning")(text("Also deleted child pipelines: ", py::str(", ").attr("join")(names)));
  }
  return py::none();
}

py::object pipeline_undelete(Args& a) {
  py::handle self = a[0];
  py::handle wanted = a[1];
  // A depth-first search that returns the first pipeline whose id equals the one wanted; only that
  // pipeline's deleted flag is cleared, not its children's, and None comes back when nothing
  // matches.
  if (runtime::equals(wanted, self.attr("id"))) {
    set_attr(self, "deleted", py::bool_(false));
    return py::reinterpret_borrow<py::object>(self);
  }
  for (py::handle child : py::iter(self.attr("child_pipelines"))) {
    py::object found = child.attr("undelete")(wanted);
    if (runtime::truthy(found)) return found;
  }
  return py::none();
}

py::object pipeline_repr(Args& a) {
  py::handle self = a[0];
  py::list parts;
  for (py::handle item : py::iter(self.attr("steps"))) parts.append(py::str(item));
  // Example: name "prep" and steps a and b give "<Pipeline [prep]: a->b>", each part being str of
  // the item.
  return py::str("<Pipeline [{}]: {}>").format(self.attr("name"), py::str("->").attr("join")(parts));
}

// Uses the class name of the instance, so every subclass shows its own name.
py::object step_repr(Args& a) { return py::str("<Step: {}>").format(py::type::of(a[0]).attr("__name__")); }

py::object step_init(Args&) { return py::none(); }

py::object step_execute(Args&) { return py::none(); }

}  // namespace

void exec(py::module_& m) {
  using runtime::from_import;
  runtime::import_as(m, "datetime", "datetime");
  runtime::import_as(m, "logging", "logging");
  runtime::import_as(m, "sys", "sys");
  from_import(m, "abc", {"ABCMeta", "abstractmethod"});
  from_import(m, "enum", {"Enum"});
  from_import(m, "typing", {"List", "Type"});
  from_import(m, ".store", {"Store"});

  py::object logging = m.attr("logging");
  // basicConfig sends root logging at INFO to stdout when the module loads, and does nothing if
  // the root logger already has handlers.
  logging.attr("basicConfig")(py::arg("stream") = m.attr("sys").attr("stdout"),
                              py::arg("level") = logging.attr("INFO"));
  // Each pipeline's log is a child of this logger, named after the pipeline.
  m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));

  runtime::publish_enum(
      m, "PipelineState",
      {{"IDLE", py::int_(0)}, {"RUNNING", py::int_(1)}, {"FAILED", py::int_(2)}, {"COMPLETE", py::int_(3)}});

  py::object str_type = runtime::type_object(&PyUnicode_Type);
  py::object store_type = m.attr("Store");
  py::object none = py::none();

  runtime::ClassBuilder pipeline(m, "Pipeline");
  // steps defaults to None, which init_steps rejects when run starts.
  pipeline.def("__init__", "self, name, steps=None, store=None, inherit_store=None", pipeline_init,
               {.annotations = {{"name", str_type},
                                {"steps", m.attr("List")[py::str("Step")]},
                                {"store", store_type},
                                {"inherit_store", store_type}}});
  pipeline.def("init_steps", "self", pipeline_init_steps);
  pipeline.def("delete", "self", pipeline_delete);
  pipeline.def("undelete", "self, data_pipeline_id", pipeline_undelete,
               {.annotations = {{"data_pipeline_id", str_type}}});
  pipeline.def("run", "self", pipeline_run);
  pipeline.def("__repr__", "self", pipeline_repr, {.annotations = {{"return", str_type}}});
  pipeline.publish();

  runtime::ClassBuilder step(m, "Step");
  // With ABCMeta and execute declared abstract below, a subclass has to define execute before it
  // can be instantiated.
  step.metaclass(m.attr("ABCMeta"));
  step.def("__init__", "self", step_init);
  step.def_abstract("execute", "self, log, pipeline, **kwargs", step_execute,
                    {.annotations = {{"log", logging.attr("Logger")},
                                     {"pipeline", m.attr("Type")[m.attr("Pipeline")]},
                                     {"return", none}}});
  step.def("__repr__", "self", step_repr, {.annotations = {{"return", str_type}}});
  step.publish();
}

}  // namespace vexo::pipeline
