// vexo_core.dataset_loader: the road by which a caller's table enters the library.
//
// The loader checks its arguments, applies the transforms, re-encodes the bias question through the
// last transform's encoder, divides the rows and takes the protected and label columns out of the
// features. It keeps the initial Dataset (train and validation rows) and the test arrays.
#include <string>
#include <string_view>
#include <vector>

#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"
#include "runtime/unpack.hpp"

namespace vexo::dataset_loader {

namespace {

using runtime::Args;
using runtime::set_attr;
using runtime::get_item;
using runtime::contains;

// The loader's keywords, in the order in which the factories pass them.
constexpr const char* kLoaderParams[] = {"data", "label", "names_col", "cat_col", "cont_col", "bias_params",
                                         "transforms", "train_valid_test_splits", "random_seed", "name"};

py::object str_type() { return runtime::type_object(&PyUnicode_Type); }

py::object text_array(Args& a, py::handle names) {
  return a.global("np").attr("asarray")(names, py::arg("dtype") = str_type());
}

// `np.where(names == name)[0][0]`: the first position of `name`.
py::object first_position(Args& a, py::handle names, py::handle name) {
  py::object positions = a.global("np").attr("where")(runtime::compare(names, name, Py_EQ));
  return get_item(get_item(positions, py::int_(0)), py::int_(0));
}

// Removes the first entry equal to `name` from a name array, when it holds one.
py::object without_name(Args& a, py::object names, py::handle name) {
  if (!contains(names, name)) return names;
  return a.global("np").attr("delete")(names, first_position(a, names, name));
}

// `value` as the column `name` of `table` writes it in text, the form EncodeLabels fits on: an
// integer column with a missing value is stored as float, so its 1 reads "1.0". A value that the
// column's type cannot hold unchanged keeps its own text form.
py::object column_text(Args& a, py::handle table, py::handle name, py::handle value) {
  py::object pd = a.global("pd");
  if (!runtime::is_instance(table, pd.attr("DataFrame")) || !contains(table.attr("columns"), name)) {
    return py::str(value);
  }
  py::list one;
  one.append(value);
  py::object as_column;
  try {
    as_column = pd.attr("Series")(one).attr("astype")(get_item(table, name).attr("dtype"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return py::str(value);
  }
  if (!runtime::equals(get_item(as_column.attr("iloc"), py::int_(0)), value)) return py::str(value);
  return get_item(as_column.attr("astype")(str_type()).attr("iloc"), py::int_(0));
}

// The form in which a label encoder was fitted: a transform that encodes the text form of each
// value (EncodeLabels does) has text classes, and a number such as the outcome label 1 must be
// handed over as the column `name` of `table`, the table the encoder was fitted on, writes it
// ("1", or "1.0" in a float column). Encoders of other kinds get the value as it is.
py::object fitted_form(Args& a, py::handle label_encoder, py::handle table, py::handle name, py::handle value) {
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  py::object classes = runtime::get_attr_or(label_encoder, "classes_", py::none());
  if (classes.is_none()) return py::reinterpret_borrow<py::object>(value);
  py::object array = a.global("np").attr("asarray")(classes);
  std::string kind = py::str(array.attr("dtype").attr("kind"));
  bool text = kind == "U" || kind == "S";
  if (kind == "O") {
    text = PyObject_Length(array.ptr()) > 0;
    for (py::handle c : py::iter(array)) {
      if (!PyUnicode_Check(c.ptr())) {
        text = false;
        break;
      }
    }
  }
  if (!text) return py::reinterpret_borrow<py::object>(value);
  return column_text(a, table, name, value);
}

// `encoder[column].transform([value])[0]`, with the value in the encoder's fitted form; `table` is
// the data the encoder was fitted on.
py::object reencode(Args& a, py::handle encoder, py::handle table, py::handle column, py::handle value) {
  py::object label_encoder = get_item(encoder, column);
  py::list one;
  one.append(fitted_form(a, label_encoder, table, column, value));
  return get_item(label_encoder.attr("transform")(one), py::int_(0));
}

// A sequence of row positions used as one index: a tuple of positions selects rows, it is not a
// multi-dimensional index.
py::object rows(py::handle array, py::handle positions) {
  PyObject* as_list = PySequence_List(positions.ptr());
  if (!as_list) runtime::throw_current();
  return get_item(array, py::reinterpret_steal<py::object>(as_list));
}

py::object loader_init(Args& a) {
  py::handle self = a[0];
  py::object data = py::reinterpret_borrow<py::object>(a["data"]);
  py::handle label = a["label"];
  if (data.is_none()) {
    runtime::raise(PyExc_ValueError,
                   "'data' must not be empty. Please pass in the                              dataset to be analyzed");
  }
  if (label.is_none()) {
    runtime::raise(PyExc_ValueError,
                   "'label' must not be empty. Please pass in the                              label to be predicted");
  }
  set_attr(self, "label", label);
  if (!PyUnicode_Check(label.ptr())) set_attr(self, "label", py::str(label));
  py::object stored_label = self.attr("label");

  if (a["names_col"].is_none()) {
    runtime::raise(PyExc_ValueError,
                   "'names_col' must not be empty. Please pass in                              the list of column names");
  }
  py::object names = text_array(a, a["names_col"]);
  if (!contains(names, stored_label)) runtime::raise(PyExc_ValueError, "'label' column name is not found in the dataset");

  py::object cat_col;
  py::object cont_col;
  if (a["cat_col"].is_none() || a["cont_col"].is_none()) {
    auto guessed = runtime::unpack(a.global("guess_cont_cat_col")(py::arg("data") = data, py::arg("names_col") = names), 2);
    cat_col = guessed[0];
    cont_col = guessed[1];
  } else {
    cat_col = text_array(a, a["cat_col"]);
    cont_col = text_array(a, a["cont_col"]);
  }

  py::object bias_params = py::reinterpret_borrow<py::object>(a["bias_params"]);
  if (bias_params.is_none()) {
    runtime::raise(PyExc_ValueError,
                   "'bias_params' must not be empty. Please pass in                              the parameters for "
                   "the debiasing analysis");
  }
  if (!contains(names, bias_params.attr("protected"))) {
    runtime::raise(PyExc_ValueError,
                   "'protected' column name from bias_params is not                              found in the dataset");
  }
  if (runtime::equals(bias_params.attr("protected"), stored_label)) {
    runtime::raise(PyExc_ValueError, "'protected' column name from bias_params must not be the 'label' column");
  }
  set_attr(self, "random_seed", a["random_seed"]);

  py::object encoder = py::none();
  py::object encoded_table;  // what the last transform was given
  py::handle transforms = a["transforms"];
  if (!transforms.is_none()) {
    for (py::handle transform : py::iter(transforms)) {
      encoded_table = data;
      auto result = runtime::unpack(transform.attr("encode")(py::arg("data") = data, py::arg("cat_col") = cat_col,
                                                               py::arg("cont_col") = cont_col,
                                                               py::arg("bias_params") = a["bias_params"]),
                                      2);
      data = result[0];
      encoder = result[1];
    }
  }
  set_attr(self, "encoder", encoder);

  if (!encoder.is_none()) {
    py::object protected_name = bias_params.attr("protected");
    py::object privileged = reencode(a, encoder, encoded_table, protected_name, bias_params.attr("privileged"));
    py::object unprivileged = reencode(a, encoder, encoded_table, protected_name, bias_params.attr("unprivileged"));
    // Encoders are keyed by column names as text, so a label given as 7 is found as "7".
    py::object positive = reencode(a, encoder, encoded_table, stored_label, bias_params.attr("positive_outcome_label"));
    py::object negative = reencode(a, encoder, encoded_table, stored_label, bias_params.attr("negative_outcome_label"));
    bias_params = a.global("BiasParams")(protected_name, privileged, unprivileged, positive, negative);
  }
  encoded_table = py::object();
  set_attr(self, "bias_params", bias_params);

  py::object np = a.global("np");
  py::object array = np.attr("asarray")(data);
  data = py::object();  // the loader keeps no reference to the transformed table
  set_attr(self, "splits", py::none());

  py::handle division = a["train_valid_test_splits"];
  py::object train, valid, test;
  auto assign = [&](std::vector<py::object> parts) {
    train = parts[0];
    valid = parts[1];
    test = parts[2];
  };
  if (division.is_none()) {
    py::list shares;
    shares.append(py::float_(0.6));
    shares.append(py::float_(0.2));
    shares.append(py::float_(0.2));
    set_attr(self, "splits", shares);
    assign(runtime::unpack(a.global("split_dataset")(array, self.attr("splits"), self.attr("random_seed")), 3));
  } else if (PyList_Check(get_item(division, py::int_(0)).ptr())) {
    assign(runtime::unpack(division, 3));
    py::int_ total(0);
    std::vector<py::int_> lengths;
    for (py::handle part : py::iter(division)) {
      Py_ssize_t n = PyObject_Length(part.ptr());
      if (n < 0) runtime::throw_current();
      lengths.emplace_back(n);
      PyObject* sum = PyNumber_Add(total.ptr(), lengths.back().ptr());
      if (!sum) runtime::throw_current();
      total = py::reinterpret_steal<py::int_>(sum);
    }
    py::list shares;
    for (const py::int_& n : lengths) {
      PyObject* share = PyNumber_TrueDivide(n.ptr(), total.ptr());
      if (!share) runtime::throw_current();
      shares.append(py::reinterpret_steal<py::object>(share));
    }
    set_attr(self, "splits", shares);
  } else {
    set_attr(self, "splits", get_item(division, py::slice(std::nullopt, std::nullopt, std::nullopt)));
    assign(runtime::unpack(a.global("split_dataset")(array, division, self.attr("random_seed")), 3));
  }

  py::object all = py::slice(std::nullopt, std::nullopt, std::nullopt);
  py::object protected_name = self.attr("bias_params").attr("protected");
  py::object protected_position = first_position(a, names, protected_name);
  py::object label_position = first_position(a, names, stored_label);
  py::object protected_values = get_item(array, py::make_tuple(all, protected_position));
  py::object label_values = get_item(array, py::make_tuple(all, label_position));

  array = np.attr("delete")(array, protected_position, py::arg("axis") = 1);
  names = np.attr("delete")(names, protected_position);
  cat_col = without_name(a, cat_col, protected_name);
  cont_col = without_name(a, cont_col, protected_name);

  label_position = first_position(a, names, stored_label);
  array = np.attr("delete")(array, label_position, py::arg("axis") = 1);
  names = np.attr("delete")(names, label_position);
  cat_col = without_name(a, cat_col, stored_label);
  cont_col = without_name(a, cont_col, stored_label);

  py::object x_train = rows(array, train), y_train = rows(label_values, train), p_train = rows(protected_values, train);
  py::object x_valid = rows(array, valid), y_valid = rows(label_values, valid), p_valid = rows(protected_values, valid);
  py::object x_test = rows(array, test), y_test = rows(label_values, test), p_test = rows(protected_values, test);

  py::dict col;
  col["features_col"] = names;
  col["cat_col"] = cat_col;
  col["cont_col"] = cont_col;

  set_attr(self, "initial_dataset",
      a.global("Dataset")(py::arg("x_train") = x_train.attr("copy")(), py::arg("y_train") = y_train.attr("copy")(),
                          py::arg("protected_train") = p_train.attr("copy")(),
                          py::arg("x_valid") = x_valid.attr("copy")(), py::arg("y_valid") = y_valid.attr("copy")(),
                          py::arg("protected_valid") = p_valid.attr("copy")(), py::arg("col") = col,
                          py::arg("history") = py::list(), py::arg("name") = a["name"]));
  set_attr(self, "history", py::list());
  self.attr("history").attr("append")(self.attr("initial_dataset").attr("get_dataset_history")());
  set_attr(self, "test_data", py::make_tuple(x_test, y_test, p_test));
  set_attr(self, "repaired_datasets", py::list());
  return py::none();
}

py::object insert_repaired_dataset(Args& a) {
  py::handle self = a[0];
  self.attr("repaired_datasets").attr("append")(a[1]);
  self.attr("history").attr("append")(a[1].attr("get_dataset_history")());
  return py::none();
}

py::object make_loader(Args& a, py::handle data, py::handle names_col) {
  py::dict kwargs;
  kwargs["data"] = data;
  for (const char* param : kLoaderParams) {
    if (std::string_view(param) != "data") kwargs[param] = a[param];
  }
  kwargs["names_col"] = names_col;
  PyObject* loader = PyObject_Call(a.global("DatasetLoader").ptr(), py::tuple().ptr(), kwargs.ptr());
  if (!loader) runtime::throw_current();
  return py::reinterpret_steal<py::object>(loader);
}

py::object names_or_columns(Args& a, py::handle frame) {
  if (!a["names_col"].is_none()) return py::reinterpret_borrow<py::object>(a["names_col"]);
  return frame.attr("columns").attr("values");
}

py::object from_pandas(Args& a) {
  py::handle data = a["data"];
  if (!runtime::is_instance(data, a.global("pd").attr("DataFrame"))) {
    runtime::raise(PyExc_TypeError, "'data' must be a Pandas DataFrame object");
  }
  return make_loader(a, data, names_or_columns(a, data));
}

py::object from_csv(Args& a) {
  py::handle filepath = a["filepath"];
  if (runtime::equals(filepath, py::str(""))) {
    runtime::raise(PyExc_ValueError, "'filepath' must be a valid file path to a csv file");
  }
  py::tuple args = py::make_tuple(filepath);
  PyObject* read = PyObject_Call(a.global("pd").attr("read_csv").ptr(), args.ptr(), a["kwargs"].ptr());
  if (!read) runtime::throw_current();
  py::object frame = py::reinterpret_steal<py::object>(read);
  return make_loader(a, frame, names_or_columns(a, frame));
}

}  // namespace

void exec(py::module_& m) {
  runtime::from_import(m, "typing", {"List"});
  runtime::import_as(m, "pandas", "pd");
  runtime::import_as(m, "numpy", "np");
  runtime::from_import(m, ".biasparams", {"BiasParams"});
  runtime::from_import(m, ".utils", {"guess_cont_cat_col", "split_dataset"});
  runtime::from_import(m, ".dataset", {"Dataset"});

  runtime::ClassBuilder cls(m, "DatasetLoader");
  cls.def("__init__",
          "self, data=None, label=None, names_col=None, cat_col=None, cont_col=None, bias_params=None, "
          "train_valid_test_splits=None, transforms=None, random_seed=2, name=None",
          loader_init, {.annotations = {{"bias_params", m.attr("BiasParams")}}});
  cls.def("get_initial_dataset", "self", [](Args& a) -> py::object { return a[0].attr("initial_dataset"); });
  cls.def("get_test_data", "self", [](Args& a) -> py::object { return a[0].attr("test_data"); });
  cls.def("get_all_repaired_dataset", "self", [](Args& a) -> py::object {
    // The list's own iterator: entries appended before it is exhausted are still yielded.
    PyObject* it = PyObject_GetIter(a[0].attr("repaired_datasets").ptr());
    if (!it) runtime::throw_current();
    return py::reinterpret_steal<py::object>(it);
  });
  cls.def("get_latest_repaired_dataset", "self",
          [](Args& a) -> py::object { return get_item(a[0].attr("repaired_datasets"), py::int_(-1)); });
  cls.def("insert_repaired_dataset", "self, dataset", insert_repaired_dataset,
          {.annotations = {{"dataset", m.attr("Dataset")}}});
  cls.publish();

  const char* tail =
      "label=None, names_col=None, cat_col=None, cont_col=None, bias_params=None, train_valid_test_splits=None, "
      "transforms=None, random_seed=2, name=None, **kwargs";
  runtime::def(m, "dataset_loader_from_pandas", std::string("data=None, ") + tail, from_pandas);
  runtime::def(m, "dataset_loader_from_csv", std::string("filepath=None, ") + tail, from_csv);
}

}  // namespace vexo::dataset_loader
