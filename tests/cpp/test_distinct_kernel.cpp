// Counting distinct values against a set of the values as pandas tells them apart (every NaN one
// value, -0.0 equal to 0.0), with the count stopping at its limit, over element types and layouts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "kernels/distinct.hpp"

using namespace vexo::kernels;

namespace {

// Reference count. Each value is widened to double, every NaN bit pattern collapses into one extra
// value, and the total is capped at limit. For {0.0, -0.0, NaN, NaN, 1.5, 1.5, -inf} the set holds
// 0, 1.5 and -inf, plus one for NaN, which gives 4.
template <class T>
std::size_t reference(const std::vector<T>& values, std::size_t limit) {
  std::set<double> seen;
  bool nan = false;
  for (T v : values) {
    const double d = static_cast<double>(v);
    if (std::isnan(d)) {
      nan = true;
    } else {
      // -0.0 compares equal to 0.0, so it is stored as +0.0 and the two count once.
      seen.insert(d == 0.0 ? 0.0 : d);
    }
  }
  // The cap matches a count that stops at its limit: 700 distinct values with limit 699 report
  // 699, and limit 0 reports 0.
  return std::min(seen.size() + (nan ? 1 : 0), limit);
}

TEST(DistinctKernel, IntegersByValueUpToTheLimit) {
  std::mt19937_64 rng(3);
  std::vector<std::int64_t> values(5000);
  // Values fall in -350..349, so there are at most 700 of them, and the limits below sit just
  // under, at and over that count.
  for (auto& v : values) v = static_cast<std::int64_t>(rng() % 700) - 350;
  for (std::size_t limit : {1u, 2u, 699u, 700u, 701u, 10000u}) {
    EXPECT_EQ(distinct_up_to(column_of(values.data(), values.size()), limit), reference(values, limit)) << limit;
  }
  const std::vector<std::uint64_t> big = {~0ULL, 0, ~0ULL, 1ULL << 63};
  EXPECT_EQ(distinct_up_to(column_of(big.data(), big.size()), 10), 3u);
  const std::vector<std::int16_t> small = {-1, -1, 7, 0};
  EXPECT_EQ(distinct_up_to(column_of(small.data(), small.size()), 10), 3u);
}

TEST(DistinctKernel, FloatsCountOneNaNAndOneZero) {
  // Two NaNs with different payload and sign bits must still count as one value.
  const double nan_a = std::bit_cast<double>(0x7FF8000000000001ULL);
  const double nan_b = std::bit_cast<double>(0xFFF8000000000000ULL);
  const std::vector<double> values = {0.0, -0.0, nan_a, nan_b, 1.5, 1.5, -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(distinct_up_to(column_of(values.data(), values.size()), 100), 4u);
  EXPECT_EQ(distinct_up_to(column_of(values.data(), values.size()), 100), reference(values, 100));
  const std::vector<float> floats = {0.1f, -0.0f, 0.0f, std::nanf(""), 0.1f};
  EXPECT_EQ(distinct_up_to(column_of(floats.data(), floats.size()), 100), 3u);
}

TEST(DistinctKernel, StridedAndEmptyColumns) {
  const std::vector<std::int32_t> values = {1, 9, 2, 9, 1, 9, 3, 9};
  // Every other element, forwards and backwards.
  EXPECT_EQ(distinct_up_to(column_of(values.data(), 4, 2 * sizeof(std::int32_t)), 10), 3u);
  // Starting at element 6 with a negative byte stride reads 3, 1, 2, 1, which is three distinct
  // values.
  EXPECT_EQ(distinct_up_to(column_of(values.data() + 6, 4, -2 * static_cast<std::ptrdiff_t>(sizeof(std::int32_t))), 10),
            3u);
  EXPECT_EQ(distinct_up_to(column_of(values.data(), 0), 10), 0u);
  EXPECT_EQ(distinct_up_to(column_of(values.data(), values.size()), 0), 0u);
}

}  // namespace
