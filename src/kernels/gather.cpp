/*
 * Copies chosen rows and columns of a strided matrix into a row-major output. `gather_rows`
 * chooses a loop by element size: for 1, 2, 4, 8 or 16 bytes, `gather_fixed` copies with a
 * compile-time size, taking 256 rows at a time and one column at a time. Any other size goes
 * through `gather_any`, one row at a time. Neither loop checks positions, so callers run
 * `positions_in_range` first.
 */
#include "kernels/gather.hpp"

#include <algorithm>
#include <cstring>

namespace vexo::kernels {

namespace {

// Rows per block: the block's output (a few KiB) stays in cache while each column is read.
constexpr std::size_t kBlockRows = 256;

template <std::size_t Item>
void gather_fixed(const Matrix& a, std::span<const std::int64_t> positions, std::span<const std::size_t> columns,
                  std::byte* out) {
  const std::size_t width = columns.size();
  for (std::size_t start = 0; start < positions.size(); start += kBlockRows) {
    const std::size_t end = std::min(positions.size(), start + kBlockRows);
    for (std::size_t k = 0; k < width; ++k) {
      const std::byte* column = a.data + static_cast<std::ptrdiff_t>(columns[k]) * a.column_stride;
      // Output address of row `start`, column `k`. For example, with width 3, Item 8, start 256
      // and k 1, it is (768 + 1) * 8 = 6152 bytes in.
      std::byte* target = out + (start * width + k) * Item;
      for (std::size_t r = start; r < end; ++r, target += width * Item) {
        // Strides may be negative: the signed position times the signed stride gives the offset.
        std::memcpy(target, column + positions[r] * a.row_stride, Item);
      }
    }
  }
}

void gather_any(const Matrix& a, std::span<const std::int64_t> positions, std::span<const std::size_t> columns,
                std::byte* out) {
  const std::size_t width = columns.size();
  for (std::size_t r = 0; r < positions.size(); ++r) {
    for (std::size_t k = 0; k < width; ++k) {
      const std::byte* from =
          a.data + positions[r] * a.row_stride + static_cast<std::ptrdiff_t>(columns[k]) * a.column_stride;
      std::memcpy(out + (r * width + k) * a.item, from, a.item);
    }
  }
}

}  // namespace

bool positions_in_range(std::span<const std::int64_t> positions, std::size_t rows) {
  for (std::int64_t p : positions) {
    // `p` is checked for being negative first, so its cast to unsigned compares correctly with
    // `rows`.
    if (p < 0 || static_cast<std::uint64_t>(p) >= rows) return false;
  }
  return true;
}

void gather_rows(const Matrix& a, std::span<const std::int64_t> positions, std::span<const std::size_t> columns,
                 std::byte* out) {
  switch (a.item) {
    case 1: return gather_fixed<1>(a, positions, columns, out);
    case 2: return gather_fixed<2>(a, positions, columns, out);
    case 4: return gather_fixed<4>(a, positions, columns, out);
    case 8: return gather_fixed<8>(a, positions, columns, out);
    case 16: return gather_fixed<16>(a, positions, columns, out);
    default: return gather_any(a, positions, columns, out);
  }
}

}  // namespace vexo::kernels
