#include "kernels/binning.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "kernels/element.hpp"

namespace vexo::kernels {

namespace {

// As in metrics.cpp: an AVX2 copy and a baseline copy of the counting loop, picked at load.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define VEXO_MULTIVERSION __attribute__((target_clones("avx2", "default")))
#else
#define VEXO_MULTIVERSION
#endif

// Rows per block: a block of a 50-column float64 matrix (100 KiB) stays in L2 while each of its
// columns is visited, and the per-column buffers below stay in L1.
constexpr std::size_t kBlockRows = 256;

// Above this many edges a binary search per value beats counting every edge.
constexpr std::size_t kMaxCountedEdges = 32;

using Block = std::array<double, kBlockRows>;

template <class T>
void read_block(const Column& c, std::size_t first, std::size_t n, double* out) {
  const auto* p = static_cast<const std::byte*>(c.data) + static_cast<std::ptrdiff_t>(first) * c.stride;
  for (std::size_t i = 0; i < n; ++i, p += c.stride) out[i] = static_cast<double>(load<T>(p));
}

void read_block(const Column& c, std::size_t first, std::size_t n, double* out) {
  switch (c.dtype) {
    case DType::Bool: return read_block<bool>(c, first, n, out);
    case DType::Int8: return read_block<std::int8_t>(c, first, n, out);
    case DType::Int16: return read_block<std::int16_t>(c, first, n, out);
    case DType::Int32: return read_block<std::int32_t>(c, first, n, out);
    case DType::Int64: return read_block<std::int64_t>(c, first, n, out);
    case DType::UInt8: return read_block<std::uint8_t>(c, first, n, out);
    case DType::UInt16: return read_block<std::uint16_t>(c, first, n, out);
    case DType::UInt32: return read_block<std::uint32_t>(c, first, n, out);
    case DType::UInt64: return read_block<std::uint64_t>(c, first, n, out);
    case DType::Float32: return read_block<float>(c, first, n, out);
    case DType::Float64: return read_block<double>(c, first, n, out);
  }
}

// count[i] = number of edges below x[i] (ascending) or at or above it (descending); every edge is
// compared with a whole block, which vectorises.
VEXO_MULTIVERSION void count_edges(const double* x, std::size_t n, const double* edges, std::size_t m,
                                   bool increasing, double* count) {
  for (std::size_t i = 0; i < n; ++i) count[i] = 0.0;
  if (increasing) {
    for (std::size_t j = 0; j < m; ++j) {
      const double e = edges[j];
      for (std::size_t i = 0; i < n; ++i) count[i] += static_cast<double>(x[i] > e);
    }
    // numpy sorts NaN after every number: it lands past the last edge.
    for (std::size_t i = 0; i < n; ++i) count[i] = x[i] != x[i] ? static_cast<double>(m) : count[i];
  } else {
    for (std::size_t j = 0; j < m; ++j) {
      const double e = edges[j];
      for (std::size_t i = 0; i < n; ++i) count[i] += static_cast<double>(x[i] <= e);
    }
  }
}

void write_block(const double* values, std::size_t n, double* target, std::ptrdiff_t stride, std::size_t first) {
  auto* p = reinterpret_cast<std::byte*>(target) + static_cast<std::ptrdiff_t>(first) * stride;
  for (std::size_t i = 0; i < n; ++i, p += stride) std::memcpy(p, &values[i], sizeof(double));
}

}  // namespace

EdgeOrder edge_order(std::span<const double> edges) {
  for (double e : edges) {
    if (std::isnan(e)) return EdgeOrder::NotANumber;
  }
  // numpy's own test: skip the leading run of equal edges, the first change sets the direction.
  std::size_t i = 1;
  while (i < edges.size() && edges[i] == edges[0]) ++i;
  if (i >= edges.size()) return EdgeOrder::Increasing;
  const bool increasing = edges[i - 1] < edges[i];
  for (++i; i < edges.size(); ++i) {
    if (increasing ? edges[i - 1] > edges[i] : edges[i - 1] < edges[i]) return EdgeOrder::NotMonotonic;
  }
  return increasing ? EdgeOrder::Increasing : EdgeOrder::Decreasing;
}

std::size_t digitize_right(double x, std::span<const double> edges, EdgeOrder order) {
  if (order == EdgeOrder::Increasing) {
    if (std::isnan(x)) return edges.size();
    return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), x) - edges.begin());
  }
  return static_cast<std::size_t>(
      std::partition_point(edges.begin(), edges.end(), [x](double e) { return e >= x; }) - edges.begin());
}

void fill_columns(std::span<const ColumnFill> columns, std::size_t rows) {
  Block values;
  Block bins;
  for (std::size_t first = 0; first < rows; first += kBlockRows) {
    const std::size_t n = std::min(kBlockRows, rows - first);
    for (const ColumnFill& c : columns) {
      read_block(c.source, first, n, values.data());
      if (!c.bin) {
        write_block(values.data(), n, c.target, c.target_stride, first);
      } else if (c.edges.size() <= kMaxCountedEdges) {
        count_edges(values.data(), n, c.edges.data(), c.edges.size(), c.order == EdgeOrder::Increasing, bins.data());
        write_block(bins.data(), n, c.target, c.target_stride, first);
      } else {
        for (std::size_t i = 0; i < n; ++i) bins[i] = static_cast<double>(digitize_right(values[i], c.edges, c.order));
        write_block(bins.data(), n, c.target, c.target_stride, first);
      }
    }
  }
}

}  // namespace vexo::kernels
