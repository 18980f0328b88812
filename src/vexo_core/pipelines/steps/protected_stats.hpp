// The stages of ProtectedStatsStep.execute. Each stage computes its tables from the store; nothing
// reaches the store before the last stage has run.
#pragma once

#include "vexo_core/pipelines/steps/tables.hpp"

namespace vexo::pipelines::steps::protected_stats {

// A stage's full table, the rows of segments with enough training rows, and their JSON text.
struct StageTables {
  py::object full;
  py::object clean;
  py::object json;
};

// `column == value` as numpy compares them, refusing a result that is not element-wise: numpy answers a
// comparison it cannot make (text labels against numeric labels) with a single False, which would
// count every group as empty.
py::object equal_elementwise(Args& a, py::handle column, const char* column_name, py::handle value,
                             const char* value_name);

// protected_volumes.cpp: per segment, the outcome volumes of both groups and the sample verdicts.
StageTables sample_volumes(Args& a);

// protected_corr.cpp: per segment and feature, the correlation with the protected attribute, and the
// difference between the groups' correlations with the label.
StageTables proxy_correlations(Args& a);
StageTables label_correlation_differences(Args& a);

// issues.cpp: the issue table and summary from the three stages' full tables, then every store write.
void issue_stage(Args& a, const StageTables& sampling, const StageTables& proxy, const StageTables& corr);

}  // namespace vexo::pipelines::steps::protected_stats
