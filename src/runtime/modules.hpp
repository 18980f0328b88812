// The package and its submodules, all living in one shared library.
//
// The interpreter creates the package `vexo_core` through multi-phase init (so the __file__ set at
// creation survives). Submodules are created on first import by a meta-path finder that knows only
// this package's names; each gets the __file__, __spec__, __loader__, __package__ (and __path__ for
// packages) of a module read from <library dir>/vexo_core/..., although no such file exists.
#pragma once

#include <span>
#include <string>

#include "runtime/python.hpp"

namespace vexo::runtime {

struct ModuleEntry {
  const char* name;                  // dotted name, "vexo_core.db.events"
  bool is_package;
  void (*exec)(py::module_& module);  // runs the module body on a fresh (or reloaded) module
};

// Every module of the library, the package first. Defined by the library (registry.cpp).
std::span<const ModuleEntry> module_table();

// The directory that holds the shared library.
std::string library_directory();

// The init entry's work: returns the module definition for multi-phase init.
PyObject* package_init();

}  // namespace vexo::runtime
