/*
 * Raises Python exceptions from C++ by setting the interpreter's error indicator and throwing
 * pybind11::error_already_set, which takes that error over as it unwinds. steal_or_throw and
 * throw_current connect raw C API results to this scheme, and
 * set_python_error_from_current_exception reverses it at the boundary.
 */
#include "runtime/errors.hpp"

#include <exception>
#include <new>
#include <stdexcept>

namespace vexo::runtime {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void raise_with_arg(PyObject* type, py::handle arg) {
  // PyErr_SetObject would unpack a tuple argument into several; wrap it so the argument stays whole.
  py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(arg));
  PyErr_SetObject(type, args.ptr());
  throw py::error_already_set();
}

void raise_during(py::handle handled, PyObject* type, py::handle arg) {
  py::object error = steal_or_throw(PyObject_CallOneArg(type, arg.ptr()));
  // Raising sets __context__ from the handled exception, so make `handled` that for the moment.
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(handled.ptr());
  PyErr_SetObject(type, error.ptr());
  // PyErr_GetHandledException gave a new reference; once the previous exception is put back, that
  // reference is dropped.
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
  throw py::error_already_set();
}

void throw_current() {
  if (!PyErr_Occurred()) {
    // With no error set, error_already_set would have nothing to take over, so a SystemError is
    // set first.
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  throw py::error_already_set();
}

py::object steal_or_throw(PyObject* result) {
  if (!result) throw_current();
  return py::reinterpret_steal<py::object>(result);
}

RecursionGuard::RecursionGuard(const char* where) {
  if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

void set_python_error_from_current_exception() noexcept {
  try {
    // Rethrowing lets the clauses sort the exception by type: std::invalid_argument becomes
    // ValueError and std::out_of_range becomes IndexError before the std::exception catch-all is
    // reached.
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace vexo::runtime
