/*
 * Implements the native function type: a GC-tracked object that holds a parsed Signature and a C++
 * body, plus the attributes a Python function carries. make_function builds defaults, annotations
 * and names, and then the object. Each call enters function_vectorcall, which binds arguments in
 * CPython's order, runs the body with an Args over the bound values, and turns any C++ exception
 * back into a Python error with a traceback entry for this function. ready_function_type registers
 * the single type object once for all functions, and Args reads the function's signature and
 * globals.
 */
#include "runtime/function.hpp"

#include <stdexcept>
#include <string>

#include <structmember.h>

#include "runtime/errors.hpp"

namespace vexo::runtime {

namespace {

// The C++ part of a function object. It sits behind a pointer because the interpreter allocates
// the object's memory without running C++ constructors; make_function creates it and
// function_dealloc deletes it.
struct FunctionData {
  Signature signature;
  Impl impl;
};

}  // namespace

// Layout of each instance. vectorcall must sit at tp_vectorcall_offset. The PyObject* fields are
// owned references released by function_clear, while data is freed only on dealloc.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  FunctionData* data;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;    // tuple or NULL
  PyObject* kwdefaults;  // dict or NULL
  PyObject* globals;     // dict or NULL
  PyObject* annotations; // dict or NULL
  PyObject* code;        // for traceback entries; NULL until first needed
  PyObject* dict;
  PyObject* weakrefs;
};

namespace {

// Filled in at run time by ready_function_type because tp_name depends on the owning package; the
// type's READY flag makes that happen once.
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Name used in TypeError messages. A missing or non-string __qualname__ falls back to "function",
// and the conversion error is cleared so it cannot displace the error being raised.
std::string qualname_of(FunctionObject* f) {
  const char* s = f->qualname ? PyUnicode_AsUTF8(f->qualname) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "function";
  }
  return s;
}

[[noreturn]] void type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }

// plural(1, "keyword-only argument") gives "1 keyword-only argument"; plural(3, ...) gives "3
// keyword-only arguments".
std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Returns a new reference for one default from the signature text, or null with an error set when
// allocation fails. External defaults are taken from `externals` in parameter order, with `next`
// advancing once per use, so make_function can check afterwards that every supplied object was
// consumed.
PyObject* default_to_object(const DefaultSpec& d, const std::vector<py::object>& externals, std::size_t& next) {
  using K = DefaultSpec::Kind;
  switch (d.kind) {
    case K::None: return Py_NewRef(Py_None);
    case K::True: return Py_NewRef(Py_True);
    case K::False: return Py_NewRef(Py_False);
    case K::Int: return PyLong_FromLongLong(d.int_value);
    case K::Float: return PyFloat_FromDouble(d.float_value);
    case K::Str: return PyUnicode_FromStringAndSize(d.str_value.data(), static_cast<Py_ssize_t>(d.str_value.size()));
    // One list is made per function at definition and kept in __defaults__, so calls share it as
    // they share a Python def's `[]` default.
    case K::EmptyList: return PyList_New(0);
    case K::EmptyDict: return PyDict_New();
    case K::EmptyTuple: return PyTuple_New(0);
    case K::External:
      if (next >= externals.size()) throw std::invalid_argument("missing object for a '?' default");
      return Py_NewRef(externals[next++].ptr());
  }
  return nullptr;
}

// CPython's "takes N positional arguments but M were given", counting the keyword-only arguments
// that the call did give.
[[noreturn]] void too_many_positional(FunctionObject* f, std::size_t nargs, const std::vector<py::object>& values) {
  const Signature& sig = f->data->signature;
  const std::size_t npos_params = sig.positional_count();
  const std::size_t ndef = f->defaults ? static_cast<std::size_t>(PyTuple_GET_SIZE(f->defaults)) : 0;
  std::size_t kwonly_given = 0;
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (sig.params[i].kind == ParamKind::KeywordOnly && values[i]) ++kwonly_given;
  }
  // For def f(a, b=1, *, c) called as f(1, 2, 3, c=4): npos_params=2, ndef=1 and kwonly_given=1,
  // giving "takes from 1 to 2 positional arguments but 3 positional arguments (and 1 keyword-only
  // argument) were given".
  std::string takes;
  if (ndef > 0) {
    // Signed: __defaults__ may be assigned a tuple longer than the parameter list.
    const long long atleast = static_cast<long long>(npos_params) - static_cast<long long>(ndef);
    takes = "from " + std::to_string(atleast) + " to " + std::to_string(npos_params) + " positional arguments";
  } else {
    takes = plural(npos_params, "positional argument");
  }
  std::string given = std::to_string(nargs);
  if (kwonly_given > 0) {
    given += " positional argument" + std::string(nargs == 1 ? "" : "s") + " (and " +
             plural(kwonly_given, "keyword-only argument") + ") were given";
  } else {
    given += nargs == 1 ? " was given" : " were given";
  }
  type_error(qualname_of(f) + "() takes " + takes + " but " + given);
}

// Binds one call in CPython's order, so that a bad call fails as a Python function's would:
// positionals, then each keyword in turn (repeated or unknown), then too many positionals, then
// missing positional and missing keyword-only arguments.
std::vector<py::object> bind(FunctionObject* f, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
  const Signature& sig = f->data->signature;
  const auto& params = sig.params;
  const std::size_t npos_params = sig.positional_count();
  const int varargs_at = sig.var_positional_index();
  const int varkw_at = sig.var_keyword_index();
  // One slot per parameter, null until bound. A null slot is what marks a parameter as not yet
  // given for the duplicate and missing checks below.
  std::vector<py::object> values(params.size());

  std::size_t p = 0;
  // Positionals fill the leading positional-or-keyword parameters and stop at the first parameter
  // of another kind, so surplus positionals are left for *args or for the too-many error.
  for (std::size_t i = 0; i < params.size() && p < nargs; ++i) {
    if (params[i].kind != ParamKind::PositionalOrKeyword) break;
    values[i] = py::reinterpret_borrow<py::object>(args[p++]);
  }
  if (varargs_at >= 0) {
    // Every positional left over goes into the *args tuple, which is empty when none remain.
    const std::size_t extra = nargs > p ? nargs - p : 0;
    py::tuple rest(extra);
    for (std::size_t k = 0; k < extra; ++k) {
      PyTuple_SET_ITEM(rest.ptr(), k, Py_NewRef(args[p + k]));
    }
    values[varargs_at] = std::move(rest);
  }
  py::dict extra_kw;
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      const char* kn = PyUnicode_AsUTF8(key);
      if (!kn) throw_current();
      // A keyword naming a slot that is already filled, whether by position or by an earlier
      // keyword, is an error. For example, f(a, b) called as f(1, a=2) fills a at the positional
      // stage, so the keyword is rejected.
      int idx = sig.index_of(kn);
      if (idx >= 0) {
        if (values[idx]) {
          type_error(qualname_of(f) + "() got multiple values for argument '" + kn + "'");
        }
        values[idx] = py::reinterpret_borrow<py::object>(value);
      } else if (varkw_at >= 0) {
        if (PyDict_SetItem(extra_kw.ptr(), key, value) < 0) throw_current();
      } else {
        type_error(qualname_of(f) + "() got an unexpected keyword argument '" + kn + "'");
      }
    }
  }
  if (varkw_at >= 0) values[varkw_at] = std::move(extra_kw);
  // Checked only after the keywords, so a repeated or unknown keyword is reported first, as
  // CPython reports it.
  if (nargs > npos_params && varargs_at < 0) too_many_positional(f, nargs, values);

  // Defaults, then the missing ones, positional before keyword-only as CPython reports them. The
  // defaults tuple covers the last positional parameters, as many as it holds.
  const long long ndef = f->defaults ? static_cast<long long>(PyTuple_GET_SIZE(f->defaults)) : 0;
  // With positionals a, b, c and __defaults__ (10, 20), first_default=1, so b takes 10 and c takes
  // 20. A tuple longer than the parameters makes first_default negative: with one positional and
  // two defaults it is -1, and a takes item 1.
  const long long first_default = static_cast<long long>(npos_params) - ndef;
  std::vector<std::string> missing_pos;
  std::vector<std::string> missing_kw;
  long long pos_index = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& prm = params[i];
    if (prm.kind == ParamKind::PositionalOrKeyword) {
      if (!values[i]) {
        if (pos_index >= first_default) {
          values[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f->defaults, pos_index - first_default));
        } else {
          missing_pos.push_back(prm.name);
        }
      }
      ++pos_index;
    } else if (prm.kind == ParamKind::KeywordOnly && !values[i]) {
      PyObject* d = nullptr;
      if (f->kwdefaults) {
        // __kwdefaults__ is read on every call, so reassigning it from Python takes effect on the
        // next call.
        d = PyDict_GetItemWithError(f->kwdefaults, py::str(prm.name).ptr());
        if (!d && PyErr_Occurred()) throw_current();
      }
      if (d) {
        values[i] = py::reinterpret_borrow<py::object>(d);
      } else {
        missing_kw.push_back(prm.name);
      }
    }
  }
  // Missing positionals are reported before missing keyword-only arguments, and each error lists
  // every missing name of its kind.
  if (!missing_pos.empty()) {
    type_error(qualname_of(f) + "() missing " + std::to_string(missing_pos.size()) + " required positional argument" +
               (missing_pos.size() == 1 ? "" : "s") + ": " + join_missing_names(missing_pos));
  }
  if (!missing_kw.empty()) {
    type_error(qualname_of(f) + "() missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
               (missing_kw.size() == 1 ? "" : "s") + ": " + join_missing_names(missing_kw));
  }
  return values;
}

// The code object that names this function in tracebacks: the defining module's file and the
// function's name, as a compiled extension's generated code makes it. Made on first use, kept until
// the name changes.
PyObject* traceback_code(FunctionObject* f) {
  // Cached; set_name drops the cached code so the next entry uses the new name.
  if (f->code) return f->code;
  PyObject* file = PyDict_GetItemString(f->globals, "__file__");
  const char* filename = file && PyUnicode_Check(file) ? PyUnicode_AsUTF8(file) : nullptr;
  const char* name = f->name ? PyUnicode_AsUTF8(f->name) : nullptr;
  // Without a string __file__ in globals or a readable name, no code object is made and the caller
  // adds no entry. Any conversion error left here is cleared by add_traceback_entry.
  if (!filename || !name) return nullptr;
  f->code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, name, 0));
  return f->code;
}

// Adds this function's entry to the traceback of the error leaving it, so a logged traceback reads
// like one from Python code and shows where in the library it failed. Best effort: whatever fails
// here (at the recursion limit, say) leaves the error as it was.
void add_traceback_entry(FunctionObject* f) {
  if (!f->globals) return;
  PyObject* type;
  PyObject* value;
  PyObject* tb;
  // The pending error is taken out so the code-object and frame calls start with a clear
  // indicator, then restored unchanged whether they succeed or not.
  PyErr_Fetch(&type, &value, &tb);
  PyObject* code = traceback_code(f);
  PyFrameObject* frame =
      code ? PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), f->globals, nullptr) : nullptr;
  // Discards any error from making the code object or frame before the original error is put back.
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  if (!frame) return;
  // Fails only when out of memory, and then chains the original error to that one.
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  const std::size_t nargs = PyVectorcall_NARGS(nargsf);
  // Native calls nest on the C stack: without the interpreter's guard a pipeline that contains
  // itself recurses until the process dies instead of raising RecursionError.
  if (Py_EnterRecursiveCall("")) return nullptr;
  PyObject* result = nullptr;
  // Records that binding succeeded, so only failures inside the body get a traceback entry.
  bool bound = false;
  try {
    Args a(f, bind(f, args, nargs, kwnames));
    bound = true;
    py::object out = f->data->impl(a);
    // A body that returns an empty object yields None, like a Python function without a return.
    result = out ? out.release().ptr() : Py_NewRef(Py_None);
  } catch (...) {
    // Every C++ exception, including error_already_set, is turned back into the error indicator
    // here, since none may cross into the interpreter.
    set_python_error_from_current_exception();
  }
  // Runs on both paths, after the catch, so the recursion depth stays balanced.
  Py_LeaveRecursiveCall();
  // A bad call fails before the function's body starts, so it gets no entry, as in Python.
  if (!result && bound) add_traceback_entry(f);
  return result;
}

// Looked up on the class (obj null) or with None, the function returns itself; on an instance it
// returns a bound method. METHOD_DESCRIPTOR lets obj.m() skip this call.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Reports each owned reference so the collector can break cycles, such as a function whose globals
// dict holds the function itself.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->globals);
  Py_VISIT(f->annotations);
  Py_VISIT(f->code);
  Py_VISIT(f->dict);
  return 0;
}

// Py_CLEAR nulls each field before its decref, so code that runs during the decref sees no
// dangling pointer. data is left for function_dealloc.
int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->code);
  Py_CLEAR(f->dict);
  return 0;
}

void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Untracked first so the collector never visits a half-torn-down object; weak references are
  // cleared while the object is still whole.
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  function_clear(self);
  delete f->data;
  f->data = nullptr;
  PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // %U formats the qualname and %p the address, as in "<function Model.fit at 0x...>".
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Pickle by reference: the qualified name, looked up in __module__ when loading.
PyObject* function_reduce(PyObject* self, PyObject*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return Py_NewRef(f->qualname);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

// Rejects deletion (a null value) as well as non-strings, using CPython's message. Py_XSETREF
// releases the old value only after the new one is stored.
int set_text_field(PyObject** field, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_XSETREF(*field, Py_NewRef(value));
  return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
  Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->code);
  return set_text_field(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text_field(&reinterpret_cast<FunctionObject*>(self)->qualname, value, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return Py_NewRef(f->defaults ? f->defaults : Py_None);
}
// None and deletion both store null, which bind and get_signature treat as having no defaults;
// reading the attribute then gives None.
int set_defaults(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (value == Py_None) value = nullptr;
  if (value && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_XSETREF(f->defaults, Py_XNewRef(value));
  return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(f->kwdefaults, Py_XNewRef(value));
  return 0;
}

PyObject* get_globals(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return Py_NewRef(f->globals ? f->globals : Py_None);
}

// Created empty on first read, so entries a caller adds to it are seen by later reads and by
// __signature__.
PyObject* get_annotations(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (!f->annotations) {
    f->annotations = PyDict_New();
    if (!f->annotations) return nullptr;
  }
  return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(f->annotations, Py_XNewRef(value));
  return 0;
}

// inspect.signature() support, built from the live defaults and annotations.
PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  try {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    // Takes over get_annotations' new reference.
    py::dict ann = py::reinterpret_steal<py::dict>(get_annotations(self, nullptr));
    const Signature& sig = f->data->signature;
    const std::size_t npos = sig.positional_count();
    const std::size_t ndef = f->defaults ? static_cast<std::size_t>(PyTuple_GET_SIZE(f->defaults)) : 0;
    const std::size_t first_default = npos >= ndef ? npos - ndef : 0;
    py::list params;
    std::size_t pos_index = 0;
    for (const Param& p : sig.params) {
      py::object kind;
      py::object def = empty;
      switch (p.kind) {
        case ParamKind::PositionalOrKeyword:
          kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
          // Positional defaults come from the live __defaults__ tuple, aligned to the last
          // positional parameters as in bind.
          if (ndef > 0 && pos_index >= first_default) {
            def = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f->defaults, pos_index - first_default));
          }
          ++pos_index;
          break;
        case ParamKind::KeywordOnly:
          kind = Parameter.attr("KEYWORD_ONLY");
          if (f->kwdefaults) {
            if (PyObject* d = PyDict_GetItemString(f->kwdefaults, p.name.c_str())) {
              def = py::reinterpret_borrow<py::object>(d);
            }
          }
          break;
        case ParamKind::VarPositional: kind = Parameter.attr("VAR_POSITIONAL"); break;
        case ParamKind::VarKeyword: kind = Parameter.attr("VAR_KEYWORD"); break;
      }
      // Parameters without an annotation entry get Parameter.empty.
      py::object annotation = ann.contains(p.name) ? py::object(ann[py::str(p.name)]) : empty;
      params.append(Parameter(p.name, kind, py::arg("default") = def, py::arg("annotation") = annotation));
    }
    py::object ret = ann.contains("return") ? py::object(ann["return"]) : inspect.attr("Signature").attr("empty");
    // release hands the new Signature's reference to the interpreter as this getter's result.
    return inspect.attr("Signature")(params, py::arg("return_annotation") = ret).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// __globals__ and __signature__ have no setter, so they are read-only. __dict__ uses the generic
// slot located by tp_dictoffset.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT fields read as None when null and may be reassigned or deleted from Python.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Tries the signature's index first, then a plain scan of parameter names. An unknown name throws
// std::logic_error, which set_python_error_from_current_exception turns into RuntimeError.
py::handle Args::operator[](std::string_view name) const {
  int idx = fn_->data->signature.index_of(name);
  if (idx < 0) {
    const auto& params = fn_->data->signature.params;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].name == name) idx = static_cast<int>(i);
    }
  }
  if (idx < 0) throw std::logic_error("no parameter named " + std::string(name));
  return values_[static_cast<std::size_t>(idx)];
}

// Both dicts return borrowed references, which are turned into owned objects before anything else
// can run.
py::object Args::global(const char* name) const {
  if (fn_->globals) {
    if (PyObject* v = PyDict_GetItemString(fn_->globals, name)) return py::reinterpret_borrow<py::object>(v);
  }
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins) {
    if (PyObject* v = PyDict_GetItemString(builtins, name)) return py::reinterpret_borrow<py::object>(v);
  }
  // The message matches the NameError a Python function body raises for an unbound global.
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
}

py::dict Args::globals() const {
  return fn_->globals ? py::reinterpret_borrow<py::dict>(fn_->globals) : py::dict();
}

py::handle Args::function() const { return reinterpret_cast<PyObject*>(fn_); }

void add_handler_frame(const Args& a, py::error_already_set& e) {
  // restore() puts back new references: `e` keeps its own until it is replaced by the amended error.
  e.restore();
  add_traceback_entry(reinterpret_cast<FunctionObject*>(a.function().ptr()));
  // Constructing error_already_set takes the amended error, now carrying this function's entry,
  // back into e.
  e = py::error_already_set();
}

void ready_function_type(const std::string& owner) {
  // Later calls, including those naming a different owner, keep the first name.
  if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
  // tp_name is read for the type's whole life, so the text is never freed (not even by the static
  // destructors that run after the interpreter has finished).
  FunctionType.tp_name = (new std::string(owner + ".function"))->c_str();
  FunctionType.tp_basicsize = sizeof(FunctionObject);
  FunctionType.tp_dealloc = function_dealloc;
  FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  FunctionType.tp_repr = function_repr;
  // Routing tp_call through PyVectorcall_Call sends calls that use the older protocol to
  // function_vectorcall too.
  FunctionType.tp_call = PyVectorcall_Call;
  FunctionType.tp_getattro = PyObject_GenericGetAttr;
  FunctionType.tp_setattro = PyObject_GenericSetAttr;
  // METHOD_DESCRIPTOR lets the interpreter call obj.method(...) without making a bound method.
  FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                          Py_TPFLAGS_METHOD_DESCRIPTOR;
  FunctionType.tp_traverse = function_traverse;
  FunctionType.tp_clear = function_clear;
  FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
  FunctionType.tp_methods = function_methods;
  FunctionType.tp_members = function_members;
  FunctionType.tp_getset = function_getset;
  FunctionType.tp_descr_get = function_descr_get;
  FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
  // PyType_Ready sets the READY flag checked above, so a failed attempt leaves the type
  // unregistered.
  if (PyType_Ready(&FunctionType) < 0) throw_current();
}

// The type lacks Py_TPFLAGS_BASETYPE and cannot be subclassed, so an exact type comparison covers
// every instance.
bool is_native_function(py::handle obj) { return Py_TYPE(obj.ptr()) == &FunctionType; }

const Impl* native_impl(py::handle obj) {
  if (!is_native_function(obj)) return nullptr;
  return &reinterpret_cast<FunctionObject*>(obj.ptr())->data->impl;
}

bool is_native(py::handle obj, py::object (*body)(Args&)) {
  const Impl* impl = native_impl(obj);
  // target<> returns non-null only when the std::function holds exactly a plain function pointer
  // of this type; a lambda or other callable body never matches.
  const auto* target = impl ? impl->target<py::object (*)(Args&)>() : nullptr;
  return target != nullptr && *target == body;
}

py::object make_function(const std::string& name, const std::string& qualname, const std::string& module_name,
                         py::handle globals, const std::string& signature, Impl impl,
                         const FunctionOptions& options) {
  // The first function made, when the type is not yet registered, names the type after this
  // module.
  ready_function_type(module_name);
  Signature sig = parse_signature(signature);

  // Build everything that can fail before the object exists.
  std::size_t next_external = 0;
  py::list pos_defaults;
  py::dict kw_defaults;
  for (const Param& p : sig.params) {
    if (!p.default_value) continue;
    py::object value =
        py::reinterpret_steal<py::object>(default_to_object(*p.default_value, options.defaults, next_external));
    if (!value) throw_current();
    if (p.kind == ParamKind::PositionalOrKeyword) {
      pos_defaults.append(value);
    } else {
      kw_defaults[py::str(p.name)] = value;
    }
  }
  // Every supplied object must match a `?` default; surplus objects are an error, just as too few
  // are in default_to_object.
  if (next_external != options.defaults.size()) throw std::invalid_argument("unused default objects for " + name);
  py::dict annotations;
  for (const auto& [key, value] : options.annotations) annotations[py::str(key)] = value;

  // PyObject_GC_New leaves the fields unset, so each one is assigned below before tracking; the
  // collector would otherwise visit garbage pointers.
  auto* f = PyObject_GC_New(FunctionObject, &FunctionType);
  if (!f) throw_current();
  f->vectorcall = function_vectorcall;
  f->data = new FunctionData{std::move(sig), std::move(impl)};
  f->name = py::str(name).release().ptr();
  f->qualname = py::str(qualname.empty() ? name : qualname).release().ptr();
  f->module = module_name.empty() ? Py_NewRef(Py_None) : py::str(module_name).release().ptr();
  f->doc = options.doc ? py::str(options.doc).release().ptr() : Py_NewRef(Py_None);
  f->defaults = pos_defaults.empty() ? nullptr : PySequence_Tuple(pos_defaults.ptr());
  f->kwdefaults = kw_defaults.empty() ? nullptr : kw_defaults.release().ptr();
  f->globals = globals ? Py_NewRef(globals.ptr()) : nullptr;
  f->annotations = annotations.empty() ? nullptr : annotations.release().ptr();
  f->code = nullptr;
  f->dict = nullptr;
  f->weakrefs = nullptr;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  // Stored in the instance __dict__, since __isabstractmethod__ has no slot of its own.
  if (options.abstract) result.attr("__isabstractmethod__") = true;
  return result;
}

py::object def(py::module_& module, const std::string& name, const std::string& signature, Impl impl,
               const FunctionOptions& options) {
  // The module's own __dict__ becomes globals, so Args::global sees later reassignments of the
  // module's names.
  py::object fn = make_function(name, name, py::str(module.attr("__name__")), module.attr("__dict__"), signature,
                                std::move(impl), options);
  module.attr(name.c_str()) = fn;
  return fn;
}

}  // namespace vexo::runtime
