// The model applied to every segment, with fit metrics and bias values per segment.
//
// A segment's validation rows are carved from the training split. When the model's fit is one this
// step made on that split, the model has seen those rows, and scoring it there hides the segments it
// treats unfairly; such a model is scored with out-of-fold predictions over the training split
// instead. A model fitted elsewhere is scored as given.
#include <string>
#include <vector>

#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "runtime/unpack.hpp"
#include "vexo_core/metrics/quiet.hpp"
#include "vexo_core/pipelines/common.hpp"
#include "vexo_core/pipelines/steps/tables.hpp"

namespace vexo::pipelines::steps {

namespace {

using runtime::get_item;
using tables::dataset_of;
using runtime::set_attr;
using runtime::set_item;

constexpr std::size_t kFolds = 5;
constexpr const char* kMeasureFailed = "Failed to calculate failed_fit_segment_labels";
constexpr const char* kNoFolds = "Out-of-fold scoring is not possible: ";
constexpr const char* kFoldFailed = "Out-of-fold scoring failed: ";
constexpr std::size_t kShownSegments = 5;
constexpr const char* kInSample =
    ". The segments are scored with the model's own predictions on rows it was fitted on.";

// Why segments were not measured, a line per segment: its label and what went wrong.
struct Unmeasured {
  std::vector<std::string> unsplit;   // too few training rows for the split
  std::vector<std::string> unfitted;  // the fit on the segment's own training part failed
  std::vector<std::string> unscored;  // the prediction or a metric failed
};

struct Results {
  py::dict segment_data;
  py::dict segment_fit_metrics;
  py::dict segment_bias_metrics;
  py::list failed_fit_segment_labels;
  py::dict segment_bias_metrics_segment;
  py::dict segment_bias_metrics_protected;
  Unmeasured unmeasured;
};

// "<exception class>: <its text>", or the class alone when the text is empty.
std::string error_text(py::error_already_set& e) {
  py::object error = e.value();
  std::string text = py::str(py::type::of(error).attr("__name__")).cast<std::string>();
  const std::string said = py::str(error).cast<std::string>();
  if (!said.empty()) text += ": " + said;
  return text;
}

// The first few of `lines`, and how many more there are.
std::string first_few(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < kShownSegments; ++i) text += (i ? ", " : "") + lines[i];
  if (lines.size() > kShownSegments) text += ", and " + std::to_string(lines.size() - kShownSegments) + " more";
  return text;
}

// Why none of the `segments` got a bias value, for the error that ends the step: the ranking of
// biased segments has nothing to rank, and every later step of the identify run would fail for it.
std::string no_segment_measured(std::size_t segments, const Unmeasured& u) {
  std::string text =
      "No segment could be measured: none of the " + std::to_string(segments) + " segments has a bias value.";
  if (!u.unsplit.empty()) {
    text += " " + std::to_string(u.unsplit.size()) + (u.unsplit.size() == 1 ? " has" : " have") +
            " too few training rows to split into a training and a validation part (" + first_few(u.unsplit) +
            "): fewer, larger segments (a smaller nr_clusters, or coarser cluster_labels) or a larger table give "
            "each segment enough rows.";
  }
  if (!u.unfitted.empty()) {
    text += " " + std::to_string(u.unfitted.size()) + " could not be fitted on their own training part (" +
            first_few(u.unfitted) + ").";
  }
  if (!u.unscored.empty()) {
    text += " " + std::to_string(u.unscored.size()) + " failed in the prediction or a metric (" +
            first_few(u.unscored) + "), each logged with its traceback.";
  }
  return text;
}


// What a prediction may be: the training labels' values and the outcome labels. A store without
// bias_params fails each segment's metrics later, where that is caught and logged.
py::list training_classes(Args& a, py::handle pipeline) {
  py::object store = pipeline.attr("store");
  py::object bias_params = runtime::get_attr_or(store, "bias_params", py::none());
  return label_classes(a.global("np"), dataset_of(pipeline).attr("y_train"), bias_params);
}

// ---- the fit this step made ----

void remember_fit(Args& a, py::handle self, py::handle model) { remember(a, self, fit_fingerprint(model)); }

// Whether the model still holds the fit that this step made on an earlier run.
bool holds_own_fit(Args& a, py::handle self, py::handle model) {
  py::object kept = recall(a, self);
  if (kept.is_none()) return false;
  const bool own = holds_fit(kept, model);
  // A fit made elsewhere: let go of the old estimator state held here.
  if (!own) forget(a, self);
  return own;
}

// ---- out-of-fold predictions ----

// The seed of the folds: the pipeline's own, else the identify pipeline's default.
py::object fold_seed(py::handle pipeline) { return runtime::get_attr_or(pipeline, "random_seed", py::int_(4)); }

void warn_in_sample(py::handle log, const std::string& why) { log.attr("warning")(py::str(why + kInSample)); }

// Why stratified folds cannot be made: a label value with fewer training rows than folds would be
// missing from some fold's training part. Empty when they can.
std::string too_rare_a_class(py::handle np, py::handle y) {
  if (py::len(y) == 0) return "the training split is empty";
  py::tuple found = np.attr("unique")(y, py::arg("return_counts") = true);
  py::object counts = found[1];
  py::object rarest = counts.attr("argmin")();
  const auto rows = get_item(counts, rarest).cast<std::size_t>();
  if (rows >= kFolds) return {};
  return "the label value " + py::repr(get_item(found[0], rarest)).cast<std::string>() + " has " +
         std::to_string(rows) + " training rows, fewer than the " + std::to_string(kFolds) + " folds";
}

// The prediction for every training row by a copy of the estimator fitted on the other folds
// (stratified by label, shuffled by the pipeline's seed); none, with a warning naming why, when a
// label value is too rare for the folds or a fold's fit or prediction fails: the model is then scored
// as given. Predictions outside `classes` raise.
py::object out_of_fold_predictions(Args& a, py::handle pipeline, py::handle model, const py::list& classes) {
  py::handle log = a["log"];
  py::object dataset = dataset_of(pipeline);
  py::object x = dataset.attr("x_train");
  py::object y = dataset.attr("y_train");
  py::object np = a.global("np");
  const std::string rare = too_rare_a_class(np, y);
  if (!rare.empty()) {
    warn_in_sample(log, kNoFolds + rare);
    return py::none();
  }
  py::list rows;
  py::list predictions;
  try {
    // A call-time import, as a function-local one: the module's namespace holds only its documented names.
    py::object folds = runtime::import_module("sklearn.model_selection")
                           .attr("StratifiedKFold")(py::arg("n_splits") = kFolds, py::arg("shuffle") = true,
                                                    py::arg("random_state") = fold_seed(pipeline));
    for (py::handle fold : py::iter(folds.attr("split")(x, y))) {
      auto parts = runtime::unpack(fold, 2);
      py::object fold_model = unfitted_copy(model);
      fold_model.attr("fit")(get_item(x, parts[0]), get_item(y, parts[0]));
      predictions.append(fold_model.attr("predict")(get_item(x, parts[1])));
      rows.append(parts[1]);
    }
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    warn_in_sample(log, kFoldFailed + error_text(e));
    return py::none();
  }
  // Outside the fold block: predictions the model's class cannot give are the caller's error, not a
  // reason to score in sample.
  for (std::size_t i = 0; i < py::len(rows); ++i) {
    predictions[i] = check_predictions(np, model, predictions[i], py::len(rows[i]), classes);
  }
  py::object stacked = np.attr("concatenate")(predictions);
  py::object in_row_order = np.attr("empty_like")(stacked);
  set_item(in_row_order, np.attr("concatenate")(rows), stacked);
  return in_row_order;
}

// ---- one segment ----

struct Validation {
  py::object x;
  py::object y;
  py::object protected_values;
};

// The keywords of a metric call on the validation rows, with the outcome labels and groups read
// afresh; `metric` first when given.
py::dict metric_kwargs(py::handle pipeline, py::handle metric, py::handle pred, const Validation& valid) {
  py::object bias_params = pipeline.attr("store").attr("bias_params");
  return metric_keywords(metric, pred, valid.y, valid.protected_values, bias_params);
}

void measure(Args& a, py::handle self, py::handle pipeline, py::handle label, py::object pred_valid,
             py::object train_indx, py::object valid_indx, const Validation& valid, Results& r) {
  set_item(r.segment_data, label, py::make_tuple(train_indx, valid_indx, pred_valid));
  py::dict fit_metrics;
  set_item(r.segment_fit_metrics, label, fit_metrics);
  // A group missing from the validation rows is measured NaN, without numpy's notices.
  const metrics::QuietEmptyGroups quiet;
  py::object metric_protected = a.global("metric_protected");
  for (py::handle metric : py::iter(self.attr("fit_metrics"))) {
    py::object name = metric.attr("__name__");
    py::object value = get_item(metric(**metric_kwargs(pipeline, {}, pred_valid, valid)), name);
    py::object per_group =
        get_item(metric_protected(**metric_kwargs(pipeline, metric, pred_valid, valid)), name);
    set_item(fit_metrics, name, py::make_tuple(value, per_group));
  }
  py::object bias_metric = self.attr("bias_metric");
  py::object name = bias_metric.attr("__name__");
  set_item(r.segment_bias_metrics_segment, label,
           get_item(bias_metric(**metric_kwargs(pipeline, {}, pred_valid, valid)), name));
  set_item(r.segment_bias_metrics, label,
           get_item(a.global("metric_diff")(**metric_kwargs(pipeline, bias_metric, pred_valid, valid)),
                    name));
  set_item(r.segment_bias_metrics_protected, label,
           get_item(metric_protected(**metric_kwargs(pipeline, bias_metric, pred_valid, valid)),
                    name));
}

struct Scoring {
  py::object model;            // the step's model
  bool per_segment = false;    // train_model_segment
  py::object out_of_fold;      // predictions for every training row, or none
  py::list classes;            // what a prediction may be
};

void fit_segment(Args& a, py::handle self, py::handle pipeline, py::handle segment_labels, py::handle label,
                 const Scoring& scoring, Results& r) {
  py::object mask = get_item(segment_labels, label);
  py::object dataset = dataset_of(pipeline);
  py::object segment_x_train = get_item(dataset.attr("x_train"), mask);
  py::object segment_y_train = get_item(dataset.attr("y_train"), mask);
  py::object segment_protected_train = get_item(dataset.attr("protected_train"), mask);

  py::object split;
  try {
    py::list shares;
    shares.append(py::float_(0.7));
    shares.append(py::float_(0.3));
    shares.append(py::float_(0.0));
    split = a.global("split_dataset")(segment_x_train, shares, py::int_(4));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    r.failed_fit_segment_labels.append(label);
    const std::size_t rows = py::len(segment_x_train);
    r.unmeasured.unsplit.push_back(runtime::repr_text(label) + " with " + std::to_string(rows) +
                                   (rows == 1 ? " row" : " rows"));
    return;
  }
  auto parts = runtime::unpack(split, 3);
  py::object train_indx = parts[0];
  py::object valid_indx = parts[1];
  // A tuple index would address dimensions; the positions select rows.
  py::object list_type = runtime::type_object(&PyList_Type);
  py::object train_rows = list_type(train_indx);
  py::object valid_rows = list_type(valid_indx);
  Validation valid{get_item(segment_x_train, valid_rows), get_item(segment_y_train, valid_rows),
                   get_item(segment_protected_train, valid_rows)};

  py::object predictor = scoring.model;
  if (scoring.per_segment) {
    // A fresh copy per segment: the step's model keeps its own fit, and a segment whose fit fails
    // is not measured with another segment's model.
    try {
      py::object x = get_item(segment_x_train, train_rows);
      py::object y = get_item(segment_y_train, train_rows);
      predictor = unfitted_copy(scoring.model);
      predictor.attr("fit")(x, y);
    } catch (py::error_already_set& e) {
      if (!runtime::is_ordinary(e)) throw;
      r.failed_fit_segment_labels.append(label);
      r.unmeasured.unfitted.push_back(runtime::repr_text(label) + ": " + error_text(e));
      return;
    }
  }

  py::object pred_valid;
  try {
    if (scoring.out_of_fold.is_none()) {
      pred_valid = predictor.attr("predict")(valid.x);
    } else {
      pred_valid = get_item(get_item(scoring.out_of_fold, mask), valid_rows);
    }
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    runtime::log_exception(a["log"], e, py::str(kMeasureFailed));
    r.failed_fit_segment_labels.append(label);
    r.unmeasured.unscored.push_back(runtime::repr_text(label) + ": " + error_text(e));
    return;
  }
  // Unusable predictions end the step: every segment would be scored on them.
  if (scoring.out_of_fold.is_none()) {
    pred_valid = check_predictions(a.global("np"), predictor, pred_valid, py::len(valid.y), scoring.classes);
  }
  try {
    measure(a, self, pipeline, label, pred_valid, train_indx, valid_indx, valid, r);
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    runtime::log_exception(a["log"], e, py::str(kMeasureFailed));
    r.failed_fit_segment_labels.append(label);
    r.unmeasured.unscored.push_back(runtime::repr_text(label) + ": " + error_text(e));
  }
}

}  // namespace

py::object fit_segment_execute(Args& a) {
  py::handle self = a[0];
  py::handle pipeline = a["pipeline"];
  Results r;

  Scoring scoring;
  scoring.model = self.attr("model");
  bool own_fit = false;
  if (!runtime::truthy(scoring.model.attr("model_fitted"))) {
    py::object dataset = dataset_of(pipeline);
    py::object x = dataset.attr("x_train");
    py::object y = dataset_of(pipeline).attr("y_train");
    scoring.model.attr("fit")(x, y);
    remember_fit(a, self, scoring.model);
    own_fit = true;
  } else {
    own_fit = holds_own_fit(a, self, scoring.model);
  }
  scoring.per_segment = runtime::truthy(self.attr("train_model_segment"));
  scoring.classes = training_classes(a, pipeline);

  py::object segment_labels = pipeline.attr("store").attr("segment_labels");
  scoring.out_of_fold = py::none();
  if (own_fit && !scoring.per_segment && runtime::truthy(segment_labels)) {
    scoring.out_of_fold = out_of_fold_predictions(a, pipeline, scoring.model, scoring.classes);
  }
  std::size_t segments = 0;
  for (py::handle item : py::iter(segment_labels)) {
    py::object label = py::reinterpret_borrow<py::object>(item);
    fit_segment(a, self, pipeline, segment_labels, label, scoring, r);
    ++segments;
  }

  py::object store = pipeline.attr("store");
  const std::pair<const char*, py::handle> fields[] = {
      {"segment_data", r.segment_data},
      {"segment_fit_metrics", r.segment_fit_metrics},
      {"segment_bias_metrics", r.segment_bias_metrics},
      {"failed_fit_segment_labels", r.failed_fit_segment_labels},
      {"segment_bias_metrics_segment", r.segment_bias_metrics_segment},
      {"segment_bias_metrics_protected", r.segment_bias_metrics_protected},
  };
  for (const auto& [field, value] : fields) {
    if (runtime::truthy(value)) set_attr(store, field, value);
  }
  if (segments > 0 && py::len(r.segment_bias_metrics) == 0) {
    runtime::raise(PyExc_ValueError, no_segment_measured(segments, r.unmeasured));
  }
  return py::none();
}

}  // namespace vexo::pipelines::steps
