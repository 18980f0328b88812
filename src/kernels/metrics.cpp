#include "kernels/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vexo::kernels {

namespace {

#if defined(__GNUC__)
#define VEXO_INLINE [[gnu::always_inline]] inline
#define VEXO_INLINE_LAMBDA __attribute__((always_inline))
#else
#define VEXO_INLINE inline
#define VEXO_INLINE_LAMBDA
#endif

// The range functions below are compiled twice, for AVX2 and for baseline x86-64, and the loader
// picks one for the running processor (GCC function multiversioning): baseline x86-64 has no 64-bit
// integer equality, so int64 columns vectorise three times better with AVX2. The loops themselves
// are always-inlined templates, so each copy gets its own vector code.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define VEXO_MULTIVERSION __attribute__((target_clones("avx2", "default")))
#else
#define VEXO_MULTIVERSION
#endif

using Bytes = const std::byte*;

template <class T>
struct Element {
  static constexpr std::ptrdiff_t width = sizeof(T);
  VEXO_INLINE static T load(Bytes p) {
    T value;
    std::memcpy(&value, p, sizeof(T));  // numpy does not promise alignment
    return value;
  }
};

template <>
struct Element<bool> {
  static constexpr std::ptrdiff_t width = 1;
  VEXO_INLINE static bool load(Bytes p) { return std::to_integer<unsigned>(*p) != 0; }
};

// Element i of a column; the contiguous reader has a compile-time stride, which lets the loops
// vectorise.
template <class T, bool Contiguous>
struct Reader {
  Bytes base;
  std::ptrdiff_t stride;
  VEXO_INLINE T operator[](std::size_t i) const {
    if constexpr (Contiguous) {
      return Element<T>::load(base + i * Element<T>::width);
    } else {
      return Element<T>::load(base + static_cast<std::ptrdiff_t>(i) * stride);
    }
  }
};

template <class T, bool Contiguous>
VEXO_INLINE Reader<T, Contiguous> reader(const Column& c, std::size_t first_row) {
  return {static_cast<Bytes>(c.data) + static_cast<std::ptrdiff_t>(first_row) * c.stride, c.stride};
}

bool contiguous(const Column& c) { return c.stride == static_cast<std::ptrdiff_t>(item_size(c.dtype)); }

// Per-block counters no wider than the elements (16 bits for bytes), so that a vector of
// comparisons adds into a vector of counters lane for lane; blocks are short enough that they
// cannot overflow.
template <class T>
struct Counter {
  using type = std::conditional_t<sizeof(T) <= 2, std::uint16_t,
                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
  static constexpr std::size_t rows = sizeof(T) <= 2 ? 65535 : std::size_t{1} << 30;
};

// Calls f.template operator()<T>() for the element type of `dtype`.
template <class F>
VEXO_INLINE decltype(auto) visit(DType dtype, F&& f) {
  switch (dtype) {
    case DType::Bool: return f.template operator()<bool>();
    case DType::Int8: return f.template operator()<std::int8_t>();
    case DType::Int16: return f.template operator()<std::int16_t>();
    case DType::Int32: return f.template operator()<std::int32_t>();
    case DType::Int64: return f.template operator()<std::int64_t>();
    case DType::UInt8: return f.template operator()<std::uint8_t>();
    case DType::UInt16: return f.template operator()<std::uint16_t>();
    case DType::UInt32: return f.template operator()<std::uint32_t>();
    case DType::UInt64: return f.template operator()<std::uint64_t>();
    case DType::Float32: return f.template operator()<float>();
    case DType::Float64: return f.template operator()<double>();
  }
  throw std::invalid_argument("unknown element type");
}

// ---- loops over rows [0, n) of readers positioned at the first row ----

template <class T, class R>
VEXO_INLINE std::int64_t equal_loop(R a, R b, std::size_t n) {
  std::int64_t total = 0;
  for (std::size_t lo = 0; lo < n; lo += Counter<T>::rows) {
    const std::size_t hi = std::min(n, lo + Counter<T>::rows);
    typename Counter<T>::type c = 0;
    for (std::size_t i = lo; i < hi; ++i) c += a[i] == b[i];
    total += c;
  }
  return total;
}

template <class T, class R>
VEXO_INLINE std::int64_t value_loop(R a, T v, std::size_t n) {
  std::int64_t total = 0;
  for (std::size_t lo = 0; lo < n; lo += Counter<T>::rows) {
    const std::size_t hi = std::min(n, lo + Counter<T>::rows);
    typename Counter<T>::type c = 0;
    for (std::size_t i = lo; i < hi; ++i) c += a[i] == v;
    total += c;
  }
  return total;
}

template <class T, class R>
VEXO_INLINE OutcomeCounts outcome_loop(R pred, R label, T outcome, std::size_t n) {
  OutcomeCounts out;
  for (std::size_t lo = 0; lo < n; lo += Counter<T>::rows) {
    const std::size_t hi = std::min(n, lo + Counter<T>::rows);
    typename Counter<T>::type hits = 0, support = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      const T l = label[i];
      const bool is_outcome = l == outcome;
      hits += (pred[i] == l) & is_outcome;
      support += is_outcome;
    }
    out.hits += hits;
    out.support += support;
  }
  return out;
}

template <class T, class R>
VEXO_INLINE FlipCounts flip_loop(R before, R after, T pos, T neg, std::size_t n) {
  FlipCounts out;
  for (std::size_t lo = 0; lo < n; lo += Counter<T>::rows) {
    const std::size_t hi = std::min(n, lo + Counter<T>::rows);
    typename Counter<T>::type pn = 0, np = 0, pb = 0, pa = 0, nb = 0, na = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      const T b = before[i];
      const T a = after[i];
      const bool bp = b == pos, bn = b == neg, ap = a == pos, an = a == neg;
      pn += bp & an;
      np += bn & ap;
      pb += bp;
      pa += ap;
      nb += bn;
      na += an;
    }
    out.pos_to_neg += pn;
    out.neg_to_pos += np;
    out.pos_before += pb;
    out.pos_after += pa;
    out.neg_before += nb;
    out.neg_after += na;
  }
  return out;
}

// The group membership of a block of rows as codes: bit 0 privileged, bit 1 unprivileged. Codes
// keep the group column's type out of the metric loops (no loop per pair of element types).
constexpr std::size_t kCodeRows = 2048;
using Code = std::uint8_t;

template <class G, class R>
VEXO_INLINE void code_loop(R group, G privileged, G unprivileged, std::size_t n, Code* codes) {
  for (std::size_t i = 0; i < n; ++i) {
    const G g = group[i];
    codes[i] = static_cast<Code>((g == privileged) | ((g == unprivileged) << 1));
  }
}

template <class T, class R>
VEXO_INLINE void tally_loop(R pred, R label, const Code* codes, GroupMeasure measure, T outcome, std::size_t n,
                            GroupCounts* out) {
  // Every flag in the counter type too, so that the vector lanes of codes, comparisons and counters
  // line up (n <= kCodeRows fits every counter type).
  using C = typename Counter<T>::type;
  C rows0 = 0, rows1 = 0, a0 = 0, a1 = 0, b0 = 0, b1 = 0;
  switch (measure) {
    case GroupMeasure::Agreement:
      for (std::size_t i = 0; i < n; ++i) {
        const C in0 = codes[i] & 1u, in1 = codes[i] >> 1;
        const C eq = pred[i] == label[i];
        rows0 += in0;
        rows1 += in1;
        a0 += in0 & eq;
        a1 += in1 & eq;
      }
      out[0].equal += a0;
      out[1].equal += a1;
      break;
    case GroupMeasure::OutcomeRate:
      for (std::size_t i = 0; i < n; ++i) {
        const C in0 = codes[i] & 1u, in1 = codes[i] >> 1;
        const T l = label[i];
        const C is_outcome = l == outcome;
        const C hit = static_cast<C>(pred[i] == l) & is_outcome;
        rows0 += in0;
        rows1 += in1;
        a0 += in0 & hit;
        a1 += in1 & hit;
        b0 += in0 & is_outcome;
        b1 += in1 & is_outcome;
      }
      out[0].hits += a0;
      out[1].hits += a1;
      out[0].support += b0;
      out[1].support += b1;
      break;
    case GroupMeasure::PredictedShare:
      for (std::size_t i = 0; i < n; ++i) {
        const C in0 = codes[i] & 1u, in1 = codes[i] >> 1;
        const C match = pred[i] == outcome;
        rows0 += in0;
        rows1 += in1;
        a0 += in0 & match;
        a1 += in1 & match;
      }
      out[0].matches += a0;
      out[1].matches += a1;
      break;
  }
  out[0].rows += rows0;
  out[1].rows += rows1;
}

// ---- one range of rows, with the element type resolved ----

VEXO_MULTIVERSION std::int64_t equal_range(const Column& a, const Column& b, std::size_t first, std::size_t n) {
  return visit(a.dtype, [&]<class T>() VEXO_INLINE_LAMBDA {
    if (contiguous(a) && contiguous(b)) return equal_loop<T>(reader<T, true>(a, first), reader<T, true>(b, first), n);
    return equal_loop<T>(reader<T, false>(a, first), reader<T, false>(b, first), n);
  });
}

VEXO_MULTIVERSION std::int64_t value_range(const Column& c, const Scalar& v, std::size_t first, std::size_t n) {
  return visit(c.dtype, [&]<class T>() VEXO_INLINE_LAMBDA {
    if (contiguous(c)) return value_loop<T>(reader<T, true>(c, first), v.as<T>(), n);
    return value_loop<T>(reader<T, false>(c, first), v.as<T>(), n);
  });
}

VEXO_MULTIVERSION OutcomeCounts outcome_range(const Column& pred, const Column& label, const Scalar& outcome,
                                              std::size_t first, std::size_t n) {
  return visit(pred.dtype, [&]<class T>() VEXO_INLINE_LAMBDA {
    if (contiguous(pred) && contiguous(label)) {
      return outcome_loop<T>(reader<T, true>(pred, first), reader<T, true>(label, first), outcome.as<T>(), n);
    }
    return outcome_loop<T>(reader<T, false>(pred, first), reader<T, false>(label, first), outcome.as<T>(), n);
  });
}

VEXO_MULTIVERSION FlipCounts flip_range(const Column& before, const Column& after, const Scalar& pos,
                                        const Scalar& neg, std::size_t first, std::size_t n) {
  return visit(before.dtype, [&]<class T>() VEXO_INLINE_LAMBDA {
    if (contiguous(before) && contiguous(after)) {
      return flip_loop<T>(reader<T, true>(before, first), reader<T, true>(after, first), pos.as<T>(), neg.as<T>(), n);
    }
    return flip_loop<T>(reader<T, false>(before, first), reader<T, false>(after, first), pos.as<T>(), neg.as<T>(), n);
  });
}

VEXO_MULTIVERSION void code_block(const Column& group, const Scalar& privileged, const Scalar& unprivileged,
                                  std::size_t first, std::size_t n, Code* codes) {
  visit(group.dtype, [&]<class G>() VEXO_INLINE_LAMBDA {
    if (contiguous(group)) {
      code_loop<G>(reader<G, true>(group, first), privileged.as<G>(), unprivileged.as<G>(), n, codes);
    } else {
      code_loop<G>(reader<G, false>(group, first), privileged.as<G>(), unprivileged.as<G>(), n, codes);
    }
  });
}

VEXO_MULTIVERSION void tally_block(const Column& pred, const Column& label, const Code* codes, GroupMeasure measure,
                                   const Scalar& outcome, std::size_t first, std::size_t n, GroupCounts* out) {
  visit(pred.dtype, [&]<class T>() VEXO_INLINE_LAMBDA {
    // Agreement never reads the outcome, which may then be of any type.
    const T v = measure == GroupMeasure::Agreement ? T{} : outcome.as<T>();
    if (contiguous(pred) && contiguous(label)) {
      tally_loop<T>(reader<T, true>(pred, first), reader<T, true>(label, first), codes, measure, v, n, out);
    } else {
      tally_loop<T>(reader<T, false>(pred, first), reader<T, false>(label, first), codes, measure, v, n, out);
    }
  });
}

// ---- splitting the rows among threads ----

// Below this many rows per thread, starting a thread costs more than it saves.
constexpr std::size_t kRowsPerWorker = std::size_t{1} << 18;
constexpr unsigned kMaxWorkers = 8;

void add(std::int64_t& to, std::int64_t from) { to += from; }
void add(OutcomeCounts& to, const OutcomeCounts& from) {
  to.hits += from.hits;
  to.support += from.support;
}
void add(FlipCounts& to, const FlipCounts& from) {
  to.pos_to_neg += from.pos_to_neg;
  to.neg_to_pos += from.neg_to_pos;
  to.pos_before += from.pos_before;
  to.pos_after += from.pos_after;
  to.neg_before += from.neg_before;
  to.neg_after += from.neg_after;
}
void add(std::array<GroupCounts, 2>& to, const std::array<GroupCounts, 2>& from) {
  for (std::size_t g = 0; g < 2; ++g) {
    to[g].rows += from[g].rows;
    to[g].equal += from[g].equal;
    to[g].hits += from[g].hits;
    to[g].support += from[g].support;
    to[g].matches += from[g].matches;
  }
}

// Counts rows [0, rows) as `count(first, n)` over consecutive ranges, on several threads when the
// input is large; the calling thread takes the first range. `count` reads only plain buffers and
// must not throw. Every thread is joined before returning: nothing outlives the call.
template <class Counts, class F>
Counts count_rows(std::size_t rows, const F& count) {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min<std::size_t>({hardware, kMaxWorkers, rows / kRowsPerWorker});
  if (workers <= 1) return count(std::size_t{0}, rows);

  // Range boundaries on whole code blocks.
  const std::size_t per_worker = (rows / workers + kCodeRows - 1) / kCodeRows * kCodeRows;
  auto first_row = [&](std::size_t w) { return w >= workers ? rows : std::min(rows, w * per_worker); };
  std::vector<Counts> parts(workers);
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) {
    const std::size_t first = first_row(w), n = first_row(w + 1) - first;
    try {
      threads.emplace_back([&parts, &count, w, first, n] { parts[w] = count(first, n); });
    } catch (const std::system_error&) {
      parts[w] = count(first, n);  // no thread to be had: do it here
    }
  }
  parts[0] = count(std::size_t{0}, first_row(1));
  for (std::thread& t : threads) t.join();
  Counts total = parts[0];
  for (std::size_t w = 1; w < workers; ++w) add(total, parts[w]);
  return total;
}

void require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

void require_same(const Column& a, const Column& b) {
  require(a.dtype == b.dtype, "columns of different element types");
  require(a.size == b.size, "columns of different lengths");
}

void require_value(const Column& c, const Scalar& v) { require(c.dtype == v.dtype(), "value of another element type"); }

template <class T>
std::optional<Scalar> integer_in(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Signed:
      if (std::in_range<T>(n.i)) return Scalar::of(static_cast<T>(n.i));
      return std::nullopt;
    case Number::Kind::Unsigned:
      if (std::in_range<T>(n.u)) return Scalar::of(static_cast<T>(n.u));
      return std::nullopt;
    case Number::Kind::Float:
      return std::nullopt;
  }
  return std::nullopt;
}

// Integers of this magnitude convert to float64 exactly, so numpy's promotion cannot round them.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;

bool small_integer(const Number& n) {
  return n.kind == Number::Kind::Signed && n.i >= -kExactInDouble && n.i <= kExactInDouble;
}

}  // namespace

std::size_t item_size(DType dtype) {
  switch (dtype) {
    case DType::Bool:
    case DType::Int8:
    case DType::UInt8: return 1;
    case DType::Int16:
    case DType::UInt16: return 2;
    case DType::Int32:
    case DType::UInt32:
    case DType::Float32: return 4;
    case DType::Int64:
    case DType::UInt64:
    case DType::Float64: return 8;
  }
  return 0;
}

std::optional<Scalar> compare_value(DType dtype, const Number& n) {
  switch (dtype) {
    case DType::Bool:
      // numpy compares a boolean array with an integer as 0/1; other integers match nothing, but
      // leave those (and floats, which numpy compares in float16) to numpy.
      if (n.kind == Number::Kind::Signed && (n.i == 0 || n.i == 1)) return Scalar::of(n.i == 1);
      return std::nullopt;
    case DType::Int8: return integer_in<std::int8_t>(n);
    case DType::Int16: return integer_in<std::int16_t>(n);
    case DType::Int32: return integer_in<std::int32_t>(n);
    case DType::Int64: return integer_in<std::int64_t>(n);
    case DType::UInt8: return integer_in<std::uint8_t>(n);
    case DType::UInt16: return integer_in<std::uint16_t>(n);
    case DType::UInt32: return integer_in<std::uint32_t>(n);
    case DType::UInt64: return integer_in<std::uint64_t>(n);
    case DType::Float32:
      if (n.kind == Number::Kind::Float) {
        // numpy 1.24 casts a float scalar to float32 when its magnitude is below 3.4e38 (its own
        // bound, slightly under FLT_MAX) and compares in float64 otherwise; NaN and the infinities
        // compare alike either way.
        if (std::isnan(n.f) || std::isinf(n.f) || std::fabs(n.f) < 3.4e38) return Scalar::of(static_cast<float>(n.f));
        return std::nullopt;
      }
      if (small_integer(n)) {
        // Small integers compare in float32, larger ones in float64; both are exact, so an integer
        // that float32 cannot hold matches no element. Keep only the representable ones native.
        const auto f = static_cast<float>(n.i);
        if (static_cast<double>(f) == static_cast<double>(n.i)) return Scalar::of(f);
      }
      return std::nullopt;
    case DType::Float64:
      if (n.kind == Number::Kind::Float) return Scalar::of(n.f);
      if (small_integer(n)) return Scalar::of(static_cast<double>(n.i));
      return std::nullopt;
  }
  return std::nullopt;
}

std::int64_t count_equal(const Column& a, const Column& b) {
  require_same(a, b);
  return count_rows<std::int64_t>(a.size, [&](std::size_t first, std::size_t n) { return equal_range(a, b, first, n); });
}

std::int64_t count_value(const Column& column, const Scalar& value) {
  require_value(column, value);
  return count_rows<std::int64_t>(column.size,
                                  [&](std::size_t first, std::size_t n) { return value_range(column, value, first, n); });
}

std::int64_t count_true(const Column& column) {
  require(column.dtype == DType::Bool, "not a boolean column");
  return count_value(column, Scalar::of(true));
}

OutcomeCounts outcome_counts(const Column& pred, const Column& label, const Scalar& outcome) {
  require_same(pred, label);
  require_value(label, outcome);
  return count_rows<OutcomeCounts>(
      pred.size, [&](std::size_t first, std::size_t n) { return outcome_range(pred, label, outcome, first, n); });
}

FlipCounts flip_counts(const Column& before, const Column& after, const Scalar& pos, const Scalar& neg) {
  require_same(before, after);
  require_value(before, pos);
  require_value(before, neg);
  return count_rows<FlipCounts>(
      before.size, [&](std::size_t first, std::size_t n) { return flip_range(before, after, pos, neg, first, n); });
}

std::array<GroupCounts, 2> group_counts(const Column& pred, const Column& label, const Column& group,
                                        const Scalar& privileged, const Scalar& unprivileged,
                                        GroupMeasure measure, const Scalar& outcome) {
  require_same(pred, label);
  require(group.size == pred.size, "columns of different lengths");
  require_value(group, privileged);
  require_value(group, unprivileged);
  if (measure != GroupMeasure::Agreement) require_value(pred, outcome);
  return count_rows<std::array<GroupCounts, 2>>(pred.size, [&](std::size_t first, std::size_t rows) {
    std::array<GroupCounts, 2> out{};
    Code codes[kCodeRows];
    for (std::size_t lo = 0; lo < rows; lo += kCodeRows) {
      const std::size_t n = std::min(kCodeRows, rows - lo);
      code_block(group, privileged, unprivileged, first + lo, n, codes);
      tally_block(pred, label, codes, measure, outcome, first + lo, n, out.data());
    }
    return out;
  });
}

double round_decimals(double x, int decimals) {
  double scale = 1.0;
  for (int i = 0; i < decimals; ++i) scale *= 10.0;  // exact up to 1e22, as numpy's own table
  return std::nearbyint(x * scale) / scale;
}

}  // namespace vexo::kernels
