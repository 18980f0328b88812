/*
 * Counts a column's distinct values, stopping once `limit` of them are found. `distinct_up_to`
 * picks the element type, and `count<T>` turns each element into a 64-bit key with `key_of` and
 * inserts it into a `KeySet`. That set is sized once from the limit and never grows. Counting
 * stops at `limit` new keys, so the table never holds more than `limit` keys and probing always
 * finds a free slot.
 */
#include "kernels/distinct.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "kernels/element.hpp"

namespace vexo::kernels {

namespace {

// A set of 64-bit keys, open addressing, at most half full (its size is bounded by the limit).
class KeySet {
 public:
  explicit KeySet(std::size_t limit) {
    std::size_t capacity = 16;
    while (capacity < 2 * limit + 2) capacity *= 2;
    keys_.resize(capacity);
    used_.resize(capacity);
  }

  // True when the key was not there yet.
  bool insert(std::uint64_t key) {
    // The capacity is a power of two, so this mask is the same as taking the index modulo the
    // size.
    const std::size_t mask = keys_.size() - 1;
    // Linear probing. The loop always ends, because the table is never more than half full.
    for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
      if (!used_[i]) {
        used_[i] = 1;
        keys_[i] = key;
        return true;
      }
      // A key that is already present is found before the first free slot, since slots are never
      // cleared.
      if (keys_[i] == key) return false;
    }
  }

 private:
  static std::size_t mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint8_t> used_;
};

// The key of one value: equal keys for the values pandas counts as one.
template <class T>
std::uint64_t key_of(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    const double d = static_cast<double>(value);  // exact for float32
    // All NaN bit patterns collapse to one key.
    if (std::isnan(d)) return std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
    // Both -0.0 and 0.0 compare equal to 0.0, so they share key 0.
    if (d == 0.0) return 0;
    return std::bit_cast<std::uint64_t>(d);
  } else {
    // Negative integers wrap to large keys. A column holds one type, so distinct values still give
    // distinct keys.
    return static_cast<std::uint64_t>(value);
  }
}

template <class T>
std::size_t count(const Column& c, std::size_t limit) {
  // A limit of 0 returns before any table is built.
  if (limit == 0) return 0;
  KeySet seen(limit);
  std::size_t found = 0;
  for (std::size_t i = 0; i < c.size; ++i) {
    // `found` grows only when the key is new.
    if (seen.insert(key_of(load<T>(c, i))) && ++found == limit) return limit;
  }
  return found;
}

}  // namespace

std::size_t distinct_up_to(const Column& c, std::size_t limit) {
  switch (c.dtype) {
    case DType::Bool: return count<bool>(c, limit);
    case DType::Int8: return count<std::int8_t>(c, limit);
    case DType::Int16: return count<std::int16_t>(c, limit);
    case DType::Int32: return count<std::int32_t>(c, limit);
    case DType::Int64: return count<std::int64_t>(c, limit);
    case DType::UInt8: return count<std::uint8_t>(c, limit);
    case DType::UInt16: return count<std::uint16_t>(c, limit);
    case DType::UInt32: return count<std::uint32_t>(c, limit);
    case DType::UInt64: return count<std::uint64_t>(c, limit);
    case DType::Float32: return count<float>(c, limit);
    case DType::Float64: return count<double>(c, limit);
  }
  return 0;
}

}  // namespace vexo::kernels
