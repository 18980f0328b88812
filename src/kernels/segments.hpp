// Segment masks: every value of one column as a boolean mask over its rows, in one pass.
#pragma once

#include <cstdint>
#include <span>

#include "kernels/metrics.hpp"

namespace vexo::kernels {

// masks[k][i] = (column[i] == levels[k]) for every row i, as numpy's element-wise `==` gives it in
// the column's own type. `levels` has the column's dtype and is ascending without repeats (what
// numpy.unique returns for the column, NaN last); each mask points at column.size writable bytes,
// which are all written (0 or 1). NaN rows lie in no mask; -0.0 and 0.0 are one level.
// Throws std::invalid_argument when the dtypes differ.
void level_masks(const Column& column, const Column& levels, std::span<std::uint8_t* const> masks);

}  // namespace vexo::kernels
