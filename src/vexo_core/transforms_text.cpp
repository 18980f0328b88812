#include "vexo_core/transforms_text.hpp"

#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>

#include "runtime/errors.hpp"

namespace vexo::transforms {

namespace {

// Codes by object address: a column usually repeats a few str objects, so most elements are found
// here without hashing or comparing their text. Open addressing, at most half full.
class AddressCodes {
 public:
  AddressCodes() : slots_(64) {}

  std::int64_t* find(PyObject* key) {
    for (std::size_t i = slot_of(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == key) return &slots_[i].code;
      if (slots_[i].key == nullptr) return nullptr;
    }
  }

  void insert(PyObject* key, std::int64_t code) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    place(key, code);
    ++used_;
  }

 private:
  struct Slot {
    PyObject* key = nullptr;
    std::int64_t code = 0;
  };

  std::size_t slot_of(PyObject* key) const {
    const auto bits = reinterpret_cast<std::uintptr_t>(key) >> 4;
    return static_cast<std::size_t>(bits * 0x9E3779B97F4A7C15ull) & (slots_.size() - 1);
  }

  void place(PyObject* key, std::int64_t code) {
    std::size_t i = slot_of(key);
    while (slots_[i].key != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{key, code};
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.key != nullptr) place(s.key, s.code);
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace

bool all_exact_text(py::handle values) {
  if (!py::isinstance<py::array>(values)) return false;
  auto array = py::reinterpret_borrow<py::array>(values);
  if (array.ndim() != 1 || array.dtype().kind() != 'O') return false;
  const py::ssize_t stride = array.strides(0);
  const auto* at = static_cast<const char*>(array.data());
  for (py::ssize_t i = 0; i < array.shape(0); ++i) {
    PyObject* item = *reinterpret_cast<PyObject* const*>(at + i * stride);
    if (item == nullptr || !PyUnicode_CheckExact(item)) return false;
  }
  return true;
}

std::optional<TextFactors> factorise_text(py::handle np, py::handle values) {
  if (!py::isinstance<py::array>(values)) return std::nullopt;
  auto array = py::reinterpret_borrow<py::array>(values);
  if (array.ndim() != 1 || array.dtype().kind() != 'O') return std::nullopt;
  const py::ssize_t n = array.shape(0);
  const py::ssize_t stride = array.strides(0);
  const auto* at = static_cast<const char*>(array.data());

  py::array_t<std::int64_t> codes(n);
  std::int64_t* out = codes.mutable_data();
  AddressCodes by_address;
  // Text to code for objects not met before: equal texts held by different objects.
  py::dict by_text;
  py::list distinct;
  for (py::ssize_t i = 0; i < n; ++i) {
    PyObject* item = *reinterpret_cast<PyObject* const*>(at + i * stride);
    if (item == nullptr || !PyUnicode_CheckExact(item)) return std::nullopt;
    if (const std::int64_t* code = by_address.find(item)) {
      out[i] = *code;
      continue;
    }
    // The array holds every object the address table names, and nothing here runs Python code
    // that could change it (exact str keys), so no address is freed and reused meanwhile.
    PyObject* known = PyDict_GetItemWithError(by_text.ptr(), item);
    std::int64_t code = 0;
    if (known != nullptr) {
      code = PyLong_AsLongLong(known);
    } else {
      if (PyErr_Occurred()) runtime::throw_current();
      code = static_cast<std::int64_t>(py::len(distinct));
      by_text[py::handle(item)] = py::int_(code);
      distinct.append(py::handle(item));
    }
    by_address.insert(item, code);
    out[i] = code;
  }
  py::object distinct_array = np.attr("array")(distinct, py::arg("dtype") = py::str("O"));
  return TextFactors{std::move(codes), std::move(distinct_array)};
}

}  // namespace vexo::transforms
