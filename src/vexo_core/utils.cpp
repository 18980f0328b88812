// vexo_core.utils: splitting, column guessing, biased-group flagging, object files and sample data.
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "kernels/distinct.hpp"
#include "runtime/errors.hpp"
#include "runtime/function.hpp"
#include "runtime/protocols.hpp"
#include "runtime/unpack.hpp"
#include "vexo_core/modules.hpp"
#include "vexo_core/numpy_bridge.hpp"
#include "vexo_core/utils.hpp"

namespace vexo::utils {

namespace {

using runtime::Args;
using runtime::get_item;
using runtime::contains;

constexpr const char* kNumerics[] = {"int16", "int32", "int64", "float16", "float32", "float64"};
constexpr double kDistinctThreshold = 0.001;

py::object call_builtin(Args& a, const char* name, py::handle arg) { return a.global(name)(arg); }

// `len(distinct) / rows < 0.001` with Python's true division (ZeroDivisionError for no rows).
bool below_threshold(std::size_t distinct, py::handle rows) {
  py::object ratio = py::int_(distinct) / rows;
  return runtime::truthy(runtime::compare(ratio, py::float_(kDistinctThreshold), Py_LT));
}

py::object text_array(Args& a, py::handle names) {
  return a.global("np").attr("asarray")(names, py::arg("dtype") = a.global("str"));
}

py::list numeric_dtypes() {
  py::list numerics;
  for (const char* n : kNumerics) numerics.append(py::str(n));
  return numerics;
}

// The kernel's view of a column's values: a 1-D numpy array of one of the numeric types guessing
// counts as numeric (float16 is left to pandas), in native byte order.
std::optional<kernels::Column> numeric_column(py::handle values) {
  const std::optional<kernels::Column> column = bridge::native_column(values);
  if (!column) return std::nullopt;
  switch (column->dtype) {
    case kernels::DType::Int16:
    case kernels::DType::Int32:
    case kernels::DType::Int64:
    case kernels::DType::Float32:
    case kernels::DType::Float64: return column;
    default: return std::nullopt;
  }
}

// The least number of distinct values that is not below the threshold in `rows` rows: the ratio
// as Python's true division of two integers makes it (both exact in a double, one rounding).
std::size_t distinct_limit(std::size_t rows) {
  auto d = static_cast<std::size_t>(kDistinctThreshold * static_cast<double>(rows));
  d = d > 2 ? d - 2 : 0;
  while (static_cast<double>(d) / static_cast<double>(rows) < kDistinctThreshold) ++d;
  return d;
}

enum class Kind { Categorical, Continuous, Unknown };

// What the values alone say of a column of a plain Series (a subclass may count its own way),
// without pandas' unique: a numeric column by its distinct values, counted only as far as the
// threshold needs; a column of exact str is categorical by its type (and its unique could not
// have failed). Unknown for every other column, and for no rows (the ratio's division fails).
Kind kind_of_values(Args& a, py::handle column, std::size_t rows, py::handle rows_obj) {
  if (rows == 0 || !runtime::is_exactly(column, a.global("pd").attr("Series"))) return Kind::Unknown;
  py::object values = column.attr("to_numpy")();
  if (auto numbers = numeric_column(values)) {
    const std::size_t distinct = kernels::distinct_up_to(*numbers, distinct_limit(rows));
    return below_threshold(distinct, rows_obj) ? Kind::Categorical : Kind::Continuous;
  }
  if (bridge::all_exact_text(values)) return Kind::Categorical;
  return Kind::Unknown;
}

// A frame's categorical columns: those with few distinct values, or of a type that is not numeric.
py::list categorical_of_frame(Args& a, py::handle data) {
  py::list numerics = numeric_dtypes();
  py::list categorical;
  py::object rows = py::int_(py::len(data));
  const std::size_t n = py::len(data);
  for (py::handle col : py::iter(data.attr("columns").attr("values"))) {
    py::object column = get_item(data, col);
    const Kind kind = kind_of_values(a, column, n, rows);
    bool is_categorical = kind == Kind::Categorical;
    if (kind == Kind::Unknown) is_categorical = below_threshold(py::len(column.attr("unique")()), rows);
    if (is_categorical || !contains(numerics, column.attr("dtype"))) categorical.append(col);
  }
  return categorical;
}

// An array's categorical columns: those with few distinct values; every column when the array's
// type is not numeric.
py::object categorical_of_array(Args& a, py::handle data, py::handle names_col) {
  py::object np = a.global("np");
  py::object shape = data.attr("shape");
  py::object width = get_item(shape, py::int_(1));
  py::object rows = get_item(shape, py::int_(0));
  // Not numeric: the values decide nothing (and np.unique cannot sort None among text). Without
  // rows a column's ratio still fails, as it does for a frame.
  if (!contains(numeric_dtypes(), data.attr("dtype"))) {
    if (runtime::truthy(width)) below_threshold(0, rows);
    return names_col.attr("copy")();
  }
  py::object all = py::slice(std::nullopt, std::nullopt, std::nullopt);
  py::list categorical;
  for (py::handle i : py::iter(call_builtin(a, "range", width))) {
    py::object column = get_item(data, py::make_tuple(all, i));
    if (below_threshold(py::len(np.attr("unique")(column)), rows)) categorical.append(get_item(names_col, i));
  }
  return categorical;
}

// The pair (categorical, continuous) as text arrays. Membership is decided by sets, as before; the
// order is then made reproducible: the order of names_col, then (frame labels outside names_col) the
// order in which the frame listed them.
py::object in_names_order(Args& a, py::handle categorical, py::handle names_col) {
  py::object categorical_set = call_builtin(a, "set", categorical);
  py::object all_names = call_builtin(a, "set", names_col);
  py::object continuous_set = all_names - categorical_set;

  // For each member, the object the set holds (the first of equal names), so the text forms of
  // the result are exactly those of the set's members.
  py::dict categorical_members;
  for (py::handle name : py::iter(categorical)) {
    if (!categorical_members.contains(name)) categorical_members[name] = name;
  }
  py::list categorical_out;
  py::list continuous_out;
  py::set emitted;
  for (py::handle name : py::iter(names_col)) {
    if (contains(emitted, name)) continue;
    if (categorical_members.contains(name)) {
      categorical_out.append(categorical_members[name]);
      emitted.add(name);
    } else if (contains(continuous_set, name)) {
      continuous_out.append(name);
      emitted.add(name);
    }
  }
  for (py::handle name : py::iter(categorical)) {
    if (contains(emitted, name)) continue;
    categorical_out.append(name);
    emitted.add(name);
  }
  // Categorical first, as the expression reads (C++ leaves the order of call arguments open).
  py::object categorical_names = text_array(a, categorical_out);
  py::object continuous_names = text_array(a, continuous_out);
  return py::make_tuple(categorical_names, continuous_names);
}


py::object guess_cont_cat_col(Args& a) {
  py::handle data = a["data"];
  py::handle names_col = a["names_col"];
  py::object categorical = py::list();
  if (runtime::is_instance(data, a.global("pd").attr("DataFrame"))) {
    categorical = categorical_of_frame(a, data);
  } else if (runtime::is_instance(data, a.global("np").attr("ndarray"))) {
    categorical = categorical_of_array(a, data, names_col);
  }
  return in_names_order(a, categorical, names_col);
}

// Name lookup as the module's functions make it: the module's globals, then builtins.
class Globals {
 public:
  explicit Globals(py::dict globals) : globals_(std::move(globals)) {}
  py::object operator()(const char* name) const {
    if (globals_.contains(name)) return globals_[name];
    return py::module_::import("builtins").attr(name);
  }

 private:
  py::dict globals_;
};

bool own_train_test_split(py::handle train_test_split) {
  return runtime::is_original(train_test_split, "sklearn.model_selection", "train_test_split");
}

// The positions 0 .. n-1 to split. When the module holds scikit-learn's own train_test_split, an
// arange: it splits an array into arrays of exactly the positions it splits a range into (as lists),
// without taking the range apart element by element. A replacement gets the range.
py::object positions(const Globals& global, py::handle train_test_split, Py_ssize_t n) {
  if (own_train_test_split(train_test_split)) return global("np").attr("arange")(n);
  return global("range")(py::int_(n));
}

// A part of the split as a tuple of Python ints, whether the split made a list or an array.
py::object as_tuple(const Globals& global, py::handle part) {
  py::object tuple_type = global("tuple");
  if (runtime::is_instance(part, global("np").attr("ndarray"))) return tuple_type(part.attr("tolist")());
  return tuple_type(part);
}

// The three parts as the split made them (arrays of positions when scikit-learn's own split
// splits an arange; the one test position n-1 of a zero test share as a one-element list).
std::array<py::object, 3> split_parts(const Globals& global, py::handle df, py::handle splits, py::handle seed) {
  py::object v = get_item(splits, py::int_(1));
  py::object t = get_item(splits, py::int_(2));
  py::object train_test_split = global("train_test_split");
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(df));

  if (runtime::equals(t, py::int_(0))) {
    py::object parts = train_test_split(positions(global, train_test_split, n - 1), py::arg("test_size") = v,
                                        py::arg("random_state") = seed);
    auto train_valid = runtime::unpack(parts, 2);
    py::list last;
    last.append(py::int_(n - 1));
    return {train_valid[0], train_valid[1], last};
  }
  py::object parts = train_test_split(positions(global, train_test_split, n), py::arg("test_size") = t,
                                      py::arg("random_state") = seed);
  auto rest_test = runtime::unpack(parts, 2);
  py::object valid_share = v / (py::int_(1) - t);
  py::object second =
      train_test_split(rest_test[0], py::arg("test_size") = valid_share, py::arg("random_state") = seed);
  auto train_valid = runtime::unpack(second, 2);
  return {train_valid[0], train_valid[1], rest_test[1]};
}

py::object split_dataset(Args& a) {
  Globals global(a.globals());
  auto parts = split_parts(global, a["df"], a["splits"], a["random_seed"]);
  // Each part a tuple, in order (the conversions cannot fail, but keep Python's order anyway).
  py::object train = as_tuple(global, parts[0]);
  py::object valid = as_tuple(global, parts[1]);
  py::object test = as_tuple(global, parts[2]);
  return py::make_tuple(train, valid, test);
}

py::object save_obj(Args& a) {
  py::object filename = a["path"] + a["name"] + py::str(".pkl");
  // Pickle before the file is opened: opening for writing empties it, so an object that cannot be
  // pickled would otherwise destroy what the file held.
  py::object payload = a.global("pickle").attr("dumps")(a["obj"], py::arg("protocol") = 4);
  runtime::with_context(a.global("open")(filename, py::str("wb")),
                        [&](py::handle file) { file.attr("write")(payload); });
  return py::none();
}

py::object load_obj(Args& a) {
  py::object leaf = a["name"] + py::str(".pkl");
  py::object result;
  runtime::with_context(a.global("open")(a["path"] / leaf, py::str("rb")),
                        [&](py::handle file) { result = a.global("pickle").attr("load")(file); });
  return result;
}

py::object flag_biased_groups(Args& a) {
  py::object isnan = a.global("np").attr("isnan");
  py::dict known;
  for (py::handle item : py::iter(a["metric_group"].attr("items")())) {
    auto pair = runtime::unpack(item, 2);
    if (!runtime::truthy(isnan(pair[1]))) known[pair[0]] = pair[1];
  }
  py::object group_size_biased = a.global("int")(py::int_(py::len(known)) * a["cutoff"]);

  // Python's sort is stable also in reverse: equal values keep the input's order.
  py::object ranked = a.global("sorted")(known, py::arg("key") = known.attr("get"), py::arg("reverse") = true);
  py::object top_biased = get_item(ranked, py::slice(py::none(), group_size_biased, py::none()));
  py::list flagged;
  for (py::handle label : py::iter(top_biased)) {
    if (runtime::truthy(runtime::compare(known[label], py::int_(0), Py_GT))) flagged.append(label);
  }
  return flagged;
}

py::object get_sample_data_path(Args& a) {
  py::object package = get_item(a.global("sys").attr("modules"), py::str("vexo_core"));
  py::object path = a.global("Path")(package.attr("__file__"));
  py::object parent = path.attr("parent");
  if (runtime::truthy(path.attr("name").attr("endswith")(".py"))) return parent / a["folder_name"];
  return parent / py::str("vexo_core") / a["folder_name"];
}

// The sample's name as one exact text: a str subclass could show one text to a check and another
// to open (os.fspath reads the str itself, str() its __str__).
py::str sample_name_text(py::handle filename) {
  py::object text = py::str(filename);
  return runtime::steal_or_throw(PyUnicode_FromObject(text.ptr()));
}

[[noreturn]] void refuse_sample_name(py::handle filename) {
  runtime::raise(PyExc_ValueError, "'filename' must name a sample inside the sample data folder: " +
                                       runtime::repr_text(filename));
}

// A sample lies inside the sample folder: an absolute name, or one with a ".." part (which climbs
// out of the folder, or out of a linked folder inside it), could read any file on the machine.
void check_sample_name(Args& a, const py::str& text) {
  py::object path = a.global("Path")(text);
  bool outside = runtime::truthy(path.attr("anchor"));
  for (py::handle part : py::iter(path.attr("parts"))) {
    outside = outside || runtime::equals(part, py::str(".."));
  }
  if (outside) refuse_sample_name(text);
}

// The file to open: the name within the folder with every link resolved, refused when that leads
// outside the folder (a link inside it may point anywhere).
py::object sample_path(py::handle folder, const py::str& text) {
  py::object resolved_folder = folder.attr("resolve")();
  py::object path = (folder / text).attr("resolve")();
  if (!runtime::truthy(path.attr("is_relative_to")(resolved_folder))) refuse_sample_name(text);
  return path;
}

// The body of `with open(path, "rb") as file:` reading a sample by its kind.
py::object read_sample(Args& a, py::handle file, const py::str& filename) {
  if (runtime::truthy(filename.attr("endswith")(".pkl"))) return a.global("pickle").attr("load")(file);
  if (runtime::truthy(filename.attr("endswith")(".csv"))) return a.global("pd").attr("read_csv")(file);
  // Such a name used to give back the (already closed) file object itself.
  runtime::raise(PyExc_ValueError, "'filename' must name a .pkl or .csv sample: " + runtime::repr_text(filename));
}

py::object load_sample(Args& a) {
  py::str filename = sample_name_text(a["filename"]);
  check_sample_name(a, filename);
  py::object folder = a.global("_get_sample_data_path")();
  if (runtime::truthy((folder / (filename + py::str(".pkl"))).attr("exists")())) {
    filename = filename + py::str(".pkl");
  } else if (runtime::truthy((folder / (filename + py::str(".csv"))).attr("exists")())) {
    filename = filename + py::str(".csv");
  }
  py::object result;
  runtime::with_context(a.global("open")(sample_path(folder, filename), py::str("rb")),
                        [&](py::handle file) { result = read_sample(a, file, filename); });
  return result;
}

}  // namespace

std::optional<std::array<py::object, 3>> split_positions(py::handle split, py::handle df, py::handle splits,
                                                         py::handle seed) {
  if (!runtime::is_native(split, &split_dataset)) return std::nullopt;
  Globals global(split.attr("__globals__"));
  if (!own_train_test_split(global("train_test_split"))) return std::nullopt;
  auto parts = split_parts(global, df, splits, seed);
  py::object np = global("np");
  for (py::object& part : parts) part = np.attr("asarray")(part, py::arg("dtype") = np.attr("int64"));
  return parts;
}

void exec(py::module_& m) {
  runtime::from_import(m, "pathlib", {"Path"});
  runtime::import_as(m, "pickle", "pickle");
  runtime::import_as(m, "sys", "sys");
  runtime::from_import(m, "typing", {"Any"});
  runtime::import_as(m, "pandas", "pd");
  runtime::import_as(m, "numpy", "np");
  runtime::from_import(m, "sklearn.model_selection", {"train_test_split"});

  runtime::def(m, "guess_cont_cat_col", "data=None, names_col=None", guess_cont_cat_col);
  runtime::def(m, "split_dataset", "df, splits, random_seed", split_dataset);
  runtime::def(m, "save_obj", "obj, name, path", save_obj);
  runtime::def(m, "load_obj", "name, path", load_obj);
  runtime::def(m, "flag_biased_groups", "metric_group, cutoff", flag_biased_groups);
  runtime::def(m, "_get_sample_data_path", "folder_name='sample_data'", get_sample_data_path,
               {.annotations = {{"return", m.attr("Path")}}});
  py::object str_type = runtime::type_object(&PyUnicode_Type);
  runtime::def(m, "load_sample", "filename", load_sample,
               {.annotations = {{"filename", str_type}, {"return", m.attr("Any")}}});
}

}  // namespace vexo::utils
