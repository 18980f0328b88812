// What a step remembers from one run to the next, and how a model's fit is recognised again.
#include "runtime/protocols.hpp"
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

namespace {

// The attribute of an execute function that holds its steps' memories.
constexpr const char* kMemory = "_step_memory";

py::object memory_table(Args& a) {
  py::handle execute = a.function();
  py::object table = runtime::get_attr_or(execute, kMemory, py::none());
  if (table.is_none()) {
    // Imported at call time, as a function-local import would be: the module's namespace holds
    // only the names its body documents.
    table = runtime::import_module("weakref").attr("WeakKeyDictionary")();
    runtime::set_attr(execute, kMemory, table);
  }
  return table;
}

// A step object that cannot be a weak key (an unhashable subclass) raises TypeError; it keeps no memory.
bool not_a_key(const py::error_already_set& e) { return e.matches(PyExc_TypeError); }

// The attribute values of a fitted estimator as they stand (a copy: a refit rebinds entries of the
// live dictionary), or None for an estimator without one, which is known by its identity alone.
py::object attribute_values(py::handle fitted) {
  try {
    return runtime::instance_dict(fitted).attr("copy")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return py::none();
  }
}

// Same names, each bound to the very object it was bound to.
bool same_values(py::handle before, py::handle now) {
  if (before.is_none() || now.is_none()) return before.is_none() && now.is_none();
  const auto was = py::reinterpret_borrow<py::dict>(before);
  const auto is = py::reinterpret_borrow<py::dict>(now);
  if (was.size() != is.size()) return false;
  for (auto [name, value] : was) {
    if (!is.contains(name)) return false;
    if (!runtime::get_item(is, name).is(value)) return false;
  }
  return true;
}

}  // namespace

py::object recall(Args& a, py::handle step) {
  py::object table = memory_table(a);
  try {
    return table.attr("get")(step);
  } catch (py::error_already_set& e) {
    if (!not_a_key(e)) throw;
    return py::none();
  }
}

void remember(Args& a, py::handle step, py::handle value) {
  py::object table = memory_table(a);
  try {
    runtime::set_item(table, step, value);
  } catch (py::error_already_set& e) {
    if (!not_a_key(e)) throw;
  }
}

void forget(Args& a, py::handle step) {
  py::object table = memory_table(a);
  try {
    table.attr("pop")(step, py::none());
  } catch (py::error_already_set& e) {
    if (!not_a_key(e)) throw;
  }
}

py::tuple fit_fingerprint(py::handle model) {
  py::object fitted = runtime::get_attr_or(model, "model_fitted", model);
  py::object values = attribute_values(fitted);
  return py::make_tuple(model, fitted, values);
}

bool same_fit(py::handle kept, py::handle now) {
  const auto was = py::reinterpret_borrow<py::tuple>(kept);
  const auto is = py::reinterpret_borrow<py::tuple>(now);
  return was[0].is(is[0]) && was[1].is(is[1]) && same_values(was[2], is[2]);
}

}  // namespace vexo::pipelines::steps
