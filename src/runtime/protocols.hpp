// Python's protocols as Python code would use them, for native code.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "runtime/python.hpp"

namespace vexo::runtime {

// `bool(obj)`: the object's own truth test (pybind11's `if (obj)` only tests for null).
bool truthy(py::handle obj);

// `hasattr(obj, name)`: only AttributeError means absent; any other error propagates.
bool has_attr(py::handle obj, py::handle name);
bool has_attr(py::handle obj, const char* name);
// Whether `weakref.ref(obj)` can be made (the object's type keeps a weak reference list).
bool supports_weakref(py::handle obj);

// `getattr(obj, name, default)` with the same AttributeError-only rule.
py::object get_attr_or(py::handle obj, const char* name, py::handle fallback);

// `a == b` (and friends) evaluated as Python does, left operand first; no identity shortcut.
py::object compare(py::handle a, py::handle b, int op);
bool equals(py::handle a, py::handle b);  // bool(a == b)
// `a is b or a == b`, as `in` compares, for values a caller hands in: a comparison or truth test
// that raises an ordinary exception (arrays, say) counts as unequal.
bool same_or_equal(py::handle a, py::handle b);

// `repr(obj)` as C++ text, for messages.
std::string repr_text(py::handle obj);

// `obj.name = value`, through the object's own __setattr__.
void set_attr(py::handle obj, const char* name, py::handle value);

// `obj[key]`, `obj[key] = value`, `del obj[key]`, `item in container`.
py::object get_item(py::handle obj, py::handle key);
void set_item(py::handle obj, py::handle key, py::handle value);
void del_item(py::handle obj, py::handle key);
bool contains(py::handle container, py::handle item);

// `hash(bytes(memoryview(obj)))` without the copy, for an object whose buffer is C-contiguous: the
// hash of a byte string is that of its content. Nothing when `obj` exports no such buffer.
std::optional<Py_hash_t> contiguous_bytes_hash(py::handle obj);

// The binary operators, with Python's dispatch (numpy arrays, paths, ...).
py::object add(py::handle a, py::handle b);
py::object subtract(py::handle a, py::handle b);
py::object true_divide(py::handle a, py::handle b);
py::object bit_and(py::handle a, py::handle b);

// `int(obj)`: always an exact int (`int(True)` is 1, where py::int_ would keep the bool).
py::object to_int(py::handle obj);

// The instance `__dict__` as object.__getattribute__ finds it, past the object's own attribute
// hooks (a class that answers unknown names itself); AttributeError when the object has none.
py::dict instance_dict(py::handle obj);

// A builtin type as an object: type_object(&PyUnicode_Type) is `str`.
py::object type_object(PyTypeObject* type);

// `isinstance(obj, cls)`.
bool is_instance(py::handle obj, py::handle cls);

// The tests behind the fast paths, which stand in for calls into other libraries only while those
// are what they were at import: a subclass, a patched global or a caller's replacement takes the
// ordinary path.
// `type(obj) is cls`: the type itself, not a subclass that may redefine what the fast path skips.
bool is_exactly(py::handle obj, py::handle cls);
// `value is <module>.<name>`: a global that still holds the original (the module is imported as
// `import` would, usually found in sys.modules).
bool is_original(py::handle value, const char* module, const char* name);

// `print(*args)` through the builtin print, so sys.stdout redirection and capture behave.
void print(py::handle text);

// Logs `logger.exception(e)` with `e` made the handled exception first, so the record carries
// its traceback (sys.exc_info() is empty in native code otherwise).
void log_exception(py::handle logger, py::error_already_set& e);
// `logger.exception(message)` inside the `except` block that caught `e`.
void log_exception(py::handle logger, py::error_already_set& e, py::handle message);

// `with manager as value: body(value)`: __exit__ gets the exception that leaves the body (and may
// swallow it, as in Python), or three Nones when the body finishes.
void with_context(py::handle manager, const std::function<void(py::handle)>& body);

// `import name` / `from name import a, b` inside a module body, binding into `module`.
// A name starting with dots is relative to the module's package, as in a Python `from .x import y`.
py::object import_module(const char* name);
void import_as(py::module_& module, const char* name, const char* as);
void from_import(py::module_& module, const char* name, std::initializer_list<const char*> names);
// `from name import a as b`
void from_import_as(py::module_& module, const char* name, const char* attr, const char* as);
// `from name import *`: the names of the module's __all__, else every name of its namespace that
// does not begin with an underscore.
void from_import_all(py::module_& module, const char* name);

}  // namespace vexo::runtime
