/*
 * Native code uses these helpers to run Python's protocols (truth tests, attribute lookups,
 * comparisons, operators, buffers, context managers, imports) through the C API, turning each
 * Python error into a C++ exception through throw_current. Attribute probes count only
 * AttributeError as absent and pass every other error on. The logging and context-manager helpers
 * set up the exception state that Python's except and with blocks would. The import helpers
 * resolve names against a module's own globals and bind the results into that module, the way
 * import statements in its body would.
 */
#include "runtime/protocols.hpp"

#include <cstring>

#include "runtime/errors.hpp"

namespace vexo::runtime {

bool truthy(py::handle obj) {
  // PyObject_IsTrue gives -1 when __bool__ or __len__ raises, so that error is thrown rather than
  // read as false.
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw_current();
  return r == 1;
}

bool has_attr(py::handle obj, py::handle name) {
  // The value is fetched and dropped at once, so a property or __getattr__ runs exactly as it
  // would under hasattr.
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (v) {
    Py_DECREF(v);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return false;
  }
  throw_current();
}

bool has_attr(py::handle obj, const char* name) { return has_attr(obj, py::str(name)); }

bool supports_weakref(py::handle obj) { return PyType_SUPPORTS_WEAKREFS(Py_TYPE(obj.ptr())) != 0; }

py::object get_attr_or(py::handle obj, const char* name, py::handle fallback) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v) return py::reinterpret_steal<py::object>(v);
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    // The fallback is only borrowed from the caller, so the returned object takes its own
    // reference to it.
    return py::reinterpret_borrow<py::object>(fallback);
  }
  throw_current();
}

py::object compare(py::handle a, py::handle b, int op) {
  // The result is whatever the comparison method returns (an array, for instance), not a bool;
  // equals passes it through truthy.
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw_current();
  return py::reinterpret_steal<py::object>(r);
}

bool equals(py::handle a, py::handle b) { return truthy(compare(a, b, Py_EQ)); }

bool same_or_equal(py::handle a, py::handle b) {
  // Identity is checked first, so an object that is unequal to itself, such as a float NaN, still
  // matches, as it would with `in`.
  if (a.is(b)) return true;
  try {
    return equals(a, b);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return false;
  }
}

std::string repr_text(py::handle obj) { return py::repr(obj).cast<std::string>(); }

void set_attr(py::handle obj, const char* name, py::handle value) {
  if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) throw_current();
}

py::object get_item(py::handle obj, py::handle key) {
  PyObject* r = PyObject_GetItem(obj.ptr(), key.ptr());
  if (!r) throw_current();
  return py::reinterpret_steal<py::object>(r);
}

void set_item(py::handle obj, py::handle key, py::handle value) {
  if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw_current();
}

void del_item(py::handle obj, py::handle key) {
  if (PyObject_DelItem(obj.ptr(), key.ptr()) < 0) throw_current();
}

bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw_current();
  return r == 1;
}

namespace {

// Takes over the new reference a C API call returns; a null result means a Python error is set,
// and that error is thrown.
py::object checked(PyObject* result) {
  if (!result) throw_current();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object subtract(py::handle a, py::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object true_divide(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object bit_and(py::handle a, py::handle b) { return checked(PyNumber_And(a.ptr(), b.ptr())); }

py::object to_int(py::handle obj) { return checked(PyNumber_Long(obj.ptr())); }

py::dict instance_dict(py::handle obj) { return checked(PyObject_GenericGetDict(obj.ptr(), nullptr)); }

py::object type_object(PyTypeObject* type) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
}

bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw_current();
  return r == 1;
}

bool is_exactly(py::handle obj, py::handle cls) { return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == cls.ptr(); }

bool is_original(py::handle value, const char* module, const char* name) {
  return value.is(py::module_::import(module).attr(name));
}

std::optional<Py_hash_t> contiguous_bytes_hash(py::handle obj) {
  Py_buffer view;
  // PyBUF_C_CONTIGUOUS asks for one row-major block, so the hashed bytes come in the same order as
  // bytes(memoryview(obj)) would give them.
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) {
    // Exporters refuse a layout they cannot give with BufferError, ValueError (numpy) or TypeError.
    if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_TypeError)) {
      throw_current();
    }
    PyErr_Clear();
    return std::nullopt;
  }
  const Py_hash_t hash = _Py_HashBytes(view.buf, view.len);
  // The exporter may keep its memory locked while a view is open, so the view is released as soon
  // as the hash is computed.
  PyBuffer_Release(&view);
  return hash;
}

void print(py::handle text) {
  PyObject* builtins = PyEval_GetBuiltins();
  // The builtins of the running frame are looked up on each call, so replacing builtins.print
  // takes effect; the dictionary lookup gives a borrowed reference, hence the borrow below.
  PyObject* print_fn = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
  if (!print_fn) raise(PyExc_RuntimeError, "builtins.print is unavailable");
  py::reinterpret_borrow<py::object>(print_fn)(text);
}

void log_exception(py::handle logger, py::error_already_set& e) { log_exception(logger, e, e.value()); }

void log_exception(py::handle logger, py::error_already_set& e, py::handle message) {
  // Make `e` the exception being handled, as an `except` block would, then put back whatever was
  // handled before so the caller's state is untouched.
  // error_already_set keeps the traceback beside the exception; put it on the exception so the
  // logging module's formatter finds it through sys.exc_info().
  if (e.trace() && e.trace().ptr() != Py_None) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
  // PyErr_GetHandledException returns a new reference (or null), which is released after it has
  // been put back.
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(e.value().ptr());
  try {
    logger.attr("exception")(message);
  } catch (...) {
    // The earlier handled exception is put back before the logging failure propagates, so the
    // caller's state is the same on both paths.
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    throw;
  }
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
}

void with_context(py::handle manager, const std::function<void(py::handle)>& body) {
  // __exit__ is looked up before __enter__ is called, so a manager without __exit__ fails before
  // it has been entered.
  py::object exit = manager.attr("__exit__");
  py::object value = manager.attr("__enter__")();
  try {
    body(value);
  } catch (py::error_already_set& e) {
    // An error raised by native code has no traceback yet.
    py::object trace = e.trace() ? e.trace() : py::none();
    if (!trace.is_none()) PyException_SetTraceback(e.value().ptr(), trace.ptr());
    // A true answer from __exit__ swallows the exception, as in Python; otherwise the same
    // exception is thrown again.
    if (truthy(exit(e.type(), e.value(), trace))) return;
    throw;
  } catch (...) {
    // A C++ failure is not a Python exception yet: the manager still has to be left.
    exit(py::none(), py::none(), py::none());
    throw;
  }
  exit(py::none(), py::none(), py::none());
}

py::object import_module(const char* name) { return py::module_::import(name); }

namespace {

// Python's `from <name> import <attr>` for one attribute of an imported module object.
py::object import_from(py::handle mod, const char* attr) {
  // A plain attribute comes first; only an AttributeError leads on to the sys.modules lookup
  // below.
  PyObject* v = PyObject_GetAttrString(mod.ptr(), attr);
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
  PyErr_Clear();
  // A submodule that is loaded but not yet bound on its package.
  py::object mod_name = get_attr_or(mod, "__name__", py::none());
  if (!mod_name.is_none()) {
    std::string full = py::str(mod_name).cast<std::string>() + "." + attr;
    PyObject* modules = PyImport_GetModuleDict();
    // Both lookups give borrowed references, and PyDict_GetItemString sets no error when the name
    // is missing.
    if (PyObject* sub = PyDict_GetItemString(modules, full.c_str())) return py::reinterpret_borrow<py::object>(sub);
  }
  py::object file = get_attr_or(mod, "__file__", py::str("unknown location"));
  // With module "pkg" and attribute "x" the message reads: cannot import name 'x' from 'pkg' (<its
  // __file__>).
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from %R (%S)", attr, mod_name.ptr(), file.ptr());
  throw py::error_already_set();
}

py::object import_for_from(py::module_& module, const char* name, py::handle fromlist) {
  // The leading dots become the level: "..x" gives level 2 and the name "x", while ".." alone
  // gives level 2 and an empty name, as in `from .. import y`.
  int level = 0;
  while (name[level] == '.') ++level;
  py::dict globals = module.attr("__dict__");
  // The module's globals give the import system its __package__ and __name__ for resolving
  // relative names, and a non-empty fromlist makes it return the named module itself rather than
  // its top-level package.
  PyObject* mod = PyImport_ImportModuleLevel(name + level, globals.ptr(), nullptr, fromlist.ptr(), level);
  if (!mod) throw_current();
  return py::reinterpret_steal<py::object>(mod);
}

}  // namespace

void import_as(py::module_& module, const char* name, const char* as) {
  // `import a.b as c` binds the submodule a.b itself.
  py::object mod = py::module_::import(name);
  module.attr(as) = mod;
}

void from_import(py::module_& module, const char* name, std::initializer_list<const char*> names) {
  py::list fromlist;
  // Names in the fromlist that are submodules of a package are imported along with it, so the
  // binding loop below can find them.
  for (const char* n : names) fromlist.append(py::str(n));
  py::object mod = import_for_from(module, name, fromlist);
  // Names are bound in the given order, so if a later one fails, the ones before it stay bound.
  for (const char* n : names) module.attr(n) = import_from(mod, n);
}

void from_import_as(py::module_& module, const char* name, const char* attr, const char* as) {
  py::list fromlist;
  fromlist.append(py::str(attr));
  py::object mod = import_for_from(module, name, fromlist);
  module.attr(as) = import_from(mod, attr);
}

void from_import_all(py::module_& module, const char* name) {
  py::list fromlist;
  // With "*" in the fromlist, the import system also imports the submodules listed in a package's
  // __all__.
  fromlist.append(py::str("*"));
  py::object mod = import_for_from(module, name, fromlist);
  py::object names = get_attr_or(mod, "__all__", py::none());
  if (names.is_none()) {
    // No __all__: every name that does not begin with an underscore.
    py::list public_names;
    for (py::handle key : py::iter(mod.attr("__dict__"))) {
      // Only str keys that start with an underscore are left out; any other key is treated as
      // public.
      bool hidden = PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) > 0 &&
                    PyUnicode_READ_CHAR(key.ptr(), 0) == '_';
      if (!hidden) public_names.append(key);
    }
    names = public_names;
  }
  for (py::handle n : py::iter(names)) {
    // Each name is fetched from the module again, so a name listed in __all__ that the module
    // lacks fails here.
    py::object value = steal_or_throw(PyObject_GetAttr(mod.ptr(), n.ptr()));
    if (PyObject_SetAttr(module.ptr(), n.ptr(), value.ptr()) < 0) throw_current();
  }
}

}  // namespace vexo::runtime
