// The check a model's predictions pass before they are scored: a caller's estimator that returns
// probabilities, other labels, None or the wrong number of values would otherwise be scored as a
// plain bad model, or fail deep inside numpy.
#include <string>

#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

namespace {

constexpr std::size_t kShownValues = 5;

std::string shown(py::handle value) { return py::repr(value).cast<std::string>(); }

// The distinct values of an array; numpy's when they can be ordered, else in the order they come.
py::list distinct_values(py::handle np, py::handle values) {
  try {
    return py::list(np.attr("unique")(values));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
  py::list seen;
  for (py::handle value : py::iter(values)) {
    if (!runtime::contains(seen, value)) seen.append(value);
  }
  return seen;
}

}  // namespace

py::list label_classes(py::handle np, py::handle label, py::handle bias_params) {
  py::list classes = distinct_values(np, label);
  if (bias_params.is_none()) return classes;
  for (const char* field : {"positive_outcome_label", "negative_outcome_label"}) {
    py::object outcome = runtime::get_attr_or(bias_params, field, py::none());
    if (!outcome.is_none() && !runtime::contains(classes, outcome)) classes.append(outcome);
  }
  return classes;
}

namespace {

// Up to a few predicted values that are none of the classes; membership by equality, so 1, 1.0 and
// numpy's 1 are one class while "1" and NaN are none.
py::list foreign_values(py::handle np, py::handle pred, const py::list& classes) {
  py::list foreign;
  for (py::handle value : distinct_values(np, pred)) {
    if (runtime::contains(classes, value)) continue;
    foreign.append(value);
    if (py::len(foreign) == kShownValues) break;
  }
  return foreign;
}

// What was returned, when it is not one value per row; empty when it is.
std::string wrong_shape(py::handle np, py::handle pred, std::size_t rows) {
  if (pred.is_none()) return "None";
  const auto ndim = np.attr("ndim")(pred).cast<long long>();
  if (ndim == 0) return "the scalar " + shown(pred);
  if (ndim != 1) return "an array of shape " + shown(np.attr("shape")(pred));
  const std::size_t n = py::len(pred);
  if (n != rows) return std::to_string(n) + " values";
  return {};
}

// A list or tuple of labels as an array: the metrics and the segment steps select rows with masks.
py::object as_array(py::handle np, py::handle pred) {
  if (runtime::is_instance(pred, runtime::type_object(&PyList_Type)) ||
      runtime::is_instance(pred, runtime::type_object(&PyTuple_Type))) {
    return np.attr("asarray")(pred);
  }
  return py::reinterpret_borrow<py::object>(pred);
}

}  // namespace

py::object check_predictions(py::handle np, py::handle model, py::handle returned_pred, std::size_t rows,
                             const py::list& classes) {
  py::object pred = as_array(np, returned_pred);
  std::string returned = wrong_shape(np, pred, rows);
  if (returned.empty()) {
    py::list foreign = foreign_values(np, pred, classes);
    if (py::len(foreign) == 0) return pred;
    returned = "values that are not among the label's classes, such as " + shown(foreign);
  }
  py::object estimator = runtime::get_attr_or(model, "model_architecture", model);
  const std::string name = py::str(py::type::of(estimator).attr("__name__")).cast<std::string>();
  runtime::raise(PyExc_ValueError, name + ".predict returned " + returned + "; expected one label per row (" +
                                       std::to_string(rows) + " rows) among the label's classes " + shown(classes));
}

}  // namespace vexo::pipelines::steps
