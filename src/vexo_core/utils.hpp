// What other modules use of vexo_core.utils besides its Python names.
#pragma once

#include <array>
#include <optional>

#include "runtime/python.hpp"

namespace vexo::utils {

// `split_dataset(df, splits, seed)` with each part as an int64 array of its positions (what numpy
// makes of the tuple the function returns), when `split` is this module's own split_dataset and
// its module still holds scikit-learn's own train_test_split: the positions then never become
// Python ints. Nothing for any other callable, which the caller then calls itself.
std::optional<std::array<py::object, 3>> split_positions(py::handle split, py::handle df, py::handle splits,
                                                         py::handle seed);

}  // namespace vexo::utils
