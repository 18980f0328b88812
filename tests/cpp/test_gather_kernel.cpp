// Picking rows and columns against the element-by-element definition, over element sizes, row and
// column orders, negative strides, repeated positions and block boundaries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "kernels/gather.hpp"

using namespace vexo::kernels;

namespace {

// Fills a rows by cols matrix with 1, 2, 3, ... in row-major or column-major order. It then
// gathers picks random rows over every column except those with c % 3 == 1, and checks each output
// element against a direct read at its byte offset.
template <class T>
void check(std::size_t rows, std::size_t cols, bool column_order, std::size_t picks) {
  std::vector<T> storage(rows * cols);
  std::iota(storage.begin(), storage.end(), T{1});
  const std::ptrdiff_t item = sizeof(T);
  // Strides are in bytes. For 40 rows and 4 columns of int16, row-major gives row stride 8 and
  // column stride 2, while column-major gives row stride 2 and column stride 80.
  Matrix a{reinterpret_cast<const std::byte*>(storage.data()),
           column_order ? item : static_cast<std::ptrdiff_t>(cols) * item,
           column_order ? static_cast<std::ptrdiff_t>(rows) * item : item, rows, sizeof(T)};
  auto at = [&](std::size_t r, std::size_t c) {
    T v;
    std::memcpy(
        &v, a.data + static_cast<std::ptrdiff_t>(r) * a.row_stride + static_cast<std::ptrdiff_t>(c) * a.column_stride,
        sizeof(T));
    return v;
  };
  std::mt19937_64 rng(rows * 31 + cols);
  std::vector<std::int64_t> positions(picks);
  // Positions are drawn in [0, rows), and repeats are allowed.
  for (auto& p : positions) p = static_cast<std::int64_t>(rng() % rows);
  std::vector<std::size_t> columns;
  for (std::size_t c = 0; c < cols; ++c) {
    if (c % 3 != 1) columns.push_back(c);
  }
  ASSERT_TRUE(positions_in_range(positions, rows));
  // The output is packed row by row: picks rows of columns.size() elements each.
  std::vector<T> out(picks * columns.size());
  gather_rows(a, positions, columns, reinterpret_cast<std::byte*>(out.data()));
  for (std::size_t r = 0; r < picks; ++r) {
    for (std::size_t k = 0; k < columns.size(); ++k) {
      ASSERT_EQ(out[r * columns.size() + k], at(static_cast<std::size_t>(positions[r]), columns[k])) << r << " " << k;
    }
  }
}

// A 12-byte element, a size that is no power of two. Wide(300 + i) sets every byte to the low byte
// of the value and byte 0 to the high byte (1 here), so each of the 60 values differs.
struct Wide {
  std::uint8_t bytes[12];
  Wide() = default;
  explicit Wide(int v) { std::memset(bytes, v & 0xFF, sizeof(bytes)); bytes[0] = static_cast<std::uint8_t>(v >> 8); }
  bool operator==(const Wide& o) const { return std::memcmp(bytes, o.bytes, sizeof(bytes)) == 0; }
};

TEST(GatherKernel, EveryElementSizeAndOrder) {
  for (bool column_order : {false, true}) {
    check<double>(1000, 11, column_order, 777);  // blocks of 256 and a remainder
    check<std::int32_t>(300, 5, column_order, 256);
    check<std::int16_t>(40, 4, column_order, 3);
    check<std::uint8_t>(50, 7, column_order, 300);
    check<long double>(20, 3, column_order, 30);
  }
}

TEST(GatherKernel, OddElementSizeAndNegativeStrides) {
  std::vector<Wide> storage(60);
  for (int i = 0; i < 60; ++i) storage[i] = Wide(i + 300);
  // 20 rows of 3, read bottom-up.
  Matrix a{reinterpret_cast<const std::byte*>(storage.data() + 57), -3 * static_cast<std::ptrdiff_t>(sizeof(Wide)),
           static_cast<std::ptrdiff_t>(sizeof(Wide)), 20, sizeof(Wide)};
  // Covers the first and last rows and a repeated position; the columns come back in the order
  // asked, 2 before 0.
  const std::vector<std::int64_t> positions = {0, 19, 5, 5};
  const std::vector<std::size_t> columns = {2, 0};
  std::vector<Wide> out(positions.size() * columns.size());
  gather_rows(a, positions, columns, reinterpret_cast<std::byte*>(out.data()));
  for (std::size_t r = 0; r < positions.size(); ++r) {
    for (std::size_t k = 0; k < columns.size(); ++k) {
      // Row p starts at storage index 57 - 3p, so p = 19 with column 2 reads storage[2].
      EXPECT_TRUE(out[r * 2 + k] == storage[57 - 3 * positions[r] + columns[k]]);
    }
  }
}

TEST(GatherKernel, PositionsOutsideTheRowsAreFound) {
  EXPECT_TRUE(positions_in_range(std::vector<std::int64_t>{}, 0));
  // A position equal to the row count is already outside.
  EXPECT_FALSE(positions_in_range(std::vector<std::int64_t>{0, 3}, 3));
  EXPECT_FALSE(positions_in_range(std::vector<std::int64_t>{-1}, 3));
  EXPECT_TRUE(positions_in_range(std::vector<std::int64_t>{2, 0, 2}, 3));
}

}  // namespace
