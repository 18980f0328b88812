// What other modules use of vexo_core.transforms besides its Python names: the codes EncodeLabels
// gives a column, for a step that computes with a column of text as with the same column encoded.
#pragma once

#include <optional>

#include "runtime/function.hpp"
#include "runtime/python.hpp"

namespace vexo::transforms {

struct TextCodes {
  py::object codes;    // what the fitted encoder's transform gives for the column
  py::object classes;  // the fitted encoder's classes_
};

// A column's codes and classes as a LabelEncoder fitted on `column.astype(str)` and then
// transforming it gives them (codes by the sorted distinct texts), from one factorisation instead
// of a set, a sort and a lookup per row. A column of exact str is its own text form; other columns
// are made text first, kept in `text` for the caller. Nothing when the column is not a Series
// (repeated names select a frame), is empty (scikit-learn's transform then gives a float array),
// or has texts that are not exact str; a subclass of Series may make its text its own way.
std::optional<TextCodes> text_codes(runtime::Args& a, py::handle column, py::object& text);

// The codes of text_codes for any pandas Series `column`: texts that are not exact str (numpy's
// str_ among them, or a subclass of str) are numbered by pandas' factorize and coded by the same
// sorted order.
py::object column_codes(runtime::Args& a, py::handle column);

}  // namespace vexo::transforms
