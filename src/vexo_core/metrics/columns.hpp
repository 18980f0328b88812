// numpy arrays and scalars as the counting kernels see them, and the few Python values the metric
// functions make from the kernels' counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "kernels/metrics.hpp"
#include "runtime/python.hpp"

namespace vexo::metrics {

// A 1-D numpy.ndarray (the type itself: subclasses such as masked arrays redefine `==`) whose dtype
// the kernels read, in native byte order, as a kernel column; nothing for anything else.
std::optional<kernels::Column> native_column(py::handle obj);

// The value to compare a column of `dtype` with, when `obj` is a Python or numpy bool, integer or
// float scalar that numpy compares with such an array in the array's own type; nothing otherwise.
std::optional<kernels::Scalar> native_value(py::handle obj, kernels::DType dtype);

// Raises IndexError("<a_name> and <b_name> have different lengths: <len a> and <len b>") when both
// objects have a length and the lengths differ. Text and objects without a length are not checked:
// numpy compares those as scalars.
void check_lengths(py::handle a, const char* a_name, py::handle b, const char* b_name);

// Raises ValueError("<name> must be one-dimensional, not of shape <shape>") when `obj` is a non-empty
// numpy array of more than one dimension, or anything else with a length that numpy (`np`, the
// module's global) would read as one. A column of shape (n, 1) has the right length but broadcasts
// against the other arrays into an n-by-n comparison: wrong values, and for large n more memory than
// there is.
void check_one_dimensional(py::handle np, py::handle obj, const char* name);

// numpy.int64(value) and numpy.float64(value).
py::object int64_scalar(std::int64_t value);
py::object float64_scalar(double value);

// Runs pure C++ work on buffers the caller holds, without the interpreter lock when the work is
// large enough to repay releasing it. `work` must not touch a Python object.
inline constexpr std::size_t kReleaseLockRows = std::size_t{1} << 14;

template <class F>
auto without_gil(std::size_t rows, F&& work) -> decltype(work()) {
  if (rows < kReleaseLockRows) return work();
  py::gil_scoped_release release;
  return std::forward<F>(work)();
}

}  // namespace vexo::metrics
