#include "vexo_core/metrics/columns.hpp"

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

namespace vexo::metrics {

namespace {

using kernels::DType;
using kernels::Number;
using NpyApi = py::detail::npy_api;

bool native_byte_order(char byteorder) {
  if (byteorder == '=' || byteorder == '|') return true;
  return (byteorder == '<') == (std::endian::native == std::endian::little);
}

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

std::optional<Number> integer_number(PyObject* value) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (v == -1 && PyErr_Occurred()) runtime::throw_current();
  if (overflow == 0) return Number::of_signed(v);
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
  NpyApi& api = NpyApi::get();
  for (int num = NpyApi::NPY_BOOL_; num <= NpyApi::NPY_DOUBLE_; ++num) {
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
  if (PyBool_Check(obj)) return Number::of_signed(obj == Py_True ? 1 : 0);
  if (PyLong_CheckExact(obj)) return integer_number(obj);
  if (PyFloat_CheckExact(obj)) return Number::of_float(PyFloat_AS_DOUBLE(obj));
  return numpy_number(obj);
}

bool is_ndarray(py::handle obj) {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == reinterpret_cast<PyObject*>(NpyApi::get().PyArray_Type_);
}

std::optional<Py_ssize_t> length_of(py::handle obj) {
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

// A str element equal to the str `value` (both exact, ready): same length, kind and code units.
bool same_text(PyObject* element, PyObject* value) {
  if (element == value) return true;
  if (PyUnicode_GET_LENGTH(element) != PyUnicode_GET_LENGTH(value)) return false;
  if (PyUnicode_KIND(element) != PyUnicode_KIND(value)) return false;
  return std::memcmp(PyUnicode_DATA(element), PyUnicode_DATA(value),
                     static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)) * PyUnicode_KIND(value)) == 0;
}

// What tells two texts apart cheaply: length, kind, first and last code unit. Equal texts have
// equal outlines (a str's kind is the narrowest that holds its characters).
struct Outline {
  Py_ssize_t length;
  int kind;
  Py_UCS4 first, last;
};

inline Outline outline(PyObject* text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  // An empty text reads its terminating NUL.
  return {n, kind, PyUnicode_READ(kind, data, 0), PyUnicode_READ(kind, data, n > 0 ? n - 1 : 0)};
}

// `n` bytes of two texts equal; inline, as group values are short and a library call per row costs
// more than the comparison.
inline bool same_units(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t wx, wy;
    std::memcpy(&wx, x + i, 8);
    std::memcpy(&wy, y + i, 8);
    diff |= wx ^ wy;
  }
  for (; i < n; ++i) diff |= static_cast<std::uint64_t>(x[i] ^ y[i]);
  return diff == 0;
}

// Bitwise, not short-circuit: which group a row is in is random, and a branch on it mispredicts.
inline bool same_outline(const Outline& a, const Outline& b) {
  return (a.length == b.length) & (a.kind == b.kind) & (a.first == b.first) & (a.last == b.last);
}

// The group code of a str element among two str values whose outlines differ (or that are one
// text): the element's outline picks the one value it may equal, and one comparison decides.
inline kernels::GroupCode text_code(PyObject* e, PyObject* p, PyObject* u, const Outline& op, const Outline& ou) {
  const Outline oe = outline(e);
  const bool mp = same_outline(oe, op), mu = same_outline(oe, ou);
  if (!(mp | mu)) return 0;
  PyObject* candidate = mp ? p : u;
  const bool equal = (e == candidate) | same_units(PyUnicode_DATA(e), PyUnicode_DATA(candidate),
                                                   static_cast<std::size_t>(oe.length) * oe.kind);
  return static_cast<kernels::GroupCode>(equal * (mp * kernels::kPrivileged + mu * kernels::kUnprivileged));
}

py::object scalar_type(const py::dtype& dtype) {
  return py::reinterpret_borrow<py::object>(py::detail::array_descriptor_proxy(dtype.ptr())->typeobj);
}

}  // namespace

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
  if (ia.is(ib)) return true;
  return runtime::truthy(ia.attr("equals")(ib));
}

std::optional<kernels::TextColumn> text_column(py::handle obj) {
  if (!is_ndarray(obj)) return std::nullopt;
  const auto* arr = py::detail::array_proxy(obj.ptr());
  const auto* d = py::detail::array_descriptor_proxy(arr->descr);
  if (arr->nd != 1 || d->kind != 'U' || !native_byte_order(d->byteorder)) return std::nullopt;
  return kernels::TextColumn{arr->data, arr->strides[0], static_cast<std::size_t>(arr->dimensions[0]),
                             static_cast<std::size_t>(d->elsize) / 4};
}

std::optional<std::u32string> text_value(py::handle obj) {
  const bool numpy_text = [&] {
    py::object numpy = imported("numpy");
    return numpy && Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(numpy.attr("str_").ptr());
  }();
  if (!PyUnicode_CheckExact(obj.ptr()) && !numpy_text) return std::nullopt;
  Py_UCS4* units = PyUnicode_AsUCS4Copy(obj.ptr());
  if (!units) runtime::throw_current();
  std::u32string text(reinterpret_cast<const char32_t*>(units),
                      static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj.ptr())));
  PyMem_Free(units);
  return text;
}

std::optional<std::vector<kernels::GroupCode>> object_text_codes(py::handle array, py::handle privileged,
                                                                 py::handle unprivileged) {
  if (!is_ndarray(array)) return std::nullopt;
  const auto* arr = py::detail::array_proxy(array.ptr());
  const auto* d = py::detail::array_descriptor_proxy(arr->descr);
  if (arr->nd != 1 || d->kind != 'O') return std::nullopt;
  PyObject* p = privileged.ptr();
  PyObject* u = unprivileged.ptr();
  if (!PyUnicode_CheckExact(p) || !PyUnicode_CheckExact(u) || PyUnicode_READY(p) < 0 || PyUnicode_READY(u) < 0) {
    if (PyErr_Occurred()) runtime::throw_current();
    return std::nullopt;
  }
  // numpy makes the value a `<U` scalar first, which drops trailing NULs, and pandas does not: such
  // a value is left to the comparison itself.
  for (PyObject* v : {p, u}) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
    if (n > 0 && PyUnicode_READ_CHAR(v, n - 1) == 0) return std::nullopt;
  }
  // Two different values of one outline are told apart the slow way.
  const Outline op = outline(p), ou = outline(u);
  const bool alike = same_outline(op, ou) && !same_text(p, u);
  const auto rows = static_cast<std::size_t>(arr->dimensions[0]);
  const std::ptrdiff_t stride = arr->strides[0];
  std::vector<kernels::GroupCode> codes(rows);
  const char* at = arr->data;
  struct Seen {
    PyObject* object = nullptr;
    kernels::GroupCode code = 0;
  };
  std::array<Seen, 64> recent{};
  // Each element is an object of its own somewhere in memory: ask for the ones a few rows ahead
  // early, so that their reads overlap.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < rows; ++i, at += stride) {
    if (i + kAhead < rows) {
      PyObject* later;
      std::memcpy(&later, at + static_cast<std::ptrdiff_t>(kAhead) * stride, sizeof later);
      __builtin_prefetch(later);
    }
    PyObject* e;
    std::memcpy(&e, at, sizeof e);
    // Columns read by pandas share one object per distinct text: an object met before has its code
    // already (nothing runs meanwhile that could change it; the array holds it alive).
    Seen& seen = recent[(reinterpret_cast<std::uintptr_t>(e) >> 4) % recent.size()];
    if (seen.object == e && e) {
      codes[i] = seen.code;
    } else if (e && PyUnicode_CheckExact(e) && PyUnicode_IS_READY(e)) {
      codes[i] = alike ? static_cast<kernels::GroupCode>((same_text(e, p) ? kernels::kPrivileged : 0) |
                                                         (same_text(e, u) ? kernels::kUnprivileged : 0))
                       : text_code(e, p, u, op, ou);
      seen = {e, codes[i]};
    } else if (!e || e == Py_None || PyLong_CheckExact(e) || PyFloat_CheckExact(e) || PyBool_Check(e)) {
      codes[i] = 0;  // an empty slot reads as None; none of these equals a str
    } else {
      return std::nullopt;
    }
  }
  return codes;
}

void check_lengths(py::handle a, const char* a_name, py::handle b, const char* b_name) {
  const std::optional<Py_ssize_t> la = length_of(a);
  if (!la) return;
  const std::optional<Py_ssize_t> lb = length_of(b);
  if (!lb || *la == *lb) return;
  runtime::raise(PyExc_IndexError, std::string(a_name) + " and " + b_name + " have different lengths: " +
                                       std::to_string(*la) + " and " + std::to_string(*lb));
}

void check_one_dimensional(py::handle np, py::handle obj, const char* name) {
  py::object shape;
  if (py::isinstance<py::array>(obj)) {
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
    if (extent.cast<Py_ssize_t>() == 0) return;
  }
  runtime::raise(PyExc_ValueError,
                 std::string(name) + " must be one-dimensional, not of shape " + py::str(shape).cast<std::string>());
}

namespace {

// References whose lease a helper thread let go of last (it may not touch them): dropped by the
// next lease made or dropped with the interpreter lock held.
std::mutex g_orphans_mutex;
std::vector<PyObject*> g_orphans;
std::atomic<bool> g_have_orphans{false};
thread_local bool t_dropping_with_lock = false;

struct Held {
  std::vector<PyObject*> objects;
  std::shared_ptr<const void> owned;
};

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
  if (!g_have_orphans.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> orphans;
  {
    const std::lock_guard lock(g_orphans_mutex);
    orphans.swap(g_orphans);
    g_have_orphans.store(false, std::memory_order_relaxed);
  }
  for (PyObject* o : orphans) Py_DECREF(o);
}

}  // namespace

BufferLease::BufferLease(std::initializer_list<py::handle> objects, std::shared_ptr<const void> owned) {
  drop_orphans();
  auto held = std::make_unique<Held>();
  held->owned = std::move(owned);
  held->objects.reserve(objects.size());
  for (py::handle o : objects) held->objects.push_back(o.inc_ref().ptr());
  lease_ = kernels::Lease(held.release(), &drop_held);
}

BufferLease::~BufferLease() {
  t_dropping_with_lock = true;
  lease_.reset();
  t_dropping_with_lock = false;
  drop_orphans();
}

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

py::object int64_scalar(std::int64_t value) { return scalar_type(py::dtype::of<std::int64_t>())(value); }

py::object float64_scalar(double value) { return scalar_type(py::dtype::of<double>())(value); }

}  // namespace vexo::metrics
