// vexo_core.biasparams: the record of a bias question.
//
// A namedtuple whose constructor and _make (hence _replace) refuse a question that cannot be
// asked: two groups that are the same value, or two outcomes that are the same label, would give
// identical groups and a true negative rate equal to the true positive rate.
#include <string>

#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::biasparams {

namespace {

using runtime::Args;

constexpr const char* kFields[] = {"protected", "privileged", "unprivileged", "positive_outcome_label",
                                   "negative_outcome_label"};

// Values that cannot be compared (arrays, say) pass: the record never looked at its values before.
void check_question(py::handle record) {
  py::tuple values = py::reinterpret_borrow<py::tuple>(record);
  if (runtime::same_or_equal(values[1], values[2])) {
    runtime::raise(PyExc_ValueError, "privileged and unprivileged value of protected column " +
                                         runtime::repr_text(values[0]) + " are both " + runtime::repr_text(values[1]) +
                                         ": they must name two different groups");
  }
  if (runtime::same_or_equal(values[3], values[4])) {
    runtime::raise(PyExc_ValueError, "positive and negative outcome label are both " + runtime::repr_text(values[3]) +
                                         ": they must name two different outcomes");
  }
}

py::object tuple_new(Args& a, py::handle cls, py::handle values) {
  return a.global("tuple").attr("__new__")(cls, values);
}

py::object bias_params_new(Args& a) {
  py::tuple values(5);
  for (std::size_t i = 0; i < 5; ++i) values[i] = a[kFields[i]];
  py::object record = tuple_new(a, a["_cls"], values);
  check_question(record);
  return record;
}

py::object bias_params_make(Args& a) {
  py::object record = tuple_new(a, a["cls"], a["iterable"]);
  const std::size_t n = py::len(record);
  if (n != 5) runtime::raise(PyExc_TypeError, "Expected 5 arguments, got " + std::to_string(n));
  check_question(record);
  return record;
}

}  // namespace

void exec(py::module_& m) {
  runtime::from_import(m, "collections", {"namedtuple"});
  py::object cls = runtime::publish_namedtuple(
      m, "BiasParams", {"protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"});
  py::object globals = m.attr("__dict__");
  runtime::FunctionOptions new_options;
  new_options.doc = "Create new instance of BiasParams(protected, privileged, unprivileged, positive_outcome_label, "
                    "negative_outcome_label)";
  py::object new_fn = runtime::make_function(
      "__new__", "BiasParams.__new__", "vexo_core.biasparams", globals,
      "_cls, protected, privileged, unprivileged, positive_outcome_label, negative_outcome_label", bias_params_new,
      new_options);
  runtime::FunctionOptions make_options;
  make_options.doc = "Make a new BiasParams object from a sequence or iterable";
  py::object make_fn = runtime::make_function("_make", "BiasParams._make", "vexo_core.biasparams", globals,
                                              "cls, iterable", bias_params_make, make_options);
  cls.attr("__new__") = runtime::type_object(&PyStaticMethod_Type)(new_fn);
  cls.attr("_make") = runtime::type_object(&PyClassMethod_Type)(make_fn);
}

}  // namespace vexo::biasparams
