// Text columns as EncodeLabels reads them: object arrays of exact str, factorised natively.
#pragma once

#include <optional>

#include "runtime/python.hpp"

namespace vexo::transforms {

// A column's values as codes of their distinct texts, numbered in order of first appearance.
struct TextFactors {
  py::object codes;     // int64 array, one code per element
  py::object distinct;  // object array of the distinct texts, code i at position i
};

// Whether `values` is a 1-D object array of exact str only (none of them is a missing value to pandas).
bool all_exact_text(py::handle values);

// The factors of a 1-D object array whose elements are all exact str (text that hashes and
// compares by its code points alone; a subclass may redefine both); nothing for anything else.
// Equal texts share a code whether or not they are the same object, as a set of them would.
std::optional<TextFactors> factorise_text(py::handle np, py::handle values);

}  // namespace vexo::transforms
