// Protected-group statistics: the step's course, from the thresholds registry through the stages.
#include "vexo_core/pipelines/steps/protected_stats.hpp"

#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"

namespace vexo::pipelines::steps {

namespace ps = protected_stats;
using tables::store_of;

namespace protected_stats {

py::object equal_elementwise(Args& a, py::handle column, const char* column_name, py::handle value,
                             const char* value_name) {
  py::object result = runtime::compare(column, value, Py_EQ);
  // A 0-d result means numpy gave one answer for the whole column instead of one per row; raising
  // names both sides instead of letting every mask come out empty.
  if (a.global("np").attr("ndim")(result).cast<long>() == 0) {
    runtime::raise(PyExc_ValueError, std::string(value_name) + " " + py::repr(value).cast<std::string>() +
                                         " cannot be compared element-wise with " + column_name);
  }
  return result;
}

}  // namespace protected_stats

py::object protected_stats_execute(Args& a) {
  // Recorded before any stage runs, so the thresholds are in place even if a stage raises.
  tables::record_thresholds(store_of(a), a[0], py::str("ProtectedStatsStep"),
                            {"group_threshold", "sampling_threshold", "skew_threshold", "correlation_threshold",
                             "limited_features_threshold"});
  // The three stages run in this order and only build tables; issue_stage receives all three
  // results together.
  const ps::StageTables sampling = ps::sample_volumes(a);
  const ps::StageTables proxy = ps::proxy_correlations(a);
  const ps::StageTables correlation = ps::label_correlation_differences(a);
  ps::issue_stage(a, sampling, proxy, correlation);
  return py::none();
}

}  // namespace vexo::pipelines::steps
