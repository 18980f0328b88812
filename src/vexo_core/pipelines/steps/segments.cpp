// Segment definition: k-means clusters and categorical levels as masks over the training rows.
#include "vexo_core/pipelines/steps/steps.hpp"

namespace vexo::pipelines::steps {

py::object get_group_label_execute(Args&) { not_built("GetGroupLabelStep.execute"); }

py::object generate_cluster_labels(Args&) { not_built("generate_cluster_labels"); }

}  // namespace vexo::pipelines::steps
