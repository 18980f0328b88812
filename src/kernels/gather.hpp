// Rows of a two-dimensional array picked by position with some of its columns, in one pass: what
// numpy's `np.delete(a, dropped, axis=1)[rows]` and `a[:, j][rows]` give, without the intermediate
// copy and with the picked rows read column by column in blocks (numpy reads each picked row across
// every column, which for a column-ordered table is one far read per element).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexo::kernels {

// A two-dimensional array of fixed-size elements, strides in bytes (any sign).
struct Matrix {
  const std::byte* data = nullptr;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t column_stride = 0;
  std::size_t rows = 0;
  std::size_t item = 0;  // bytes per element
};

// Whether every position lies in 0 .. rows-1.
bool positions_in_range(std::span<const std::int64_t> positions, std::size_t rows);

// out[r][k] = a[positions[r]][columns[k]], `out` C-ordered (positions.size() rows of columns.size()
// elements). Positions must be in range.
void gather_rows(const Matrix& a, std::span<const std::int64_t> positions, std::span<const std::size_t> columns,
                 std::byte* out);

}  // namespace vexo::kernels
