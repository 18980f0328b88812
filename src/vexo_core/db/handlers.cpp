// vexo_core.db.handlers: turns the pipelines' events into database rows. A pipeline row when a
// data, identify or repair pipeline is created; its dates, state and new metric entries after each
// of its runs. startup() puts the handlers into the event registry.
#include <array>
#include <unordered_set>

#include "runtime/errors.hpp"
#include "runtime/function.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::db::handlers {

namespace {

using runtime::Args;
using runtime::set_attr;

struct Registration {
  const char* event;
  const char* handler;
};

constexpr std::array<Registration, 7> kRegistrations = {{
    {"DATA_PIPELINE_CREATED", "store_data_pipeline_created"},
    {"DATA_PIPELINE_RUN", "record_pipeline_run"},
    {"IDENTIFY_PIPELINE_CREATED", "store_identify_pipeline_created"},
    {"IDENTIFY_PIPELINE_RUN", "record_pipeline_run"},
    {"REPAIR_PIPELINE_CREATED", "store_repair_pipeline_created"},
    {"REPAIR_PIPELINE_RUN", "record_pipeline_run"},
    {"PIPELINE_RUN_STARTED", "note_run_start"},
}};

// The metric lists of a run record: the kind written on each row and the getter that gives it.
struct MetricKind {
  const char* kind;
  const char* getter;
};

constexpr std::array<MetricKind, 3> kMetricKinds = {{
    {"computed", "get_metrics_for_pipeline"},
    {"diff", "get_diff_metrics"},
    {"protected", "get_protected_metrics"},
}};

// A second startup() must not register a handler twice: each event would then store a pipeline
// twice (the second time under the key the first wrote, a duplicate key) and write every metric
// row twice.
py::object startup(Args& a) {
  py::object registry = runtime::import_module("vexo_core.db.events").attr("EVENT_HANDLERS");
  for (const auto& [event_name, handler_name] : kRegistrations) {
    py::object event = a.global("Events").attr(event_name);
    py::object handler = a.global(handler_name);
    if (runtime::contains(registry.attr("get")(event, py::tuple()), handler)) continue;
    a.global("register_handler")(event, handler);
  }
  return py::none();
}

// The thread's session as a context manager, inside the library's use of the database.
void in_session(Args& a, const std::function<void(py::handle)>& body) {
  py::object session = a.global("get_session")();
  runtime::with_context(a.global("_DatabaseUse")(), [&](py::handle) { runtime::with_context(session, body); });
}

py::object store_pipeline(Args& a) {
  py::handle pipeline = a["pipeline"];
  in_session(a, [&](py::handle session) {
    py::object record = a.global("PipelineRecord").attr("to_db")(session, pipeline, a["kind"]);
    session.attr("add")(record);
    session.attr("commit")();
    set_attr(pipeline, "id", record.attr("id"));
  });
  return py::none();
}

py::object store_as(Args& a, const char* kind) {
  return a.global("store_pipeline")(a[0], a.global("PipelineType").attr(kind));
}

// The pipeline's row, or a ValueError that says why there is none.
py::object pipeline_record(Args& a, py::handle session, py::handle pipeline) {
  py::object name = runtime::get_attr_or(pipeline, "name", py::none());
  py::object id = pipeline.attr("id");
  if (id.is_none()) {
    runtime::raise_with_arg(
        PyExc_ValueError,
        py::str("Cannot record the run of pipeline {!r}: it has no database record (its id is None: no creation "
                "handler stored it when it was created)")
            .format(name));
  }
  // The session's own primary-key lookup: the query's get() is the same lookup, but warns of its
  // removal in SQLAlchemy 2.0 on every first use in a process.
  py::object record = session.attr("get")(a.global("PipelineRecord"), id);
  if (record.is_none()) {
    runtime::raise_with_arg(
        PyExc_ValueError,
        py::str("Cannot record the run of pipeline {!r}: it has no database record (no pipeline row has the key "
                "{!r} in the database in use)")
            .format(name, id));
  }
  return record;
}

// Which entries a run record stores: those its own run added. The lists are looked at when the run
// starts (PIPELINE_RUN_STARTED) and when it is recorded; what appeared in between, by the entry
// object and not by position, is the run's. Entries that other pipelines add to shared lists between
// two runs (a debias pipeline extends its data pipeline's lists through the store chain) belong to
// no recorded run, and a list cleared or shortened in place loses nothing. Only the span from a
// start to its record is kept, so a pickled or copied pipeline carries no stale memory. A record
// that fails keeps its start: the next record stores what both runs added.
//
// Kept per pipeline object, weakly: {kind: [entries present at the start]}. Nothing is kept for a
// pipeline that cannot be a weak key, or that ran without announcing its start: its records store
// every entry its lists hold.
py::object run_start(Args& a, py::handle pipeline, bool take) {
  try {
    return a.global("_runs").attr(take ? "pop" : "get")(pipeline, py::none());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return py::none();
  }
}

void keep_run_start(Args& a, py::handle pipeline, py::handle start) {
  try {
    runtime::set_item(a.global("_runs"), pipeline, start);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
}

// A getter that fails at the start (a store field the run itself creates) leaves nothing present;
// the record reports a getter that still fails.
py::object note_run_start(Args& a) {
  py::handle pipeline = a["pipeline"];
  if (!run_start(a, pipeline, false).is_none()) return py::none();  // the last record failed: keep its start
  py::dict start;
  for (const auto& [kind, getter] : kMetricKinds) {
    py::object entries = py::list();
    try {
      entries = a.global("list")(pipeline.attr(getter)());  // a copy: the run extends the list itself
    } catch (py::error_already_set& e) {
      if (!runtime::is_ordinary(e)) throw;
    }
    start[kind] = entries;
  }
  keep_run_start(a, pipeline, start);
  return py::none();
}

// The entries of `entries` not present at the start, in list order.
py::list added_since(py::handle start, const char* kind, py::handle entries) {
  std::unordered_set<PyObject*> present;  // `start` keeps these alive
  if (!start.is_none()) {
    for (py::handle entry : start[py::str(kind)]) present.insert(entry.ptr());
  }
  py::list out;
  for (py::handle entry : entries) {
    if (!present.count(entry.ptr())) out.append(entry);
  }
  return out;
}

void update_run_columns(Args& a, py::handle record, py::handle pipeline) {
  set_attr(record, "start_date", pipeline.attr("start_date"));
  set_attr(record, "last_modified_date", a.global("datetime").attr("datetime").attr("utcnow")());
  py::object parent_id = pipeline.attr("parent_id");
  if (runtime::truthy(parent_id)) set_attr(record, "parent_id", parent_id);
  // The state the run ended in: without it a failed run could not be told from a complete one.
  set_attr(record, "state", pipeline.attr("state"));
}

void write_run_record(Args& a, py::handle pipeline, const std::array<py::list, kMetricKinds.size()>& entries) {
  in_session(a, [&](py::handle session) {
    py::object record = pipeline_record(a, session, pipeline);
    update_run_columns(a, record, pipeline);
    session.attr("add")(record);
    py::object metrics_record = a.global("MetricsRecord");
    for (std::size_t i = 0; i < kMetricKinds.size(); ++i) {
      for (py::handle entry : entries[i]) {
        py::object row = metrics_record(py::arg("kind") = kMetricKinds[i].kind, py::arg("result") = entry);
        // Linked from the row's side: appending to record.metrics would load every earlier row.
        session.attr("add")(row);
        set_attr(row, "pipeline", record);
      }
    }
    session.attr("commit")();
  });
}

py::object record_pipeline_run(Args& a) {
  py::handle pipeline = a["pipeline"];
  py::object start = run_start(a, pipeline, true);
  try {
    // All three getters before any row is made.
    std::array<py::object, kMetricKinds.size()> lists;
    for (std::size_t i = 0; i < kMetricKinds.size(); ++i) lists[i] = pipeline.attr(kMetricKinds[i].getter)();
    std::array<py::list, kMetricKinds.size()> entries;
    for (std::size_t i = 0; i < kMetricKinds.size(); ++i)
      entries[i] = added_since(start, kMetricKinds[i].kind, lists[i]);
    write_run_record(a, pipeline, entries);
  } catch (...) {
    // Nothing of this record was written: the next one stores its entries too.
    if (!start.is_none()) keep_run_start(a, pipeline, start);
    throw;
  }
  return py::none();
}

}  // namespace

void exec(py::module_& m) {
  runtime::import_as(m, "datetime", "datetime");
  runtime::import_as(m, "weakref", "weakref");
  runtime::from_import(m, "typing", {"Type"});
  runtime::import_as(m, "vexo_core", "vexo_core");
  runtime::from_import(m, "vexo_core.pipelines", {"DataPipeline", "RepairSegmentPipeline"});
  runtime::from_import(m, ".events", {"Events", "register_handler"});
  runtime::from_import(m, ".models",
                       {"MetricsRecord", "PipelineRecord", "PipelineType", "get_session", "_DatabaseUse"});

  m.attr("_runs") = m.attr("weakref").attr("WeakKeyDictionary")();

  runtime::def(m, "startup", "", startup);
  runtime::def(m, "store_pipeline", "pipeline, kind", store_pipeline,
               {.annotations = {{"kind", m.attr("PipelineType")}}});
  runtime::def(m, "store_data_pipeline_created", "data_pipeline", [](Args& a) { return store_as(a, "DATA"); },
               {.annotations = {{"data_pipeline", m.attr("DataPipeline")}}});
  runtime::def(m, "store_identify_pipeline_created", "pipeline", [](Args& a) { return store_as(a, "IDENTIFY"); });
  runtime::def(m, "store_repair_pipeline_created", "pipeline", [](Args& a) { return store_as(a, "REPAIR"); },
               {.annotations = {{"pipeline", m.attr("RepairSegmentPipeline")}}});
  runtime::def(m, "record_pipeline_run", "pipeline", record_pipeline_run);
  runtime::def(m, "note_run_start", "pipeline", note_run_start);

  py::list all;
  all.append("startup");
  m.attr("__all__") = all;
}

}  // namespace vexo::db::handlers
