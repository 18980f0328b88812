// vexo_core.transforms: the ready-made transforms a caller hands to the dataset loader.
//
// A transform's `encode` takes the keywords data, cat_col, cont_col and bias_params and returns
// the pair (new data, encoder or None). Both classes hold no state: their operations are static.
#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::transforms {

namespace {

using runtime::Args;
using runtime::get_item;
using runtime::set_item;

constexpr const char* kCatColMessage =
    "'cat_col' must not be empty. Please pass in the                              list of columns with categorical data ";
constexpr const char* kContColMessage =
    "'cont_col' must not be empty. Please pass in the                             list of columns with continuous data ";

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

py::object dropna_encode(Args& a) {
  py::handle data = a["data"];
  if (runtime::is_instance(data, a.global("pd").attr("DataFrame"))) {
    return py::make_tuple(data.attr("dropna")(py::arg("axis") = 0), py::none());
  }
  py::object np = a.global("np");
  if (runtime::is_instance(data, np.attr("ndarray"))) {
    py::object incomplete = np.attr("isnan")(data).attr("any")(py::arg("axis") = 1);
    return py::make_tuple(get_item(data, ~incomplete), py::none());
  }
  // Anything else used to come back as a bare None, which the loader could only fail to unpack.
  runtime::raise(PyExc_TypeError, "'data' must be a Pandas DataFrame object or a NumPy array");
}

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
  py::object str_type = a.global("str");
  for (py::handle name : py::iter(cat_col)) {
    set_item(encoder, name, a.global("LabelEncoder")());
    py::object label_encoder = get_item(encoder, name);
    // One text form of the column serves both the fit and the transform.
    py::object text = get_item(data, name).attr("astype")(str_type);
    label_encoder.attr("fit")(text);
    set_item(encoded, name, label_encoder.attr("transform")(text));
  }
  encoded.attr("set_index")(data.attr("index"), py::arg("inplace") = true);
  py::object joined = concat_columns(a, continuous_part(data, cont_col), encoded);
  return py::make_tuple(get_item(joined, columns).attr("copy")(), encoder);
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
