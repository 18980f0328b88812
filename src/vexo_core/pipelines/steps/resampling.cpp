// Resampling repair of segments and the repaired datasets it makes.
//
// All row work is numpy's: masks, counts, positions and row selection are whole-array operations,
// the draws are numpy's own generator, and each repaired array is put together by one concatenate.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "runtime/unpack.hpp"
#include "vexo_core/pipelines/steps/tables.hpp"

namespace vexo::pipelines::steps {

namespace {

using runtime::get_item;
using runtime::set_attr;
using runtime::set_item;

constexpr const char* kBiasedListMissing =
    "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
    "ResampleBiasedSegmentsStep";
constexpr const char* kUnbiasedListMissing =
    "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of biased "
    "segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep";
// Each gap is a run of 20 blanks.
constexpr const char* kBiasedMaskMissing =
    "Failed to resample segment during                    ResampleBiasedSegmentsStep because there is no mask"
    "                    to define it in pipeline.store.segment_labels[seg]";
constexpr const char* kUnbiasedMaskMissing =
    "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it in "
    "pipeline.store.segment_labels[seg]";
constexpr const char* kMaskLengthWrong =
    "Length of mask for segment is shorter than the length of the training dataset";

// Where the biased and the unbiased step differ.
struct NamedSegments {
  bool unbiased;
  const char* list_missing;
  const char* mask_missing;
};

constexpr NamedSegments kBiased{false, kBiasedListMissing, kBiasedMaskMissing};
constexpr NamedSegments kUnbiased{true, kUnbiasedListMissing, kUnbiasedMaskMissing};

struct Outcomes {
  py::object positive, negative, privileged, unprivileged;
};

// The resampled parts of every segment, in segment order, and each segment's sample positions.
struct Parts {
  py::list x, y, protected_;
  py::dict positions;
};

py::object class_name(py::handle self) { return py::type::of(self).attr("__name__"); }

bool missing_field(const py::error_already_set& e) { return e.matches(PyExc_AttributeError); }

Outcomes read_outcomes(py::handle store) {
  py::object params = store.attr("bias_params");
  Outcomes o;
  o.positive = params.attr("positive_outcome_label");
  o.negative = params.attr("negative_outcome_label");
  o.privileged = params.attr("privileged");
  o.unprivileged = params.attr("unprivileged");
  return o;
}

// What every resampling run does first: record its threshold, then read the outcome labels and groups.
Outcomes start_resampling(py::handle self, py::handle store) {
  tables::record_thresholds(store, self, class_name(self), {"ratio_resample"});
  return read_outcomes(store);
}

// `np.asarray(mask).dtype`, and whether it is numpy's boolean type.
py::object mask_dtype(Args& a, py::handle mask) { return a.global("np").attr("asarray")(mask).attr("dtype"); }
bool is_boolean(py::handle dtype) { return runtime::equals(dtype.attr("kind"), py::str("b")); }

// The names of all_segment_labels that are not flagged as biased, each once, in their own order (a
// set difference would make the order, and so the repaired split, change from process to process).
py::list unflagged_segments(py::handle store) {
  py::object all_names = store.attr("all_segment_labels");
  py::set seen(store.attr("biased_segment_labels"));
  py::list names;
  for (py::handle name : py::iter(all_names)) {
    if (seen.contains(name)) continue;
    seen.add(name);
    names.append(name);
  }
  return names;
}

// The segment names of this run: the caller's feature_list, else the default computed afresh.
// Empty when a store field of the default is missing (after logging it). The step remembers the
// list it computed, so that the next run computes its default again instead of repairing the
// segments of an older run.
std::optional<py::object> segment_names(Args& a, py::handle store, const NamedSegments& kind) {
  py::handle self = a[0];
  py::object given = self.attr("feature_list");
  py::object computed = recall(a, self);
  if (!given.is_none() && !given.is(computed)) return given;
  py::object names;
  bool nothing_flagged = false;
  try {
    nothing_flagged = !runtime::truthy(store.attr("biased_segment_labels"));
    if (nothing_flagged) {
      // The identify run found no biased segment: nothing to repair, in either kind of step.
      names = py::list();
    } else {
      names = kind.unbiased ? py::object(unflagged_segments(store)) : store.attr("biased_segment_labels");
    }
  } catch (py::error_already_set& e) {
    if (!missing_field(e)) throw;
    runtime::log_exception(a["log"], e, py::str(kind.list_missing));
    return std::nullopt;
  }
  set_attr(self, "feature_list", names);
  remember(a, self, names);
  if (nothing_flagged) {
    a["log"].attr("info")(py::str("{}: no segment was flagged as biased, nothing to repair").format(class_name(self)));
    return std::nullopt;
  }
  return names;
}

// Resamples the rows of one segment of the store's training split and adds them to `parts`.
void resample_segment(Args& a, py::handle pipeline, py::handle store, const Outcomes& o, py::handle name,
                      py::handle mask, Parts& parts) {
  py::handle self = a[0];
  py::object dataset = store.attr("dataset");
  py::object x = get_item(dataset.attr("x_train"), mask);
  py::object y = get_item(dataset.attr("y_train"), mask);
  py::object protected_ = get_item(dataset.attr("protected_train"), mask);
  py::object ratio = self.attr("ratio_resample");
  py::object seed = pipeline.attr("random_seed");
  py::object result = a.global("resample_group")(x, y, protected_, o.positive, o.negative, o.privileged,
                                                  o.unprivileged, ratio, seed);
  auto resampled = runtime::unpack(result, 4);
  parts.x.append(resampled[0]);
  parts.y.append(resampled[1]);
  parts.protected_.append(resampled[2]);
  set_item(parts.positions, name, resampled[3]);
}

// Wraps the joined training arrays with the store dataset's validation split into a repaired
// dataset, appends it to repaired_datasets and records the sample positions.
void add_repaired_dataset(Args& a, py::handle store, const py::object& x, const py::object& y,
                          const py::object& protected_, const Parts& parts) {
  py::object dataset = store.attr("dataset");
  py::object repaired = a.global("make_repaired_dataset")(
      py::arg("parent_dataset") = dataset, py::arg("x_train_r") = x, py::arg("y_train_r") = y,
      py::arg("protected_train_r") = protected_, py::arg("x_valid_r") = dataset.attr("x_valid"),
      py::arg("y_valid_r") = dataset.attr("y_valid"), py::arg("protected_valid_r") = dataset.attr("protected_valid"),
      py::arg("col") = dataset.attr("col"), py::arg("name") = class_name(a[0]));
  store.attr("set_default")("repaired_datasets", py::list());
  store.attr("repaired_datasets").attr("append")(repaired);
  set_attr(store, "resampling_indx", parts.positions);
}

py::object concatenate_rows(Args& a, const py::list& pieces) {
  return a.global("np").attr("concatenate")(pieces, py::arg("axis") = 0);
}

// The repaired dataset of the segments' resampled rows joined in segment order.
void add_joined_parts(Args& a, py::handle store, const Parts& parts) {
  py::object x = concatenate_rows(a, parts.x);
  py::object y = concatenate_rows(a, parts.y);
  py::object protected_ = concatenate_rows(a, parts.protected_);
  add_repaired_dataset(a, store, x, y, protected_, parts);
}

py::object resample_named_segments(Args& a, const NamedSegments& kind) {
  py::handle self = a[0];
  py::handle log = a["log"];
  py::handle pipeline = a["pipeline"];
  py::object store = pipeline.attr("store");
  Outcomes outcomes = start_resampling(self, store);
  std::optional<py::object> names = segment_names(a, store, kind);
  if (!names) return py::none();

  Parts parts;
  for (py::handle name : py::iter(*names)) {
    py::object segment_labels;
    try {
      segment_labels = store.attr("segment_labels");
    } catch (py::error_already_set& e) {
      if (!missing_field(e)) throw;
      runtime::log_exception(log, e, py::str(kind.mask_missing));
      continue;
    }
    py::object mask = get_item(segment_labels, name);
    // A 0/1 integer mask would index rows 0 and 1 over and over instead of selecting the segment.
    py::object dtype = mask_dtype(a, mask);
    if (!is_boolean(dtype)) {
      std::string message =
          py::str("{}: the mask of segment {} in pipeline.store.segment_labels is not boolean (dtype {})")
              .format(class_name(self), name, dtype)
              .cast<std::string>();
      runtime::raise(PyExc_TypeError, message);
    }
    resample_segment(a, pipeline, store, outcomes, name, mask, parts);
  }
  if (py::len(parts.x) == 0) {
    log.attr("warning")(py::str("{}: no segment to resample, nothing to repair").format(class_name(self)));
    return py::none();
  }
  add_joined_parts(a, store, parts);
  return py::none();
}

// The positions a group contributes: drawn with replacement to `target` rows, or its own rows once.
std::array<py::object, 2> draw_pair(py::handle rng, const py::object& target, const py::object& first,
                                    const py::object& second) {
  bool draw = target.cast<long long>() > 0 && py::len(first) > 0 && py::len(second) > 0;
  if (!draw) return {first, second};
  // Two statements: the first group's draw comes first from the generator.
  py::object first_sample = rng.attr("choice")(first, py::arg("size") = target, py::arg("replace") = true);
  py::object second_sample = rng.attr("choice")(second, py::arg("size") = target, py::arg("replace") = true);
  return {first_sample, second_sample};
}

// int(smaller * (1 - ratio) + larger * ratio), in Python's arithmetic for whatever number `ratio` is.
py::object target_size(const py::object& count_a, const py::object& count_b, py::handle ratio) {
  long long a = count_a.cast<long long>();
  long long b = count_b.cast<long long>();
  py::int_ smaller(std::min(a, b));
  py::int_ larger(std::max(a, b));
  return py::int_(smaller * (py::int_(1) - ratio) + larger * ratio);
}

}  // namespace

py::object resample_biased_segments_execute(Args& a) { return resample_named_segments(a, kBiased); }

py::object resample_unbiased_segments_execute(Args& a) { return resample_named_segments(a, kUnbiased); }

py::object resample_custom_segments_execute(Args& a) {
  py::handle self = a[0];
  py::handle log = a["log"];
  py::handle pipeline = a["pipeline"];
  py::object store = pipeline.attr("store");
  Outcomes outcomes = start_resampling(self, store);

  Parts parts;
  for (py::handle entry : py::iter(self.attr("segment_masks").attr("items")())) {
    auto items = runtime::unpack(entry, 2);
    const py::object& name = items[0];
    const py::object& mask = items[1];
    // Longer masks too, not only shorter ones, whatever the message says.
    if (py::len(mask) != py::len(store.attr("dataset").attr("x_train"))) {
      log.attr("warning")(py::str(kMaskLengthWrong));
      continue;
    }
    py::object dtype = mask_dtype(a, mask);
    if (!is_boolean(dtype)) {
      log.attr("warning")(py::str("Mask for segment {} is not boolean (dtype {})").format(name, dtype));
      continue;
    }
    resample_segment(a, pipeline, store, outcomes, name, mask, parts);
  }
  std::size_t accepted = py::len(parts.x);
  if (accepted == 0) return py::none();
  if (accepted == 1) {
    add_repaired_dataset(a, store, parts.x[0], parts.y[0], parts.protected_[0], parts);
    return py::none();
  }
  add_joined_parts(a, store, parts);
  return py::none();
}

py::object resample_group(Args& a) {
  py::object np = a.global("np");
  py::handle label = a["label"];
  py::handle protected_ = a["protected"];
  py::object is_unprivileged = runtime::compare(protected_, a["unprivileged"], Py_EQ);
  py::object is_privileged = runtime::compare(protected_, a["privileged"], Py_EQ);
  py::object is_positive = runtime::compare(label, a["positive_outcome"], Py_EQ);
  py::object is_negative = runtime::compare(label, a["negative_outcome"], Py_EQ);
  // Unprivileged positive, privileged positive, unprivileged negative, privileged negative: the
  // order of the blocks in the result.
  std::array<py::object, 4> groups = {runtime::bit_and(is_unprivileged, is_positive),
                                      runtime::bit_and(is_privileged, is_positive),
                                      runtime::bit_and(is_unprivileged, is_negative),
                                      runtime::bit_and(is_privileged, is_negative)};
  std::array<py::object, 4> counts;
  for (std::size_t i = 0; i < 4; ++i) counts[i] = np.attr("count_nonzero")(groups[i]);

  py::handle ratio = a["ratio"];
  py::object pos_label = target_size(counts[0], counts[1], ratio);
  py::object neg_label = target_size(counts[2], counts[3], ratio);

  // A new generator per call: every call with the same seed starts from the same state.
  py::object rng = np.attr("random").attr("default_rng")(py::arg("seed") = a["random_seed"]);
  std::array<py::object, 4> positions;
  for (std::size_t i = 0; i < 4; ++i) positions[i] = get_item(np.attr("nonzero")(groups[i]), py::int_(0));
  auto [unprivileged_pos, privileged_pos] = draw_pair(rng, pos_label, positions[0], positions[1]);
  auto [unprivileged_neg, privileged_neg] = draw_pair(rng, neg_label, positions[2], positions[3]);
  py::tuple samples = py::make_tuple(unprivileged_pos, privileged_pos, unprivileged_neg, privileged_neg);

  // One selection per array: the four blocks' rows in block order, the same rows as concatenating
  // the four selections.
  py::object rows = np.attr("concatenate")(samples);
  py::object data_r = get_item(a["data"], rows);
  py::object protected_r = get_item(protected_, rows);
  py::object label_r = get_item(label, rows);
  return py::make_tuple(data_r, label_r, protected_r, samples);
}

py::object make_repaired_dataset(Args& a) {
  py::object dataset_type = a.global("Dataset");
  py::dict kwargs;
  kwargs["x_train"] = a["x_train_r"];
  kwargs["y_train"] = a["y_train_r"];
  kwargs["protected_train"] = a["protected_train_r"];
  kwargs["x_valid"] = a["x_valid_r"];
  kwargs["y_valid"] = a["y_valid_r"];
  kwargs["protected_valid"] = a["protected_valid_r"];
  kwargs["col"] = a["col"];
  kwargs["history"] = a["parent_dataset"].attr("history");
  kwargs["name"] = a["name"];
  return dataset_type(**kwargs);
}

}  // namespace vexo::pipelines::steps
