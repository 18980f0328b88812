// What a step remembers from one run to the next, and how a model's fit is recognised again.
#include <cstdint>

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

// How a fingerprint holds one object: weakly where the object takes a weak reference, item by item
// for a list or tuple (a forest's trees), numbers and text strongly (they are small), and any other
// object by its address alone. Holding a superseded fit strongly would keep a whole forest alive
// until the step runs again. An address can only be taken again once its object is gone, and a refit
// binds each new fitted value while the old one still lives, so it never reads as the old one.
enum Kind : int { kWeak = 0, kItems = 1, kStrong = 2, kAddress = 3 };
constexpr int kNestedItems = 3;

bool small_value(py::handle value) {
  return value.is_none() || py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) ||
         py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value);
}

py::object token(py::handle weakref, py::handle value, int depth = 0) {
  if (runtime::supports_weakref(value)) return py::make_tuple(py::int_(int{kWeak}), weakref.attr("ref")(value));
  if (depth < kNestedItems && (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value))) {
    py::list items;
    for (py::handle item : value) items.append(token(weakref, item, depth + 1));
    return py::make_tuple(py::int_(int{kItems}), py::type::of(value), py::tuple(items));
  }
  if (small_value(value)) return py::make_tuple(py::int_(int{kStrong}), value);
  return py::make_tuple(py::int_(int{kAddress}), py::int_(reinterpret_cast<std::uintptr_t>(value.ptr())));
}

// Whether `now` is the very object (or, for items, the same objects) the token was taken from. A
// weak reference whose object is gone matches nothing.
bool same_object(py::handle kept, py::handle now) {
  const auto t = py::reinterpret_borrow<py::tuple>(kept);
  switch (t[0].cast<int>()) {
    case kWeak: {
      py::object alive = t[1]();
      return !alive.is_none() && alive.ptr() == now.ptr();
    }
    case kItems: {
      if (py::type::of(now).ptr() != py::object(t[1]).ptr()) return false;
      const auto items = py::reinterpret_borrow<py::tuple>(t[2]);
      if (items.size() != py::len(now)) return false;
      std::size_t i = 0;
      for (py::handle item : now) {
        if (!same_object(items[i++], item)) return false;
      }
      return true;
    }
    case kAddress: return t[1].cast<std::uintptr_t>() == reinterpret_cast<std::uintptr_t>(now.ptr());
    default: return py::object(t[1]).ptr() == now.ptr();
  }
}

// The attribute values of a fitted estimator as they stand, each as a token (a refit rebinds entries
// of the live dictionary), or None for an estimator without one, which is known by its identity alone.
py::object attribute_tokens(py::handle weakref, py::handle fitted) {
  py::dict values;
  try {
    values = runtime::instance_dict(fitted);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return py::none();
  }
  py::dict tokens;
  for (auto [name, value] : values) tokens[name] = token(weakref, value);
  return tokens;
}

// Same names, each bound to the object its token was taken from.
bool same_values(py::handle kept, py::handle fitted) {
  py::object now;
  try {
    now = runtime::instance_dict(fitted);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return kept.is_none();
  }
  if (kept.is_none()) return false;
  const auto was = py::reinterpret_borrow<py::dict>(kept);
  const auto is = py::reinterpret_borrow<py::dict>(now);
  if (was.size() != is.size()) return false;
  for (auto [name, value] : was) {
    if (!is.contains(name)) return false;
    if (!same_object(value, runtime::get_item(is, name))) return false;
  }
  return true;
}

py::object fitted_of(py::handle model) { return runtime::get_attr_or(model, "model_fitted", model); }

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
  // Imported at call time, as a function-local import would be.
  py::object weakref = runtime::import_module("weakref");
  py::object fitted = fitted_of(model);
  py::object values = attribute_tokens(weakref, fitted);
  return py::make_tuple(token(weakref, model), token(weakref, fitted), values);
}

bool holds_fit(py::handle kept, py::handle model) {
  const auto was = py::reinterpret_borrow<py::tuple>(kept);
  py::object fitted = fitted_of(model);
  return same_object(was[0], model) && same_object(was[1], fitted) && same_values(was[2], fitted);
}

}  // namespace vexo::pipelines::steps
