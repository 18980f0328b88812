// One element of a numpy column, read where it lies.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "kernels/metrics.hpp"

namespace vexo::kernels {

// The element of type T at `p`. Copied byte-wise: numpy does not promise alignment. A boolean is
// any non-zero byte.
template <class T>
T load(const std::byte* p) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::to_integer<unsigned>(*p) != 0;
  } else {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
  }
}

// Element `i` of `c`, whose elements are of type T.
template <class T>
T load(const Column& c, std::size_t i) {
  return load<T>(static_cast<const std::byte*>(c.data) + static_cast<std::ptrdiff_t>(i) * c.stride);
}

}  // namespace vexo::kernels
