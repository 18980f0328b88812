#include "kernels/metrics.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "kernels/workers.hpp"

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define VEXO_X86_SIMD 1
#include <immintrin.h>
#endif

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
#if VEXO_X86_SIMD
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

// ---- explicit AVX2 loops for 8-byte columns ----
//
// GCC does not vectorise the 8-byte loops above (three 64-bit streams and several counters defeat
// its cost model), so contiguous int64, uint64 and float64 columns get hand-written AVX2 loops, used
// when the processor has AVX2; everything else, and every other processor, takes the loops above.
// Comparisons give lanes of all ones or zeros; a counter lane subtracts them, counting one per match.

#if VEXO_X86_SIMD
#define VEXO_AVX2 __attribute__((target("avx2")))
#define VEXO_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace avx2 {

// Four elements as four 64-bit lanes. Booleans (bytes) are widened to 0 or 1, so that a boolean
// pred and label can meet an 8-byte group column lane for lane.
template <class T>
VEXO_AVX2_INLINE __m256i load(Bytes base, std::size_t i) {
  if constexpr (std::is_same_v<T, bool>) {
    std::int32_t four;
    std::memcpy(&four, base + i, sizeof four);
    return _mm256_min_epu32(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(four)), _mm256_set1_epi64x(1));
  } else {
    static_assert(sizeof(T) == 8);
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i * 8));
  }
}

template <class T>
VEXO_AVX2_INLINE __m256i splat(T v) {
  if constexpr (std::is_same_v<T, double>) {
    return _mm256_castpd_si256(_mm256_set1_pd(v));
  } else {
    return _mm256_set1_epi64x(static_cast<long long>(v));
  }
}

// IEEE equality for doubles (ordered: NaN equals nothing, -0.0 equals 0.0), bit equality for integers.
template <class T>
VEXO_AVX2_INLINE __m256i eq(__m256i a, __m256i b) {
  if constexpr (std::is_same_v<T, double>) {
    return _mm256_castpd_si256(_mm256_cmp_pd(_mm256_castsi256_pd(a), _mm256_castsi256_pd(b), _CMP_EQ_OQ));
  } else {
    return _mm256_cmpeq_epi64(a, b);
  }
}

VEXO_AVX2_INLINE __m256i count(__m256i counter, __m256i mask) { return _mm256_sub_epi64(counter, mask); }
VEXO_AVX2_INLINE __m256i both(__m256i a, __m256i b) { return _mm256_and_si256(a, b); }

VEXO_AVX2_INLINE std::int64_t total(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1);
}

template <class T>
VEXO_AVX2_INLINE T at(Bytes base, std::size_t i) {
  return Element<T>::load(base + i * Element<T>::width);
}

template <class T>
VEXO_AVX2 std::int64_t equal(Bytes a, Bytes b, std::size_t n) {
  __m256i c = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) c = count(c, eq<T>(load<T>(a, i), load<T>(b, i)));
  std::int64_t out = total(c);
  for (; i < n; ++i) out += at<T>(a, i) == at<T>(b, i);
  return out;
}

template <class T>
VEXO_AVX2 std::int64_t value(Bytes a, T v, std::size_t n) {
  const __m256i vv = splat(v);
  __m256i c = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) c = count(c, eq<T>(load<T>(a, i), vv));
  std::int64_t out = total(c);
  for (; i < n; ++i) out += at<T>(a, i) == v;
  return out;
}

template <class T>
VEXO_AVX2 OutcomeCounts outcome(Bytes pred, Bytes label, T o, std::size_t n) {
  const __m256i ov = splat(o);
  __m256i hits = _mm256_setzero_si256(), support = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i l = load<T>(label, i);
    const __m256i is_outcome = eq<T>(l, ov);
    hits = count(hits, both(eq<T>(load<T>(pred, i), l), is_outcome));
    support = count(support, is_outcome);
  }
  OutcomeCounts out{total(hits), total(support)};
  for (; i < n; ++i) {
    const T l = at<T>(label, i);
    out.hits += (at<T>(pred, i) == l) & (l == o);
    out.support += l == o;
  }
  return out;
}

template <class T>
VEXO_AVX2 FlipCounts flips(Bytes before, Bytes after, T pos, T neg, std::size_t n) {
  const __m256i pv = splat(pos), nv = splat(neg);
  __m256i pn = _mm256_setzero_si256(), np = pn, pb = pn, pa = pn, nb = pn, na = pn;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i b = load<T>(before, i), a = load<T>(after, i);
    const __m256i bp = eq<T>(b, pv), bn = eq<T>(b, nv), ap = eq<T>(a, pv), an = eq<T>(a, nv);
    pn = count(pn, both(bp, an));
    np = count(np, both(bn, ap));
    pb = count(pb, bp);
    pa = count(pa, ap);
    nb = count(nb, bn);
    na = count(na, an);
  }
  FlipCounts out{total(pn), total(np), total(pb), total(pa), total(nb), total(na)};
  for (; i < n; ++i) {
    const T b = at<T>(before, i), a = at<T>(after, i);
    const bool bp = b == pos, bn = b == neg, ap = a == pos, an = a == neg;
    out.pos_to_neg += bp & an;
    out.neg_to_pos += bn & ap;
    out.pos_before += bp;
    out.pos_after += ap;
    out.neg_before += bn;
    out.neg_after += an;
  }
  return out;
}

// Group membership of four rows as two lane masks, and of one row as a code: from a contiguous
// 8-byte group column and the two group values...
// (Plain members only: vector constants are made inside the AVX2 functions, where the loop
// hoists them.)
template <class G>
struct ValueMembers {
  Bytes group;
  G privileged, unprivileged;
  VEXO_AVX2_INLINE void lanes(std::size_t i, __m256i& in0, __m256i& in1) const {
    const __m256i g = load<G>(group, i);
    in0 = eq<G>(g, splat(privileged));
    in1 = eq<G>(g, splat(unprivileged));
  }
  VEXO_AVX2_INLINE Code code(std::size_t i) const {
    const G g = at<G>(group, i);
    return static_cast<Code>((g == privileged) | ((g == unprivileged) << 1));
  }
};

// ... or from codes.
struct CodeMembers {
  const Code* codes;
  VEXO_AVX2_INLINE void lanes(std::size_t i, __m256i& in0, __m256i& in1) const {
    const __m256i one = _mm256_set1_epi64x(1), two = _mm256_set1_epi64x(2);
    std::int32_t four;
    std::memcpy(&four, codes + i, sizeof four);
    const __m256i c = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(four));
    in0 = _mm256_cmpeq_epi64(_mm256_and_si256(c, one), one);
    in1 = _mm256_cmpeq_epi64(_mm256_and_si256(c, two), two);
  }
  VEXO_AVX2_INLINE Code code(std::size_t i) const { return codes[i]; }
};

template <class T, class M>
VEXO_AVX2 void tally(Bytes pred, Bytes label, const M& members, GroupMeasure measure, T o, std::size_t n,
                     GroupCounts* out) {
  const __m256i ov = splat(o);
  __m256i rows0 = _mm256_setzero_si256(), rows1 = rows0, a0 = rows0, a1 = rows0, b0 = rows0, b1 = rows0;
  std::size_t i = 0;
  switch (measure) {
    case GroupMeasure::Agreement:
      for (; i + 4 <= n; i += 4) {
        __m256i in0, in1;
        members.lanes(i, in0, in1);
        const __m256i e = eq<T>(load<T>(pred, i), load<T>(label, i));
        rows0 = count(rows0, in0);
        rows1 = count(rows1, in1);
        a0 = count(a0, both(in0, e));
        a1 = count(a1, both(in1, e));
      }
      break;
    case GroupMeasure::OutcomeRate:
      for (; i + 4 <= n; i += 4) {
        __m256i in0, in1;
        members.lanes(i, in0, in1);
        const __m256i l = load<T>(label, i);
        const __m256i is_outcome = eq<T>(l, ov);
        const __m256i hit = both(eq<T>(load<T>(pred, i), l), is_outcome);
        rows0 = count(rows0, in0);
        rows1 = count(rows1, in1);
        a0 = count(a0, both(in0, hit));
        a1 = count(a1, both(in1, hit));
        b0 = count(b0, both(in0, is_outcome));
        b1 = count(b1, both(in1, is_outcome));
      }
      break;
    case GroupMeasure::PredictedShare:
      for (; i + 4 <= n; i += 4) {
        __m256i in0, in1;
        members.lanes(i, in0, in1);
        const __m256i m = eq<T>(load<T>(pred, i), ov);
        rows0 = count(rows0, in0);
        rows1 = count(rows1, in1);
        a0 = count(a0, both(in0, m));
        a1 = count(a1, both(in1, m));
      }
      break;
  }
  std::int64_t r[2] = {total(rows0), total(rows1)}, x[2] = {total(a0), total(a1)}, y[2] = {total(b0), total(b1)};
  for (; i < n; ++i) {
    const Code c = members.code(i);
    const T p = at<T>(pred, i), l = at<T>(label, i);
    const bool hit_x = measure == GroupMeasure::Agreement ? p == l
                       : measure == GroupMeasure::OutcomeRate ? (p == l) & (l == o)
                                                              : p == o;
    const bool hit_y = measure == GroupMeasure::OutcomeRate && l == o;
    for (int g = 0; g < 2; ++g) {
      const bool in = (c >> g) & 1u;
      r[g] += in;
      x[g] += in & hit_x;
      y[g] += in & hit_y;
    }
  }
  for (int g = 0; g < 2; ++g) {
    out[g].rows += r[g];
    switch (measure) {
      case GroupMeasure::Agreement: out[g].equal += x[g]; break;
      case GroupMeasure::OutcomeRate:
        out[g].hits += x[g];
        out[g].support += y[g];
        break;
      case GroupMeasure::PredictedShare: out[g].matches += x[g]; break;
    }
  }
}

// Codes of the rows of a contiguous 8-byte group column, for pred and label columns of other types:
// two lane masks of four rows become four code bytes.
template <class G>
VEXO_AVX2 void codes(Bytes group, G privileged, G unprivileged, std::size_t n, Code* out) {
  // Four mask bits to four bytes of 0 or 1.
  static constexpr auto spread = [] {
    std::array<std::uint32_t, 16> t{};
    for (unsigned m = 0; m < 16; ++m) {
      for (unsigned b = 0; b < 4; ++b) t[m] |= ((m >> b) & 1u) << (8 * b);
    }
    return t;
  }();
  const __m256i pv = splat(privileged), uv = splat(unprivileged);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i g = load<G>(group, i);
    const unsigned in0 = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(eq<G>(g, pv))));
    const unsigned in1 = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(eq<G>(g, uv))));
    const std::uint32_t four = spread[in0] | (spread[in1] << 1);
    std::memcpy(out + i, &four, sizeof four);
  }
  for (; i < n; ++i) {
    const G g = at<G>(group, i);
    out[i] = static_cast<Code>((g == privileged) | ((g == unprivileged) << 1));
  }
}

// A mask of the first `n` of eight 32-bit lanes.
VEXO_AVX2_INLINE __m256i first_lanes(std::size_t n) {
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), index);
}

// Group codes of the first `rows` elements of `<U` text of up to 16 code points, compared with
// both padded values at once. Loads are 32 bytes wide (lanes beyond the width masked off): the
// caller keeps them inside the column, leaving its last elements to the scalar loop.
VEXO_AVX2 void text_codes(Bytes base, std::ptrdiff_t stride, std::size_t rows, std::size_t width,
                          const std::uint32_t* p, const std::uint32_t* u, Code* out) {
  const std::size_t second = width > 8 ? width - 8 : 0;
  const __m256i m0 = first_lanes(std::min<std::size_t>(width, 8)), m1 = first_lanes(second);
  const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8));
  const __m256i u0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u));
  const __m256i u1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + 8));
  for (std::size_t i = 0; i < rows; ++i) {
    const Bytes e = base + static_cast<std::ptrdiff_t>(i) * stride;
    const __m256i e0 = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(e)), m0);
    const __m256i e1 = second ? _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 32)), m1)
                              : _mm256_setzero_si256();
    const int in0 = _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi32(e0, p0), _mm256_cmpeq_epi32(e1, p1)));
    const int in1 = _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi32(e0, u0), _mm256_cmpeq_epi32(e1, u1)));
    out[i] = static_cast<Code>((in0 == -1) | ((in1 == -1) << 1));
  }
}

}  // namespace avx2

// ---- AVX-512 group loops for an 8-byte group column ----
//
// Comparisons give bit masks of 8 rows; eight of them make one 64-bit mask of 64 rows, and the
// counts are population counts of their conjunctions. Boolean pred and label are tested 64 bytes
// at a time, directly into masks of truth values. (The masks are joined in general registers: the
// mask-register unpack instructions measured slower than the whole AVX2 loop on AMD Zen 4.) For
// three int64 columns this matches the AVX2 loop; with boolean pred and label it halves its time.
#define VEXO_AVX512 __attribute__((target("avx512f,avx512bw")))
#define VEXO_AVX512_INLINE __attribute__((target("avx512f,avx512bw"), always_inline)) inline

namespace avx512 {

template <class T>
VEXO_AVX512_INLINE __m512i splat(T v) {
  if constexpr (std::is_same_v<T, double>) {
    return _mm512_castpd_si512(_mm512_set1_pd(v));
  } else {
    return _mm512_set1_epi64(static_cast<long long>(v));
  }
}

template <class T>
VEXO_AVX512_INLINE __mmask8 eq(__mmask8 within, __m512i a, __m512i b) {
  if constexpr (std::is_same_v<T, double>) {
    return _mm512_mask_cmp_pd_mask(within, _mm512_castsi512_pd(a), _mm512_castsi512_pd(b), _CMP_EQ_OQ);
  } else {
    return _mm512_mask_cmpeq_epi64_mask(within, a, b);
  }
}

VEXO_AVX512_INLINE __m512i load(Bytes base, std::size_t i) { return _mm512_loadu_si512(base + i * 8); }

// Eight masks of 8 rows as one of 64 rows, row i at bit i.
VEXO_AVX512_INLINE std::uint64_t join(const __mmask8 (&m)[8]) {
  std::uint64_t out = 0;
  for (int k = 0; k < 8; ++k) out |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(m[k])) << (8 * k);
  return out;
}

// The per-measure masks of 64 rows from pred and label: `x` the rows counted as `equal`, `hits` or
// `matches`, `y` those counted as `support`.
template <class T>
VEXO_AVX512_INLINE void events(Bytes pred, Bytes label, GroupMeasure measure, T o, std::size_t i, std::uint64_t& x,
                               std::uint64_t& y) {
  if constexpr (std::is_same_v<T, bool>) {
    const __m512i ones = _mm512_set1_epi8(-1);
    const std::uint64_t p = _cvtmask64_u64(_mm512_test_epi8_mask(_mm512_loadu_si512(pred + i), ones));
    const std::uint64_t l = _cvtmask64_u64(_mm512_test_epi8_mask(_mm512_loadu_si512(label + i), ones));
    const std::uint64_t want = o ? ~std::uint64_t{0} : 0;
    switch (measure) {
      case GroupMeasure::Agreement: x = ~(p ^ l); y = 0; return;
      case GroupMeasure::OutcomeRate: y = ~(l ^ want); x = ~(p ^ l) & y; return;
      case GroupMeasure::PredictedShare: x = ~(p ^ want); y = 0; return;
    }
  } else {
    const __m512i ov = splat(o);
    __mmask8 xs[8] = {}, ys[8] = {};
    for (int k = 0; k < 8; ++k) {
      const std::size_t r = i + 8 * static_cast<std::size_t>(k);
      switch (measure) {
        case GroupMeasure::Agreement:
          xs[k] = eq<T>(0xFF, load(pred, r), load(label, r));
          ys[k] = 0;
          break;
        case GroupMeasure::OutcomeRate: {
          const __m512i l = load(label, r);
          ys[k] = eq<T>(0xFF, l, ov);
          xs[k] = eq<T>(ys[k], load(pred, r), l);
          break;
        }
        case GroupMeasure::PredictedShare:
          xs[k] = eq<T>(0xFF, load(pred, r), ov);
          ys[k] = 0;
          break;
      }
    }
    x = join(xs);
    y = join(ys);
  }
}

template <class T, class G>
VEXO_AVX512 void tally(Bytes pred, Bytes label, Bytes group, G privileged, G unprivileged, GroupMeasure measure, T o,
                       std::size_t n, GroupCounts* out) {
  const __m512i pv = splat(privileged), uv = splat(unprivileged);
  std::int64_t r[2] = {0, 0}, a[2] = {0, 0}, b[2] = {0, 0};
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __mmask8 m0[8], m1[8];
    for (int k = 0; k < 8; ++k) {
      const __m512i g = load(group, i + 8 * static_cast<std::size_t>(k));
      m0[k] = eq<G>(0xFF, g, pv);
      m1[k] = eq<G>(0xFF, g, uv);
    }
    const std::uint64_t in[2] = {join(m0), join(m1)};
    std::uint64_t x = 0, y = 0;
    events<T>(pred, label, measure, o, i, x, y);
    for (int g = 0; g < 2; ++g) {
      r[g] += std::popcount(in[g]);
      a[g] += std::popcount(in[g] & x);
      b[g] += std::popcount(in[g] & y);
    }
  }
  for (; i < n; ++i) {
    const G g = Element<G>::load(group + i * 8);
    const T p = Element<T>::load(pred + i * Element<T>::width), l = Element<T>::load(label + i * Element<T>::width);
    const bool hit_x = measure == GroupMeasure::Agreement ? p == l
                       : measure == GroupMeasure::OutcomeRate ? (p == l) & (l == o)
                                                              : p == o;
    const bool hit_y = measure == GroupMeasure::OutcomeRate && l == o;
    const bool in[2] = {g == privileged, g == unprivileged};
    for (int k = 0; k < 2; ++k) {
      r[k] += in[k];
      a[k] += in[k] & hit_x;
      b[k] += in[k] & hit_y;
    }
  }
  for (int g = 0; g < 2; ++g) {
    out[g].rows += r[g];
    switch (measure) {
      case GroupMeasure::Agreement: out[g].equal += a[g]; break;
      case GroupMeasure::OutcomeRate:
        out[g].hits += a[g];
        out[g].support += b[g];
        break;
      case GroupMeasure::PredictedShare: out[g].matches += a[g]; break;
    }
  }
}

}  // namespace avx512

VectorLevel best_level() {
  static const VectorLevel best = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
                                      ? VectorLevel::Avx512
                                  : __builtin_cpu_supports("avx2") ? VectorLevel::Avx2
                                                                   : VectorLevel::Baseline;
  return best;
}
#else
VectorLevel best_level() { return VectorLevel::Baseline; }
#endif

std::atomic<int> g_level_cap{static_cast<int>(VectorLevel::Avx512)};

VectorLevel level() {
  return static_cast<VectorLevel>(
      std::min(static_cast<int>(best_level()), g_level_cap.load(std::memory_order_relaxed)));
}

bool has_avx2() { return level() >= VectorLevel::Avx2; }
bool has_avx512() { return level() >= VectorLevel::Avx512; }

// The 8-byte element type of `dtype`, for the AVX2 loops.
bool wide(DType dtype) { return dtype == DType::Int64 || dtype == DType::UInt64 || dtype == DType::Float64; }

template <class F>
VEXO_INLINE decltype(auto) visit_wide(DType dtype, F&& f) {
  switch (dtype) {
    case DType::Int64: return f.template operator()<std::int64_t>();
    case DType::UInt64: return f.template operator()<std::uint64_t>();
    case DType::Float64: return f.template operator()<double>();
    default: throw std::invalid_argument("not an 8-byte element type");
  }
}

// Whether the AVX2 loops take columns of this type and layout.
bool simd(const Column& c) {
#if VEXO_X86_SIMD
  return wide(c.dtype) && contiguous(c) && has_avx2();
#else
  (void)c;
  return false;
#endif
}

Bytes row_of(const Column& c, std::size_t first) {
  return static_cast<Bytes>(c.data) + static_cast<std::ptrdiff_t>(first) * c.stride;
}

// ---- one range of rows, with the element type resolved ----

VEXO_MULTIVERSION std::int64_t equal_generic(const Column& a, const Column& b, std::size_t first, std::size_t n) {
  return visit(a.dtype, [&]<class T>() VEXO_INLINE_LAMBDA {
    if (contiguous(a) && contiguous(b)) return equal_loop<T>(reader<T, true>(a, first), reader<T, true>(b, first), n);
    return equal_loop<T>(reader<T, false>(a, first), reader<T, false>(b, first), n);
  });
}

std::int64_t equal_range(const Column& a, const Column& b, std::size_t first, std::size_t n) {
#if VEXO_X86_SIMD
  if (simd(a) && simd(b)) {
    return visit_wide(a.dtype, [&]<class T>() { return avx2::equal<T>(row_of(a, first), row_of(b, first), n); });
  }
#endif
  return equal_generic(a, b, first, n);
}

VEXO_MULTIVERSION std::int64_t value_generic(const Column& c, const Scalar& v, std::size_t first, std::size_t n) {
  return visit(c.dtype, [&]<class T>() VEXO_INLINE_LAMBDA {
    if (contiguous(c)) return value_loop<T>(reader<T, true>(c, first), v.as<T>(), n);
    return value_loop<T>(reader<T, false>(c, first), v.as<T>(), n);
  });
}

std::int64_t value_range(const Column& c, const Scalar& v, std::size_t first, std::size_t n) {
#if VEXO_X86_SIMD
  if (simd(c)) {
    return visit_wide(c.dtype, [&]<class T>() { return avx2::value<T>(row_of(c, first), v.as<T>(), n); });
  }
#endif
  return value_generic(c, v, first, n);
}

VEXO_MULTIVERSION OutcomeCounts outcome_generic(const Column& pred, const Column& label, const Scalar& outcome,
                                                std::size_t first, std::size_t n) {
  return visit(pred.dtype, [&]<class T>() VEXO_INLINE_LAMBDA {
    if (contiguous(pred) && contiguous(label)) {
      return outcome_loop<T>(reader<T, true>(pred, first), reader<T, true>(label, first), outcome.as<T>(), n);
    }
    return outcome_loop<T>(reader<T, false>(pred, first), reader<T, false>(label, first), outcome.as<T>(), n);
  });
}

OutcomeCounts outcome_range(const Column& pred, const Column& label, const Scalar& outcome, std::size_t first,
                            std::size_t n) {
#if VEXO_X86_SIMD
  if (simd(pred) && simd(label)) {
    return visit_wide(pred.dtype, [&]<class T>() {
      return avx2::outcome<T>(row_of(pred, first), row_of(label, first), outcome.as<T>(), n);
    });
  }
#endif
  return outcome_generic(pred, label, outcome, first, n);
}

VEXO_MULTIVERSION FlipCounts flip_generic(const Column& before, const Column& after, const Scalar& pos,
                                          const Scalar& neg, std::size_t first, std::size_t n) {
  return visit(before.dtype, [&]<class T>() VEXO_INLINE_LAMBDA {
    if (contiguous(before) && contiguous(after)) {
      return flip_loop<T>(reader<T, true>(before, first), reader<T, true>(after, first), pos.as<T>(), neg.as<T>(), n);
    }
    return flip_loop<T>(reader<T, false>(before, first), reader<T, false>(after, first), pos.as<T>(), neg.as<T>(), n);
  });
}

FlipCounts flip_range(const Column& before, const Column& after, const Scalar& pos, const Scalar& neg,
                      std::size_t first, std::size_t n) {
#if VEXO_X86_SIMD
  if (simd(before) && simd(after)) {
    return visit_wide(before.dtype, [&]<class T>() {
      return avx2::flips<T>(row_of(before, first), row_of(after, first), pos.as<T>(), neg.as<T>(), n);
    });
  }
#endif
  return flip_generic(before, after, pos, neg, first, n);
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

VEXO_MULTIVERSION void tally_generic(const Column& pred, const Column& label, const Code* codes,
                                     GroupMeasure measure, const Scalar& outcome, std::size_t first, std::size_t n,
                                     GroupCounts* out) {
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

template <class T>
T outcome_of(GroupMeasure measure, const Scalar& outcome) {
  return measure == GroupMeasure::Agreement ? T{} : outcome.as<T>();
}

// The counts of rows [first, first + n) whose membership `codes` gives (codes[0] is row `first`).
void tally_codes(const Column& pred, const Column& label, const Code* codes, GroupMeasure measure,
                 const Scalar& outcome, std::size_t first, std::size_t n, GroupCounts* out) {
#if VEXO_X86_SIMD
  if (simd(pred) && simd(label)) {
    visit_wide(pred.dtype, [&]<class T>() {
      avx2::tally<T>(row_of(pred, first), row_of(label, first), avx2::CodeMembers{codes}, measure,
                     outcome_of<T>(measure, outcome), n, out);
    });
    return;
  }
#endif
  for (std::size_t lo = 0; lo < n; lo += kCodeRows) {
    // The generic loops keep their counters narrow, which holds for one code block at a time.
    tally_generic(pred, label, codes + lo, measure, outcome, first + lo, std::min(kCodeRows, n - lo), out);
  }
}

std::array<GroupCounts, 2> group_range(const Column& pred, const Column& label, const Column& group,
                                       const Scalar& privileged, const Scalar& unprivileged, GroupMeasure measure,
                                       const Scalar& outcome, std::size_t first, std::size_t rows) {
  std::array<GroupCounts, 2> out{};
#if VEXO_X86_SIMD
  if (simd(group) && contiguous(pred) && contiguous(label) && has_avx512() &&
      (pred.dtype == DType::Bool || wide(pred.dtype))) {
    auto run = [&]<class T>() {
      visit_wide(group.dtype, [&]<class G>() {
        avx512::tally<T, G>(row_of(pred, first), row_of(label, first), row_of(group, first), privileged.as<G>(),
                            unprivileged.as<G>(), measure, outcome_of<T>(measure, outcome), rows, out.data());
      });
    };
    if (pred.dtype == DType::Bool) {
      run.template operator()<bool>();
    } else {
      visit_wide(pred.dtype, run);
    }
    return out;
  }
  if (simd(group) && contiguous(pred) && contiguous(label) && pred.dtype == DType::Bool) {
    visit_wide(group.dtype, [&]<class G>() {
      const avx2::ValueMembers<G> members{row_of(group, first), privileged.as<G>(), unprivileged.as<G>()};
      avx2::tally<bool>(row_of(pred, first), row_of(label, first), members, measure, outcome_of<bool>(measure, outcome),
                        rows, out.data());
    });
    return out;
  }
  if (simd(pred) && simd(label) && simd(group)) {
    visit_wide(pred.dtype, [&]<class T>() {
      visit_wide(group.dtype, [&]<class G>() {
        const G p = privileged.as<G>(), u = unprivileged.as<G>();
        const avx2::ValueMembers<G> members{row_of(group, first), p, u};
        avx2::tally<T>(row_of(pred, first), row_of(label, first), members, measure, outcome_of<T>(measure, outcome),
                       rows, out.data());
      });
    });
    return out;
  }
#endif
  Code codes[kCodeRows];
  for (std::size_t lo = 0; lo < rows; lo += kCodeRows) {
    const std::size_t n = std::min(kCodeRows, rows - lo);
#if VEXO_X86_SIMD
    if (simd(group)) {
      visit_wide(group.dtype, [&]<class G>() {
        avx2::codes<G>(row_of(group, first + lo), privileged.as<G>(), unprivileged.as<G>(), n, codes);
      });
    } else {
      code_block(group, privileged, unprivileged, first + lo, n, codes);
    }
#else
    code_block(group, privileged, unprivileged, first + lo, n, codes);
#endif
    tally_codes(pred, label, codes, measure, outcome, first + lo, n, out.data());
  }
  return out;
}

// ---- text ----

// Equality of one element of `words` 8-byte words and `tail` 4 bytes with a padded value.
template <std::size_t Words, bool Tail>
VEXO_INLINE Code text_code(Bytes e, const std::uint64_t* p, const std::uint64_t* u, std::size_t words) {
  const std::size_t w = Words ? Words : words;
  std::uint64_t dp = 0, du = 0;
  for (std::size_t k = 0; k < w; ++k) {
    std::uint64_t x;
    std::memcpy(&x, e + 8 * k, 8);
    dp |= x ^ p[k];
    du |= x ^ u[k];
  }
  if constexpr (Tail) {
    std::uint32_t x;
    std::memcpy(&x, e + 8 * w, 4);
    dp |= x ^ static_cast<std::uint32_t>(p[w]);
    du |= x ^ static_cast<std::uint32_t>(u[w]);
  }
  return static_cast<Code>((dp == 0) | ((du == 0) << 1));
}

template <std::size_t Words, bool Tail>
void text_loop(const TextColumn& c, const std::uint64_t* p, const std::uint64_t* u, std::size_t words,
               Code* codes) {
  const Bytes base = static_cast<Bytes>(c.data);
  for (std::size_t i = 0; i < c.size; ++i) {
    codes[i] = text_code<Words, Tail>(base + static_cast<std::ptrdiff_t>(i) * c.stride, p, u, words);
  }
}

template <bool Tail>
void text_words(const TextColumn& c, const std::uint64_t* p, const std::uint64_t* u, std::size_t words,
                Code* codes) {
  switch (words) {
    case 0: return text_loop<0, Tail>(c, p, u, 0, codes);  // a single code point, or none
    case 1: return text_loop<1, Tail>(c, p, u, 1, codes);
    case 2: return text_loop<2, Tail>(c, p, u, 2, codes);
    case 3: return text_loop<3, Tail>(c, p, u, 3, codes);
    case 4: return text_loop<4, Tail>(c, p, u, 4, codes);
    default: return text_loop<0, Tail>(c, p, u, words, codes);
  }
}

std::u32string_view without_trailing_nuls(std::u32string_view s) {
  while (!s.empty() && s.back() == U'\0') s.remove_suffix(1);
  return s;
}

// `value` as the bytes of a `width`-wide element; nothing when no element can hold it.
std::optional<std::vector<std::uint64_t>> padded(std::u32string_view value, std::size_t width) {
  value = without_trailing_nuls(value);
  if (value.size() > width) return std::nullopt;
  std::vector<std::uint64_t> words((width * 4 + 7) / 8 + 1, 0);
  std::memcpy(words.data(), value.data(), value.size() * 4);
  return words;
}

// ---- splitting the rows among threads ----

std::atomic<std::size_t> g_min_bytes{ThreadPolicy{}.min_bytes};
std::atomic<std::size_t> g_chunk_bytes{ThreadPolicy{}.chunk_bytes};
std::atomic<unsigned> g_max_workers{ThreadPolicy{}.max_workers};

// The processors this process may run on (a process pinned to a few of them, by taskset or a
// container's cpuset, gains nothing from more threads than that), read once: asking the system
// costs about as much as a small call.
unsigned cores() {
  static const unsigned n = [] {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
      return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return n;
}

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

// Counts rows [0, rows) on the calling thread. Calls come in runs over the same columns (a job asks
// for one measure after another), and columns a little larger than the processor's cache would
// find none of their rows there when each call read from the first row: the least recently used
// rows are evicted first, just before they are read again. Every other call therefore reads blocks
// from the last one back, starting with the rows the previous call left in the cache.
template <class Counts, class F>
Counts count_alone(std::size_t rows, std::size_t bytes_per_row, const F& count_range) {
  // Columns that fit in the cache gain nothing and lose a little to the restarts.
  constexpr std::size_t kFromBytes = std::size_t{3} << 19;
  constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
  static std::atomic<unsigned> calls{0};
  if (rows * bytes_per_row < kFromBytes || calls.fetch_add(1, std::memory_order_relaxed) % 2 == 0) {
    return count_range(std::size_t{0}, rows);
  }
  const std::size_t block = std::max<std::size_t>(kCodeRows, kBlockBytes / bytes_per_row / kCodeRows * kCodeRows);
  Counts total{};
  for (std::size_t end = rows; end > 0;) {
    const std::size_t first = end > block ? end - block : 0;
    add(total, count_range(first, end - first));
    end = first;
  }
  return total;
}

// Counts rows [0, rows) as `count_range(first, n)` over consecutive ranges: on the calling thread
// alone below the policy's size, otherwise in chunks shared with helper threads (kernels/workers.hpp).
// `count_range` is copied into the call's shared state, so it must hold what it reads by value; it
// must not throw.
template <class Counts, class F>
Counts count_rows(std::size_t rows, std::size_t bytes_per_row, F count_range) {
  bytes_per_row = std::max<std::size_t>(bytes_per_row, 1);
  const unsigned workers = std::min(cores(), g_max_workers.load(std::memory_order_relaxed));
  if (workers <= 1 || rows * bytes_per_row < g_min_bytes.load(std::memory_order_relaxed)) {
    return count_alone<Counts>(rows, bytes_per_row, count_range);
  }
  const std::size_t chunk_rows =
      std::max<std::size_t>(1, g_chunk_bytes.load(std::memory_order_relaxed) / bytes_per_row);
  // Chunk boundaries on whole code blocks.
  const std::size_t per_chunk = (chunk_rows + kCodeRows - 1) / kCodeRows * kCodeRows;
  if (rows <= per_chunk) return count_range(std::size_t{0}, rows);

  struct Job final : detail::SharedRows {
    Job(std::size_t rows, std::size_t per_chunk, F f)
        : SharedRows(rows, per_chunk), count_range(std::move(f)), parts(chunks()) {}
    void count_part(std::size_t k, std::size_t first, std::size_t n) override { parts[k] = count_range(first, n); }
    void count_own(std::size_t first, std::size_t n) override { add(total, count_range(first, n)); }
    void add_part(std::size_t k) override { add(total, parts[k]); }
    F count_range;
    std::vector<Counts> parts;
    Counts total{};
  };
  auto job = std::make_shared<Job>(rows, per_chunk, std::move(count_range));
  const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(workers, job->chunks()) - 1);
  detail::SharedRows::run(job, helpers);
  return job->total;
}

void require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

void require_same(const Column& a, const Column& b) {
  require(a.dtype == b.dtype, "columns of different element types");
  require(a.size == b.size, "columns of different lengths");
}

void require_value(const Column& c, const Scalar& v) { require(c.dtype == v.dtype(), "value of another element type"); }

std::size_t width_of(const Column& c) { return item_size(c.dtype); }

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
  return count_rows<std::int64_t>(a.size, 2 * width_of(a),
                                  [=](std::size_t first, std::size_t n) { return equal_range(a, b, first, n); });
}

std::int64_t count_value(const Column& column, const Scalar& value) {
  require_value(column, value);
  return count_rows<std::int64_t>(column.size, width_of(column), [=](std::size_t first, std::size_t n) {
    return value_range(column, value, first, n);
  });
}

std::int64_t count_true(const Column& column) {
  require(column.dtype == DType::Bool, "not a boolean column");
  return count_value(column, Scalar::of(true));
}

OutcomeCounts outcome_counts(const Column& pred, const Column& label, const Scalar& outcome) {
  require_same(pred, label);
  require_value(label, outcome);
  return count_rows<OutcomeCounts>(pred.size, 2 * width_of(pred), [=](std::size_t first, std::size_t n) {
    return outcome_range(pred, label, outcome, first, n);
  });
}

FlipCounts flip_counts(const Column& before, const Column& after, const Scalar& pos, const Scalar& neg) {
  require_same(before, after);
  require_value(before, pos);
  require_value(before, neg);
  return count_rows<FlipCounts>(before.size, 2 * width_of(before), [=](std::size_t first, std::size_t n) {
    return flip_range(before, after, pos, neg, first, n);
  });
}

std::array<GroupCounts, 2> group_counts(const Column& pred, const Column& label, const Column& group,
                                        const Scalar& privileged, const Scalar& unprivileged,
                                        GroupMeasure measure, const Scalar& outcome) {
  require_same(pred, label);
  require(group.size == pred.size, "columns of different lengths");
  require_value(group, privileged);
  require_value(group, unprivileged);
  if (measure != GroupMeasure::Agreement) require_value(pred, outcome);
  return count_rows<std::array<GroupCounts, 2>>(
      pred.size, 2 * width_of(pred) + width_of(group), [=](std::size_t first, std::size_t rows) {
        return group_range(pred, label, group, privileged, unprivileged, measure, outcome, first, rows);
      });
}

std::array<GroupCounts, 2> coded_group_counts(const Column& pred, const Column& label, const GroupCode* codes,
                                              GroupMeasure measure, const Scalar& outcome) {
  require_same(pred, label);
  if (measure != GroupMeasure::Agreement) require_value(pred, outcome);
  return count_rows<std::array<GroupCounts, 2>>(
      pred.size, 2 * width_of(pred) + 1, [=](std::size_t first, std::size_t rows) {
        std::array<GroupCounts, 2> out{};
        tally_codes(pred, label, codes + first, measure, outcome, first, rows, out.data());
        return out;
      });
}

void text_codes(const TextColumn& column, std::u32string_view privileged, std::u32string_view unprivileged,
                GroupCode* codes) {
  const auto p = padded(privileged, column.width);
  const auto u = padded(unprivileged, column.width);
  // A value longer than the elements matches none: compare with a pattern no element has (the
  // all-ones code unit 0xFFFFFFFF is beyond every code point).
  const std::vector<std::uint64_t> never((column.width * 4 + 7) / 8 + 1, ~std::uint64_t{0});
  const std::uint64_t* pw = p ? p->data() : never.data();
  const std::uint64_t* uw = u ? u->data() : never.data();
  const std::size_t words = column.width / 2;
  TextColumn rest = column;
#if VEXO_X86_SIMD
  if (has_avx2() && column.width > 0 && column.width <= 16 && column.stride > 0 && column.size > 0) {
    // Padded to 16 code points for the vector loads (the words hold 4 * width bytes and more).
    std::uint32_t pv[16] = {}, uv[16] = {};
    std::memcpy(pv, pw, column.width * 4);
    std::memcpy(uv, uw, column.width * 4);
    // Element i is read as bytes [i * stride, i * stride + 64): only where that ends inside the
    // column, whose last element ends at (size - 1) * stride + 4 * width.
    const std::size_t end = (column.size - 1) * static_cast<std::size_t>(column.stride) + 4 * column.width;
    const std::size_t reach = column.width > 8 ? 64 : 32;
    const std::size_t vector_rows =
        end < reach ? 0 : std::min(column.size, (end - reach) / static_cast<std::size_t>(column.stride) + 1);
    avx2::text_codes(static_cast<Bytes>(column.data), column.stride, vector_rows, column.width, pv, uv, codes);
    rest.data = static_cast<Bytes>(column.data) + static_cast<std::ptrdiff_t>(vector_rows) * column.stride;
    rest.size -= vector_rows;
    codes += vector_rows;
  }
#endif
  if (column.width == 0) {
    // Elements of no width are all the empty text.
    for (std::size_t i = 0; i < rest.size; ++i) {
      codes[i] = static_cast<GroupCode>((p && without_trailing_nuls(privileged).empty()) |
                                        ((u && without_trailing_nuls(unprivileged).empty()) << 1));
    }
    return;
  }
  if (column.width % 2) {
    text_words<true>(rest, pw, uw, words, codes);
  } else {
    text_words<false>(rest, pw, uw, words, codes);
  }
}

VectorLevel vector_level() { return level(); }

void set_vector_level(VectorLevel level) { g_level_cap.store(static_cast<int>(level)); }

ThreadPolicy thread_policy() {
  return {g_min_bytes.load(), g_chunk_bytes.load(), g_max_workers.load()};
}

void set_thread_policy(const ThreadPolicy& policy) {
  g_min_bytes.store(policy.min_bytes);
  g_chunk_bytes.store(std::max<std::size_t>(policy.chunk_bytes, 1));
  g_max_workers.store(policy.max_workers);
}

double round_decimals(double x, int decimals) {
  double scale = 1.0;
  for (int i = 0; i < decimals; ++i) scale *= 10.0;  // exact up to 1e22, as numpy's own table
  return std::nearbyint(x * scale) / scale;
}

}  // namespace vexo::kernels
