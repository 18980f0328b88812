// vexo_core.dataset_loader: the road by which a caller's table enters the library.
//
// The loader checks its arguments, applies the transforms, re-encodes the bias question through the
// last transform's encoder, divides the rows and takes the protected and label columns out of the
// features. It keeps the initial Dataset (train and validation rows) and the test arrays.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/gather.hpp"
#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "runtime/unpack.hpp"
#include "vexo_core/modules.hpp"
#include "vexo_core/numpy_bridge.hpp"
#include "vexo_core/utils.hpp"

namespace vexo::dataset_loader {

namespace {

using runtime::Args;
using runtime::contains;
using runtime::get_item;
using runtime::set_attr;

// The loader's keywords, in the order in which the factories pass them.
constexpr const char* kLoaderParams[] = {"data", "label", "names_col", "cat_col", "cont_col", "bias_params",
                                         "transforms", "train_valid_test_splits", "random_seed", "name"};

constexpr const char* kNoData =
    "'data' must not be empty. Please pass in the                              dataset to be analyzed";
constexpr const char* kNoLabel =
    "'label' must not be empty. Please pass in the                              label to be predicted";
constexpr const char* kNoNames =
    "'names_col' must not be empty. Please pass in                              the list of column names";
constexpr const char* kNoBiasParams =
    "'bias_params' must not be empty. Please pass in                              the parameters for the "
    "debiasing analysis";
constexpr const char* kProtectedNotFound =
    "'protected' column name from bias_params is not                              found in the dataset";
constexpr const char* kProtectedIsLabel = "'protected' column name from bias_params must not be the 'label' column";

py::object everything() { return py::slice(std::nullopt, std::nullopt, std::nullopt); }

// Text of a list of names for a message: 'a', 'b', 'c'.
std::string listed_names(const std::vector<std::string>& names) {
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
  return listed;
}

// `np.asarray(names, dtype=str)`
py::object text_array(Args& a, py::handle names) {
  return a.global("np").attr("asarray")(names, py::arg("dtype") = a.global("str"));
}

// `np.where(names == name)[0][0]`: the first position of `name`.
py::object first_position(py::handle np, py::handle names, py::handle name) {
  py::object positions = np.attr("where")(runtime::compare(names, name, Py_EQ));
  return get_item(get_item(positions, py::int_(0)), py::int_(0));
}

// Removes the first entry equal to `name` from a name array, when it holds one.
py::object without_name(py::handle np, py::object names, py::handle name) {
  if (!contains(names, name)) return names;
  return np.attr("delete")(names, first_position(np, names, name));
}

// A sequence of row positions as one index (a tuple of positions selects rows, it is not a
// multi-dimensional index), made once for every array it selects from: the array numpy makes of
// the list, when that is an integer or boolean array; the list itself otherwise (numpy reads an
// empty list, say, as no positions, but makes a float array of it).
py::object row_index(py::handle np, py::handle positions) {
  py::list as_list(py::reinterpret_borrow<py::object>(positions));
  py::object index = np.attr("asarray")(as_list);
  const std::string kind = py::str(index.attr("dtype").attr("kind"));
  if (kind == "i" || kind == "b") return index;
  return as_list;
}

// ---- checks ----

// data and label given; the label is kept in its text form.
void check_data_and_label(Args& a) {
  py::handle self = a[0];
  py::handle label = a["label"];
  if (a["data"].is_none()) runtime::raise(PyExc_ValueError, kNoData);
  if (label.is_none()) runtime::raise(PyExc_ValueError, kNoLabel);
  set_attr(self, "label", label);
  if (!py::isinstance<py::str>(label)) set_attr(self, "label", py::str(label));
}

// Names are held in numpy text arrays, which drop a name's trailing NUL characters: "sex\0" would
// become "sex", a column the table does not have.
void check_no_nul_endings(py::handle names_col) {
  for (py::handle name : py::iter(names_col)) {
    py::str text(name);
    const std::string bytes = text.cast<std::string>();
    if (bytes.empty() || bytes.back() != '\0') continue;
    runtime::raise(PyExc_ValueError, "column name " + runtime::repr_text(text) +
                                         " ends in a NUL character, which the loader's arrays of column names "
                                         "drop: rename the column");
  }
}

// The column names as a text array, holding the label.
py::object column_names(Args& a) {
  if (a["names_col"].is_none()) runtime::raise(PyExc_ValueError, kNoNames);
  check_no_nul_endings(a["names_col"]);
  py::object names = text_array(a, a["names_col"]);
  if (!contains(names, a[0].attr("label"))) {
    runtime::raise(PyExc_ValueError, "'label' column name is not found in the dataset");
  }
  return names;
}

struct Columns {
  py::object names;  // every column, in order
  py::object cat_col;
  py::object cont_col;
};

// The categorical and continuous columns as given, or guessed from the table when either is missing.
bool kinds_guessed(Args& a) { return a["cat_col"].is_none() || a["cont_col"].is_none(); }

Columns feature_kinds(Args& a, py::object names, py::handle table) {
  if (kinds_guessed(a)) {
    py::object guessed = a.global("guess_cont_cat_col")(py::arg("data") = table, py::arg("names_col") = names);
    auto kinds = runtime::unpack(guessed, 2);
    return Columns{names, kinds[0], kinds[1]};
  }
  py::object cat_col = text_array(a, a["cat_col"]);
  py::object cont_col = text_array(a, a["cont_col"]);
  return Columns{names, cat_col, cont_col};
}

// The protected column's name as the column names are compared: as text, like the label (a table
// read without a header has the names 0, 1, ... and the protected column may be given as 5).
py::object protected_name(py::handle bias_params) {
  py::object name = bias_params.attr("protected");
  if (py::isinstance<py::str>(name)) return name;
  return py::str(name);
}

void check_bias_params(Args& a, py::handle names) {
  py::handle bias_params = a["bias_params"];
  if (bias_params.is_none()) runtime::raise(PyExc_ValueError, kNoBiasParams);
  py::object name = protected_name(bias_params);
  if (!contains(names, name)) runtime::raise(PyExc_ValueError, kProtectedNotFound);
  if (runtime::equals(name, a[0].attr("label"))) runtime::raise(PyExc_ValueError, kProtectedIsLabel);
}

// The names that occur more than once among `names` (compared as text), each once, in order.
std::vector<std::string> repeated_names(py::handle names) {
  py::dict seen;
  std::vector<std::string> repeated;
  for (py::handle name : py::iter(names)) {
    py::str text(name);
    if (!seen.contains(text)) {
      seen[text] = py::int_(1);
    } else if (seen[text].cast<int>() == 1) {
      seen[text] = py::int_(2);
      repeated.push_back(runtime::repr_text(text));
    }
  }
  return repeated;
}

// Every column has a name of its own: the columns are found by name, and a repeated name selects
// several columns where one is meant, which misaligns the features with their names.
void check_unique_names(Args& a, py::handle names) {
  std::vector<std::string> repeated = repeated_names(names);
  py::handle data = a["data"];
  if (repeated.empty() && runtime::is_instance(data, a.global("pd").attr("DataFrame"))) {
    repeated = repeated_names(data.attr("columns"));
  }
  if (repeated.empty()) return;
  runtime::raise(PyExc_ValueError, "the table has more than one column named " + listed_names(repeated));
}

// The number of rows of a table, when it has a length.
std::optional<std::size_t> row_count(py::handle table) {
  try {
    return py::len(table);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return std::nullopt;
  }
}

void check_rows(Args& a) {
  if (row_count(a["data"]) == std::size_t{0}) runtime::raise(PyExc_ValueError, "the table has no rows");
}

// The table the loader works on: the caller's, or, for a frame whose column labels are not all
// text, the same frame (its columns not copied) with each label in its text form, the form in
// which the loader names columns to the guessing and the transforms.
py::object table_with_text_labels(Args& a) {
  py::object data = py::reinterpret_borrow<py::object>(a["data"]);
  if (!runtime::is_instance(data, a.global("pd").attr("DataFrame"))) return data;
  for (py::handle label : py::iter(data.attr("columns"))) {
    if (!py::isinstance<py::str>(label)) {
      return data.attr("rename")(py::arg("columns") = a.global("str"), py::arg("copy") = false);
    }
  }
  return data;
}

// The label and protected columns name outcomes and groups: categorical, whatever the lists say
// or a guess from few rows says of a 0/1 column (a label-encoding transform must encode them).
Columns with_roles_categorical(Args& a, Columns columns) {
  py::object np = a.global("np");
  py::object label = a[0].attr("label");
  py::object name = protected_name(a["bias_params"]);
  for (py::handle role : {name, label}) {
    while (contains(columns.cont_col, role)) columns.cont_col = without_name(np, columns.cont_col, role);
    if (!contains(columns.cat_col, role)) {
      py::list one;
      one.append(role);
      columns.cat_col = np.attr("concatenate")(py::make_tuple(columns.cat_col, text_array(a, one)));
    }
  }
  return columns;
}

// ---- transforms and re-encoding ----

struct Transformed {
  py::object data;
  py::object encoder;        // the last transform's, or None
  py::object encoded_table;  // what the last transform was given
  py::object given_table;    // the same before its role columns were read by value, for messages
};

// The transform's name for a message: the class's own, or the class of an instance.
std::string transform_name(py::handle transform) {
  py::object name = runtime::get_attr_or(transform, "__name__", py::none());
  if (!py::isinstance<py::str>(name)) name = py::type::of(transform).attr("__name__");
  return name.cast<std::string>();
}

// Whether `transform` is the library's EncodeLabels (the class, a subclass or an instance).
bool is_encode_labels(Args& a, py::handle transform) {
  py::object cls = runtime::import_module("vexo_core.transforms").attr("EncodeLabels");
  if (runtime::is_instance(transform, cls)) return true;
  return py::isinstance<py::type>(transform) && runtime::truthy(a.global("issubclass")(transform, cls));
}

// Whether `transform` encodes with EncodeLabels' own encode, which takes frames only.
bool own_encode(py::handle transform) {
  py::object cls = runtime::import_module("vexo_core.transforms").attr("EncodeLabels");
  return transform.attr("encode").is(cls.attr("encode"));
}

// EncodeLabels keeps only the columns of the two lists: a column in neither would be asked for and
// not found.
void check_columns_listed(const Columns& columns) {
  std::vector<std::string> unlisted;
  for (py::handle name : py::iter(columns.names)) {
    if (!contains(columns.cat_col, name) && !contains(columns.cont_col, name)) {
      unlisted.push_back(runtime::repr_text(name));
    }
  }
  if (unlisted.empty()) return;
  const bool one = unlisted.size() == 1;
  runtime::raise(PyExc_ValueError, std::string(one ? "column " : "columns ") + listed_names(unlisted) +
                                       (one ? " is" : " are") +
                                       " in neither cat_col nor cont_col, and EncodeLabels keeps only the columns "
                                       "of the two lists: name " + (one ? "it" : "each") + " in one of them");
}

// Whether an encoder holds codes of the bias question's columns (an encoder that is not a mapping
// is taken to).
bool encodes_roles(Args& a, py::handle encoder) {
  if (encoder.is_none()) return false;
  if (!py::isinstance<py::dict>(encoder)) return true;
  return contains(encoder, protected_name(a["bias_params"])) || contains(encoder, a[0].attr("label"));
}

// The bias question is encoded through the last transform's encoder only: an encoding transform
// followed by one that returns no encoder would leave it asking for raw values among codes.
void check_encoder_last(const Transformed& out, const std::string& encoding, const std::vector<std::string>& after) {
  if (encoding.empty() || !out.encoder.is_none()) return;
  const std::string later = listed_names(after);
  runtime::raise(PyExc_ValueError, encoding + " must be the last transform: the bias question is encoded through "
                                              "the last transform's encoder, and " + later + " after it " +
                                              (after.size() == 1 ? "gives" : "give") + " none; "
                                              "place " + later + " before " + encoding);
}

py::object with_roles_by_value(Args& a, py::object table, py::handle names);

Transformed apply_transforms(Args& a, const Columns& columns, py::object table) {
  Transformed out{std::move(table), py::none(), py::object(), py::object()};
  py::handle transforms = a["transforms"];
  if (transforms.is_none()) return out;
  std::string encoding;  // the last transform that encoded the bias question's columns
  std::vector<std::string> after;  // the transforms after it
  for (py::handle transform : py::iter(transforms)) {
    out.given_table = out.data;
    if (is_encode_labels(a, transform)) {
      // Any other table EncodeLabels' own encode refuses, and naming the columns would not help it.
      if (runtime::is_instance(out.data, a.global("pd").attr("DataFrame")) || !own_encode(transform)) {
        check_columns_listed(columns);
      }
      out.data = with_roles_by_value(a, out.data, columns.names);
    }
    out.encoded_table = out.data;
    py::object result = transform.attr("encode")(py::arg("data") = out.data, py::arg("cat_col") = columns.cat_col,
                                                 py::arg("cont_col") = columns.cont_col,
                                                 py::arg("bias_params") = a["bias_params"]);
    auto pair = runtime::unpack(result, 2);
    out.data = pair[0];
    out.encoder = pair[1];
    if (row_count(out.data) == std::size_t{0}) {
      runtime::raise(PyExc_ValueError, "no rows are left after " + transform_name(transform));
    }
    if (encodes_roles(a, out.encoder)) {
      encoding = transform_name(transform);
      after.clear();
    } else if (!encoding.empty()) {
      after.push_back(transform_name(transform));
    }
  }
  check_encoder_last(out, encoding, after);
  return out;
}

// ---- columns of numbers ----

// How a column's values read as numbers. numpy reads a frame, or an array of objects, as objects
// wherever one column is no plain numpy number: pandas' nullable columns (Int64, boolean, Float64,
// ...), categories, columns of Python objects, and a bool column beside columns of other numbers.
// Objects are no labels a classifier takes ("Unknown label type").
enum class ColumnKind {
  kNumber,     // a numpy column of numbers, read as it is
  kBool,       // a numpy bool column
  kNullable,   // a nullable column of numbers or bools
  kConverted,  // categories or objects whose values are all numbers or bools
  kOther,      // anything else (text, say), left as it is
};

struct ColumnReading {
  ColumnKind kind = ColumnKind::kOther;
  py::object dtype;   // the numpy type the values read as; none for kOther
  bool gaps = false;  // objects with None or pd.NA among them, which float64 cannot take as they are
};

// The column at position `i` of a frame.
py::object column_of(py::handle frame, std::size_t i) {
  return get_item(frame.attr("iloc"), py::make_tuple(everything(), py::int_(i)));
}

// numpy's kinds of bools, integers and floats.
bool is_real_kind(const std::string& kind) { return kind == "b" || kind == "i" || kind == "u" || kind == "f"; }

// The kinds numpy keeps as they are in an array of numbers: those above and complex numbers.
bool is_real_or_complex_kind(const std::string& kind) { return is_real_kind(kind) || kind == "c"; }

// The numpy type of a nullable column's values (the masked dtypes name it: Int64's is int64), or None
// for any other type.
py::object nullable_values(Args& a, py::handle dtype) {
  if (!runtime::truthy(a.global("pd").attr("api").attr("types").attr("is_extension_array_dtype")(dtype))) {
    return py::none();
  }
  py::object values = runtime::get_attr_or(dtype, "numpy_dtype", py::none());
  if (values.is_none() || !is_real_kind(py::str(values.attr("kind")))) return py::none();
  return values;
}

// The numpy type of a column of Python objects that are all numbers or bools, empty cells (None,
// pd.NA, NaN) among them: pandas' own reading where it makes one, else, for bools among numbers or
// cells pandas leaves as objects, int64, or float64 beside floats or empty cells (read as NaN, as
// in the same column written in float64). None for anything else. `gaps` tells whether an empty
// cell is no float NaN, so that the column must be made NaN there before it converts. With
// `complex_too`, complex numbers count as numbers too, and a column holding one reads as complex128.
py::object objects_dtype(Args& a, py::handle column, bool& gaps, bool complex_too = false) {
  py::object np = a.global("np");
  py::object inferred = column.attr("infer_objects")().attr("dtype");
  const std::string kind = py::str(inferred.attr("kind"));
  if (is_real_kind(kind) || (complex_too && kind == "c")) return inferred;
  if (kind != "O") return py::none();
  py::object np_bool = np.attr("bool_");
  py::object np_integer = np.attr("integer");
  py::object np_floating = np.attr("floating");
  py::object na = a.global("pd").attr("NA");
  bool numbers = false, ints = false, floats = false, complexes = false;
  for (py::handle value : column.attr("to_numpy")()) {
    if (value.is_none() || value.is(na)) {
      gaps = true;
      continue;
    }
    numbers = true;
    if (py::isinstance<py::bool_>(value) || runtime::is_instance(value, np_bool)) continue;
    if (py::isinstance<py::int_>(value) || runtime::is_instance(value, np_integer)) {
      try {
        (void)value.cast<std::int64_t>();
      } catch (py::cast_error&) {
        return py::none();  // no int64 holds it
      }
      ints = true;
      continue;
    }
    if (py::isinstance<py::float_>(value) || runtime::is_instance(value, np_floating)) {
      floats = true;
      continue;
    }
    if (complex_too &&
        (runtime::is_instance(value, a.global("complex")) || runtime::is_instance(value, np.attr("complexfloating")))) {
      complexes = true;
      continue;
    }
    return py::none();
  }
  if (!numbers) return py::none();
  if (complexes) return np.attr("dtype")("complex128");
  return np.attr("dtype")(floats || gaps ? "float64" : ints ? "int64" : "bool");
}

// The numpy type of a column of numpy values, when they are numbers or bools.
py::object numbers_dtype(Args& a, py::handle column) {
  py::object dtype = column.attr("dtype");
  const std::string kind = py::str(dtype.attr("kind"));
  if (is_real_or_complex_kind(kind)) return dtype;
  bool gaps = false;  // numpy's values hold NaN where a cell is empty, never None
  return kind == "O" ? objects_dtype(a, column, gaps) : py::none();
}

// How the column at position `i` of `frame`, of type `dtype`, reads: from its type alone but for
// objects and categories, whose values are read.
ColumnReading reading_of(Args& a, py::handle frame, std::size_t i, py::handle dtype) {
  py::object pd = a.global("pd");
  if (runtime::is_instance(dtype, a.global("np").attr("dtype"))) {
    const std::string kind = py::str(dtype.attr("kind"));
    if (kind == "b") return {ColumnKind::kBool, py::reinterpret_borrow<py::object>(dtype)};
    if (is_real_or_complex_kind(kind)) return {ColumnKind::kNumber, py::reinterpret_borrow<py::object>(dtype)};
    if (kind != "O") return {};
    bool gaps = false;
    py::object values = objects_dtype(a, column_of(frame, i), gaps);
    if (values.is_none()) return {};
    return {ColumnKind::kConverted, values, gaps};
  }
  py::object values = nullable_values(a, dtype);
  if (!values.is_none()) return {ColumnKind::kNullable, values};
  if (!runtime::is_instance(dtype, pd.attr("CategoricalDtype"))) return {};  // text, sparse, intervals, ...
  // Categories of numbers: their values as numpy gives them (NaN where a cell is empty).
  if (numbers_dtype(a, pd.attr("Series")(dtype.attr("categories"))).is_none()) return {};
  values = numbers_dtype(a, pd.attr("Series")(column_of(frame, i).attr("to_numpy")()));
  if (values.is_none()) return {};
  return {ColumnKind::kConverted, values};
}

// A column as a message names it: "label column 'y'".
std::string named_column(const char* role, py::handle name) {
  return std::string(role) + " column " + runtime::repr_text(name);
}

// What a column is to the bias question, for a message.
std::string column_role(Args& a, py::handle name) {
  const char* role = "feature";
  if (runtime::equals(name, a[0].attr("label"))) {
    role = "label";
  } else if (runtime::equals(name, protected_name(a["bias_params"]))) {
    role = "protected";
  }
  return named_column(role, name);
}

// "has 3 empty cells", or nothing for a column without one.
std::optional<std::string> empty_cells(py::handle column) {
  const auto empty = runtime::to_int(column.attr("isna")().attr("sum")()).cast<std::size_t>();
  if (empty == 0) return std::nullopt;
  return "has " + std::to_string(empty) + " empty cell" + (empty == 1 ? "" : "s");
}

// An empty cell of a nullable column has no place among numbers: no value of an integer or bool,
// no group and no outcome. `names` name the columns by position.
void check_no_nullable_gaps(Args& a, py::handle table, py::handle names) {
  if (!runtime::is_instance(table, a.global("pd").attr("DataFrame"))) return;
  py::object dtypes = table.attr("dtypes");
  const std::size_t width = py::len(dtypes);
  const std::size_t named = py::len(names);
  for (std::size_t i = 0; i < width; ++i) {
    py::object dtype = get_item(dtypes.attr("iloc"), py::int_(i));
    if (nullable_values(a, dtype).is_none()) continue;
    py::object column = column_of(table, i);
    std::optional<std::string> empty = empty_cells(column);
    if (!empty) continue;
    py::object name = i < named ? get_item(names, py::int_(i)) : column.attr("name");
    runtime::raise(PyExc_ValueError, column_role(a, name) + " (" + py::str(dtype).cast<std::string>() + ") " +
                                         *empty + ": Dropna drops the rows that have them (transforms=[Dropna, "
                                         "...]), or fill them first");
  }
}

// A column of objects that are all numbers or bools, read as `dtype` (objects_dtype): empty cells
// (None, pd.NA) become NaN first, which float64 takes.
py::object plain_objects(Args& a, py::handle column, py::handle dtype, bool gaps) {
  if (!gaps) return column.attr("astype")(dtype);
  py::object as_nan = column.attr("mask")(column.attr("isna")(), a.global("np").attr("nan"));
  return as_nan.attr("astype")(dtype);
}

// Which columns, by position, the caller named continuous.
using Continuous = std::vector<bool>;

Continuous continuous_positions(py::handle names, py::handle cont_col) {
  Continuous continuous;
  for (py::handle name : py::iter(names)) continuous.push_back(contains(cont_col, name));
  return continuous;
}

bool named_continuous(const Continuous& continuous, std::size_t i) {
  return i < continuous.size() && continuous[i];
}

// A frame with every column whose values are numbers or bools as plain numbers (a bool as 0/1 in
// int64, a nullable column as the numpy type of its values, categories and objects as numpy reads
// their values), so that the arrays made of it are numeric, as for the same table written in int64
// and float64. Left as it is when numpy already reads it as numbers, and a table of bools keeps its
// bools unless one of them is named continuous (the binning takes quantiles, which bools have
// not); columns of other values (a protected column of text, kept apart) stay as they are.
py::object with_plain_columns(Args& a, py::object frame, const Continuous& continuous) {
  py::object dtypes = frame.attr("dtypes");
  const std::size_t width = py::len(dtypes);
  std::vector<ColumnReading> readings;
  bool bools = false, numbers = false, nullable = false, converted = false, continuous_bools = false;
  for (std::size_t i = 0; i < width; ++i) {
    readings.push_back(reading_of(a, frame, i, get_item(dtypes.attr("iloc"), py::int_(i))));
    const ColumnReading& r = readings.back();
    const bool of_bools = r.kind != ColumnKind::kOther && py::str(r.dtype.attr("kind")).cast<std::string>() == "b";
    bools = bools || r.kind == ColumnKind::kBool;
    numbers = numbers || ((r.kind == ColumnKind::kNumber || r.kind == ColumnKind::kConverted) && !of_bools);
    nullable = nullable || r.kind == ColumnKind::kNullable;
    converted = converted || r.kind == ColumnKind::kConverted;
    continuous_bools = continuous_bools || (of_bools && named_continuous(continuous, i));
  }
  if (!nullable && !converted && !(bools && (numbers || continuous_bools))) return frame;
  // Bools stay bools only in a table of bools (pandas' nullable bools have always become 0/1).
  const bool bools_as_int = numbers || nullable || continuous_bools;
  py::object int64 = a.global("np").attr("dtype")("int64");
  py::dict plain;
  std::vector<std::size_t> with_gaps;
  for (std::size_t i = 0; i < width; ++i) {
    const ColumnReading& r = readings[i];
    if (r.kind == ColumnKind::kNumber || r.kind == ColumnKind::kOther) continue;
    if (r.gaps) {
      with_gaps.push_back(i);
      continue;
    }
    const bool as_int = bools_as_int && py::str(r.dtype.attr("kind")).cast<std::string>() == "b";
    if (r.kind == ColumnKind::kBool && !as_int) continue;
    plain[get_item(frame.attr("columns"), py::int_(i))] = as_int ? int64 : r.dtype;
  }
  // A new frame: the caller's is never written.
  py::object out = frame.attr("astype")(plain);
  for (std::size_t i : with_gaps) {
    out.attr("isetitem")(py::int_(i), plain_objects(a, column_of(frame, i), readings[i].dtype, true));
  }
  return out;
}

// The table the arrays are made of: a frame with plain columns (see above); a 2-D array of objects
// whose columns all hold numbers or bools as the array of numbers of the same table (an array of
// objects holding anything else stays as it is: a protected column of text is kept apart later);
// an array of bools as int64 when a column of it is named continuous, as a frame of bools is.
py::object plain_table(Args& a, py::object table, const Continuous& continuous) {
  py::object pd = a.global("pd");
  if (runtime::is_instance(table, pd.attr("DataFrame"))) return with_plain_columns(a, std::move(table), continuous);
  py::object np = a.global("np");
  if (!runtime::is_instance(table, np.attr("ndarray")) || table.attr("ndim").cast<int>() != 2) return table;
  const std::string kind = py::str(table.attr("dtype").attr("kind"));
  if (kind == "b") {
    const bool any_continuous = std::find(continuous.begin(), continuous.end(), true) != continuous.end();
    return any_continuous ? table.attr("astype")(np.attr("int64")) : table;
  }
  if (kind != "O") return table;
  py::object frame = with_plain_columns(a, pd.attr("DataFrame")(table).attr("infer_objects")(), continuous);
  for (py::handle dtype : frame.attr("dtypes")) {
    if (!is_real_or_complex_kind(py::str(dtype.attr("kind")))) return table;
  }
  return np.attr("asarray")(frame);
}

// ---- the protected and label values ----

// The values of the column at `name`'s position among `names` (the loader's own way of finding a
// column): a frame's column by position, or an array's. Nothing when the table has no such column
// (the loader's own indexing raises its error later).
std::optional<py::object> column_at(Args& a, py::handle table, py::handle names, py::handle name) {
  py::object np = a.global("np");
  const std::size_t at = runtime::to_int(first_position(np, names, name)).cast<std::size_t>();
  py::object all_rows = everything();
  if (runtime::is_instance(table, a.global("pd").attr("DataFrame"))) {
    if (at >= py::len(table.attr("columns"))) return std::nullopt;
    return get_item(table.attr("iloc"), py::make_tuple(all_rows, py::int_(at)));
  }
  py::object array = np.attr("asarray")(table);
  if (array.attr("ndim").cast<int>() != 2 || at >= get_item(array.attr("shape"), py::int_(1)).cast<std::size_t>()) {
    return std::nullopt;
  }
  return get_item(array, py::make_tuple(all_rows, py::int_(at)));
}

// ---- role columns whose values are equal but written apart ----

// The cells of a column of objects, grouped by value (as Python compares them: 1 == True == 1.0)
// and by text form (as EncodeLabels encodes them: "1", "True", "1.0"); empty cells are left out.
struct ValueForms {
  py::object by_value;  // each cell's value code, -1 for an empty cell
  py::object by_text;   // each cell's text code
};

// Nothing when no two cells are equal but written apart: then the value codes and the text codes
// number the same groups.
std::optional<ValueForms> equal_values_written_apart(Args& a, py::handle column) {
  py::object pd = a.global("pd");
  py::object np = a.global("np");
  // Text is written one way per value (the common protected column of text): no need to look.
  py::object values = column.attr("to_numpy")();
  if (bridge::all_exact_text(values)) return std::nullopt;
  py::object inferred = pd.attr("api").attr("types").attr("infer_dtype")(column, py::arg("skipna") = true);
  if (runtime::equals(inferred, py::str("string")) || runtime::equals(inferred, py::str("empty"))) {
    return std::nullopt;
  }
  ValueForms forms;
  try {
    forms.by_value = get_item(pd.attr("factorize")(values), py::int_(0));
    py::object texts = column.attr("astype")(a.global("str")).attr("to_numpy")();
    forms.by_text = get_item(pd.attr("factorize")(texts), py::int_(0));
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    return std::nullopt;  // values pandas cannot tell apart (unhashable ones): encoded as before
  }
  py::object filled = runtime::compare(forms.by_value, py::int_(0), Py_GE);
  py::object value_codes = get_item(forms.by_value, filled);
  py::object pairs = value_codes * py::int_(py::len(column)) + get_item(forms.by_text, filled);
  const std::size_t values_count = py::len(np.attr("unique")(value_codes));
  if (py::len(np.attr("unique")(pairs)) == values_count) return std::nullopt;
  return forms;
}

// "1 (120 rows) and True (41 rows), 0 (99 rows) and False (40 rows)": for each value written in
// more than one form, each form as the first cell written so shows it, with the number of cells
// written so.
std::string forms_with_counts(py::handle column, const ValueForms& forms) {
  struct Form {
    std::int64_t value;
    py::object first;
    std::size_t cells;
  };
  std::vector<Form> seen;  // by text code, in the order of first appearance
  std::vector<std::int64_t> values, texts;
  for (py::handle code : forms.by_value.attr("tolist")()) values.push_back(code.cast<std::int64_t>());
  for (py::handle code : forms.by_text.attr("tolist")()) texts.push_back(code.cast<std::int64_t>());
  py::object cells = column.attr("to_numpy")();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0) continue;
    const auto t = static_cast<std::size_t>(texts[i]);
    if (t >= seen.size()) seen.resize(t + 1, Form{-1, py::object(), 0});
    if (seen[t].cells++ == 0) {
      seen[t].value = values[i];
      seen[t].first = get_item(cells, py::int_(i));
    }
  }
  std::string listed;
  std::vector<bool> named(seen.size(), false);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    if (named[t] || seen[t].cells == 0) continue;
    std::vector<std::size_t> same;
    for (std::size_t u = t; u < seen.size(); ++u) {
      if (seen[u].cells != 0 && seen[u].value == seen[t].value) same.push_back(u);
    }
    if (same.size() < 2) continue;
    std::string group;
    for (std::size_t k = 0; k < same.size(); ++k) {
      const Form& form = seen[same[k]];
      named[same[k]] = true;
      group += std::string(k == 0 ? "" : k + 1 == same.size() ? " and " : ", ") +
               runtime::repr_text(form.first) + " (" + std::to_string(form.cells) +
               (form.cells == 1 ? " row)" : " rows)");
    }
    listed += (listed.empty() ? "" : "; ") + group;
  }
  return listed;
}

// A column of floats or complex numbers with every zero written +0: -0.0 equals 0.0, but its text
// form ("-0.0", as `-(x - 1)` writes the zeros of a 0/1 column) is another class to an encoder of
// text forms. Any other column is returned as it is.
py::object without_negative_zeros(Args& a, const py::object& column) {
  py::object dtype = column.attr("dtype");
  py::object values = nullable_values(a, dtype);  // a nullable column's numpy type (Float64's is float64)
  if (values.is_none()) {
    if (!runtime::is_instance(dtype, a.global("np").attr("dtype"))) return column;
    values = dtype;
  }
  const std::string kind = py::str(values.attr("kind"));
  if (kind != "f" && kind != "c") return column;
  // Most columns hold no -0.0: they stay as they are, and the frame is not copied for them.
  py::object np = a.global("np");
  py::object numbers = column.attr("to_numpy")(py::arg("dtype") = values, py::arg("na_value") = np.attr("nan"));
  auto has_negative_zero = [&](const py::object& x) {
    py::object zeros = runtime::bit_and(np.attr("signbit")(x), runtime::compare(x, py::int_(0), Py_EQ));
    return runtime::truthy(zeros.attr("any")());
  };
  const bool negative_zeros =
      has_negative_zero(numbers.attr("real")) || (kind == "c" && has_negative_zero(numbers.attr("imag")));
  if (!negative_zeros) return column;
  return column + py::int_(0);  // -0.0 + 0 is +0.0; NaN and pd.NA stay as they are
}

// A number with every zero part written +0 (-0.0 as 0.0, complex(0, -0.0) as 0j), in its own type;
// nothing for any other value, or a number without such a part.
std::optional<py::object> signless_zero(Args& a, py::handle value) {
  py::object np = a.global("np");
  const bool real = py::isinstance<py::float_>(value) || runtime::is_instance(value, np.attr("floating"));
  const bool complex = !real && (runtime::is_instance(value, a.global("complex")) ||
                                 runtime::is_instance(value, np.attr("complexfloating")));
  if (!real && !complex) return std::nullopt;
  const double re = value.attr("real").cast<double>();
  const double im = complex ? value.attr("imag").cast<double>() : 0.0;
  const bool negative_zero = (re == 0 && std::signbit(re)) || (im == 0 && std::signbit(im));
  if (!negative_zero) return std::nullopt;
  // `x + 0.0` clears the sign of a zero; the type's own constructor keeps the type (np.float32 + 0.0
  // would be a float64).
  py::object cls = py::type::of(value);
  if (real) return cls(py::float_(0.0));
  return cls(a.global("complex")(re + 0.0, im + 0.0));
}

// A column of objects with each number's zero parts written +0 (signless_zero), a new column where a
// cell changes.
py::object objects_without_negative_zeros(Args& a, const py::object& column) {
  py::object values = column.attr("to_numpy")();
  if (bridge::all_exact_text(values)) return column;
  py::list cells;
  bool changed = false;
  for (py::handle cell : values) {
    std::optional<py::object> signless = signless_zero(a, cell);
    changed = changed || signless.has_value();
    cells.append(signless ? *signless : py::reinterpret_borrow<py::object>(cell));
  }
  if (!changed) return column;
  return a.global("pd").attr("Series")(cells, py::arg("index") = column.attr("index"), py::arg("dtype") = "object",
                                       py::arg("name") = column.attr("name"));
}

// A role column as EncodeLabels is to encode it. EncodeLabels encodes each value's text form, and the
// loader checks the groups and outcomes by value: a column whose equal values are written apart
// (1 and True, as `df.loc[mask, "y"] = True` leaves in an int64 column, or JSON records with both 1
// and true; 0.0 and -0.0) would have a group split in two, or a label of more than two classes,
// without a word, and a question in one form (1.0) would miss a column written in another (1). So a
// column whose values are numbers or bools is read by value: objects and categories as the same
// column in numbers (int64, float64 or bool, as the rest of the loader reads them, or complex128),
// and every zero as +0. A column of objects holding other values too has its numbers' zeros written
// +0, and is refused where equal values are written apart, naming the forms; else it stays as it
// is. `column`, at position `at` of `frame`, is never written: what differs from it is a new column.
py::object role_by_value(Args& a, py::handle frame, std::size_t at, const py::object& column, const char* role,
                         py::handle name) {
  py::object dtype = column.attr("dtype");
  const bool objects = runtime::is_instance(dtype, a.global("np").attr("dtype")) &&
                       py::str(dtype.attr("kind")).cast<std::string>() == "O";
  if (!objects && !runtime::is_instance(dtype, a.global("pd").attr("CategoricalDtype"))) {
    return without_negative_zeros(a, column);
  }
  ColumnReading reading;
  if (objects) {
    // As reading_of reads objects, complex numbers too (the rest of the loader reads no complex objects).
    bool gaps = false;
    py::object values = objects_dtype(a, column, gaps, true);
    if (!values.is_none()) reading = {ColumnKind::kConverted, values, gaps};
  } else {
    reading = reading_of(a, frame, at, dtype);  // categories
  }
  if (reading.kind != ColumnKind::kConverted) {
    if (!objects) return column;  // categories of text
    // Numbers among other values (text, say): their zeros read +0, and other values written apart
    // are refused.
    py::object read = objects_without_negative_zeros(a, column);
    std::optional<ValueForms> forms = equal_values_written_apart(a, read);
    if (!forms) return read;
    runtime::raise(PyExc_ValueError, named_column(role, name) +
                                         " holds equal values written apart, which EncodeLabels would encode as "
                                         "different classes: " +
                                         forms_with_counts(read, *forms) +
                                         "; write each value one way (all numbers, say, or all text) before loading");
  }
  return without_negative_zeros(a, plain_objects(a, column, reading.dtype, reading.gaps));
}

// The label and protected columns of a frame read by value (see role_by_value), in a new frame where
// one changes: the caller's `table` is never written.
py::object with_roles_by_value(Args& a, py::object table, py::handle names) {
  if (!runtime::is_instance(table, a.global("pd").attr("DataFrame"))) return table;
  py::object out = table;
  const char* role_kinds[] = {"protected", "label"};
  py::object role_names[] = {protected_name(a["bias_params"]), a[0].attr("label")};
  const std::size_t width = py::len(table.attr("columns"));
  for (int r = 0; r < 2; ++r) {
    const auto at = runtime::to_int(first_position(a.global("np"), names, role_names[r])).cast<std::size_t>();
    if (at >= width) continue;  // the loader's own indexing raises its error later
    py::object column = column_of(out, at);
    py::object read = role_by_value(a, out, at, column, role_kinds[r], role_names[r]);
    if (read.is(column)) continue;
    if (out.is(table)) out = table.attr("copy")(py::arg("deep") = false);
    out.attr("isetitem")(py::int_(at), read);
  }
  return out;
}

struct Role {
  const char* column_kind;  // "protected" or "label"
  py::object name;          // the column's name, as text
  const char* what[2];      // what the two values are, for the message
  py::object values[2];     // the two values of the bias question
};

py::object fitted_form(Args& a, py::handle label_encoder, py::handle table, py::handle name, py::handle value);

// Empty cells of a column that an encoder encodes would become a class of their own ("nan"), one
// the model then learns as a group or an outcome.
void check_no_empty_cells(const Role& role, py::handle column) {
  if (!runtime::has_attr(column, "isna")) return;
  std::optional<std::string> empty = empty_cells(column);
  if (!empty) return;
  runtime::raise(PyExc_ValueError, named_column(role.column_kind, role.name) + " " + *empty +
                                       ", which the encoding would make a class of their own: drop them "
                                       "(Dropna) or fill them first");
}

// Whether `value` is among the classes of `label_encoder`, in the form in which it was fitted;
// nothing when the encoder shows no classes.
std::optional<bool> among_classes(Args& a, py::handle label_encoder, py::handle table, const Role& role,
                                  py::handle value) {
  py::object classes = runtime::get_attr_or(label_encoder, "classes_", py::none());
  if (classes.is_none()) return std::nullopt;
  py::object form = fitted_form(a, label_encoder, table, role.name, value);
  for (py::handle c : py::iter(classes)) {
    if (runtime::same_or_equal(c, form)) return true;
  }
  return false;
}

// The column of a role as its values are checked: in the table the encoder, if any, was fitted on.
struct RoleColumn {
  py::handle table;
  py::object column;
  bool encoded;
};

// Nothing when an encoder does not encode the role's column (its values cannot be compared) or the
// table lacks it.
std::optional<RoleColumn> role_column(Args& a, const Transformed& transformed, py::handle names, const Role& role) {
  py::handle encoder = transformed.encoder;
  const bool encoded = !encoder.is_none();
  if (encoded && (!py::isinstance<py::dict>(encoder) || !contains(encoder, role.name))) return std::nullopt;
  py::handle table = encoded ? transformed.encoded_table : transformed.data;
  std::optional<py::object> column = column_at(a, table, names, role.name);
  if (!column) return std::nullopt;
  return RoleColumn{table, std::move(*column), encoded};
}

// Both values of the bias question occur in their column, so that both groups (or outcomes) have
// rows; `table` is what the encoder, if any, was fitted on. Checked on values as the caller wrote
// them, before any re-encoding would fail on the first one missing.
void check_role_values(Args& a, const Transformed& transformed, py::handle names, const Role& role) {
  std::optional<RoleColumn> found = role_column(a, transformed, names, role);
  if (!found) return;
  py::handle encoder = transformed.encoder;
  auto& [table, column, encoded] = *found;
  if (encoded) check_no_empty_cells(role, column);
  py::object distinct;
  try {
    distinct = a.global("pd").attr("unique")(column);
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    return;  // values pandas cannot tell apart: the analysis finds them as before
  }
  for (int i = 0; i < 2; ++i) {
    py::handle value = role.values[i];
    bool present = false;
    if (encoded) {
      auto among = among_classes(a, get_item(encoder, role.name), table, role, value);
      if (!among) return;
      present = *among;
    } else {
      for (py::handle d : py::iter(distinct)) present = present || runtime::same_or_equal(d, value);
    }
    if (present) continue;
    const std::string named = named_column(role.column_kind, role.name);
    if (std::string_view(role.column_kind) == "label" && py::len(distinct) == 1) {
      runtime::raise(PyExc_ValueError, named + " holds only " + runtime::repr_text(get_item(distinct, py::int_(0))) +
                                           "; both outcomes " + runtime::repr_text(role.values[0]) + " and " +
                                           runtime::repr_text(role.values[1]) + " are needed");
    }
    runtime::raise(PyExc_ValueError, named + " has no row with the " + role.what[i] + " " + runtime::repr_text(value));
  }
}

// Whether a label encoder was fitted on text: its classes are all text.
bool text_classes(Args& a, py::handle label_encoder) {
  py::object classes = runtime::get_attr_or(label_encoder, "classes_", py::none());
  if (classes.is_none()) return false;
  py::object array = a.global("np").attr("asarray")(classes);
  std::string kind = py::str(array.attr("dtype").attr("kind"));
  if (kind == "U" || kind == "S") return true;
  if (kind != "O" || py::len(array) == 0) return false;
  for (py::handle c : py::iter(array)) {
    if (!py::isinstance<py::str>(c)) return false;
  }
  return true;
}

// At most this many of a label's other values are named in a message.
constexpr std::size_t kNamedValues = 5;

// "2 (7 rows), 3 (1 row)": values with their row counts, in the order of `counts` (a value_counts
// result), the first few only.
std::string values_with_counts(py::handle counts) {
  std::string listed;
  std::size_t named = 0;
  for (py::handle item : counts.attr("items")()) {
    if (named == kNamedValues) return listed + ", ...";
    const auto n = runtime::to_int(get_item(item, py::int_(1))).cast<std::size_t>();
    listed += (listed.empty() ? "" : ", ") + runtime::repr_text(get_item(item, py::int_(0))) + " (" +
              std::to_string(n) + (n == 1 ? " row)" : " rows)");
    ++named;
  }
  return listed;
}

// `cells.value_counts(dropna=False)` without pandas' reading of objects that are all numbers as
// numbers, which names None as nan and 2 as 2.0: equal values are counted together under the form
// of the first cell, and each kind of empty cell (None, pd.NA, NaN) apart.
py::object counts_as_written(Args& a, py::handle cells) {
  py::object pd = a.global("pd");
  py::object np = a.global("np");
  py::dict position;
  py::list firsts;
  std::vector<std::size_t> counts;
  for (py::handle cell : cells.attr("to_numpy")()) {
    py::object key = py::reinterpret_borrow<py::object>(cell);
    py::object empty = pd.attr("isna")(cell);
    if ((py::isinstance<py::bool_>(empty) || runtime::is_instance(empty, np.attr("bool_"))) && runtime::truthy(empty)) {
      key = py::make_tuple(py::str("empty"), py::type::of(cell));
    }
    if (!position.contains(key)) {
      position[key] = py::int_(counts.size());
      firsts.append(cell);
      counts.push_back(0);
    }
    ++counts[position[key].cast<std::size_t>()];
  }
  py::list numbers;
  for (std::size_t n : counts) numbers.append(py::int_(n));
  py::object index = pd.attr("Index")(firsts, py::arg("dtype") = "object");
  py::object series = pd.attr("Series")(numbers, py::arg("index") = index);
  return series.attr("sort_values")(py::arg("ascending") = false, py::arg("kind") = "stable");
}

// The counts of the cells of `values` that `picked` (a mask) picks, the cells as the caller wrote
// them in `written` (the table before its columns were made numbers) where that column holds
// objects: an empty cell then reads as None or pd.NA, not as the NaN of its float64 form.
py::object counts_of_picked(Args& a, py::handle written, py::handle names, const Role& role, py::handle values,
                            py::handle picked) {
  std::optional<py::object> column;
  if (!written.is_none()) column = column_at(a, written, names, role.name);
  py::object mask = picked.attr("to_numpy")();
  if (!column || py::str(column->attr("dtype").attr("kind")).cast<std::string>() != "O" ||
      py::len(*column) != py::len(values)) {
    return get_item(values, mask).attr("value_counts")(py::arg("dropna") = false);
  }
  return counts_as_written(a, get_item(a.global("pd").attr("Series")(*column), mask));
}

// The label holds the two outcomes and nothing else: the analysis measures two outcomes, and a
// third value would be learnt as a class of its own, dropped by a repair, or missing from the
// validation rows' classes. With an encoder the values are compared as it encodes them; without
// one they are named as `written` holds them.
void check_only_outcomes(Args& a, const Transformed& transformed, py::handle written, py::handle names,
                         const Role& role) {
  std::optional<RoleColumn> found = role_column(a, transformed, names, role);
  if (!found) return;
  py::handle encoder = transformed.encoder;
  auto& [table, column, encoded] = *found;
  py::object pd = a.global("pd");
  py::object values = pd.attr("Series")(column);
  py::list outcomes;
  for (py::handle value : role.values) outcomes.append(value);
  py::object counts;
  try {
    // Compared by distinct value (a label has few), in the column's own type, as the encoder reads it.
    py::object distinct = pd.attr("Series")(pd.attr("unique")(values));
    py::object compared = distinct;
    if (encoded) {
      py::object label_encoder = get_item(encoder, role.name);
      if (text_classes(a, label_encoder)) compared = distinct.attr("astype")(a.global("str"));
      outcomes = py::list();
      for (py::handle value : role.values) outcomes.append(fitted_form(a, label_encoder, table, role.name, value));
    }
    py::object others = get_item(distinct, ~compared.attr("isin")(outcomes));
    if (py::len(others) == 0) return;
    py::object picked = values.attr("isin")(others);
    // Named as the caller wrote them: before the table was made numbers, or, with an encoder, before
    // its column was read by value (objects that an encoder takes as they are are counted as before).
    const bool objects = py::str(values.attr("dtype").attr("kind")).cast<std::string>() == "O";
    counts = encoded && objects ? get_item(values, picked).attr("value_counts")(py::arg("dropna") = false)
                                : counts_of_picked(a, encoded ? py::handle(transformed.given_table) : written, names,
                                                   role, values, picked);
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    return;  // values pandas cannot count: the analysis finds them as before
  }
  if (py::len(counts) == 0) return;
  try {
    counts = counts.attr("sort_index")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;  // values of kinds that do not sort: the most frequent first
  }
  runtime::raise(PyExc_ValueError, named_column(role.column_kind, role.name) +
                                       " holds values other than the outcomes " + runtime::repr_text(role.values[0]) +
                                       " and " + runtime::repr_text(role.values[1]) + ": " +
                                       values_with_counts(counts));
}

// The bias question can be asked of the transformed table: its protected and label columns hold
// both groups and both outcomes (and, where they are encoded, no empty cells), and the label
// column no other value.
void check_bias_values(Args& a, const Transformed& transformed, py::handle written, py::handle names) {
  py::handle bias_params = a["bias_params"];
  Role groups{"protected", protected_name(bias_params), {"privileged value", "unprivileged value"},
              {bias_params.attr("privileged"), bias_params.attr("unprivileged")}};
  Role outcomes{"label", a[0].attr("label"), {"positive outcome", "negative outcome"},
                {bias_params.attr("positive_outcome_label"), bias_params.attr("negative_outcome_label")}};
  check_role_values(a, transformed, names, groups);
  check_role_values(a, transformed, names, outcomes);
  check_only_outcomes(a, transformed, written, names, outcomes);
}

// `value` as the column `name` of `table` writes it in text, the form EncodeLabels fits on: an
// integer column with a missing value is stored as float, so its 1 reads "1.0". A value that the
// column's type cannot hold unchanged keeps its own text form.
py::object column_text(Args& a, py::handle table, py::handle name, py::handle value) {
  py::object pd = a.global("pd");
  // A zero is compared as +0, as the role columns' own zeros are (role_by_value).
  py::object signless = signless_zero(a, value).value_or(py::reinterpret_borrow<py::object>(value));
  value = signless;  // `signless` holds the reference for the rest of the function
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
  return get_item(as_column.attr("astype")(a.global("str")).attr("iloc"), py::int_(0));
}

// The form in which a label encoder was fitted: a transform that encodes the text form of each
// value (EncodeLabels does) has text classes, and a number such as the outcome label 1 must be
// handed over as the column `name` of `table`, the table the encoder was fitted on, writes it
// ("1", or "1.0" in a float column). Encoders of other kinds get the value as it is.
py::object fitted_form(Args& a, py::handle label_encoder, py::handle table, py::handle name, py::handle value) {
  py::object as_is = py::reinterpret_borrow<py::object>(value);
  if (py::isinstance<py::str>(value)) return as_is;
  return text_classes(a, label_encoder) ? column_text(a, table, name, value) : as_is;
}

// `encoder[column].transform([value])[0]`, with the value in the encoder's fitted form; `table` is
// the data the encoder was fitted on.
py::object reencode(Args& a, py::handle encoder, py::handle table, py::handle column, py::handle value) {
  py::object label_encoder = get_item(encoder, column);
  py::list one;
  one.append(fitted_form(a, label_encoder, table, column, value));
  return get_item(label_encoder.attr("transform")(one), py::int_(0));
}

// The bias question in the codes of the last encoder (unchanged when there is none).
py::object encoded_bias_params(Args& a, const Transformed& transformed) {
  py::object bias_params = py::reinterpret_borrow<py::object>(a["bias_params"]);
  py::handle encoder = transformed.encoder;
  py::handle table = transformed.encoded_table;
  if (encoder.is_none()) return bias_params;
  // Encoders are keyed by column names as text, so a label (or protected column) given as 7 is
  // found as "7"; the record keeps the protected name as given.
  py::object column = protected_name(bias_params);
  py::object privileged = reencode(a, encoder, table, column, bias_params.attr("privileged"));
  py::object unprivileged = reencode(a, encoder, table, column, bias_params.attr("unprivileged"));
  py::object label = a[0].attr("label");
  py::object positive = reencode(a, encoder, table, label, bias_params.attr("positive_outcome_label"));
  py::object negative = reencode(a, encoder, table, label, bias_params.attr("negative_outcome_label"));
  return a.global("BiasParams")(bias_params.attr("protected"), privileged, unprivileged, positive, negative);
}

// ---- text columns ----

// Whether a column's values hold text (str or bytes).
bool holds_text(py::handle np, py::handle column) {
  py::object values = np.attr("asarray")(column);
  const std::string kind = py::str(values.attr("dtype").attr("kind"));
  if (kind == "U" || kind == "S") return true;
  if (kind != "O") return false;
  for (py::handle value : py::iter(values)) {
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) return true;
  }
  return false;
}

// The positions of the table's columns that hold text.
std::vector<std::size_t> text_positions(Args& a, py::handle table) {
  py::object np = a.global("np");
  std::vector<std::size_t> positions;
  // A frame's columns are read by position through iloc (a column each, in its own type); an
  // array's by the same [:, i].
  py::object by_position;
  std::size_t width = 0;
  if (runtime::is_instance(table, a.global("pd").attr("DataFrame"))) {
    by_position = table.attr("iloc");
    width = py::len(table.attr("columns"));
  } else {
    by_position = np.attr("asarray")(table);
    if (by_position.attr("ndim").cast<int>() != 2) return positions;
    width = get_item(by_position.attr("shape"), py::int_(1)).cast<std::size_t>();
  }
  py::object all_rows = everything();
  for (std::size_t i = 0; i < width; ++i) {
    if (holds_text(np, get_item(by_position, py::make_tuple(all_rows, py::int_(i))))) positions.push_back(i);
  }
  return positions;
}

// A model fits numbers: a feature column of text is refused, and so is a label of text, as the
// outcomes are taken as numbers (EncodeLabels makes codes of both). The protected column is
// compared by value and may hold text; tells whether it does.
bool check_text_columns(Args& a, const Transformed& transformed, py::handle names) {
  py::object protected_column = protected_name(a["bias_params"]);
  py::object label = a[0].attr("label");
  std::vector<std::string> features;
  bool label_text = false;
  bool protected_text = false;
  const std::size_t named = py::len(names);
  for (std::size_t at : text_positions(a, transformed.data)) {
    if (at >= named) continue;
    py::object name = get_item(names, py::int_(at));
    if (runtime::equals(name, protected_column)) {
      protected_text = true;
    } else if (runtime::equals(name, label)) {
      label_text = true;
    } else {
      features.push_back(runtime::repr_text(name));
    }
  }
  if (features.empty() && !label_text) return protected_text;
  std::string what;
  if (!features.empty()) {
    what = (features.size() == 1 ? "feature column " : "feature columns ") + listed_names(features) +
           (features.size() == 1 ? " holds" : " hold") + " text, which a model cannot fit";
  }
  if (label_text) {
    what += (what.empty() ? "" : ", and ") + std::string("label column ") + runtime::repr_text(label) +
            " holds text, but the library takes the outcomes as numbers";
  }
  const bool one = features.size() + (label_text ? 1 : 0) == 1;
  std::string how;
  if (!runtime::is_instance(transformed.data, a.global("pd").attr("DataFrame"))) {
    // EncodeLabels refuses an array: the advice given a frame would end in that refusal.
    how = std::string("EncodeLabels encodes ") + (one ? "it" : "them") +
          " but takes a DataFrame only: pass the table as one (pd.DataFrame(array, columns=names_col)) with "
          "EncodeLabels the last transform, or encode the text before loading";
  } else if (transformed.encoder.is_none()) {
    how = std::string("EncodeLabels encodes ") + (one ? "it" : "them") + " (make EncodeLabels the last transform)";
  } else {
    how = std::string("EncodeLabels encodes the columns of cat_col (name ") + (one ? "it" : "them") +
          " there, not in cont_col)";
  }
  runtime::raise(PyExc_ValueError, what + ": " + how);
}

// The data array, every column; or, when the protected column holds text, the array of the other
// columns (numbers, not objects) with the protected column's values apart, as they are but for
// pandas' missing value (see without_pd_na).
struct DataArray {
  py::object array;
  py::object protected_values;  // null when the protected column is in the array
};

// pandas' missing value pd.NA (what a `string` column holds in an empty cell) is neither equal nor
// unequal to anything, so numpy's element-wise comparison of the values with a group fails as a
// whole and no row would be in either group. It is read as None is: its row is in neither group.
py::object without_pd_na(Args& a, py::object values) {
  py::object pd = a.global("pd");
  py::object empty = a.global("np").attr("flatnonzero")(pd.attr("isna")(values));
  py::object na = pd.attr("NA");
  py::object copy;  // the caller's column is never written
  for (py::handle position : empty) {
    if (!get_item(values, position).is(na)) continue;
    if (!copy) copy = values.attr("copy")();
    runtime::set_item(copy, position, py::none());
  }
  return copy ? copy : values;
}

DataArray data_array(Args& a, py::object data, py::handle names, Continuous continuous, bool protected_text) {
  py::object np = a.global("np");
  py::object pd = a.global("pd");
  if (!protected_text) return DataArray{np.attr("asarray")(data), py::object()};
  const auto at = runtime::to_int(first_position(np, names, protected_name(a["bias_params"]))).cast<std::size_t>();
  py::object all_rows = everything();
  if (runtime::is_instance(data, pd.attr("DataFrame"))) {
    py::list others;
    const std::size_t width = py::len(data.attr("columns"));
    for (std::size_t i = 0; i < width; ++i) {
      if (i != at) others.append(py::int_(i));
    }
    py::object by_position = data.attr("iloc");
    py::object protected_values = without_pd_na(a, column_of(data, at).attr("to_numpy")());
    return DataArray{np.attr("asarray")(get_item(by_position, py::make_tuple(all_rows, others))), protected_values};
  }
  // An array of objects: the other columns take the types a frame infers for their values, made
  // plain numbers as a frame's are.
  py::object array = np.attr("asarray")(data);
  py::object protected_values = without_pd_na(a, get_item(array, py::make_tuple(all_rows, py::int_(at))));
  py::object others = np.attr("delete")(array, py::int_(at), py::arg("axis") = 1);
  if (at < continuous.size()) continuous.erase(continuous.begin() + static_cast<std::ptrdiff_t>(at));
  py::object frame = with_plain_columns(a, pd.attr("DataFrame")(others).attr("infer_objects")(), continuous);
  return DataArray{frame.attr("to_numpy")(), protected_values};
}

// ---- division of rows ----

struct Division {
  py::object train;
  py::object valid;
  py::object test;
  bool indexes = false;  // the three are already index arrays
  bool listed = false;   // the caller listed the rows
};

Division unpack_division(py::handle parts) {
  auto three = runtime::unpack(parts, 3);
  return Division{three[0], three[1], three[2]};
}

// Explicit row lists: the shares are their lengths over the total.
py::list shares_of(py::handle division) {
  py::object total = py::int_(0);
  py::list lengths;
  for (py::handle part : py::iter(division)) {
    py::int_ n(py::len(part));
    lengths.append(n);
    total = total + n;
  }
  py::list shares;
  for (py::handle n : lengths) shares.append(n / total);
  return shares;
}

// `split_dataset(array, splits, self.random_seed)`, its parts as index arrays when it is the utils
// module's own function.
Division split_rows(Args& a, py::handle array, py::handle splits) {
  py::object split = a.global("split_dataset");
  py::object seed = a[0].attr("random_seed");
  if (auto parts = utils::split_positions(split, array, splits, seed)) {
    return Division{(*parts)[0], (*parts)[1], (*parts)[2], true};
  }
  return unpack_division(split(array, splits, seed));
}

// Divides the rows as train_valid_test_splits says (shares, or three lists of row positions) and
// records the shares in self.splits.
Division divide_rows(Args& a, py::handle array) {
  py::handle self = a[0];
  py::handle division = a["train_valid_test_splits"];
  set_attr(self, "splits", py::none());
  if (division.is_none()) {
    py::list shares;
    shares.append(py::float_(0.6));
    shares.append(py::float_(0.2));
    shares.append(py::float_(0.2));
    set_attr(self, "splits", shares);
    return split_rows(a, array, self.attr("splits"));
  }
  if (py::isinstance<py::list>(get_item(division, py::int_(0)))) {
    Division parts = unpack_division(division);
    set_attr(self, "splits", shares_of(division));
    parts.listed = true;
    return parts;
  }
  set_attr(self, "splits", get_item(division, everything()));
  return split_rows(a, array, division);
}

// ---- the initial dataset ----

struct Table {
  py::object array;  // the data array: every column, or every column but a protected one kept apart
  py::object protected_values;
  py::object label_values;
  std::optional<std::size_t> protected_at;  // positions of the two columns in the data array
  std::size_t label_at = 0;
  Columns columns;  // the names without the protected and label columns
  py::object features;  // the rows without the two columns, made when first needed
};

// Takes the protected column, then the label column, out of the name lists, and locates both in
// the rows (whose selections leave them out).
Table take_out_protected_and_label(Args& a, DataArray data, Columns columns) {
  py::object np = a.global("np");
  py::object array = std::move(data.array);
  py::object protected_column = protected_name(a[0].attr("bias_params"));
  py::object label = a[0].attr("label");
  py::object protected_at = first_position(np, columns.names, protected_column);
  py::object label_at = first_position(np, columns.names, label);
  py::object protected_values = data.protected_values;
  std::optional<std::size_t> protected_position;
  if (protected_values) {
    // The array lacks the protected column: the label's position counts the columns before it.
    if (runtime::to_int(label_at).cast<std::size_t>() > runtime::to_int(protected_at).cast<std::size_t>()) {
      label_at = runtime::subtract(label_at, py::int_(1));
    }
  } else {
    protected_values = get_item(array, py::make_tuple(everything(), protected_at));
    protected_position = runtime::to_int(protected_at).cast<std::size_t>();
  }
  py::object label_values = get_item(array, py::make_tuple(everything(), label_at));

  // The label's position is read again once the protected column is gone.
  for (py::handle name : {protected_column, label}) {
    columns.names = np.attr("delete")(columns.names, first_position(np, columns.names, name));
    columns.cat_col = without_name(np, columns.cat_col, name);
    columns.cont_col = without_name(np, columns.cont_col, name);
  }
  // The indexing operations above succeeded, so the positions are columns of the array.
  return Table{array, protected_values, label_values, protected_position,
               runtime::to_int(label_at).cast<std::size_t>(), columns, py::object()};
}

// The rows without the two columns. Both leave in one copy: the label's first position among all
// names is the one it keeps among the names without the protected column.
py::handle features_of(Args& a, Table& table) {
  if (!table.features) {
    py::list both;
    if (table.protected_at) both.append(py::int_(*table.protected_at));
    both.append(py::int_(table.label_at));
    table.features = a.global("np").attr("delete")(table.array, both, py::arg("axis") = 1);
  }
  return table.features;
}

struct Rows {
  py::object x;
  py::object y;
  py::object p;
};

// Positions the kernel reads: a C-ordered 1-D int64 array, each in range.
std::optional<std::span<const std::int64_t>> plain_positions(py::handle np, py::handle positions, std::size_t rows) {
  std::optional<std::span<const std::int64_t>> span = bridge::int64_values(np.attr("ndarray"), positions);
  if (!span || !kernels::positions_in_range(*span, rows)) return std::nullopt;
  return span;
}

// `features[positions]`, `label_values[positions]`, `protected_values[positions]`: new arrays of
// the picked rows, in the positions' order. The kernel picks them from the data array in one pass
// where it can read both; numpy indexes (and raises for bad positions) otherwise.
Rows select_rows(Args& a, Table& table, py::handle positions) {
  py::object np = a.global("np");
  // The kernel's view of a data array that it may copy byte by byte.
  std::optional<bridge::PlainMatrix> matrix = bridge::plain_matrix(np.attr("ndarray"), table.array);
  std::optional<std::span<const std::int64_t>> picked;
  if (matrix) picked = plain_positions(np, positions, matrix->view.rows);
  if (!picked) return Rows{get_item(features_of(a, table), positions), get_item(table.label_values, positions),
                           get_item(table.protected_values, positions)};

  std::vector<std::size_t> kept;
  for (std::size_t c = 0; c < matrix->columns; ++c) {
    if (c != table.protected_at && c != table.label_at) kept.push_back(c);
  }
  const std::size_t count = picked->size();
  bridge::NewArray x = bridge::new_array_like(table.array, {count, kept.size()});
  bridge::NewArray y = bridge::new_array_like(table.array, {count});
  const bool apart = !table.protected_at;
  bridge::NewArray p = apart ? bridge::NewArray{get_item(table.protected_values, positions), nullptr}
                             : bridge::new_array_like(table.array, {count});
  const std::size_t label_column[] = {table.label_at};
  const std::size_t protected_column[] = {table.protected_at.value_or(0)};
  {
    // Pure copying between buffers this call holds references to.
    py::gil_scoped_release release;
    kernels::gather_rows(matrix->view, *picked, kept, x.data);
    kernels::gather_rows(matrix->view, *picked, label_column, y.data);
    if (!apart) kernels::gather_rows(matrix->view, *picked, protected_column, p.data);
  }
  return Rows{x.array, y.array, p.array};
}

// The number of `values` equal to `value`, as pandas' isin compares; nothing for values it cannot
// compare so.
std::optional<std::size_t> count_of(py::handle pd, py::handle values, py::handle value) {
  py::list one;
  one.append(value);
  try {
    return runtime::to_int(pd.attr("Series")(values).attr("isin")(one).attr("sum")()).cast<std::size_t>();
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    return std::nullopt;
  }
}

// A model learns both outcomes only from training rows that hold both: a rare outcome whose rows
// all fell into the validation or test rows of a division by shares leaves a model of one class.
// Rows the caller listed are taken as chosen.
void check_training_outcomes(Args& a, const Table& table, const Rows& train, const Division& division) {
  if (division.listed) return;
  py::object pd = a.global("pd");
  py::handle self = a[0];
  py::handle asked = a["bias_params"];
  py::object coded = self.attr("bias_params");
  const char* kinds[] = {"positive_outcome_label", "negative_outcome_label"};
  const char* what[] = {"positive outcome", "negative outcome"};
  py::object distinct;
  try {
    distinct = pd.attr("unique")(train.y);
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    return;  // values pandas cannot tell apart: the analysis finds them as before
  }
  for (int i = 0; i < 2; ++i) {
    py::object outcome = coded.attr(kinds[i]);
    bool in_training = false;
    for (py::handle d : py::iter(distinct)) in_training = in_training || runtime::same_or_equal(d, outcome);
    if (in_training) continue;
    const std::size_t in_table = count_of(pd, table.label_values, outcome).value_or(0);
    runtime::raise(PyExc_ValueError, named_column("label", self.attr("label")) + " has no row with the " + what[i] +
                                         " " + runtime::repr_text(asked.attr(kinds[i])) +
                                         " in the training rows: the table's " + std::to_string(in_table) +
                                         (in_table == 1 ? " such row" : " such rows") +
                                         " fell into the validation or test rows of the split " +
                                         runtime::repr_text(self.attr("splits")) + " (random_seed " +
                                         runtime::repr_text(self.attr("random_seed")) +
                                         "); change train_valid_test_splits or random_seed so that the training "
                                         "rows hold both outcomes");
  }
}

py::object initial_dataset(Args& a, const Columns& columns, const Rows& train, const Rows& valid) {
  py::dict col;
  col["features_col"] = columns.names;
  col["cat_col"] = columns.cat_col;
  col["cont_col"] = columns.cont_col;
  // Rows selected by an index array are new arrays of their own: the dataset's copies.
  return a.global("Dataset")(py::arg("x_train") = train.x, py::arg("y_train") = train.y,
                             py::arg("protected_train") = train.p, py::arg("x_valid") = valid.x,
                             py::arg("y_valid") = valid.y, py::arg("protected_valid") = valid.p,
                             py::arg("col") = col, py::arg("history") = py::list(), py::arg("name") = a["name"]);
}

py::object loader_init(Args& a) {
  py::handle self = a[0];
  check_data_and_label(a);
  py::object names = column_names(a);
  check_unique_names(a, names);
  check_rows(a);
  py::object working = table_with_text_labels(a);
  Columns columns = feature_kinds(a, names, working);
  check_bias_params(a, columns.names);
  columns = with_roles_categorical(a, std::move(columns));
  set_attr(self, "random_seed", a["random_seed"]);

  Transformed transformed = apply_transforms(a, columns, std::move(working));
  check_no_nullable_gaps(a, transformed.data, columns.names);
  const Continuous continuous = continuous_positions(columns.names, columns.cont_col);
  py::object written = transformed.data;  // the values as the caller wrote them, for messages
  transformed.data = plain_table(a, std::move(transformed.data), continuous);
  check_bias_values(a, transformed, written, columns.names);
  const bool protected_text = check_text_columns(a, transformed, columns.names);
  set_attr(self, "encoder", transformed.encoder);
  set_attr(self, "bias_params", encoded_bias_params(a, transformed));

  // The loader keeps no reference to the transformed tables, only to the last one's array.
  transformed.encoded_table = py::object();
  transformed.given_table = py::object();
  written = py::object();
  DataArray data = data_array(a, std::move(transformed.data), columns.names, continuous, protected_text);
  Division division = divide_rows(a, data.array);
  py::object np = a.global("np");
  if (!division.indexes) {
    division = Division{row_index(np, division.train), row_index(np, division.valid), row_index(np, division.test),
                        true, division.listed};
  }
  Table table = take_out_protected_and_label(a, std::move(data), std::move(columns));
  Rows train = select_rows(a, table, division.train);
  Rows valid = select_rows(a, table, division.valid);
  Rows test = select_rows(a, table, division.test);
  check_training_outcomes(a, table, train, division);

  set_attr(self, "initial_dataset", initial_dataset(a, table.columns, train, valid));
  set_attr(self, "history", py::list());
  self.attr("history").attr("append")(self.attr("initial_dataset").attr("get_dataset_history")());
  set_attr(self, "test_data", py::make_tuple(test.x, test.y, test.p));
  set_attr(self, "repaired_datasets", py::list());
  return py::none();
}

// ---- the other methods and the factories ----

py::object get_initial_dataset(Args& a) { return a[0].attr("initial_dataset"); }

py::object get_test_data(Args& a) { return a[0].attr("test_data"); }

// The list's own iterator: entries appended before it is exhausted are still yielded.
py::object get_all_repaired_dataset(Args& a) { return py::iter(a[0].attr("repaired_datasets")); }

py::object get_latest_repaired_dataset(Args& a) { return get_item(a[0].attr("repaired_datasets"), py::int_(-1)); }

py::object insert_repaired_dataset(Args& a) {
  py::handle self = a[0];
  self.attr("repaired_datasets").attr("append")(a["dataset"]);
  self.attr("history").attr("append")(a["dataset"].attr("get_dataset_history")());
  return py::none();
}

py::object make_loader(Args& a, py::handle data, py::handle names_col) {
  py::dict kwargs;
  kwargs["data"] = data;
  for (const char* param : kLoaderParams) {
    if (std::string_view(param) != "data") kwargs[param] = a[param];
  }
  kwargs["names_col"] = names_col;
  return a.global("DatasetLoader")(**kwargs);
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
  py::object frame = a.global("pd").attr("read_csv")(filepath, **py::reinterpret_borrow<py::dict>(a["kwargs"]));
  return make_loader(a, frame, names_or_columns(a, frame));
}

constexpr const char* kFactoryTail =
    "label=None, names_col=None, cat_col=None, cont_col=None, bias_params=None, train_valid_test_splits=None, "
    "transforms=None, random_seed=2, name=None, **kwargs";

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
  cls.def("get_initial_dataset", "self", get_initial_dataset);
  cls.def("get_test_data", "self", get_test_data);
  cls.def("get_all_repaired_dataset", "self", get_all_repaired_dataset);
  cls.def("get_latest_repaired_dataset", "self", get_latest_repaired_dataset);
  cls.def("insert_repaired_dataset", "self, dataset", insert_repaired_dataset,
          {.annotations = {{"dataset", m.attr("Dataset")}}});
  cls.publish();

  runtime::def(m, "dataset_loader_from_pandas", std::string("data=None, ") + kFactoryTail, from_pandas);
  runtime::def(m, "dataset_loader_from_csv", std::string("filepath=None, ") + kFactoryTail, from_csv);
}

}  // namespace vexo::dataset_loader
