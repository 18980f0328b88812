// vexo_core.biasparams: the record of a bias question.
#include "runtime/classes.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::biasparams {

void exec(py::module_& m) {
  runtime::from_import(m, "collections", {"namedtuple"});
  m.attr("BiasParams") = runtime::make_namedtuple(
      m, "BiasParams", {"protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"});
}

}  // namespace vexo::biasparams
