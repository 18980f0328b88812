// The numpy bridge: numpy arrays and scalars as the native kernels read and write them, for every
// module that hands numpy data to a kernel (metrics, steps, the loader, the label encoder), and the
// few Python values made from the kernels' results. Only the bridge names pybind11's numpy layer
// (py::array, array descriptors and flags) and reads numpy's objects through the C API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kernels/gather.hpp"
#include "kernels/metrics.hpp"
#include "kernels/workers.hpp"
#include "runtime/python.hpp"

namespace vexo::bridge {

// A 1-D numpy.ndarray (the type itself: subclasses such as masked arrays redefine `==`) whose dtype
// the kernels read, in native byte order, as a kernel column; nothing for anything else.
std::optional<kernels::Column> native_column(py::handle obj);

// The value to compare a column of `dtype` with, when `obj` is a Python or numpy bool, integer or
// float scalar that numpy compares with such an array in the array's own type; nothing otherwise.
std::optional<kernels::Scalar> native_value(py::handle obj, kernels::DType dtype);

// The values of an argument that can be read as a plain array: an exact 1-D numpy.ndarray, or the
// ndarray of an exact pandas.Series held in numpy (not an extension array) whose comparisons pandas
// leaves to numpy as they are (every dtype but float32, which pandas may hand to numexpr to compare
// in float64). `series` holds the Series, none for an array.
struct PlainValues {
  py::object array;
  py::object series;
};
std::optional<PlainValues> plain_values(py::handle obj);

// Whether two Series select and compare position by position: the same index, or equal ones
// (pandas' own `Index.equals`, the test by which it skips aligning them).
bool same_index(py::handle a, py::handle b);

// A 1-D `<U` array in native byte order as the text kernel reads it.
std::optional<kernels::TextColumn> text_column(py::handle obj);

// The code points of a str or numpy.str_ (exact types: a subclass may compare its own way).
std::optional<std::u32string> text_value(py::handle obj);

// Group codes of a 1-D object array compared with two exact str values as numpy and pandas compare
// it: element by element with `==`. Only for elements whose comparison with a str is plain text
// equality or plainly false (exact str, None, int, float, bool, empty slots); nothing when another
// object might compare its own way.
using GroupCodes = std::shared_ptr<const std::vector<kernels::GroupCode>>;
std::optional<GroupCodes> object_text_codes(py::handle array, py::handle privileged, py::handle unprivileged);

// A column's values as codes (EncodeLabels) of their distinct texts, numbered in order of first appearance.
struct TextFactors {
  py::object codes;     // int64 array, one code per element
  py::object distinct;  // object array of the distinct texts, code i at position i
};

// Whether `values` is a 1-D object array of exact str only (none of them is a missing value to pandas).
bool all_exact_text(py::handle values);

// The factors of a 1-D object array whose elements are all exact str (text that hashes and
// compares by its code points alone; a subclass may redefine both); nothing for anything else.
// Equal texts share a code whether or not they are the same object, as a set of them would.
std::optional<TextFactors> factorise_text(py::handle np, py::handle values);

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

// A new C-ordered numpy array and its buffer, left uninitialised for a kernel to fill before any
// Python code sees it.
struct NewArray {
  py::object array;
  std::byte* data;
};
// numpy.empty(size, dtype=bool)
NewArray new_bool_array(std::size_t size);
// numpy.empty(shape, dtype=like.dtype) for a numpy array `like`.
NewArray new_array_like(py::handle like, std::initializer_list<std::size_t> shape);

// Whether numpy lets the buffer of the numpy array `array` be written (its WRITEABLE flag).
bool writeable(py::handle array);

// A 2-D array of the exact type `ndarray` (the caller's numpy.ndarray) holding plain values (no
// object references to count), as a kernel may copy it byte by byte, with its number of columns.
struct PlainMatrix {
  kernels::Matrix view;
  std::size_t columns;
};
std::optional<PlainMatrix> plain_matrix(py::handle ndarray, py::handle array);

// The values of a C-ordered 1-D int64 array of the exact type `ndarray`.
std::optional<std::span<const std::int64_t>> int64_values(py::handle ndarray, py::handle array);

// Runs pure C++ work on buffers the caller holds, without the interpreter lock when the work is
// large enough to repay releasing it. `work` must not touch a Python object.
inline constexpr std::size_t kReleaseLockRows = std::size_t{1} << 14;

template <class F>
auto without_gil(std::size_t rows, F&& work) -> decltype(work()) {
  if (rows < kReleaseLockRows) return work();
  py::gil_scoped_release release;
  return std::forward<F>(work)();
}

// The objects whose buffers a counting call reads (and any C++ buffer it reads), held for the
// kernels' helper threads: a call may return while a helper the system has paused is still on a
// chunk the caller has counted itself (kernels/workers.hpp), and that helper reads on until it lets
// go of the lease. Made and dropped with the interpreter lock held; a helper that lets go last
// leaves the references to be dropped by the next counting call.
class BufferLease {
 public:
  BufferLease(std::initializer_list<py::handle> objects, std::shared_ptr<const void> owned);
  ~BufferLease();
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;

  const kernels::Lease& lease() const { return lease_; }

 private:
  kernels::Lease lease_;
};

// without_gil for a counting kernel that may share its rows with helper threads: `objects` (and
// `owned`) are the holders of every buffer `work` reads.
template <class F>
auto count_without_gil(std::size_t rows, std::initializer_list<py::handle> objects, F&& work,
                       std::shared_ptr<const void> owned = nullptr) -> decltype(work()) {
  if (rows < kReleaseLockRows) return work();
  const BufferLease held(objects, std::move(owned));
  const kernels::LeaseScope scope(held.lease());
  py::gil_scoped_release release;
  return std::forward<F>(work)();
}

}  // namespace vexo::bridge
