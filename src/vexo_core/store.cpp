// vexo_core.store: the attribute store through which steps and pipelines exchange results.
//
// A store keeps its fields in `_db`, reads that miss fall back to `_parent_store`, and the store
// answers to its pipeline's lower-cased name by returning itself. The three internal fields live
// in the instance __dict__; stored fields never do.
#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::store {

namespace {

using runtime::Args;

// The instance __dict__ without going through the store's own hooks.
py::dict instance_dict(py::handle self) {
  PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!d) runtime::throw_current();
  return py::reinterpret_steal<py::dict>(d);
}

// AttributeError(name), raised the way a failed `self._db[name]` lookup leads to it: the KeyError
// is its context.
[[noreturn]] void raise_missing(py::handle name) {
  py::object key_error = py::reinterpret_borrow<py::object>(PyExc_KeyError)(name);
  py::object error = py::reinterpret_borrow<py::object>(PyExc_AttributeError)(name);
  PyException_SetContext(error.ptr(), key_error.release().ptr());
  PyErr_SetObject(PyExc_AttributeError, error.ptr());
  throw py::error_already_set();
}

py::object getattr_hook(Args& a) {
  py::handle self = a[0];
  py::handle name = a[1];
  // A store made without its constructor (copy.copy, unpickling) has no internal fields yet: every
  // name is then simply missing, which lets copy and pickle restore the state.
  py::dict d = instance_dict(self);
  PyObject* alias = PyDict_GetItemString(d.ptr(), "_pipeline_name");
  if (alias && alias != Py_None && runtime::equals(name, alias)) return py::reinterpret_borrow<py::object>(self);
  if (PyObject* db = PyDict_GetItemString(d.ptr(), "_db")) {
    PyObject* value = PyObject_GetItem(db, name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) runtime::throw_current();
    PyErr_Clear();
  }
  PyObject* parent = PyDict_GetItemString(d.ptr(), "_parent_store");
  if (parent && runtime::truthy(parent)) {
    PyObject* value = PyObject_GetAttr(parent, name.ptr());
    if (!value) runtime::throw_current();
    return py::reinterpret_steal<py::object>(value);
  }
  raise_missing(name);
}

py::object db_of(py::handle self) {
  py::dict d = instance_dict(self);
  PyObject* db = PyDict_GetItemString(d.ptr(), "_db");
  if (!db) runtime::raise_with_arg(PyExc_AttributeError, py::str("_db"));
  return py::reinterpret_borrow<py::object>(db);
}

}  // namespace

void exec(py::module_& m) {
  runtime::from_import(m, "typing", {"Any"});

  py::object str_type = runtime::type_object(&PyUnicode_Type);
  runtime::ClassBuilder cls(m, "Store");
  cls.def(
      "__init__", "self, parent_store=None",
      [](Args& a) -> py::object {
        py::dict d = instance_dict(a[0]);
        d["_db"] = py::dict();
        d["_parent_store"] = a[1];
        d["_pipeline_name"] = py::none();
        return py::none();
      },
      {.annotations = {{"parent_store", py::str("Store")}}});
  cls.def(
      "set_default", "self, field, default_value",
      [](Args& a) -> py::object {
        py::handle field = a[1];
        if (!PyUnicode_Check(field.ptr())) runtime::raise(PyExc_TypeError, "hasattr(): attribute name must be string");
        if (!runtime::has_attr(a[0], field)) {
          if (PyObject_SetAttr(a[0].ptr(), field.ptr(), a[2].ptr()) < 0) runtime::throw_current();
        }
        return py::none();
      },
      {.annotations = {{"return", py::none()}}});
  cls.def(
      "set_pipeline", "self, pipeline",
      [](Args& a) -> py::object {
        py::object alias = a[1].attr("name").attr("lower")();
        if (PyObject_SetAttrString(a[0].ptr(), "_pipeline_name", alias.ptr()) < 0) runtime::throw_current();
        return py::none();
      },
      {.annotations = {{"pipeline", py::str("Pipeline")}, {"return", py::none()}}});
  cls.def(
      "__setattr__", "self, name, value",
      [](Args& a) -> py::object {
        py::handle self = a[0];
        py::handle name = a[1];
        if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "_pipeline_name") == 0) {
          if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), a[2].ptr()) < 0) runtime::throw_current();
          return py::none();
        }
        py::object db = db_of(self);
        if (PyObject_SetItem(db.ptr(), name.ptr(), a[2].ptr()) < 0) runtime::throw_current();
        return py::none();
      },
      {.annotations = {{"name", str_type}, {"value", m.attr("Any")}, {"return", py::none()}}});
  cls.def("__getattr__", "self, name", getattr_hook,
          {.annotations = {{"name", str_type}, {"return", m.attr("Any")}}});
  cls.def(
      "__delattr__", "self, name",
      [](Args& a) -> py::object {
        py::object db = db_of(a[0]);
        if (PyObject_DelItem(db.ptr(), a[1].ptr()) < 0) {
          if (!PyErr_ExceptionMatches(PyExc_KeyError)) runtime::throw_current();
          PyErr_Clear();
          raise_missing(a[1]);
        }
        return py::none();
      },
      {.annotations = {{"name", str_type}, {"return", py::none()}}});
  cls.publish();
}

}  // namespace vexo::store
