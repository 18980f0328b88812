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

namespace vexo::runtime {

namespace {

constexpr const char* kFinderName = "_ModuleFinder";

// The library being served: set once by package_init, before the interpreter runs any of its code.
const Library* served = nullptr;

std::span<const ModuleEntry> module_table() { return served->modules; }
std::string package_name() { return served->package; }

const ModuleEntry* find_entry(std::string_view name) {
  for (const ModuleEntry& e : module_table()) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

constexpr const char* kPathFinderName = "_PackagePathFinder";

// The directory a package's submodules claim to live in: its __path__ entry.
std::string package_directory(const ModuleEntry& entry) {
  return parent_directory(module_file(library_directory(), entry.name, true));
}

// The package entry whose directory is `path`, or nullptr.
const ModuleEntry* package_at(std::string_view path) {
  for (const ModuleEntry& e : module_table()) {
    if (e.is_package && package_directory(e) == path) return &e;
  }
  return nullptr;
}

// True when `name` is a direct submodule of `package`.
bool is_child(std::string_view name, std::string_view package) {
  if (name.size() <= package.size() + 1 || name.substr(0, package.size()) != package || name[package.size()] != '.') {
    return false;
  }
  return name.substr(package.size() + 1).find('.') == std::string_view::npos;
}

// The ModuleSpec of one of the library's modules: origin, location and package answers agree with the
// __file__ and __path__ the module reports.
py::object module_spec(py::handle loader, const ModuleEntry& entry) {
  std::string file = module_file(library_directory(), entry.name, entry.is_package);
  py::object machinery = py::module_::import("importlib.machinery");
  py::object spec = machinery.attr("ModuleSpec")(py::str(entry.name), loader, py::arg("origin") = file,
                                               py::arg("is_package") = entry.is_package);
  if (entry.is_package) {
    py::list locations;
    locations.append(py::str(parent_directory(file)));
    spec.attr("submodule_search_locations") = locations;
  }
  spec.attr("has_location") = true;
  return spec;
}

// The entry of a module name the finder is asked about, or nullptr (a name that is no str is no
// module of ours).
const ModuleEntry* entry_of(py::handle fullname) {
  return PyUnicode_Check(fullname.ptr()) ? find_entry(py::str(fullname).cast<std::string>()) : nullptr;
}

const ModuleEntry& known_entry(py::handle fullname) {
  const ModuleEntry* entry = entry_of(fullname);
  if (!entry) {
    PyErr_Format(PyExc_ImportError, "no module named %R in the %s library", fullname.ptr(), served->package);
    throw py::error_already_set();
  }
  return *entry;
}

// Removes from `items` (sys.meta_path or sys.path_hooks) what an earlier load of the package put there.
void remove_ours(py::handle items, const char* qualname, bool by_type) {
  for (Py_ssize_t i = PyList_GET_SIZE(items.ptr()) - 1; i >= 0; --i) {
    py::handle item = PyList_GET_ITEM(items.ptr(), i);
    py::handle cls = by_type ? py::handle(reinterpret_cast<PyObject*>(Py_TYPE(item.ptr()))) : item;
    if (equals(get_attr_or(cls, "__module__", py::none()), py::str(package_name())) &&
        equals(get_attr_or(cls, "__qualname__", py::none()), py::str(qualname))) {
      if (PySequence_DelItem(items.ptr(), i) < 0) throw_current();
    }
  }
}

// _ModuleFinder.find_spec(self, fullname, path=None, target=None)
py::object finder_find_spec(Args& a) {
  const ModuleEntry* entry = entry_of(a[1]);
  return entry ? module_spec(a[0], *entry) : py::none();
}

// _ModuleFinder.exec_module(self, module)
py::object finder_exec_module(Args& a) {
  py::module_ module = py::reinterpret_borrow<py::module_>(a[1]);
  known_entry(module.attr("__name__")).exec(module);
  return py::none();
}

// _ModuleFinder.get_resource_reader(self, fullname): importlib.resources reads a package's data
// files (sample_data) from the module's directory.
py::object finder_get_resource_reader(Args& a) {
  const ModuleEntry* entry = entry_of(a[1]);
  if (!entry) return py::none();
  py::object location = py::module_::import("types").attr("SimpleNamespace")(
      py::arg("path") = module_file(library_directory(), entry->name, entry->is_package));
  return py::module_::import("importlib.resources.readers").attr("FileReader")(location);
}

// Makes the finder class (its methods live in the package's namespace for global lookups), puts one
// instance first on sys.meta_path, replacing any finder left by an earlier load of the package, and
// returns that instance: the loader of every module of the library.
py::object install_finder(py::module_& package) {
  ClassBuilder finder(package, kFinderName);
  const std::string doc = "Finds and loads the modules held in the " + package_name() + " shared library.";
  finder.doc(doc.c_str());
  finder.def("find_spec", "self, fullname, path=None, target=None", finder_find_spec);
  finder.def("create_module", "self, spec", [](Args&) -> py::object { return py::none(); });
  finder.def("exec_module", "self, module", finder_exec_module);
  finder.def("is_package", "self, fullname",
             [](Args& a) -> py::object { return py::bool_(known_entry(a[1]).is_package); });
  finder.def("get_resource_reader", "self, fullname", finder_get_resource_reader);
  py::object finder_class = finder.build();
  py::object instance = finder_class();

  py::list meta_path = py::module_::import("sys").attr("meta_path");
  remove_ours(meta_path, kFinderName, true);
  if (PyList_Insert(meta_path.ptr(), 0, instance.ptr()) < 0) throw_current();
  return instance;
}

// _PackagePathFinder.__init__(self, path): claims a package directory of the library, and keeps the
// finder the other path hooks give for it, for the names it does not know.
py::object path_finder_init(Args& a) {
  py::handle path = a[1];
  if (!PyUnicode_Check(path.ptr()) || !package_at(py::str(path).cast<std::string>())) {
    raise(PyExc_ImportError, "not a " + package_name() + " package directory");
  }
  set_attr(a[0], "path", path);
  py::object fallback = py::none();
  py::object self_type = py::type::of(a[0]);
  for (py::handle other : py::iter(py::module_::import("sys").attr("path_hooks"))) {
    if (other.is(self_type)) continue;
    try {
      fallback = py::reinterpret_borrow<py::object>(other)(path);
      break;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
    }
  }
  set_attr(a[0], "_fallback", fallback);
  return py::none();
}

// _PackagePathFinder.find_spec(self, fullname, target=None)
py::object path_finder_find_spec(Args& a) {
  py::handle self = a[0];
  const ModuleEntry* package = package_at(py::str(self.attr("path")).cast<std::string>());
  const ModuleEntry* entry = entry_of(a[1]);
  if (package && entry && is_child(entry->name, package->name)) {
    return module_spec(py::type::of(self).attr("loader"), *entry);
  }
  py::object fallback = self.attr("_fallback");
  if (fallback.is_none()) return py::none();
  return fallback.attr("find_spec")(a[1], a[2]);
}

// _PackagePathFinder.invalidate_caches(self)
py::object path_finder_invalidate_caches(Args& a) {
  py::object fallback = a[0].attr("_fallback");
  if (!fallback.is_none() && has_attr(fallback, "invalidate_caches")) fallback.attr("invalidate_caches")();
  return py::none();
}

// _PackagePathFinder.iter_modules(self, prefix=''): the directory's modules, as pkgutil lists them.
py::object path_finder_iter_modules(Args& a) {
  const ModuleEntry* package = package_at(py::str(a[0].attr("path")).cast<std::string>());
  py::list found;
  if (!package) return found;
  std::string_view parent = package->name;
  for (const ModuleEntry& e : module_table()) {
    if (!is_child(e.name, parent)) continue;
    py::str last(std::string(std::string_view(e.name).substr(parent.size() + 1)));
    found.append(py::make_tuple(add(a[1], last), py::bool_(e.is_package)));
  }
  found.attr("sort")();
  return found;
}

// The path entry finder for the package directories, so that tools that walk a package's __path__
// (pkgutil.iter_modules, pydoc) find the modules that no file holds. Names it does not know go to
// the finder the other path hooks give for the directory (a data folder is a namespace portion).
void install_path_hook(py::module_& package, py::handle loader) {
  ClassBuilder hook(package, kPathFinderName);
  const std::string doc =
      "Lists and finds the " + package_name() + " modules under a package directory of the library.";
  hook.doc(doc.c_str());
  hook.def("__init__", "self, path", path_finder_init);
  hook.def("find_spec", "self, fullname, target=None", path_finder_find_spec);
  hook.def("invalidate_caches", "self", path_finder_invalidate_caches);
  hook.def("iter_modules", "self, prefix=''", path_finder_iter_modules);
  hook.attr("loader", loader);
  py::object hook_class = hook.build();

  py::module_ sys = py::module_::import("sys");
  py::list path_hooks = sys.attr("path_hooks");
  remove_ours(path_hooks, kPathFinderName, false);
  if (PyList_Insert(path_hooks.ptr(), 0, hook_class.ptr()) < 0) throw_current();
  // Finders cached for these directories before the hook existed would hide it.
  py::dict cache = sys.attr("path_importer_cache");
  for (const ModuleEntry& e : module_table()) {
    if (!e.is_package) continue;
    py::str dir(package_directory(e));
    if (cache.contains(dir)) del_item(cache, dir);
  }
}

PyObject* package_create(PyObject* spec, PyModuleDef*) {
  try {
    // pybind11 otherwise sets up its internals inside the handling of the first error, and when
    // that error is a RecursionError the set-up itself fails at the limit and aborts the process.
    py::detail::get_internals();
    ready_function_type(served->package);
    py::object name = py::reinterpret_steal<py::object>(PyObject_GetAttrString(spec, "name"));
    if (!name) throw_current();
    PyObject* raw = PyModule_NewObject(name.ptr());
    if (!raw) throw_current();
    py::module_ package = py::reinterpret_steal<py::module_>(raw);
    const std::string dir = library_directory();
    const std::string file = module_file(dir, served->package, true);
    package.attr("__file__") = py::str(file);
    py::list path;
    path.append(py::str(parent_directory(file)));
    package.attr("__path__") = path;
    package.attr("__package__") = py::str(served->package);
    // The import system made this spec for a plain extension module; saying where the package's
    // submodules live makes it a package spec, so __spec__.parent agrees with __package__.
    if (PyObject_SetAttrString(spec, "submodule_search_locations", path.ptr()) < 0) throw_current();
    // The ModuleSpec the interpreter made names the shared library as origin and its extension loader,
    // which knows nothing of packages or resources: the library's own loader answers for it from
    // here on (the import system reads spec.loader again to execute the module).
    py::object loader = install_finder(package);
    install_path_hook(package, loader);
    if (PyObject_SetAttrString(spec, "origin", py::str(file).ptr()) < 0) throw_current();
    if (PyObject_SetAttrString(spec, "loader", loader.ptr()) < 0) throw_current();
    return package.release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

int package_exec(PyObject* module) {
  try {
    const ModuleEntry* entry = find_entry(served->package);
    if (!entry) raise(PyExc_ImportError, "the " + package_name() + " package body is missing from the library");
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
// its modules. The name is the served library's package (package_init).
PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, package_slots, nullptr, nullptr, nullptr,
};

}  // namespace

std::string library_directory() {
#ifdef _WIN32
  HMODULE handle = nullptr;
  wchar_t buffer[MAX_PATH];
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&library_directory), &handle) ||
      GetModuleFileNameW(handle, buffer, MAX_PATH) == 0) {
    return std::string();
  }
  return std::filesystem::path(buffer).parent_path().string();
#else
  Dl_info info{};
  // Any function of the shared library tells which file it was loaded from.
  if (dladdr(reinterpret_cast<void*>(&library_directory), &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  std::error_code ec;
  std::filesystem::path lib = std::filesystem::absolute(info.dli_fname, ec);
  if (ec) lib = info.dli_fname;
  return parent_directory(lib.lexically_normal().string());
#endif
}

PyObject* package_init(const Library& library) {
  served = &library;
  package_def.m_name = library.package;
  return PyModuleDef_Init(&package_def);
}

}  // namespace vexo::runtime
