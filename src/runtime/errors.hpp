// Raising Python exceptions from C++.
//
// Native code reports a failure by setting the interpreter's error indicator and throwing
// pybind11::error_already_set (which takes the error over). The function trampoline is the one place
// that turns any C++ failure back into a Python exception (see function.cpp); errors raised by
// numpy, pandas, scikit-learn or SQLAlchemy travel as error_already_set and come out unchanged.
#pragma once

#include <string>

#include "runtime/python.hpp"

namespace vexo::runtime {

// Raise `type(message)`.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Raise `type(arg)` with `arg` as the only argument (AttributeError(name), KeyError(key), ...).
[[noreturn]] void raise_with_arg(PyObject* type, py::handle arg);

// Raise `type(arg)` as an `except` block handling `handled` would: `handled` becomes its __context__.
[[noreturn]] void raise_during(py::handle handled, PyObject* type, py::handle arg);

// Re-throw the interpreter's current error as error_already_set (after a failed C API call).
[[noreturn]] void throw_current();

// Takes over the new reference a C API call returned, or throws the interpreter's current error when
// it returned null: `py::object r = steal_or_throw(PyNumber_Add(a, b));` in one line.
py::object steal_or_throw(PyObject* result);

// The interpreter's recursion guard for native code that recurses through Python objects (a store
// reading its parent, a container holding itself): RecursionError at the limit instead of a crash.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where = "");
  ~RecursionGuard();
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// True for the Exception family: what an `except Exception:` clause catches. KeyboardInterrupt,
// SystemExit and GeneratorExit are not ordinary and must pass through.
bool is_ordinary(const py::error_already_set& e);

// Converts whatever a C++ body threw into the interpreter's error indicator. Call only from a
// catch (...) block.
void set_python_error_from_current_exception() noexcept;

}  // namespace vexo::runtime
