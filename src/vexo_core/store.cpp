// vexo_core.store: the attribute store through which steps and pipelines exchange results.
//
// A store keeps its fields in `_db`, reads that miss fall back to `_parent_store`, and the store
// answers to its pipeline's lower-cased name by returning itself. The three internal fields live
// in the instance __dict__; stored fields never do.
#include <string>

#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::store {

namespace {

using runtime::Args;
using runtime::instance_dict;  // read past the store's own attribute hooks

// One internal field, or a null object when the store has none (made without its constructor).
// A strong reference: code run during a read may delete the field and drop the store's own.
py::object field(const py::dict& d, const char* name) {
  if (!d.contains(name)) return py::object();
  return d[name];
}

// AttributeError(name), raised the way a failed `self._db[name]` lookup leads to it: the KeyError
// is its context.
[[noreturn]] void raise_missing(py::handle name, py::handle key_error) {
  runtime::raise_during(key_error, PyExc_AttributeError, name);
}

[[noreturn]] void raise_missing(py::handle name) {
  py::object key_error = py::reinterpret_borrow<py::object>(PyExc_KeyError)(name);
  raise_missing(name, key_error);
}

py::object db_of(py::handle self) {
  py::object db = field(instance_dict(self), "_db");
  if (!db) runtime::raise_with_arg(PyExc_AttributeError, py::str("_db"));
  return db;
}

py::object store_init(Args& a) {
  // The fields go straight into the instance dict: on anything but a store (a class, say) that
  // would write into a dict the object does not expect to change behind its back.
  if (!runtime::is_instance(a[0], a.global("Store"))) {
    runtime::raise(PyExc_TypeError, "descriptor '__init__' for 'Store' objects doesn't apply to a '" +
                                        py::type::of(a[0]).attr("__name__").cast<std::string>() + "' object");
  }
  py::dict d = instance_dict(a[0]);
  d["_db"] = py::dict();
  d["_parent_store"] = a["parent_store"];
  d["_pipeline_name"] = py::none();
  return py::none();
}

py::object set_default(Args& a) {
  py::handle field_name = a["field"];
  if (!py::isinstance<py::str>(field_name)) runtime::raise(PyExc_TypeError, "hasattr(): attribute name must be string");
  if (!runtime::has_attr(a[0], field_name)) py::setattr(a[0], field_name, a["default_value"]);
  return py::none();
}

py::object set_pipeline(Args& a) {
  runtime::set_attr(a[0], "_pipeline_name", a["pipeline"].attr("name").attr("lower")());
  return py::none();
}

py::object store_setattr(Args& a) {
  py::handle self = a[0];
  py::handle name = a["name"];
  if (py::isinstance<py::str>(name) && runtime::equals(name, py::str("_pipeline_name"))) {
    runtime::type_object(&PyBaseObject_Type).attr("__setattr__")(self, name, a["value"]);
    return py::none();
  }
  runtime::set_item(db_of(self), name, a["value"]);
  return py::none();
}

// A copy or an unpickled store has no internal fields yet: every name is then simply missing,
// which lets copy and pickle restore the state.
py::object store_getattr(Args& a) {
  py::handle self = a[0];
  py::handle name = a["name"];
  py::dict d = instance_dict(self);
  py::object alias = field(d, "_pipeline_name");
  if (alias && !alias.is_none() && runtime::equals(name, alias)) return py::reinterpret_borrow<py::object>(self);
  py::object key_error;
  if (py::object db = field(d, "_db")) {
    try {
      return runtime::get_item(db, name);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError)) throw;
      key_error = e.value();
    }
  }
  py::object parent = field(d, "_parent_store");
  if (parent && runtime::truthy(parent)) {
    // A chain of stores (or a parent that forwards back here) recurses through native code.
    runtime::RecursionGuard guard(" while reading a parent store");
    return py::getattr(parent, name);
  }
  if (key_error) raise_missing(name, key_error);
  raise_missing(name);
}

py::object store_delattr(Args& a) {
  py::handle name = a["name"];
  try {
    runtime::del_item(db_of(a[0]), name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    raise_missing(name, e.value());
  }
  return py::none();
}

}  // namespace

void exec(py::module_& m) {
  runtime::from_import(m, "typing", {"Any"});

  py::object str_type = runtime::type_object(&PyUnicode_Type);
  py::object any = m.attr("Any");
  py::object none = py::none();

  runtime::ClassBuilder cls(m, "Store");
  cls.def("__init__", "self, parent_store=None", store_init, {.annotations = {{"parent_store", py::str("Store")}}});
  cls.def("set_default", "self, field, default_value", set_default, {.annotations = {{"return", none}}});
  cls.def("set_pipeline", "self, pipeline", set_pipeline,
          {.annotations = {{"pipeline", py::str("Pipeline")}, {"return", none}}});
  cls.def("__setattr__", "self, name, value", store_setattr,
          {.annotations = {{"name", str_type}, {"value", any}, {"return", none}}});
  cls.def("__getattr__", "self, name", store_getattr, {.annotations = {{"name", str_type}, {"return", any}}});
  cls.def("__delattr__", "self, name", store_delattr, {.annotations = {{"name", str_type}, {"return", none}}});
  cls.publish();
}

}  // namespace vexo::store
