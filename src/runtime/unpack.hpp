// Python's sequence unpacking (`a, b = value`) for native code, with the interpreter's own
// errors: a result of the wrong length is the caller's fault and must read as it would from Python.
#pragma once

#include <vector>

#include "runtime/errors.hpp"
#include "runtime/python.hpp"

namespace vexo::runtime {

inline std::vector<py::object> unpack(py::handle value, std::size_t count) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (PyErr_ExceptionMatches(PyExc_TypeError) && type->tp_iter == nullptr && !PySequence_Check(value.ptr())) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
    }
    throw_current();
  }
  py::object iterator = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw_current();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, i);
      throw py::error_already_set();
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  PyObject* extra = PyIter_Next(iterator.ptr());
  if (extra) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw_current();
  return items;
}

}  // namespace vexo::runtime
