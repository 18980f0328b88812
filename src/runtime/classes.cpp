/*
 * Builds Python classes, enumerations and named tuples at module load in the way Python source
 * would make them, then binds them in a module. ClassBuilder gathers bases, a metaclass, help text
 * and namespace entries through chained calls. Each def variant makes a function with
 * make_function, using the class qualname and the module's globals, and wraps it in staticmethod,
 * classmethod or property where needed. build() orders the namespace and calls the metaclass;
 * publish() also sets the class as a module attribute.
 */
#include "runtime/classes.hpp"

#include "runtime/protocols.hpp"

namespace vexo::runtime {

ClassBuilder::ClassBuilder(py::module_ module, std::string name, std::string qualname)
    : module_(std::move(module)), name_(std::move(name)), qualname_(qualname.empty() ? name_ : std::move(qualname)) {
  // These two keys go into ns_ first so that build() can put them at the front of the namespace.
  ns_["__module__"] = module_.attr("__name__");
  ns_["__qualname__"] = py::str(qualname_);
}

ClassBuilder& ClassBuilder::base(py::handle b) {
  bases_.append(py::reinterpret_borrow<py::object>(b));
  return *this;
}

ClassBuilder& ClassBuilder::metaclass(py::handle m) {
  metaclass_ = py::reinterpret_borrow<py::object>(m);
  return *this;
}

ClassBuilder& ClassBuilder::doc(const char* d) {
  doc_ = d ? py::object(py::str(d)) : py::object();
  return *this;
}

py::object ClassBuilder::method(const std::string& name, const std::string& signature, Impl impl,
                                const FunctionOptions& options) {
  // For class qualname "A" and method "f" the function's qualname is "A.f"; passing the module's
  // __dict__ makes names inside resolve as for a function defined in that module.
  return make_function(name, qualname_ + "." + name, py::str(module_.attr("__name__")), module_.attr("__dict__"),
                       signature, std::move(impl), options);
}

ClassBuilder& ClassBuilder::def(const std::string& name, const std::string& signature, Impl impl,
                                FunctionOptions options) {
  ns_[py::str(name)] = method(name, signature, std::move(impl), options);
  return *this;
}

ClassBuilder& ClassBuilder::def_static(const std::string& name, const std::string& signature, Impl impl,
                                       FunctionOptions options) {
  py::object fn = method(name, signature, std::move(impl), options);
  // Calling the staticmethod type on the function is what the decorator does.
  ns_[py::str(name)] = type_object(&PyStaticMethod_Type)(fn);
  return *this;
}

ClassBuilder& ClassBuilder::def_class(const std::string& name, const std::string& signature, Impl impl,
                                      FunctionOptions options) {
  py::object fn = method(name, signature, std::move(impl), options);
  ns_[py::str(name)] = type_object(&PyClassMethod_Type)(fn);
  return *this;
}

ClassBuilder& ClassBuilder::def_property(const std::string& name, Impl getter, FunctionOptions options) {
  py::object fn = method(name, "self", std::move(getter), options);
  ns_[py::str(name)] = type_object(&PyProperty_Type)(fn);
  return *this;
}

ClassBuilder& ClassBuilder::def_abstract(const std::string& name, const std::string& signature, Impl impl,
                                         FunctionOptions options) {
  // options is a copy taken by value, so setting abstract leaves the caller's options unchanged.
  options.abstract = true;
  return def(name, signature, std::move(impl), std::move(options));
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::handle value) {
  ns_[py::str(name)] = py::reinterpret_borrow<py::object>(value);
  return *this;
}

py::object ClassBuilder::build() {
  py::tuple bases = py::tuple(bases_);
  py::object meta = metaclass_;
  if (!meta) {
    // With no metaclass given, the type of the first base is used; with no bases, plain type.
    meta = bases.empty() ? type_object(&PyType_Type)
                         : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr())));
  }
  // A class body puts its help text right after __module__ and __qualname__; without one, the
  // metaclass adds __doc__ = None itself, after everything else.
  py::dict ns;
  ns["__module__"] = ns_["__module__"];
  ns["__qualname__"] = ns_["__qualname__"];
  if (doc_) ns["__doc__"] = doc_;
  // The rest of ns_ follows in insertion order. Keys already placed are skipped, so when doc()
  // gave help text, an attr named __doc__ does not replace it.
  for (auto item : ns_) {
    if (!ns.contains(item.first)) ns[item.first] = item.second;
  }
  return meta(py::str(name_), bases, ns);
}

py::object ClassBuilder::publish() {
  py::object cls = build();
  module_.attr(py::str(name_)) = cls;
  return cls;
}

py::object publish_enum(py::module_& module, const std::string& name,
                        const std::vector<std::pair<std::string, py::object>>& members, py::handle enum_base) {
  py::object Enum =
      enum_base ? py::reinterpret_borrow<py::object>(enum_base) : py::module_::import("enum").attr("Enum");
  py::list items;
  for (const auto& [member, value] : members) items.append(py::make_tuple(member, value));
  // This is enum's functional API. The module and qualname arguments let pickle find the class and
  // its members by name.
  py::object cls =
      Enum(py::str(name), items, py::arg("module") = module.attr("__name__"), py::arg("qualname") = py::str(name));
  module.attr(py::str(name)) = cls;
  return cls;
}

py::object publish_namedtuple(py::module_& module, const std::string& name, const std::vector<std::string>& fields) {
  py::list names;
  for (const auto& f : fields) names.append(py::str(f));
  // Passing module= sets the tuple class's __module__ to this module, so pickling can find it
  // there.
  py::object cls = py::module_::import("collections").attr("namedtuple")(py::str(name), names,
                                                                         py::arg("module") = module.attr("__name__"));
  module.attr(py::str(name)) = cls;
  return cls;
}

}  // namespace vexo::runtime
