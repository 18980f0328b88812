// vexo_core.transforms: the ready-made transforms a caller hands to the dataset loader.
//
// A transform's `encode` takes the keywords data, cat_col, cont_col and bias_params and returns
// the pair (new data, encoder or None). Both classes hold no state: their operations are static.
#include <optional>
#include <string>

#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "runtime/unpack.hpp"
#include "vexo_core/modules.hpp"
#include "vexo_core/numpy_bridge.hpp"
#include "vexo_core/transforms.hpp"

namespace vexo::transforms {

namespace {

using runtime::Args;
using runtime::get_item;
using runtime::set_item;

constexpr const char* kCatColMessage =
    "'cat_col' must not be empty. Please pass in the                              "
    "list of columns with categorical data ";
constexpr const char* kContColMessage =
    "'cont_col' must not be empty. Please pass in the                             "
    "list of columns with continuous data ";

void check_columns(Args& a) {
  if (a["cat_col"].is_none()) runtime::raise(PyExc_ValueError, kCatColMessage);
  if (a["cont_col"].is_none()) runtime::raise(PyExc_ValueError, kContColMessage);
}

// `data.loc[:, cont_col]`
py::object continuous_part(py::handle data, py::handle cont_col) {
  return get_item(data.attr("loc"), py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt), cont_col));
}

py::object concat_columns(Args& a, py::handle left, py::handle right) {
  py::list parts;
  parts.append(left);
  parts.append(right);
  return a.global("pd").attr("concat")(parts, py::arg("axis") = 1);
}

// The same join of two frames made here and used once: their blocks need no copy of their own,
// since the frame returned is copied from the join.
py::object concat_own_columns(Args& a, py::handle left, py::handle right) {
  py::list parts;
  parts.append(left);
  parts.append(right);
  return a.global("pd").attr("concat")(parts, py::arg("axis") = 1, py::arg("copy") = false);
}

// The int64 columns of the join (the continuous ones of that type, then every categorical
// column's codes) as one frame over one int64 block, for a frame of distinct column names, each
// continuous name one of them, and codes that are int64 arrays of the frame's length; with the
// other continuous names. The join then holds one block per type already, so pandas joins without
// merging blocks: the same frame, made without the two transient copies of the merge (at a
// million rows a third of the loader's peak memory).
struct IntegerBlock {
  py::object frame;
  py::list others;
};

std::optional<IntegerBlock> integer_block(Args& a, py::handle data, py::handle cont_col, py::handle cat_col,
                                          py::handle codes) {
  py::object pd = a.global("pd");
  py::object np = a.global("np");
  if (!py::type::of(data).is(pd.attr("DataFrame")) || py::len(codes) == 0) return std::nullopt;
  py::object names = data.attr("columns");
  if (!runtime::truthy(names.attr("is_unique"))) return std::nullopt;
  py::list both;
  for (py::handle name : py::iter(cont_col)) both.append(name);
  for (py::handle name : py::iter(cat_col)) both.append(name);
  if (!runtime::truthy(pd.attr("Index")(both).attr("is_unique"))) return std::nullopt;
  const Py_ssize_t rows = py::len(data);
  py::object int64 = np.attr("dtype")("int64");
  for (py::handle c : codes) {
    if (!runtime::is_exactly(c, np.attr("ndarray")) || py::len(c.attr("shape")) != 1 ||
        static_cast<Py_ssize_t>(py::len(c)) != rows ||
        !runtime::equals(c.attr("dtype"), int64)) {
      return std::nullopt;
    }
  }
  IntegerBlock out;
  py::list int_names;
  py::list int_columns;
  for (py::handle name : py::iter(cont_col)) {
    if (!runtime::contains(names, name)) return std::nullopt;
    py::object column = get_item(data, name);
    if (runtime::equals(column.attr("dtype"), int64)) {
      int_names.append(name);
      int_columns.append(column.attr("to_numpy")());
    } else {
      out.others.append(name);
    }
  }
  for (py::handle name : py::iter(cat_col)) int_names.append(name);
  for (py::handle c : codes) int_columns.append(c);
  py::object block = np.attr("empty")(py::make_tuple(py::len(int_columns), rows), py::arg("dtype") = int64);
  for (Py_ssize_t k = 0; k < static_cast<Py_ssize_t>(py::len(int_columns)); ++k) {
    set_item(block, py::int_(k), int_columns[static_cast<std::size_t>(k)]);
  }
  out.frame = pd.attr("DataFrame")(block.attr("T"), py::arg("index") = data.attr("index"),
                                   py::arg("columns") = int_names, py::arg("copy") = false);
  return out;
}

// Whether `func` is the function `code_name` written in the module `module`: the library's own,
// not a caller's replacement or a wrapper around it (those carry code of their own).
bool written_in(py::handle func, const char* module, const char* code_name) {
  py::object code = runtime::get_attr_or(func, "__code__", py::none());
  if (code.is_none()) return false;
  py::object file = runtime::get_attr_or(py::module_::import(module), "__file__", py::none());
  return runtime::equals(code.attr("co_name"), py::str(code_name)) && runtime::equals(code.attr("co_filename"), file);
}

// Whether `func` is `code_name` of `module` as is, or behind a wrapper of `wrapper_module` (a
// decorator of the library that keeps the wrapped function as __wrapped__).
bool own_function(py::handle func, const char* module, const char* code_name, const char* wrapper_module) {
  if (written_in(func, module, code_name)) return true;
  const bool wrapped = written_in(func, wrapper_module, "wrapper") || written_in(func, wrapper_module, "wrapped");
  return wrapped && written_in(runtime::get_attr_or(func, "__wrapped__", py::none()), module, code_name);
}

// `notna(frame).all(axis=1)`, the rows pandas' own DataFrame.dropna keeps, read column by column:
// bools and integers are never missing, floats where NaN, text (exact str) never; any other column
// is asked with its own `notna`. Nothing for a subclass (it may have its own dropna or columns),
// when DataFrame.dropna is not pandas' own, or when pandas counts infinities as missing.
std::optional<py::object> complete_rows(Args& a, py::handle frame) {
  py::object pd = a.global("pd");
  py::object np = a.global("np");
  if (!runtime::is_exactly(frame, pd.attr("DataFrame"))) return std::nullopt;
  py::object dropna = py::type::of(frame).attr("dropna");
  if (!own_function(dropna, "pandas.core.frame", "dropna", "pandas.util._decorators")) return std::nullopt;
  if (runtime::truthy(pd.attr("get_option")("mode.use_inf_as_na"))) return std::nullopt;
  py::object complete = np.attr("ones")(py::len(frame), py::arg("dtype") = a.global("bool"));
  py::object by_position = frame.attr("iloc");
  py::object all_rows = py::slice(std::nullopt, std::nullopt, std::nullopt);
  const Py_ssize_t width = py::len(frame.attr("columns"));
  for (Py_ssize_t i = 0; i < width; ++i) {
    py::object column = get_item(by_position, py::make_tuple(all_rows, py::int_(i)));
    py::object dtype = column.attr("dtype");
    std::string kind;
    if (runtime::is_instance(dtype, np.attr("dtype"))) {
      // pandas' dropna refuses numbers in the other byte order: let it.
      if (!runtime::truthy(dtype.attr("isnative"))) return std::nullopt;
      kind = py::str(dtype.attr("kind")).cast<std::string>();
    }
    if (kind == "b" || kind == "i" || kind == "u") continue;
    py::object values = column.attr("to_numpy")();
    if (kind == "f" || kind == "c") {
      complete = runtime::bit_and(complete, ~np.attr("isnan")(values));
    } else if (kind != "O" || !bridge::all_exact_text(values)) {
      complete = runtime::bit_and(complete, column.attr("notna")().attr("to_numpy")());
    }
  }
  return complete;
}

// An array's empty cells. isnan takes no objects (what to_numpy() gives a frame with a text column):
// there the cells pandas counts missing (None, NaN, pd.NA, NaT), the rows a frame's dropna drops.
// Nor does it take numpy's text (str or bytes), read as the same array of objects: no text is
// missing, which pandas' isna gives such an array without making objects of it.
py::object empty_cells(Args& a, py::handle data) {
  const std::string kind = py::str(data.attr("dtype").attr("kind"));
  if (kind == "O" || kind == "U" || kind == "S") return a.global("pd").attr("isna")(data);
  return a.global("np").attr("isnan")(data);
}

py::object dropna_encode(Args& a) {
  py::handle data = a["data"];
  if (runtime::is_instance(data, a.global("pd").attr("DataFrame"))) {
    // As pandas' dropna ends: a copy when every row is complete, else the complete rows.
    if (auto complete = complete_rows(a, data)) {
      if (runtime::truthy(a.global("np").attr("all")(*complete)))
        return py::make_tuple(data.attr("copy")(), py::none());
      return py::make_tuple(get_item(data.attr("loc")(py::arg("axis") = 0), *complete), py::none());
    }
    return py::make_tuple(data.attr("dropna")(py::arg("axis") = 0), py::none());
  }
  py::object np = a.global("np");
  if (runtime::is_instance(data, np.attr("ndarray"))) {
    py::object incomplete = empty_cells(a, data).attr("any")(py::arg("axis") = 1);
    return py::make_tuple(get_item(data, ~incomplete), py::none());
  }
  // Anything else used to come back as a bare None, which the loader could only fail to unpack.
  runtime::raise(PyExc_TypeError, "'data' must be a Pandas DataFrame object or a NumPy array");
}

// scikit-learn's own LabelEncoder class with its own fit and transform (transform behind
// scikit-learn's output wrapper, which leaves a LabelEncoder's result as it is).
bool own_label_encoder(py::handle cls) {
  constexpr const char* kLabel = "sklearn.preprocessing._label";
  if (!runtime::is_original(cls, "sklearn.preprocessing", "LabelEncoder")) return false;
  return written_in(cls.attr("fit"), kLabel, "fit") &&
         own_function(cls.attr("transform"), kLabel, "transform", "sklearn.utils._set_output");
}

// The factors of a column of bools, integers or floats by value, its distinct values made text:
// the text form of such a value is its own alone (the same value always reads the same), so only
// the distinct values need converting. Floats are told apart by their bits (0.0 and -0.0 read
// differently); texts that still coincide (NaNs of different bits) are merged after.
std::optional<bridge::TextFactors> number_factors(Args& a, py::handle column, const std::string& kind,
                                                  py::handle dtype) {
  py::object pd = a.global("pd");
  py::object np = a.global("np");
  py::object values = column.attr("to_numpy")();
  if (kind == "f") values = values.attr("view")(py::str("i") + py::str(dtype.attr("itemsize")));
  auto factors = runtime::unpack(pd.attr("factorize")(values), 2);
  py::object distinct = factors[1];
  if (kind == "f") distinct = distinct.attr("view")(dtype);
  py::object texts = pd.attr("Series")(distinct).attr("astype")(a.global("str")).attr("to_numpy")();
  auto merged = bridge::factorise_text(np, texts);
  if (!merged) return std::nullopt;
  return bridge::TextFactors{merged->codes.attr("take")(factors[0]), merged->distinct};
}

// The codes and classes of texts numbered by their first appearance: each text's code is its
// position among the sorted distinct texts, as a LabelEncoder fitted on them numbers them.
TextCodes sorted_codes(py::handle np, const bridge::TextFactors& factors) {
  py::object order = np.attr("argsort")(factors.distinct, py::arg("kind") = "stable");
  py::object rank = np.attr("argsort")(order, py::arg("kind") = "stable");
  return TextCodes{rank.attr("take")(factors.codes), factors.distinct.attr("take")(order)};
}

}  // namespace

std::optional<TextCodes> text_codes(Args& a, py::handle column, py::object& text) {
  py::object pd = a.global("pd");
  py::object np = a.global("np");
  if (!runtime::is_exactly(column, pd.attr("Series")) || py::len(column) == 0) return std::nullopt;
  py::object dtype = column.attr("dtype");
  // Numbers in native byte order (pandas' hash tables read no other); text columns.
  const bool plain = runtime::is_instance(dtype, np.attr("dtype")) && runtime::truthy(dtype.attr("isnative"));
  const std::string kind = plain ? py::str(dtype.attr("kind")).cast<std::string>() : "";
  // Floats of the widths an integer view matches (long double has none).
  const int itemsize = kind.empty() ? 0 : dtype.attr("itemsize").cast<int>();
  const bool viewable_float = kind == "f" && (itemsize == 2 || itemsize == 4 || itemsize == 8);
  std::optional<bridge::TextFactors> factors;
  if (kind == "i" || kind == "u" || kind == "b" || viewable_float) {
    factors = number_factors(a, column, kind, dtype);
  } else if (kind == "O") {
    factors = bridge::factorise_text(np, column.attr("to_numpy")());
  }
  if (!factors) {
    text = column.attr("astype")(a.global("str"));
    factors = bridge::factorise_text(np, text.attr("to_numpy")());
  }
  if (!factors) return std::nullopt;
  return sorted_codes(np, *factors);
}

py::object column_codes(Args& a, py::handle column) {
  py::object text;
  if (auto found = text_codes(a, column, text)) return found->codes;
  if (!text) text = column.attr("astype")(a.global("str"));
  auto factors = runtime::unpack(a.global("pd").attr("factorize")(text.attr("to_numpy")()), 2);
  return sorted_codes(a.global("np"), bridge::TextFactors{factors[0], factors[1]}).codes;
}

namespace {

py::object encode_labels(Args& a) {
  py::handle data = a["data"];
  if (!runtime::is_instance(data, a.global("pd").attr("DataFrame"))) {
    runtime::raise(PyExc_TypeError, "'data' must be a Pandas DataFrame object");
  }
  py::object columns = data.attr("columns").attr("values").attr("tolist")();
  check_columns(a);
  py::handle cat_col = a["cat_col"];
  py::handle cont_col = a["cont_col"];

  py::dict encoder;
  py::object encoded = a.global("pd").attr("DataFrame")();
  py::list codes;  // each categorical column's codes, in order
  for (py::handle name : py::iter(cat_col)) {
    py::object label_encoder_cls = a.global("LabelEncoder");
    set_item(encoder, name, label_encoder_cls());
    py::object label_encoder = get_item(encoder, name);
    py::object column = get_item(data, name);
    // One text form of the column serves both the fit and the transform.
    py::object text;
    if (own_label_encoder(label_encoder_cls) && runtime::is_exactly(label_encoder, label_encoder_cls)) {
      if (auto found = text_codes(a, column, text)) {
        runtime::set_attr(label_encoder, "classes_", found->classes);
        set_item(encoded, name, found->codes);
        codes.append(found->codes);
        continue;
      }
    }
    if (!text) text = column.attr("astype")(a.global("str"));
    label_encoder.attr("fit")(text);
    py::object fitted_codes = label_encoder.attr("transform")(text);
    set_item(encoded, name, fitted_codes);
    codes.append(fitted_codes);
  }
  encoded.attr("set_index")(data.attr("index"), py::arg("inplace") = true);
  // Selecting the columns copies them: the join and its parts go before the frame is copied again,
  // so that no more than two copies of the table are held at once.
  py::object selected;
  {
    py::object joined;
    if (auto integers = integer_block(a, data, cont_col, cat_col, codes)) {
      encoded = py::object();
      codes = py::list();
      joined = concat_own_columns(a, continuous_part(data, integers->others), integers->frame);
    } else {
      joined = concat_own_columns(a, continuous_part(data, cont_col), encoded);
    }
    encoded = py::object();
    selected = get_item(joined, columns);
  }
  return py::make_tuple(selected.attr("copy")(), encoder);
}

py::object decode_labels(Args& a) {
  py::handle data = a["data"];
  py::object decoded = a.global("pd").attr("DataFrame")();
  check_columns(a);
  py::handle encoder = a["encoder"];
  for (py::handle name : py::iter(a["cat_col"])) {
    set_item(decoded, name, get_item(encoder, name).attr("inverse_transform")(get_item(data, name)));
  }
  decoded.attr("set_index")(data.attr("index"), py::arg("inplace") = true);
  return concat_columns(a, continuous_part(data, a["cont_col"]), decoded).attr("copy")();
}

}  // namespace

void exec(py::module_& m) {
  runtime::import_as(m, "pandas", "pd");
  runtime::import_as(m, "numpy", "np");
  runtime::from_import(m, "sklearn.preprocessing", {"LabelEncoder"});

  runtime::ClassBuilder dropna(m, "Dropna");
  dropna.def_static("encode", "data=None, **kwargs", dropna_encode);
  dropna.publish();

  runtime::ClassBuilder encode_labels_cls(m, "EncodeLabels");
  encode_labels_cls.def_static("encode", "data=None, cont_col=None, cat_col=None, **kwargs", encode_labels);
  encode_labels_cls.def_static("decode", "encoder=None, data=None, cont_col=None, cat_col=None, **kwargs",
                               decode_labels);
  encode_labels_cls.publish();
}

}  // namespace vexo::transforms
