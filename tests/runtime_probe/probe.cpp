// A test-only extension, never shipped: the library's native function type on its own. `make`
// returns a native function with the given parameter list whose body returns the bound arguments,
// so the tests can hold the binder against a real `def` with the same parameters.
#include <pybind11/pybind11.h>

#include <string>

#include "runtime/function.hpp"
#include "runtime/signature.hpp"

namespace py = pybind11;
namespace rt = vexo::runtime;

PYBIND11_MODULE(_vexo_runtime_probe, m) {
  m.def("make", [](const std::string& name, const std::string& signature) {
    rt::Signature sig = rt::parse_signature(signature);
    return rt::make_function(name, name, "_vexo_runtime_probe", py::handle(), signature,
                             [sig](rt::Args& a) -> py::object {
                               py::dict bound;
                               for (std::size_t i = 0; i < sig.params.size(); ++i) {
                                 bound[py::str(sig.params[i].name)] = a[i];
                               }
                               return bound;
                             });
  });
}
