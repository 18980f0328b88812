/*
 * Turns numpy arrays and scalars, Python numbers and pandas Series into the kernels' column,
 * scalar and text views, and makes the few numpy values and arrays that kernel results become.
 * Views borrow an object's buffer through pybind11's array proxies without copying. Anything the
 * kernels cannot read exactly as numpy would gives nothing, so callers keep numpy's own path.
 * BufferLease keeps buffer owners alive for helper threads. References released by a thread
 * without the interpreter lock go into a shared orphan list, which the next lease made or dropped
 * with the lock held empties.
 */
#include "vexo_core/numpy_bridge.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"

namespace vexo::bridge {

namespace {

using kernels::DType;
using kernels::Number;
using NpyApi = py::detail::npy_api;

// '=' means native and '|' means byte order does not apply. Otherwise '<' must agree with the
// platform: '>' on a little-endian machine gives (false == true), which is false.
bool native_byte_order(char byteorder) {
  if (byteorder == '=' || byteorder == '|') return true;
  return (byteorder == '<') == (std::endian::native == std::endian::little);
}

// Maps a descriptor to a kernel dtype by kind and byte size. Non-native order, or any kind or size
// not listed (complex, text, objects, float16), gives nothing.
std::optional<DType> dtype_of(const py::detail::PyArrayDescr_Proxy* d) {
  if (!native_byte_order(d->byteorder)) return std::nullopt;
  switch (d->kind) {
    case 'b':
      if (d->elsize == 1) return DType::Bool;
      break;
    case 'i':
      switch (d->elsize) {
        case 1: return DType::Int8;
        case 2: return DType::Int16;
        case 4: return DType::Int32;
        case 8: return DType::Int64;
      }
      break;
    case 'u':
      switch (d->elsize) {
        case 1: return DType::UInt8;
        case 2: return DType::UInt16;
        case 4: return DType::UInt32;
        case 8: return DType::UInt64;
      }
      break;
    case 'f':
      // float16 and long double are left to numpy.
      if (d->elsize == 4) return DType::Float32;
      if (d->elsize == 8) return DType::Float64;
      break;
  }
  return std::nullopt;
}

// A Python int becomes a signed Number when it fits int64. Above that it becomes an unsigned
// Number when it fits uint64, so 2**63 overflows positively and comes back as unsigned
// 9223372036854775808.
std::optional<Number> integer_number(PyObject* value) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (v == -1 && PyErr_Occurred()) runtime::throw_current();
  if (overflow == 0) return Number::of_signed(v);
  // Below the int64 minimum there is no unsigned form to try.
  if (overflow < 0) return std::nullopt;
  const unsigned long long u = PyLong_AsUnsignedLongLong(value);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) runtime::throw_current();
    PyErr_Clear();  // beyond uint64: numpy compares it as an object
    return std::nullopt;
  }
  return Number::of_unsigned(u);
}

// numpy's bool, integer, float32 and float64 scalars, recognised by their exact type.
std::optional<Number> numpy_number(PyObject* obj) {
  // Walks numpy's type numbers from bool through double (bool, the integer types, float32,
  // float64) and compares obj's exact type with each descriptor's scalar type.
  NpyApi& api = NpyApi::get();
  for (int num = NpyApi::NPY_BOOL_; num <= NpyApi::NPY_DOUBLE_; ++num) {
    // DescrFromType returns a new reference; stealing it releases it on every iteration.
    py::object descr = py::reinterpret_steal<py::object>(api.PyArray_DescrFromType_(num));
    if (!descr) runtime::throw_current();
    const auto* d = py::detail::array_descriptor_proxy(descr.ptr());
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) != d->typeobj) continue;
    switch (d->kind) {
      case 'b': {
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) runtime::throw_current();
        return Number::of_signed(truth);
      }
      case 'i':
      case 'u': {
        // Integer scalars go through __index__ to a Python int, so a uint64 above the int64 range
        // keeps its value through integer_number.
        py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(obj));
        if (!as_int) runtime::throw_current();
        return integer_number(as_int.ptr());
      }
      case 'f': {
        const double v = PyFloat_AsDouble(obj);
        if (v == -1.0 && PyErr_Occurred()) runtime::throw_current();
        return Number::of_float(v);
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Number> number_of(py::handle value) {
  PyObject* obj = value.ptr();
  // bool is checked before int because it is an int subclass. The exact int and float checks send
  // subclasses to the numpy path, which matches no numpy type for them and gives nothing.
  if (PyBool_Check(obj)) return Number::of_signed(obj == Py_True ? 1 : 0);
  if (PyLong_CheckExact(obj)) return integer_number(obj);
  if (PyFloat_CheckExact(obj)) return Number::of_float(PyFloat_AS_DOUBLE(obj));
  return numpy_number(obj);
}

// Exact type only: an ndarray subclass is not accepted.
bool is_ndarray(py::handle obj) {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == reinterpret_cast<PyObject*>(NpyApi::get().PyArray_Type_);
}

std::optional<Py_ssize_t> length_of(py::handle obj) {
  // str and bytes have a length, but numpy compares them as scalars.
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) return std::nullopt;
  const Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) {
    // No length (a scalar, None, a 0-d array): nothing to check.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) runtime::throw_current();
    PyErr_Clear();
    return std::nullopt;
  }
  return n;
}

// The module object when it has been imported, without importing it.
py::object imported(const char* name) {
  // Gives a new reference, or NULL with no error set when the module has not been imported.
  PyObject* module = PyImport_GetModule(py::str(name).ptr());
  if (!module) {
    if (PyErr_Occurred()) runtime::throw_current();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(module);
}

bool is_pandas_series(py::handle obj) {
  // A Series exists only once pandas is imported; pandas itself is never imported here.
  py::object pandas = imported("pandas");
  if (!pandas) return false;
  return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(pandas.attr("Series").ptr());
}

py::object scalar_type(const py::dtype& dtype) {
  // The descriptor's scalar type is borrowed and gains its own reference here.
  return py::reinterpret_borrow<py::object>(py::detail::array_descriptor_proxy(dtype.ptr())->typeobj);
}

}  // namespace

// The column points at the array's own data with its first stride, which may be negative, and does
// not copy it. The caller must keep obj alive while the column is in use.
std::optional<kernels::Column> native_column(py::handle obj) {
  if (!is_ndarray(obj)) return std::nullopt;
  const auto* arr = py::detail::array_proxy(obj.ptr());
  if (arr->nd != 1) return std::nullopt;
  const std::optional<DType> dtype = dtype_of(py::detail::array_descriptor_proxy(arr->descr));
  if (!dtype) return std::nullopt;
  return kernels::Column{*dtype, arr->data, arr->strides[0], static_cast<std::size_t>(arr->dimensions[0])};
}

std::optional<kernels::Scalar> native_value(py::handle obj, DType dtype) {
  const std::optional<Number> number = number_of(obj);
  if (!number) return std::nullopt;
  return kernels::compare_value(dtype, *number);
}

std::optional<PlainValues> plain_values(py::handle obj) {
  if (is_ndarray(obj)) {
    if (py::detail::array_proxy(obj.ptr())->nd != 1) return std::nullopt;
    return PlainValues{py::reinterpret_borrow<py::object>(obj), py::none()};
  }
  if (!is_pandas_series(obj)) return std::nullopt;
  py::object values = obj.attr("values");
  if (!is_ndarray(values) || py::detail::array_proxy(values.ptr())->nd != 1) return std::nullopt;
  const auto* d = py::detail::array_descriptor_proxy(py::detail::array_proxy(values.ptr())->descr);
  if (d->kind == 'f' && d->elsize == 4) return std::nullopt;
  return PlainValues{values, py::reinterpret_borrow<py::object>(obj)};
}

bool same_index(py::handle a, py::handle b) {
  py::object ia = a.attr("index");
  py::object ib = b.attr("index");
  // The identity test skips the Python-level equals call in the common case of a shared index.
  if (ia.is(ib)) return true;
  return runtime::truthy(ia.attr("equals")(ib));
}

std::optional<kernels::TextColumn> text_column(py::handle obj) {
  if (!is_ndarray(obj)) return std::nullopt;
  const auto* arr = py::detail::array_proxy(obj.ptr());
  const auto* d = py::detail::array_descriptor_proxy(arr->descr);
  // 'U' elements are UCS4, so elsize / 4 is the slot width in code points: '<U5' has elsize 20,
  // giving 5.
  if (arr->nd != 1 || d->kind != 'U' || !native_byte_order(d->byteorder)) return std::nullopt;
  return kernels::TextColumn{arr->data, arr->strides[0], static_cast<std::size_t>(arr->dimensions[0]),
                             static_cast<std::size_t>(d->elsize) / 4};
}

std::optional<std::u32string> text_value(py::handle obj) {
  // numpy.str_ is recognised only when numpy has already been imported; otherwise only exact str
  // passes.
  const bool numpy_text = [&] {
    py::object numpy = imported("numpy");
    return numpy && Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(numpy.attr("str_").ptr());
  }();
  if (!PyUnicode_CheckExact(obj.ptr()) && !numpy_text) return std::nullopt;
  // The copy is freed with PyMem_Free once the string holds its GET_LENGTH code points, which
  // leave out the terminating NUL.
  Py_UCS4* units = PyUnicode_AsUCS4Copy(obj.ptr());
  if (!units) runtime::throw_current();
  std::u32string text(reinterpret_cast<const char32_t*>(units),
                      static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj.ptr())));
  PyMem_Free(units);
  return text;
}

void check_lengths(py::handle a, const char* a_name, py::handle b, const char* b_name) {
  const std::optional<Py_ssize_t> la = length_of(a);
  // When `a` has no length, `b` is never examined.
  if (!la) return;
  const std::optional<Py_ssize_t> lb = length_of(b);
  if (!lb || *la == *lb) return;
  runtime::raise(PyExc_IndexError, std::string(a_name) + " and " + b_name + " have different lengths: " +
                                       std::to_string(*la) + " and " + std::to_string(*lb));
}

void check_one_dimensional(py::handle np, py::handle obj, const char* name) {
  py::object shape;
  if (py::isinstance<py::array>(obj)) {
    // 0-d and 1-d arrays pass without reading their shape.
    if (py::detail::array_proxy(obj.ptr())->nd <= 1) return;
    shape = obj.attr("shape");
  } else {
    // A Series has one dimension by construction (and asking pandas costs more than the kernels
    // take on a hundred thousand rows).
    if (is_pandas_series(obj) || !length_of(obj)) return;
    shape = np.attr("shape")(obj);
    if (py::len(shape) <= 1) return;
  }
  // An empty array has nothing to broadcast; a group that a scalar mask selects nothing of is one
  // (pred[False] has shape (0, n)), and numpy's answer for it is the metric of no rows.
  for (py::handle extent : shape) {
    // Any zero extent passes, whatever the other extents are.
    if (extent.cast<Py_ssize_t>() == 0) return;
  }
  runtime::raise(PyExc_ValueError,
                 std::string(name) + " must be one-dimensional, not of shape " + py::str(shape).cast<std::string>());
}

namespace {

// References whose lease a helper thread let go of last (it may not touch them): dropped by the
// next lease made or dropped with the interpreter lock held.
std::mutex g_orphans_mutex;
// Guarded by g_orphans_mutex and decremented only by a thread that holds the interpreter lock.
std::vector<PyObject*> g_orphans;
// Lets drop_orphans return without taking the mutex when nothing is queued.
std::atomic<bool> g_have_orphans{false};
// True only inside ~BufferLease, which runs with the interpreter lock held.
thread_local bool t_dropping_with_lock = false;

// The references a lease took, plus an optional owner of C++ buffers, freed together when the last
// share of the Lease lets go.
struct Held {
  std::vector<PyObject*> objects;
  std::shared_ptr<const void> owned;
};

// The references are decremented at once only when the owning thread's destructor releases the
// last share. When a helper thread releases last, they are queued instead. Deleting held also
// releases `owned` on whichever thread this is.
void drop_held(const Held* held) {
  if (t_dropping_with_lock) {
    for (PyObject* o : held->objects) Py_DECREF(o);
  } else {
    const std::lock_guard lock(g_orphans_mutex);
    g_orphans.insert(g_orphans.end(), held->objects.begin(), held->objects.end());
    g_have_orphans.store(true, std::memory_order_release);
  }
  delete held;
}

void drop_orphans() {
  // The acquire load pairs with drop_held's release store, so queued pointers are visible. The
  // relaxed reset is enough because the mutex orders it.
  if (!g_have_orphans.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> orphans;
  {
    const std::lock_guard lock(g_orphans_mutex);
    orphans.swap(g_orphans);
    g_have_orphans.store(false, std::memory_order_relaxed);
  }
  // References are decremented after the mutex is released, so Python deallocation never runs
  // under it.
  for (PyObject* o : orphans) Py_DECREF(o);
}

}  // namespace

// Called with the interpreter lock held, so queued orphans are drained first. Each object gains a
// reference before the Held passes to the Lease with drop_held as its deleter.
BufferLease::BufferLease(std::initializer_list<py::handle> objects, std::shared_ptr<const void> owned) {
  drop_orphans();
  auto held = std::make_unique<Held>();
  held->owned = std::move(owned);
  held->objects.reserve(objects.size());
  for (py::handle o : objects) held->objects.push_back(o.inc_ref().ptr());
  lease_ = kernels::Lease(held.release(), &drop_held);
}

BufferLease::~BufferLease() {
  // Marks this thread so that, if it holds the last share, drop_held decrements directly. If a
  // helper still holds a share, that helper's later release queues the references.
  t_dropping_with_lock = true;
  lease_.reset();
  t_dropping_with_lock = false;
  // Drains anything a helper queued before this point.
  drop_orphans();
}

// Calls numpy's int64 scalar type, found through its descriptor, on the value.
py::object int64_scalar(std::int64_t value) { return scalar_type(py::dtype::of<std::int64_t>())(value); }

py::object float64_scalar(double value) { return scalar_type(py::dtype::of<double>())(value); }

NewArray new_bool_array(std::size_t size) {
  py::array_t<bool> array(static_cast<py::ssize_t>(size));
  auto* data = reinterpret_cast<std::byte*>(array.mutable_data());
  return NewArray{std::move(array), data};
}

NewArray new_array_like(py::handle like, std::initializer_list<std::size_t> shape) {
  std::vector<py::ssize_t> extents;
  for (std::size_t n : shape) extents.push_back(static_cast<py::ssize_t>(n));
  // Takes like's dtype with the given extents and leaves the buffer uninitialised.
  py::array array(py::reinterpret_borrow<py::array>(like).dtype(), extents);
  auto* data = static_cast<std::byte*>(array.mutable_data());
  return NewArray{std::move(array), data};
}

bool writeable(py::handle array) {
  return (py::detail::array_proxy(array.ptr())->flags & NpyApi::NPY_ARRAY_WRITEABLE_) != 0;
}

std::optional<PlainMatrix> plain_matrix(py::handle ndarray, py::handle array) {
  // The exact-type check is against the caller's own numpy.ndarray, so subclasses are refused.
  if (!runtime::is_exactly(array, ndarray)) return std::nullopt;
  auto m = py::reinterpret_borrow<py::array>(array);
  // Object arrays are refused: copying their pointers byte by byte would leave reference counts
  // wrong.
  if (m.ndim() != 2 || py::cast<bool>(m.dtype().attr("hasobject"))) return std::nullopt;
  const kernels::Matrix view{static_cast<const std::byte*>(m.data()), m.strides(0), m.strides(1),
                             static_cast<std::size_t>(m.shape(0)), static_cast<std::size_t>(m.itemsize())};
  return PlainMatrix{view, static_cast<std::size_t>(m.shape(1))};
}

std::optional<std::span<const std::int64_t>> int64_values(py::handle ndarray, py::handle array) {
  if (!runtime::is_exactly(array, ndarray)) return std::nullopt;
  auto values = py::reinterpret_borrow<py::array>(array);
  // The dtype is compared by identity with the descriptor pybind11 gives for int64, so a different
  // descriptor object is refused even if it also describes int64.
  if (values.ndim() != 1 || !values.dtype().is(py::dtype::of<std::int64_t>()) ||
      !py::cast<bool>(values.attr("flags").attr("c_contiguous"))) {
    return std::nullopt;
  }
  return std::span<const std::int64_t>(static_cast<const std::int64_t*>(values.data()),
                                       static_cast<std::size_t>(values.shape(0)));
}

}  // namespace vexo::bridge
