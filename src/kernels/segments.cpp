#include "kernels/segments.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vexo::kernels {

namespace {

template <class T>
T load(const Column& c, std::size_t i) {
  const auto* p = static_cast<const std::byte*>(c.data) + static_cast<std::ptrdiff_t>(i) * c.stride;
  if constexpr (std::is_same_v<T, bool>) {
    return std::to_integer<unsigned>(*p) != 0;
  } else {
    T value;
    std::memcpy(&value, p, sizeof(T));  // numpy does not promise alignment
    return value;
  }
}

template <class T>
void fill(const Column& column, const Column& levels, std::span<std::uint8_t* const> masks) {
  std::vector<T> sorted(levels.size);
  for (std::size_t k = 0; k < levels.size; ++k) sorted[k] = load<T>(levels, k);
  for (std::uint8_t* mask : masks) std::memset(mask, 0, column.size);
  const auto first = sorted.begin();
  const auto last = sorted.end();
  for (std::size_t i = 0; i < column.size; ++i) {
    const T v = load<T>(column, i);
    // The levels ascend with any NaN last, so they stay partitioned by `< v`; a NaN row finds a
    // position whose level it does not equal.
    const auto at = std::lower_bound(first, last, v);
    if (at != last && *at == v) masks[static_cast<std::size_t>(at - first)][i] = 1;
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
