// Python classes made at module load by calling their metaclass, so that they behave exactly like
// classes written in Python: instance state in __dict__, subclassing without calling the base
// constructor, abstract methods, pickling by qualified name.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/function.hpp"
#include "runtime/python.hpp"

namespace vexo::runtime {

class ClassBuilder {
 public:
  // `qualname` defaults to `name`. Methods look globals up in `module`'s namespace.
  ClassBuilder(py::module_ module, std::string name, std::string qualname = {});

  ClassBuilder& base(py::handle base);
  ClassBuilder& metaclass(py::handle metaclass);  // default: type(first base), else `type`
  ClassBuilder& doc(const char* doc);

  // An ordinary method; `signature` names `self` first.
  ClassBuilder& def(const std::string& name, const std::string& signature, Impl impl, FunctionOptions options = {});
  // A static method (wrapped in staticmethod, so it does not bind).
  ClassBuilder& def_static(const std::string& name, const std::string& signature, Impl impl,
                           FunctionOptions options = {});
  // A class method (wrapped in classmethod; `signature` names `cls` first).
  ClassBuilder& def_class(const std::string& name, const std::string& signature, Impl impl,
                          FunctionOptions options = {});
  // A read-only property computed by `getter` (signature "self").
  ClassBuilder& def_property(const std::string& name, Impl getter, FunctionOptions options = {});
  // An abstract method (carries __isabstractmethod__; the metaclass must be abc.ABCMeta).
  ClassBuilder& def_abstract(const std::string& name, const std::string& signature, Impl impl,
                             FunctionOptions options = {});
  // Any other class attribute, in namespace order.
  ClassBuilder& attr(const std::string& name, py::handle value);

  // Calls metaclass(name, bases, namespace) and returns the class. Does not bind it anywhere.
  py::object build();
  // build(), then binds the class in its module under its own name (what a class statement does),
  // so the name is written once and pickling by qualified name finds it. Returns the class.
  py::object publish();

  const std::string& qualname() const { return qualname_; }

 private:
  py::object method(const std::string& name, const std::string& signature, Impl impl, const FunctionOptions& options);

  py::module_ module_;
  std::string name_;
  std::string qualname_;
  py::list bases_;
  py::object metaclass_;
  py::object doc_;  // the help text, when there is one
  py::dict ns_;
};

// `name = enum.Enum(name, [(member, value), ...], module=..., qualname=...)`: the enumeration, bound
// in `module` under its own name (pickling finds members by it). `enum_base` defaults to enum.Enum.
py::object publish_enum(py::module_& module, const std::string& name,
                        const std::vector<std::pair<std::string, py::object>>& members,
                        py::handle enum_base = py::handle());

// `name = collections.namedtuple(name, fields, module=...)`, bound in `module` under its own name.
py::object publish_namedtuple(py::module_& module, const std::string& name, const std::vector<std::string>& fields);

}  // namespace vexo::runtime
