// Ranking of biased segments: the most biased share of the segments, by their bias values.
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/pipelines/steps/tables.hpp"

namespace vexo::pipelines::steps {

namespace {

constexpr const char* kNoBiasMetrics =
    "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep";
constexpr const char* kNothingFlagged = "No segment was flagged as biased";

}  // namespace

py::object rank_biased_segments_execute(Args& a) {
  py::handle self = a[0];
  py::handle log = a["log"];
  py::handle pipeline = a["pipeline"];

  tables::record_thresholds(pipeline.attr("store"), self, py::str("RankBiasedSegmentsStep"), {"cutoff"});
  py::object cutoff = self.attr("cutoff");

  py::object bias_metrics;
  try {
    bias_metrics = pipeline.attr("store").attr("segment_bias_metrics");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    runtime::log_exception(log, e, py::str(kNoBiasMetrics));
    return py::none();
  }

  py::object biased_groups = a.global("flag_biased_groups")(bias_metrics, cutoff);
  // Written also when empty: finding nothing is this run's answer, and an earlier run's list would be stale.
  runtime::set_attr(pipeline.attr("store"), "biased_segment_labels", biased_groups);
  if (!runtime::truthy(biased_groups)) log.attr("warning")(py::str(kNothingFlagged));
  return py::none();
}

}  // namespace vexo::pipelines::steps
