// vexo_core.dataset: one frozen version of the data under analysis.
//
// A Dataset holds the train and validation arrays it is given (no copies) and clears their numpy
// write flag in place, so every other holder of those arrays sees them read-only too.
#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::dataset {

namespace {

using runtime::Args;
using runtime::set_attr;
using runtime::get_item;
using runtime::set_item;

constexpr long kMaxFeatures = 15;

constexpr const char* kNoTrainingRows =
    "DatasetLoader class is attempting to make an                 instance of Dataset class without x_train";
constexpr const char* kFeaturesCut =
    "The training dataset has more than 15 features. We included only the first 15 features in the dataset";

constexpr const char* kArrayFields[] = {"x_train", "y_train", "protected_train",
                                        "x_valid", "y_valid", "protected_valid"};

py::object first_columns_key() {
  return py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt),
                        py::slice(std::nullopt, kMaxFeatures, std::nullopt));
}

// The entries of `names`, in order and with repeats, that are members of `kept`.
py::list kept_names(py::handle names, py::handle kept) {
  py::list out;
  for (py::handle n : py::iter(names)) {
    if (runtime::contains(kept, n)) out.append(n);
  }
  return out;
}

// `hash(array.tobytes())`. A numpy array (the exact type: a subclass may have its own tobytes)
// laid out in C order is hashed where it lies: its bytes are those tobytes would copy.
py::object bytes_hash(py::handle np, py::handle array) {
  if (runtime::is_exactly(array, np.attr("ndarray")) && runtime::truthy(array.attr("flags").attr("c_contiguous"))) {
    if (auto hash = runtime::contiguous_bytes_hash(array)) return py::int_(*hash);
  }
  // One byte string at a time: the extra memory is at most the largest array's data.
  py::object bytes = array.attr("tobytes")();
  return py::int_(py::hash(bytes));
}

// The checksum of each array: the hash of its bytes.
py::dict checksums(Args& a, py::handle self) {
  py::dict checksum;
  py::object np = a.global("np");
  for (const char* field : kArrayFields) checksum[field] = bytes_hash(np, self.attr(field));
  return checksum;
}

// More than 15 features: only the first 15 columns are kept, and the column lists follow them.
void keep_first_features(py::object& x_train, py::object& x_valid, py::handle col) {
  x_train = get_item(x_train, first_columns_key());
  x_valid = get_item(x_valid, first_columns_key());
  py::object features =
      get_item(get_item(col, py::str("features_col")), py::slice(std::nullopt, kMaxFeatures, std::nullopt));
  set_item(col, py::str("features_col"), features);
  features = get_item(col, py::str("features_col"));
  set_item(col, py::str("cat_col"), kept_names(get_item(col, py::str("cat_col")), features));
  set_item(col, py::str("cont_col"), kept_names(get_item(col, py::str("cont_col")), features));
  runtime::print(py::str(kFeaturesCut));
}

py::object dataset_init(Args& a) {
  py::handle self = a[0];
  py::object x_train = py::reinterpret_borrow<py::object>(a["x_train"]);
  py::object x_valid = py::reinterpret_borrow<py::object>(a["x_valid"]);
  py::handle col = a["col"];
  if (x_train.is_none()) runtime::raise(PyExc_ValueError, kNoTrainingRows);

  py::object width = get_item(x_train.attr("shape"), py::int_(1));
  if (runtime::truthy(runtime::compare(width, py::int_(kMaxFeatures), Py_GT)))
    keep_first_features(x_train, x_valid, col);

  set_attr(self, "x_train", x_train);
  set_attr(self, "y_train", a["y_train"]);
  set_attr(self, "protected_train", a["protected_train"]);
  set_attr(self, "x_valid", x_valid);
  set_attr(self, "y_valid", a["y_valid"]);
  set_attr(self, "protected_valid", a["protected_valid"]);
  set_attr(self, "col", col);

  for (const char* field : kArrayFields) set_attr(self.attr(field).attr("flags"), "writeable", py::bool_(false));

  set_attr(self, "distances_train", a["distances_train"]);
  set_attr(self, "indices_train", a["indices_train"]);
  set_attr(self, "distances_valid", a["distances_valid"]);
  set_attr(self, "indices_valid", a["indices_valid"]);

  set_attr(self, "id", a.global("uuid").attr("uuid4")());

  set_attr(self, "checksum", checksums(a, self));
  set_attr(self, "name", a["name"]);

  // The given list (often the shared default) is copied, never appended to.
  py::object history = a["history"].attr("copy")();
  history.attr("append")(py::make_tuple(self.attr("id"), self.attr("name"), self.attr("checksum")));
  set_attr(self, "history", history);
  return py::none();
}

py::object column_pair(Args& a) {
  py::handle self = a[0];
  py::object features = get_item(self.attr("col"), py::str("features_col"));
  py::object positions = a.global("np").attr("where")(runtime::compare(features, a[1], Py_EQ));
  py::object first = get_item(get_item(positions, py::int_(0)), py::int_(0));
  py::object key = py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt), first);
  return py::make_tuple(get_item(self.attr("x_train"), key), get_item(self.attr("x_valid"), key));
}

runtime::Impl attr_getter(const char* field) {
  return [field](Args& a) -> py::object { return a[0].attr(field); };
}

runtime::Impl col_getter(const char* key) {
  return [key](Args& a) -> py::object { return get_item(a[0].attr("col"), py::str(key)); };
}

}  // namespace

void exec(py::module_& m) {
  runtime::import_as(m, "uuid", "uuid");
  runtime::import_as(m, "numpy", "np");

  runtime::ClassBuilder cls(m, "Dataset");
  cls.def("__init__",
          "self, x_train=None, y_train=None, protected_train=None, x_valid=None, y_valid=None, "
          "protected_valid=None, col=None, distances_train=None, indices_train=None, distances_valid=None, "
          "indices_valid=None, history=[], name=None",
          dataset_init);
  cls.def("get_dataset_column_names", "self", col_getter("features_col"));
  cls.def("get_dataset_column", "self, name", column_pair);
  cls.def("get_dataset_cat_col", "self", col_getter("cat_col"));
  cls.def("get_dataset_cont_col", "self", col_getter("cont_col"));
  cls.def("get_dataset_x_train", "self", attr_getter("x_train"));
  cls.def("get_dataset_y_train", "self", attr_getter("y_train"));
  cls.def("get_dataset_protected_train", "self", attr_getter("protected_train"));
  cls.def("get_dataset_x_valid", "self", attr_getter("x_valid"));
  cls.def("get_dataset_y_valid", "self", attr_getter("y_valid"));
  cls.def("get_dataset_protected_valid", "self", attr_getter("protected_valid"));
  cls.def("get_dataset_history", "self", attr_getter("history"));
  cls.def("get_dataset_id", "self", attr_getter("id"));
  cls.def("get_dataset_checksum", "self", attr_getter("checksum"));
  cls.publish();
}

}  // namespace vexo::dataset
