#include "kernels/segments.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "kernels/element.hpp"

namespace vexo::kernels {

namespace {

// Index of the first level not below v (std::lower_bound), without a data-dependent branch: the
// rows' values come in no order, so a branching search mispredicts about once per step.
template <class T>
std::size_t lower_bound_index(const T* levels, std::size_t count, T v) {
  const T* base = levels;
  std::size_t n = count;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = (base[half] < v) ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - levels) + static_cast<std::size_t>(*base < v);
}

template <class T>
void fill(const Column& column, const Column& levels, std::span<std::uint8_t* const> masks) {
  for (std::uint8_t* mask : masks) std::memset(mask, 0, column.size);
  if (levels.size == 0) return;
  const std::size_t count = levels.size;
  const auto sorted = std::make_unique<T[]>(count);  // not std::vector: vector<bool> has no data()
  for (std::size_t k = 0; k < count; ++k) sorted[k] = load<T>(levels, k);
  for (std::size_t i = 0; i < column.size; ++i) {
    const T v = load<T>(column, i);
    // The levels ascend with any NaN last, so they stay partitioned by `< v`; a NaN row finds a
    // position whose level it does not equal.
    const std::size_t at = lower_bound_index(sorted.get(), count, v);
    if (at < count && sorted[at] == v) masks[at][i] = 1;
  }
}

}  // namespace

void level_masks(const Column& column, const Column& levels, std::span<std::uint8_t* const> masks) {
  if (column.dtype != levels.dtype) throw std::invalid_argument("level_masks: column and levels differ in dtype");
  if (masks.size() != levels.size) throw std::invalid_argument("level_masks: one mask per level");
  switch (column.dtype) {
    case DType::Bool: return fill<bool>(column, levels, masks);
    case DType::Int8: return fill<std::int8_t>(column, levels, masks);
    case DType::Int16: return fill<std::int16_t>(column, levels, masks);
    case DType::Int32: return fill<std::int32_t>(column, levels, masks);
    case DType::Int64: return fill<std::int64_t>(column, levels, masks);
    case DType::UInt8: return fill<std::uint8_t>(column, levels, masks);
    case DType::UInt16: return fill<std::uint16_t>(column, levels, masks);
    case DType::UInt32: return fill<std::uint32_t>(column, levels, masks);
    case DType::UInt64: return fill<std::uint64_t>(column, levels, masks);
    case DType::Float32: return fill<float>(column, levels, masks);
    case DType::Float64: return fill<double>(column, levels, masks);
  }
}

}  // namespace vexo::kernels
