// Object arrays of text as the metrics and the label encoder read them: the distinct texts of a
// column numbered in order of first appearance, and the metrics' group codes from those numbers,
// kept from one call to the next while the column holds the same objects.
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include <pybind11/numpy.h>

#include "runtime/errors.hpp"
#include "vexo_core/numpy_bridge.hpp"

namespace vexo::bridge {

namespace {

using NpyApi = py::detail::npy_api;

// The element pointers of a 1-D object array.
struct Elements {
  const char* data;
  std::ptrdiff_t stride;
  std::size_t size;

  PyObject* operator[](std::size_t i) const {
    PyObject* e;
    std::memcpy(&e, data + static_cast<std::ptrdiff_t>(i) * stride, sizeof e);
    return e;
  }
};

// A 1-D object array's elements; `exact` asks for numpy.ndarray itself (a subclass may compare its own way).
std::optional<Elements> object_elements(py::handle obj, bool exact) {
  if (exact ? Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(NpyApi::get().PyArray_Type_)
            : !py::isinstance<py::array>(obj)) {
    return std::nullopt;
  }
  const auto* arr = py::detail::array_proxy(obj.ptr());
  if (arr->nd != 1 || py::detail::array_descriptor_proxy(arr->descr)->kind != 'O') return std::nullopt;
  return Elements{arr->data, arr->strides[0], static_cast<std::size_t>(arr->dimensions[0])};
}

// What tells two texts apart cheaply: length, kind, first and last code unit. Equal texts have
// equal outlines (a str's kind is the narrowest that holds its characters).
struct Outline {
  Py_ssize_t length;
  int kind;
  Py_UCS4 first, last;

  // Bitwise, not short-circuit: which text a row holds is random, and a branch on it mispredicts.
  bool operator==(const Outline& o) const {
    return (length == o.length) & (kind == o.kind) & (first == o.first) & (last == o.last);
  }
};

#if defined(__GNUC__)
#define VEXO_HOT [[gnu::always_inline]] inline
#else
#define VEXO_HOT inline
#endif

VEXO_HOT Outline outline(PyObject* text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  // An empty text reads its terminating NUL.
  return {n, kind, PyUnicode_READ(kind, data, 0), PyUnicode_READ(kind, data, n > 0 ? n - 1 : 0)};
}

// `n` bytes of two texts equal; inline, as group values are short and a library call per row costs
// more than the comparison. Short texts are read as two overlapping words, not byte by byte.
template <class W>
VEXO_HOT W word_at(const unsigned char* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

VEXO_HOT bool same_units(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  if (n >= 8) {
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i + 8 <= n; i += 8) diff |= word_at<std::uint64_t>(x + i) ^ word_at<std::uint64_t>(y + i);
    return (diff | (word_at<std::uint64_t>(x + n - 8) ^ word_at<std::uint64_t>(y + n - 8))) == 0;
  }
  if (n >= 4) {
    return ((word_at<std::uint32_t>(x) ^ word_at<std::uint32_t>(y)) |
            (word_at<std::uint32_t>(x + n - 4) ^ word_at<std::uint32_t>(y + n - 4))) == 0;
  }
  if (n >= 2) {
    return ((word_at<std::uint16_t>(x) ^ word_at<std::uint16_t>(y)) |
            (word_at<std::uint16_t>(x + n - 2) ^ word_at<std::uint16_t>(y + n - 2))) == 0;
  }
  return n == 0 || *x == *y;
}

// Two exact, ready str of one outline hold the same text.
VEXO_HOT bool same_text_of_outline(PyObject* a, PyObject* b, const Outline& o) {
  return a == b || same_units(PyUnicode_DATA(a), PyUnicode_DATA(b),
                              static_cast<std::size_t>(o.length) * static_cast<std::size_t>(o.kind));
}

bool same_text(PyObject* a, PyObject* b) {
  const Outline o = outline(a);
  return o == outline(b) && same_text_of_outline(a, b, o);
}

// A str whose comparisons are its text's alone.
bool plain_text(PyObject* e) { return PyUnicode_CheckExact(e) && PyUnicode_IS_READY(e); }

// An element that equals no str: an empty slot (None to numpy), None, a number.
bool never_text(PyObject* e) {
  return !e || e == Py_None || PyLong_CheckExact(e) || PyFloat_CheckExact(e) || PyBool_Check(e);
}

// The distinct texts met so far, numbered from 0 in order of first appearance: a short list compared
// by outline while there are few (a group column has a handful), a hash table by the str's own
// hash (kept in the object once computed) beyond that.
class DistinctTexts {
 public:
  VEXO_HOT std::uint32_t number_of(PyObject* text) {
    const Outline o = outline(text);
    if (texts_.size() <= kListed) {
      // The outlines first, all of them: one branch on the (rarely several) texts of this outline.
      unsigned alike = 0;
      for (std::size_t k = 0; k < texts_.size(); ++k) alike |= static_cast<unsigned>(outlines_[k] == o) << k;
      for (; alike != 0; alike &= alike - 1) {
        const auto k = static_cast<std::size_t>(std::countr_zero(alike));
        if (same_text_of_outline(texts_[k], text, o)) return static_cast<std::uint32_t>(k);
      }
    } else {
      const Py_hash_t h = PyObject_Hash(text);  // an exact str hashes without failing
      for (std::size_t i = slot_of(h);; i = (i + 1) & (slots_.size() - 1)) {
        const Slot& s = slots_[i];
        if (s.number == kEmpty) break;
        if (s.hash == h && outlines_[s.number] == o && same_text_of_outline(texts_[s.number], text, o)) return s.number;
      }
    }
    const auto number = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(text);
    outlines_.push_back(o);
    if (texts_.size() == kListed + 1) {
      slots_.assign(64, Slot{});
      for (std::uint32_t k = 0; k < texts_.size(); ++k) place(PyObject_Hash(texts_[k]), k);
    } else if (texts_.size() > kListed + 1) {
      if (2 * texts_.size() > slots_.size()) grow();
      place(PyObject_Hash(text), number);
    }
    return number;
  }

  std::size_t size() const { return texts_.size(); }
  PyObject* operator[](std::size_t k) const { return texts_[k]; }

 private:
  static constexpr std::size_t kListed = 8;
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    Py_hash_t hash = 0;
    std::uint32_t number = kEmpty;
  };

  std::size_t slot_of(Py_hash_t h) const {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(h) * 0x9E3779B97F4A7C15ull >> 7) & (slots_.size() - 1);
  }
  void place(Py_hash_t h, std::uint32_t number) {
    std::size_t i = slot_of(h);
    while (slots_[i].number != kEmpty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{h, number};
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.number != kEmpty) place(s.hash, s.number);
    }
  }

  std::vector<PyObject*> texts_;
  std::vector<Outline> outlines_;
  std::vector<Slot> slots_;
};

// Numbers by object address: a column read from a file usually repeats a few str objects, which are
// then found without reading them. Open addressing, at most half full. When most elements are
// objects of their own (text made with astype, read from JSON or a database driver), the table would
// grow to one entry per element for nothing: it then stops (finds nothing, keeps nothing).
class ByAddress {
 public:
  ByAddress() : slots_(64) {}

  const std::uint32_t* find(PyObject* key) {
    if (!active_) return nullptr;
    ++lookups_;
    for (std::size_t i = slot_of(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == key) return &slots_[i].number;
      if (slots_[i].key == nullptr) return nullptr;
    }
  }

  bool active() const { return active_; }

  // A key `find` did not find.
  void add(PyObject* key, std::uint32_t number) {
    if (!active_ || key == nullptr) return;
    if (2 * (used_ + 1) > slots_.size()) {
      if (lookups_ >= kJudgeAfter && 2 * used_ > lookups_) {
        active_ = false;
        std::vector<Slot>().swap(slots_);
        return;
      }
      grow();
    }
    place(key, number);
    ++used_;
  }

 private:
  static constexpr std::size_t kJudgeAfter = 4096;
  struct Slot {
    PyObject* key = nullptr;
    std::uint32_t number = 0;
  };

  std::size_t slot_of(PyObject* key) const {
    const auto bits = reinterpret_cast<std::uintptr_t>(key) >> 4;
    return static_cast<std::size_t>(bits * 0x9E3779B97F4A7C15ull >> 7) & (slots_.size() - 1);
  }
  void place(PyObject* key, std::uint32_t number) {
    std::size_t i = slot_of(key);
    while (slots_[i].key != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{key, number};
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.key != nullptr) place(s.key, s.number);
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::size_t lookups_ = 0;
  bool active_ = true;
};

enum class Numbered { Done, Unsupported, TooMany };

// The numbers of a column's elements: 0 for an element that equals no str (when `others` allows
// such elements), 1 + the number of its text among `texts` for an exact str. Unsupported when an
// element may compare its own way (or is not text, without `others`); TooMany past `max_texts`
// distinct texts. With `held`, one reference to each distinct object is taken and listed there (the
// caller drops them, on every outcome); with `copy`, the element pointers are copied there.
// An object's header and, for a short str, its text: a small object may straddle two cache lines.
VEXO_HOT void prefetch_object(const PyObject* o) {
  // By address: an empty slot is a null pointer, which no arithmetic may move.
  const auto at = reinterpret_cast<std::uintptr_t>(o);
  __builtin_prefetch(reinterpret_cast<const void*>(at));
  __builtin_prefetch(reinterpret_cast<const void*>(at + sizeof(PyASCIIObject)));
}

template <class Number>
Numbered number_elements(const Elements& column, bool others, std::size_t max_texts, DistinctTexts& texts,
                         Number* out, std::vector<PyObject*>* held, PyObject** copy = nullptr) {
  // The first few objects met, compared with each element all at once: a column read from a file
  // holds a handful of objects, found here without a branch on which one a row holds. An odd
  // address marks a free place (no object lies there).
  constexpr std::size_t kKnown = 8;
  PyObject* const kFree = reinterpret_cast<PyObject*>(std::uintptr_t{1});
  PyObject* known[kKnown] = {kFree, kFree, kFree, kFree, kFree, kFree, kFree, kFree};
  Number known_number[kKnown] = {};
  std::size_t known_count = 0;
  ByAddress by_address;
  // Each element is an object of its own somewhere in memory once most are new: ask for the ones
  // a few rows ahead early, so that their reads overlap.
  constexpr std::size_t kAhead = 64;
  for (std::size_t i = 0; i < column.size; ++i) {
    PyObject* e = column[i];
    if (copy) copy[i] = e;
    unsigned found = 0;
    for (std::size_t k = 0; k < kKnown; ++k) found |= static_cast<unsigned>(known[k] == e) << k;
    if (found != 0) {
      out[i] = known_number[std::countr_zero(found)];
      continue;
    }
    if (!by_address.active() && i + kAhead < column.size) prefetch_object(column[i + kAhead]);
    // The array holds every object met (and `held` too), and nothing here runs Python code, so no
    // address is freed and reused meanwhile.
    Number number = 0;
    if (const std::uint32_t* seen = by_address.find(e)) {
      number = static_cast<Number>(*seen);
    } else {
      if (e && plain_text(e)) {
        number = static_cast<Number>(texts.number_of(e) + 1);
        if (texts.size() > max_texts) return Numbered::TooMany;
      } else if (!others || !never_text(e)) {
        return Numbered::Unsupported;
      }
      if (held && e) {
        Py_INCREF(e);
        held->push_back(e);
      }
      if (known_count < kKnown) {
        known[known_count] = e;
        known_number[known_count++] = number;
      } else {
        by_address.add(e, number);
      }
    }
    out[i] = number;
  }
  return Numbered::Done;
}

// ---- the metrics' group codes ----

// The numbering of the last large object column a metric compared, kept while that array lives:
// a user's job compares one protected column with its groups call after call. A later column
// holding exactly the same objects at the same positions has the same texts (exact str and numbers
// never change, and the references held here keep every object, so no address is reused by
// another). Only touched with the interpreter lock held.
struct KeptNumbers {
  std::vector<PyObject*> elements;
  std::vector<std::uint16_t> numbers;
  DistinctTexts texts;
  std::vector<PyObject*> held;
  PyObject* watch = nullptr;  // a weak reference to the array, whose callback forgets all this
  // The codes for the last pair of group values asked for (a job asks for one pair call after call).
  py::object privileged, unprivileged;
  GroupCodes codes;
};

constexpr std::size_t kKeepFromRows = 4096;
constexpr std::size_t kMaxKeptTexts = std::numeric_limits<std::uint16_t>::max() - 1;

KeptNumbers* g_kept = nullptr;

void release(std::vector<PyObject*>& held) {
  for (PyObject* o : held) Py_DECREF(o);
  held.clear();
}

void forget_kept() {
  KeptNumbers* kept = g_kept;
  if (!kept) return;
  g_kept = nullptr;
  release(kept->held);
  // Unwatched first: a dropped weak reference calls nothing.
  Py_XDECREF(kept->watch);
  kept->watch = nullptr;
  delete kept;
}

PyObject* array_died(PyObject*, PyObject* weakref) {
  if (g_kept && g_kept->watch == weakref) forget_kept();
  Py_RETURN_NONE;
}

PyMethodDef g_array_died{"_forget_text_numbers", &array_died, METH_O, nullptr};

bool same_elements(const Elements& column, const std::vector<PyObject*>& elements) {
  if (column.size != elements.size()) return false;
  if (column.stride == static_cast<std::ptrdiff_t>(sizeof(PyObject*))) {
    return std::memcmp(column.data, elements.data(), column.size * sizeof(PyObject*)) == 0;
  }
  for (std::size_t i = 0; i < column.size; ++i) {
    if (column[i] != elements[i]) return false;
  }
  return true;
}

// Keeps the numbering of `array` (a large column, its elements copied) for the next calls; nothing
// when it cannot be watched.
void keep(py::handle array, KeptNumbers&& numbers) {
  py::object on_death = py::reinterpret_steal<py::object>(PyCFunction_New(&g_array_died, nullptr));
  PyObject* watch = on_death ? PyWeakref_NewRef(array.ptr(), on_death.ptr()) : nullptr;
  if (!watch) {
    PyErr_Clear();  // nothing is kept: the codes are made again next time
    release(numbers.held);
    return;
  }
  forget_kept();
  auto* kept = new KeptNumbers(std::move(numbers));
  kept->watch = watch;
  g_kept = kept;
}

// Codes by comparing each element with both values, for columns of many distinct texts.
std::optional<GroupCodes> compared_codes(const Elements& column, PyObject* p, PyObject* u) {
  auto owned = std::make_shared<std::vector<kernels::GroupCode>>(column.size);
  kernels::GroupCode* codes = owned->data();
  const Outline op = outline(p), ou = outline(u);
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < column.size; ++i) {
    if (i + kAhead < column.size) prefetch_object(column[i + kAhead]);
    PyObject* e = column[i];
    if (e && plain_text(e)) {
      const Outline oe = outline(e);
      codes[i] = static_cast<kernels::GroupCode>(
          (oe == op && same_text_of_outline(e, p, op) ? kernels::kPrivileged : 0) |
          (oe == ou && same_text_of_outline(e, u, ou) ? kernels::kUnprivileged : 0));
    } else if (never_text(e)) {
      codes[i] = 0;
    } else {
      return std::nullopt;
    }
  }
  return owned;
}

GroupCodes codes_of(const DistinctTexts& texts, const std::uint16_t* numbers, std::size_t rows, PyObject* p,
                    PyObject* u) {
  std::vector<kernels::GroupCode> of_number(texts.size() + 1, 0);
  for (std::size_t k = 0; k < texts.size(); ++k) {
    of_number[k + 1] = static_cast<kernels::GroupCode>((same_text(texts[k], p) ? kernels::kPrivileged : 0) |
                                                       (same_text(texts[k], u) ? kernels::kUnprivileged : 0));
  }
  auto codes = std::make_shared<std::vector<kernels::GroupCode>>(rows);
  kernels::GroupCode* out = codes->data();
  for (std::size_t i = 0; i < rows; ++i) out[i] = of_number[numbers[i]];
  return codes;
}

}  // namespace

std::optional<GroupCodes> object_text_codes(py::handle array, py::handle privileged, py::handle unprivileged) {
  const std::optional<Elements> column = object_elements(array, true);
  if (!column) return std::nullopt;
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
  if (g_kept && same_elements(*column, g_kept->elements)) {
    KeptNumbers& kept = *g_kept;
    if (!kept.codes || !same_text(kept.privileged.ptr(), p) || !same_text(kept.unprivileged.ptr(), u)) {
      kept.codes = codes_of(kept.texts, kept.numbers.data(), column->size, p, u);
      kept.privileged = py::reinterpret_borrow<py::object>(privileged);
      kept.unprivileged = py::reinterpret_borrow<py::object>(unprivileged);
    }
    return kept.codes;
  }
  const bool keeping = column->size >= kKeepFromRows;
  KeptNumbers numbers;
  numbers.numbers.resize(column->size);
  if (keeping) numbers.elements.resize(column->size);
  const Numbered outcome =
      number_elements(*column, true, kMaxKeptTexts, numbers.texts, numbers.numbers.data(),
                      keeping ? &numbers.held : nullptr, keeping ? numbers.elements.data() : nullptr);
  if (outcome != Numbered::Done) {
    release(numbers.held);
    if (outcome == Numbered::Unsupported) return std::nullopt;
    return compared_codes(*column, p, u);
  }
  GroupCodes codes = codes_of(numbers.texts, numbers.numbers.data(), column->size, p, u);
  if (keeping) {
    numbers.codes = codes;
    numbers.privileged = py::reinterpret_borrow<py::object>(privileged);
    numbers.unprivileged = py::reinterpret_borrow<py::object>(unprivileged);
    keep(array, std::move(numbers));
  }
  return codes;
}

bool all_exact_text(py::handle values) {
  const std::optional<Elements> column = object_elements(values, false);
  if (!column) return false;
  for (std::size_t i = 0; i < column->size; ++i) {
    PyObject* item = (*column)[i];
    if (item == nullptr || !PyUnicode_CheckExact(item)) return false;
  }
  return true;
}

std::optional<TextFactors> factorise_text(py::handle np, py::handle values) {
  const std::optional<Elements> column = object_elements(values, false);
  if (!column) return std::nullopt;
  py::array_t<std::int64_t> codes(static_cast<py::ssize_t>(column->size));
  std::int64_t* out = codes.mutable_data();
  DistinctTexts texts;
  if (number_elements(*column, false, std::numeric_limits<std::size_t>::max(), texts, out, nullptr) !=
      Numbered::Done) {
    return std::nullopt;
  }
  py::list distinct(texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) {
    PyList_SET_ITEM(distinct.ptr(), static_cast<Py_ssize_t>(k), py::handle(texts[k]).inc_ref().ptr());
  }
  for (std::size_t i = 0; i < column->size; ++i) out[i] -= 1;
  py::object distinct_array = np.attr("array")(distinct, py::arg("dtype") = py::str("O"));
  return TextFactors{std::move(codes), std::move(distinct_array)};
}

}  // namespace vexo::bridge
