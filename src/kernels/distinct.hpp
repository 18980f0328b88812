// Distinct values of a numeric column, counted as pandas' unique counts them, up to a limit: whether
// a column has fewer distinct values than some bound is known without finding every one of them.
#pragma once

#include <cstddef>

#include "kernels/metrics.hpp"

namespace vexo::kernels {

// The number of distinct values of `c`, or `limit` once that many are found (counting stops there).
// Integers and bools are told apart by value; floats by value, with every NaN one value and -0.0
// equal to 0.0, as pandas' hash tables compare them.
std::size_t distinct_up_to(const Column& c, std::size_t limit);

}  // namespace vexo::kernels
