// The library's native callable type.
//
// Every function and method that the package shows to Python is one of these objects. It binds its
// arguments like a Python function (positional-or-keyword, keyword-only, *args, **kwargs, defaults
// kept in __defaults__ / __kwdefaults__), raises TypeError in CPython's wording for bad calls, binds
// as a method through __get__, carries __name__, __qualname__, __module__, __doc__, __defaults__,
// __annotations__, __signature__ and a __dict__ (so abc.abstractmethod and attribute assignment
// work), and pickles by qualified name.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/python.hpp"
#include "runtime/signature.hpp"

namespace vexo::runtime {

struct FunctionObject;

// The arguments of one call, bound to the parameter list. Every parameter has a value: defaults are
// filled in, *args is a tuple and **kwargs a dict.
class Args {
 public:
  Args(FunctionObject* fn, std::vector<py::object> values) : fn_(fn), values_(std::move(values)) {}

  py::handle operator[](std::size_t i) const { return values_[i]; }
  py::handle operator[](std::string_view name) const;
  std::size_t size() const { return values_.size(); }

  // Name lookup as a Python function body would do it at call time: the defining module's globals,
  // then builtins; NameError when neither has it. This is what makes monkeypatching a module global
  // (mock.patch("vexo_core.model.RandomForestClassifier")) reach native code.
  py::object global(const char* name) const;
  py::dict globals() const;

  // The function object being called (for its __defaults__ and the like).
  py::handle function() const;

 private:
  FunctionObject* fn_;
  std::vector<py::object> values_;
};

using Impl = std::function<py::object(Args&)>;

struct FunctionOptions {
  const char* doc = nullptr;
  // Objects for the `?` defaults of the parameter list, in order. Made once, at definition.
  std::vector<py::object> defaults = {};
  // Parameter name (or "return") to annotation object.
  std::vector<std::pair<std::string, py::object>> annotations = {};
  bool abstract = false;  // sets __isabstractmethod__ = True
};

// Makes a function object. `globals` is the defining module's namespace (may be a null handle for a
// function that looks up no globals); `module_name` becomes __module__.
py::object make_function(const std::string& name, const std::string& qualname, const std::string& module_name,
                         py::handle globals, const std::string& signature, Impl impl,
                         const FunctionOptions& options = {});

// Defines a function in a module's namespace under `name` and returns it.
py::object def(py::module_& module, const std::string& name, const std::string& signature, Impl impl,
               const FunctionOptions& options = {});

// Adds the running function's entry at the head of a caught error's traceback, as Python does for
// the function whose `except` block handles it: a logged traceback then names the library function
// even when the error was raised by its own native code and has no entry yet.
void add_handler_frame(const Args& a, py::error_already_set& e);

bool is_native_function(py::handle obj);

// The body of `obj` when it is one of the library's native functions, else nullptr. Lets a module
// recognise its own functions among arbitrary callables: names and identity can be reassigned from
// Python, the body cannot.
const Impl* native_impl(py::handle obj);
// Whether `obj` is the library's native function whose body is `body`: a global that still holds
// that function, whatever name it is found under.
bool is_native(py::handle obj, py::object (*body)(Args&));

// Registers the type with the interpreter as `<owner>.function`, once: from the creation of the
// package the library serves, or, where no package is served, by the first function made (named
// after that function's module).
void ready_function_type(const std::string& owner);

}  // namespace vexo::runtime
