// The package and its submodules, all living in one shared library.
//
// The interpreter creates the package through multi-phase init (so the __file__ set at creation
// survives). Submodules are created on first import by a meta-path finder that knows only this
// package's names; each gets the __file__, __spec__, __loader__, __package__ (and __path__ for
// packages) of a module read from <library dir>/<package>/..., although no such file exists.
#pragma once

#include <span>
#include <string>

#include "runtime/python.hpp"

namespace vexo::runtime {

struct ModuleEntry {
  const char* name;                  // dotted name, "package.sub.module"
  bool is_package;
  void (*exec)(py::module_& module);  // runs the module body on a fresh (or reloaded) module
};

// What the library holds: the package's name (that of its init entry) and every module, the package
// first. The library defines it, in static storage.
struct Library {
  const char* package;
  std::span<const ModuleEntry> modules;
};

// The directory that holds the shared library.
std::string library_directory();

// The init entry's work: returns the module definition for multi-phase init of `library`'s package.
PyObject* package_init(const Library& library);

}  // namespace vexo::runtime
