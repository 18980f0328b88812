// Counting kernels behind the metric functions: one pass over plain columns, no interpreter.
//
// A column is a 1-D buffer as numpy lays it out (element type, first element, byte stride). Every
// comparison is done in the column's own element type, exactly as numpy compares two arrays of one
// dtype or an array with a scalar that numpy casts to the array's dtype; `compare_value` decides
// when a scalar allows that. Floating-point comparisons follow IEEE (NaN equals nothing, -0.0 == 0.0);
// boolean elements are bytes, any non-zero byte being true.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vexo::kernels {

enum class DType : std::uint8_t { Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float32, Float64 };

std::size_t item_size(DType dtype);

// `size` elements of `dtype`, `stride` bytes apart. The stride may be negative or zero and the
// elements need not be aligned (numpy views give all three).
struct Column {
  DType dtype = DType::Int64;
  const void* data = nullptr;
  std::ptrdiff_t stride = 0;
  std::size_t size = 0;
};

template <class T>
Column column_of(const T* data, std::size_t size, std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(sizeof(T)));

// One value held in a column type, to compare that column's elements with.
class Scalar {
 public:
  template <class T>
  static Scalar of(T value);

  DType dtype() const { return dtype_; }

  template <class T>
  T as() const {
    T value;
    std::memcpy(&value, bytes_.data(), sizeof(T));
    return value;
  }

 private:
  DType dtype_ = DType::Int64;
  std::array<unsigned char, 8> bytes_{};
};

// A number as the caller handed it: an integer (booleans are 0 and 1) or a float.
struct Number {
  enum class Kind : std::uint8_t { Signed, Unsigned, Float };
  Kind kind = Kind::Signed;
  std::int64_t i = 0;   // Kind::Signed
  std::uint64_t u = 0;  // Kind::Unsigned, for values above INT64_MAX only
  double f = 0.0;       // Kind::Float

  static Number of_signed(std::int64_t v) { return {Kind::Signed, v, 0, 0.0}; }
  static Number of_unsigned(std::uint64_t v) { return {Kind::Unsigned, 0, v, 0.0}; }
  static Number of_float(double v) { return {Kind::Float, 0, 0, v}; }
};

// The value to compare a column of `dtype` with, when numpy 1.24 compares such an array with this
// scalar in a way that comparing in the column's own type reproduces exactly; nothing otherwise
// (the caller then lets numpy compare). Covered: integers within the range of an integer column;
// 0 and 1 for a boolean column; integers up to 2**53 in magnitude for float columns (exactly
// representable ones for float32); any float for float64; for float32 a float below 3.4e38 in
// magnitude, or infinite, or NaN (numpy rounds it to float32; larger finite values make numpy compare
// in float64).
std::optional<Scalar> compare_value(DType dtype, const Number& number);

// Rows where a[i] == b[i]. The two columns have one dtype and one size.
std::int64_t count_equal(const Column& a, const Column& b);

// Rows where column[i] == value; `value` has the column's dtype.
std::int64_t count_value(const Column& column, const Scalar& value);

// Non-zero elements of a boolean column.
std::int64_t count_true(const Column& column);

// The counts of a rate for one outcome: `support` rows whose label is the outcome, `hits` of them
// predicted equal to their label.
struct OutcomeCounts {
  std::int64_t hits = 0;
  std::int64_t support = 0;
};
OutcomeCounts outcome_counts(const Column& pred, const Column& label, const Scalar& outcome);

// How the predictions `after` differ from the baseline `before`, row by row.
struct FlipCounts {
  std::int64_t pos_to_neg = 0;  // before == pos and after == neg
  std::int64_t neg_to_pos = 0;  // before == neg and after == pos
  std::int64_t pos_before = 0;
  std::int64_t pos_after = 0;
  std::int64_t neg_before = 0;
  std::int64_t neg_after = 0;
};
FlipCounts flip_counts(const Column& before, const Column& after, const Scalar& pos, const Scalar& neg);

// The metric counts of the rows of one group of the protected column.
struct GroupCounts {
  std::int64_t rows = 0;
  std::int64_t equal = 0;    // pred == label       (GroupMeasure::Agreement)
  std::int64_t hits = 0;     // as OutcomeCounts    (GroupMeasure::OutcomeRate)
  std::int64_t support = 0;
  std::int64_t matches = 0;  // pred == outcome     (GroupMeasure::PredictedShare)
};
enum class GroupMeasure : std::uint8_t { Agreement, OutcomeRate, PredictedShare };

// The rows whose `group` value equals `privileged` (result [0]) and those whose value equals
// `unprivileged` ([1]); a row belongs to both when the two values are equal. The counts of `measure`
// and `rows` are filled in, the others stay 0. `outcome` has the dtype of pred and label and is
// read only for OutcomeRate and PredictedShare. One pass over pred, label and group.
std::array<GroupCounts, 2> group_counts(const Column& pred, const Column& label, const Column& group,
                                        const Scalar& privileged, const Scalar& unprivileged,
                                        GroupMeasure measure, const Scalar& outcome);

// The group membership of one row: bit 0 privileged, bit 1 unprivileged (both when the two group
// values are equal).
using GroupCode = std::uint8_t;
inline constexpr GroupCode kPrivileged = 1;
inline constexpr GroupCode kUnprivileged = 2;

// group_counts with the membership already worked out, one code per row (`size` codes, contiguous).
std::array<GroupCounts, 2> coded_group_counts(const Column& pred, const Column& label, const GroupCode* codes,
                                              GroupMeasure measure, const Scalar& outcome);

// A column of fixed-width text as numpy's `<U` dtype lays it out: `width` UTF-32 code units per
// element in native byte order, shorter texts padded with NUL.
struct TextColumn {
  const void* data = nullptr;
  std::ptrdiff_t stride = 0;
  std::size_t size = 0;
  std::size_t width = 0;
};

// codes[i] gets kPrivileged when element i equals `privileged` and kUnprivileged when it equals
// `unprivileged`, as numpy compares `<U` text: by code point, trailing NULs not counting.
void text_codes(const TextColumn& column, std::u32string_view privileged, std::u32string_view unprivileged,
                GroupCode* codes);

// How the counting functions share the rows of one call with the helper threads of
// kernels/workers.hpp. A call reads `bytes per row x rows`; from `min_bytes` on, it is cut into
// chunks of about `chunk_bytes` that up to `max_workers` threads (the caller included) claim one at
// a time. Measured on 8 shared cores (medians of repeated calls, group counts over three int64
// columns): 2.6 us on one thread and 2.8 on four at 1e4 rows (240 KB), 12 and 6 us at 3e4 rows,
// 29 and 12 us at 1e5, 470 and 140 us at 1e6; bool pred and label with an int64 group column: 17 and
// 8 us at 1e5. Chunks of 32 KB cost more in claiming than they gain in balance.
struct ThreadPolicy {
  std::size_t min_bytes = std::size_t{512} << 10;
  std::size_t chunk_bytes = std::size_t{128} << 10;
  unsigned max_workers = 4;
};
ThreadPolicy thread_policy();
void set_thread_policy(const ThreadPolicy& policy);  // for tests and benchmarks

// The widest vector instructions the counting functions use: the best the processor has unless a
// test or benchmark asks for less (every level gives the same counts).
enum class VectorLevel : std::uint8_t { Baseline, Avx2, Avx512 };
VectorLevel vector_level();
void set_vector_level(VectorLevel level);  // at most what the processor has

// numpy's decimal rounding of a float64 (`round(np.float64(x), decimals)`, decimals >= 0): x times
// 10**decimals, rounded half to even, divided back. 0.125 gives 0.12 where the round-half-up of
// printed decimals would give 0.13.
double round_decimals(double x, int decimals);

// ---- template definitions ----

namespace detail {
template <class T>
constexpr DType dtype_of() {
  if constexpr (std::is_same_v<T, bool>) return DType::Bool;
  else if constexpr (std::is_same_v<T, std::int8_t>) return DType::Int8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return DType::Int16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return DType::Int32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return DType::Int64;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return DType::UInt8;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return DType::UInt16;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return DType::UInt32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return DType::UInt64;
  else if constexpr (std::is_same_v<T, float>) return DType::Float32;
  else if constexpr (std::is_same_v<T, double>) return DType::Float64;
  else static_assert(sizeof(T) == 0, "unsupported element type");
}
}  // namespace detail

template <class T>
Column column_of(const T* data, std::size_t size, std::ptrdiff_t stride) {
  return Column{detail::dtype_of<T>(), data, stride, size};
}

template <class T>
Scalar Scalar::of(T value) {
  Scalar s;
  s.dtype_ = detail::dtype_of<T>();
  if constexpr (std::is_same_v<T, bool>) {
    s.bytes_[0] = value ? 1 : 0;
  } else {
    std::memcpy(s.bytes_.data(), &value, sizeof(T));
  }
  return s;
}

}  // namespace vexo::kernels
