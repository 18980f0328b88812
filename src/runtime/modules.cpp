#include "runtime/modules.hpp"

#include <filesystem>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/function.hpp"
#include "runtime/paths.hpp"
#include "runtime/protocols.hpp"

extern "C" PyObject* PyInit_vexo_core(void);

namespace vexo::runtime {

namespace {

constexpr const char* kPackage = "vexo_core";
constexpr const char* kFinderName = "_ModuleFinder";

const ModuleEntry* find_entry(std::string_view name) {
  for (const ModuleEntry& e : module_table()) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

// Makes the finder class (its methods live in the package's namespace for global lookups) and puts
// one instance first on sys.meta_path, replacing any finder left by an earlier load of the package.
void install_finder(py::module_& package) {
  ClassBuilder finder(package, kFinderName);
  finder.doc("Finds and loads the submodules held in the vexo_core shared library.");
  finder.def("find_spec", "self, fullname, path=None, target=None", [](Args& a) -> py::object {
    py::handle fullname = a[1];
    if (!PyUnicode_Check(fullname.ptr())) return py::none();
    std::string name = py::str(fullname);
    const ModuleEntry* entry = find_entry(name);
    if (!entry || name == kPackage) return py::none();
    std::string file = module_file(library_directory(), name, entry->is_package);
    py::object machinery = py::module_::import("importlib.machinery");
    py::object spec = machinery.attr("ModuleSpec")(fullname, a[0], py::arg("origin") = file,
                                                 py::arg("is_package") = entry->is_package);
    if (entry->is_package) {
      py::list locations;
      locations.append(py::str(parent_directory(file)));
      spec.attr("submodule_search_locations") = locations;
    }
    spec.attr("has_location") = true;
    return spec;
  });
  finder.def("create_module", "self, spec", [](Args&) -> py::object { return py::none(); });
  finder.def("exec_module", "self, module", [](Args& a) -> py::object {
    py::module_ module = py::reinterpret_borrow<py::module_>(a[1]);
    std::string name = py::str(module.attr("__name__"));
    const ModuleEntry* entry = find_entry(name);
    if (!entry) {
      PyErr_Format(PyExc_ImportError, "no module named %R in the vexo_core library", module.attr("__name__").ptr());
      throw py::error_already_set();
    }
    entry->exec(module);
    return py::none();
  });
  py::object finder_class = finder.build();

  py::list meta_path = py::module_::import("sys").attr("meta_path");
  for (Py_ssize_t i = PyList_GET_SIZE(meta_path.ptr()) - 1; i >= 0; --i) {
    py::handle item = PyList_GET_ITEM(meta_path.ptr(), i);
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(item.ptr()));
    if (equals(get_attr_or(cls, "__module__", py::none()), py::str(kPackage)) &&
        equals(get_attr_or(cls, "__qualname__", py::none()), py::str(kFinderName))) {
      if (PySequence_DelItem(meta_path.ptr(), i) < 0) throw_current();
    }
  }
  if (PyList_Insert(meta_path.ptr(), 0, finder_class().ptr()) < 0) throw_current();
}

PyObject* package_create(PyObject* spec, PyModuleDef*) {
  try {
    // pybind11 otherwise sets up its internals inside the handling of the first error, and when
    // that error is a RecursionError the set-up itself fails at the limit and aborts the process.
    py::detail::get_internals();
    ready_function_type();
    py::object name = py::reinterpret_steal<py::object>(PyObject_GetAttrString(spec, "name"));
    if (!name) throw_current();
    PyObject* raw = PyModule_NewObject(name.ptr());
    if (!raw) throw_current();
    py::module_ package = py::reinterpret_steal<py::module_>(raw);
    const std::string dir = library_directory();
    const std::string file = module_file(dir, kPackage, true);
    package.attr("__file__") = py::str(file);
    py::list path;
    path.append(py::str(parent_directory(file)));
    package.attr("__path__") = path;
    package.attr("__package__") = py::str(kPackage);
    // The import system made this spec for a plain extension module; saying where the package's
    // submodules live makes it a package spec, so __spec__.parent agrees with __package__.
    if (PyObject_SetAttrString(spec, "submodule_search_locations", path.ptr()) < 0) throw_current();
    install_finder(package);
    return package.release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

int package_exec(PyObject* module) {
  try {
    const ModuleEntry* entry = find_entry(kPackage);
    if (!entry) raise(PyExc_ImportError, "the vexo_core package body is missing from the library");
    py::module_ package = py::reinterpret_borrow<py::module_>(module);
    entry->exec(package);
    return 0;
  } catch (...) {
    set_python_error_from_current_exception();
    return -1;
  }
}

PyModuleDef_Slot package_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(package_create)},
    {Py_mod_exec, reinterpret_cast<void*>(package_exec)},
    {0, nullptr},
};

// No functions, no docstring, no per-module state: the package keeps its state in the globals of
// its modules.
PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT, kPackage, nullptr, 0, nullptr, package_slots, nullptr, nullptr, nullptr,
};

}  // namespace

std::string library_directory() {
#ifdef _WIN32
  HMODULE handle = nullptr;
  wchar_t buffer[MAX_PATH];
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&PyInit_vexo_core), &handle) ||
      GetModuleFileNameW(handle, buffer, MAX_PATH) == 0) {
    return std::string();
  }
  return std::filesystem::path(buffer).parent_path().string();
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PyInit_vexo_core), &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  std::error_code ec;
  std::filesystem::path lib = std::filesystem::absolute(info.dli_fname, ec);
  if (ec) lib = info.dli_fname;
  return parent_directory(lib.lexically_normal().string());
#endif
}

PyObject* package_init() { return PyModuleDef_Init(&package_def); }

}  // namespace vexo::runtime
