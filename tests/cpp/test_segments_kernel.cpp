// level_masks against a plain comparison loop: element types, numpy layouts, NaN and signed zero.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "kernels/segments.hpp"

using namespace vexo::kernels;

namespace {

// Runs the kernel on `values` read with `step` (negative: from the back) and checks every mask
// against `values[i] == levels[k]`.
template <class T>
void check(const std::vector<T>& values, const std::vector<T>& levels, std::ptrdiff_t step) {
  // For a positive step, n is the ceiling of size / step: 1000 values read with step 3 give 334
  // rows. A negative step reads every value backward, so n is the full size.
  const std::size_t n = step > 0 ? (values.size() + step - 1) / step : values.size();
  // No pointer arithmetic on an empty vector: its data() may be null.
  Column column = column_of(values.data(), 0);
  if (!values.empty()) {
    const T* first = step > 0 ? values.data() : values.data() + values.size() - 1;
    // The stride is in bytes. Step 3 on int16 gives 6; step -1 on double starts at the last
    // element with stride -8.
    column = column_of(first, n, step * static_cast<std::ptrdiff_t>(sizeof(T)));
  }
  // Masks start at 7, which is neither 0 nor 1, so any row the kernel leaves unwritten fails the
  // check.
  std::vector<std::vector<std::uint8_t>> storage(levels.size(), std::vector<std::uint8_t>(n, 7));
  std::vector<std::uint8_t*> masks;
  for (auto& m : storage) masks.push_back(m.data());
  level_masks(column, column_of(levels.data(), levels.size()), masks);
  for (std::size_t k = 0; k < levels.size(); ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      // This maps row i back to its source element, the same way the column's start and stride do.
      const T v = step > 0 ? values[i * step] : values[values.size() - 1 - i];
      ASSERT_EQ(storage[k][i], v == levels[k] ? 1 : 0) << "level " << k << " row " << i << " step " << step;
    }
  }
}

template <class T>
std::vector<T> distinct_sorted(const std::vector<T>& values) {
  std::set<T> s(values.begin(), values.end());
  return {s.begin(), s.end()};
}

template <class T>
void check_type() {
  // The fixed seed makes runs repeatable. Values modulo 5 give at most five levels and many
  // repeats.
  std::mt19937 rng(7);
  for (std::size_t n : {0u, 1u, 5u, 1000u}) {
    std::vector<T> values(n);
    for (auto& v : values) v = static_cast<T>(rng() % 5);
    const auto levels = distinct_sorted(values);
    for (std::ptrdiff_t step : {1, 3, -1}) check(values, levels, step);
  }
}

}  // namespace

TEST(LevelMasks, EveryElementType) {
  check_type<std::int8_t>();
  check_type<std::int16_t>();
  check_type<std::int32_t>();
  check_type<std::int64_t>();
  check_type<std::uint8_t>();
  check_type<std::uint16_t>();
  check_type<std::uint32_t>();
  check_type<std::uint64_t>();
  check_type<float>();
  check_type<double>();
}

TEST(LevelMasks, BooleanBytes) {
  // numpy reads any non-zero byte of a bool array as true.
  const std::uint8_t bytes[] = {0, 1, 2, 0, 255};
  // The column is built directly as DType::Bool, so the raw bytes 2 and 255 reach the kernel as
  // they are.
  Column column{DType::Bool, bytes, 1, 5};
  const bool levels[] = {false, true};
  std::vector<std::uint8_t> f(5), t(5);
  std::uint8_t* masks[] = {f.data(), t.data()};
  level_masks(column, column_of(levels, 2), masks);
  EXPECT_EQ(f, (std::vector<std::uint8_t>{1, 0, 0, 1, 0}));
  EXPECT_EQ(t, (std::vector<std::uint8_t>{0, 1, 1, 0, 1}));
}

TEST(LevelMasks, NaNRowsInNoMaskAndSignedZeroIsOneLevel) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> values = {1.5, nan, -0.0, 0.0, -2.0, nan, 1.5, -std::numeric_limits<double>::infinity()};
  // numpy.unique's order: ascending, one zero, NaN last.
  const std::vector<double> levels = {-std::numeric_limits<double>::infinity(), -2.0, 0.0, 1.5, nan};
  // The NaN level's mask must stay all zero, since v == NaN is false. -0.0 and 0.0 both fall into
  // the 0.0 level.
  check(values, levels, 1);
  check(values, levels, -1);
}

TEST(LevelMasks, LevelsThatNoRowHolds) {
  check(std::vector<std::int64_t>{3, 3, 9}, std::vector<std::int64_t>{1, 3, 5, 9, 11}, 1);
  // With no levels there are no masks to write, and the call must still succeed.
  check(std::vector<std::int64_t>{3, 3, 9}, std::vector<std::int64_t>{}, 1);
}

TEST(LevelMasks, RefusesMismatchedInput) {
  const double values[] = {1.0};
  const float levels[] = {1.0f};
  std::uint8_t out[1];
  std::uint8_t* masks[] = {out};
  // The values are double but the levels are float.
  EXPECT_THROW(level_masks(column_of(values, 1), column_of(levels, 1), masks), std::invalid_argument);
  const double two[] = {1.0, 2.0};
  // There are two levels but only one mask pointer.
  EXPECT_THROW(level_masks(column_of(values, 1), column_of(two, 2), masks), std::invalid_argument);
}
