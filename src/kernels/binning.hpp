// Quantile binning over plain columns: numpy.digitize(x, edges, right=True) bin numbers, and the
// float64 copies of the columns that are not binned, written into a float64 matrix in one pass.
//
// Values are compared as doubles. That is exact for every column type the kernel reads: numpy compares
// a column with its edges in their common type, which is float64 (or float32 when both sides are
// float32 or small integers, whose values double holds exactly and in the same order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/metrics.hpp"

namespace vexo::kernels {

// How numpy.digitize reads a list of edges: ascending or descending (equal neighbours allowed, an
// empty or constant list counts as ascending), neither, or holding a NaN (which numpy would accept
// and then put every value into the last bin).
enum class EdgeOrder : std::uint8_t { Increasing, Decreasing, NotMonotonic, NotANumber };
EdgeOrder edge_order(std::span<const double> edges);

// The bin of one value, for edges whose order is Increasing or Decreasing. Increasing: the smallest k
// with x <= edges[k], edges.size() above the last edge and for NaN. Decreasing: the number of edges
// at or above x, 0 for NaN.
std::size_t digitize_right(double x, std::span<const double> edges, EdgeOrder order);

// One target column of a float64 matrix, filled from one source column of the same length.
struct ColumnFill {
  Column source;
  double* target = nullptr;
  std::ptrdiff_t target_stride = 0;  // bytes
  bool bin = false;                  // bin numbers, else the values converted to double
  std::span<const double> edges;     // when binning; order Increasing or Decreasing
  EdgeOrder order = EdgeOrder::Increasing;
};

// Fills every target column for rows [0, rows), a block of rows at a time, so that row-major source and
// target matrices are read and written once however many columns they have. Touches nothing but the
// given buffers.
void fill_columns(std::span<const ColumnFill> columns, std::size_t rows);

}  // namespace vexo::kernels
