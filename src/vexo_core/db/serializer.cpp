// vexo_core.db.serializer: the JSON text of every value written to a JSON column.
//
// Strict JSON (what PostgreSQL's JSON type accepts) has no NaN or infinity, and the json module
// knows no numpy value. Special floats become the strings "nan", "inf" and "-inf", and a finite
// numpy float beyond the double range the text of its value; numpy numbers become plain numbers,
// numpy bools plain bools, and numpy arrays lists.
#include <algorithm>
#include <vector>

#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::db::serializer {

namespace {

using runtime::Args;

struct Walk {
  py::object sequence_types;  // (list, tuple)
  py::object mapping_type;
  py::object float_type;
  py::object floating;  // np.floating: every width, not only the one that subclasses float
  py::object np;
  py::object math;
  std::vector<PyObject*> path;  // the containers being walked, to refuse a value that holds itself
};

py::object walk(Walk& w, py::handle obj);

py::object walk_container(Walk& w, py::handle obj, bool mapping) {
  if (std::find(w.path.begin(), w.path.end(), obj.ptr()) != w.path.end()) {
    runtime::raise(PyExc_ValueError, "Circular reference detected");
  }
  runtime::RecursionGuard guard(" while walking a value");
  w.path.push_back(obj.ptr());
  py::object out;
  if (mapping) {
    py::dict d;
    for (py::handle item : py::iter(obj.attr("items")())) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      d[pair[0]] = walk(w, pair[1]);
    }
    out = std::move(d);
  } else {
    py::list l;
    for (py::handle item : py::iter(obj)) l.append(walk(w, item));
    out = std::move(l);
  }
  w.path.pop_back();
  return out;
}

// NaN and the infinities of every floating type, not only the host's float: a float32 NaN
// left to the encoder fails the whole record. numpy's own tests, since a long double converts to
// a float only within the double range.
py::object named_float(Walk& w, py::handle obj) {
  bool host = runtime::is_instance(obj, w.float_type);
  if (!host && !runtime::is_instance(obj, w.floating)) return py::object();
  py::object tests = host ? w.math : w.np;
  if (runtime::truthy(tests.attr("isnan")(obj))) return py::str("nan");
  if (runtime::truthy(tests.attr("isinf")(obj))) {
    return py::str(runtime::truthy(runtime::compare(obj, py::int_(0), Py_GT)) ? "inf" : "-inf");
  }
  // A finite long double past the double range would be written as an infinity.
  if (!host && runtime::truthy(w.math.attr("isinf")(py::float_(py::reinterpret_borrow<py::object>(obj)))))
    return py::str(obj);
  return py::object();
}

py::object walk(Walk& w, py::handle obj) {
  if (runtime::is_instance(obj, w.sequence_types)) return walk_container(w, obj, false);
  if (runtime::is_instance(obj, w.mapping_type)) return walk_container(w, obj, true);
  // Its elements as Python values, or numpy scalars where Python has none (a long double).
  if (runtime::is_instance(obj, w.np.attr("ndarray"))) return walk(w, obj.attr("tolist")());
  if (py::object named = named_float(w, obj)) return named;
  return py::reinterpret_borrow<py::object>(obj);
}

py::object walk_object_for_floats(Args& a) {
  Walk w{py::make_tuple(runtime::type_object(&PyList_Type), runtime::type_object(&PyTuple_Type)),
         runtime::type_object(&PyDict_Type),
         runtime::type_object(&PyFloat_Type),
         a.global("np").attr("floating"),
         a.global("np"),
         a.global("math"),
         {}};
  return walk(w, a["obj"]);
}

py::object substitute_named_floats(Args& a) {
  py::object copied = a.global("copy").attr("deepcopy")(a["obj"]);
  return a.global("_walk_object_for_floats")(copied);
}

py::object json_serializer(Args& a) {
  py::object value = a.global("substitute_named_floats")(a["obj"]);
  return a.global("json").attr("dumps")(value, py::arg("cls") = a.global("NumpyJsonEncoder"),
                                        py::arg("allow_nan") = false);
}

py::object encoder_default(Args& a) {
  py::object o = py::reinterpret_borrow<py::object>(a["o"]);
  py::object np = a.global("np");
  if (runtime::is_instance(o, np.attr("integer"))) return py::int_(o);
  if (runtime::is_instance(o, np.attr("floating"))) return py::float_(o);
  // numpy's bool is no integer type: written as Python's bool is, true or false.
  if (runtime::is_instance(o, np.attr("bool_"))) return py::bool_(runtime::truthy(o));
  return a.global("json").attr("JSONEncoder").attr("default")(a[0], o);
}

}  // namespace

void exec(py::module_& m) {
  runtime::import_as(m, "copy", "copy");
  runtime::import_as(m, "json", "json");
  runtime::import_as(m, "math", "math");
  runtime::from_import(m, "typing", {"Any"});
  runtime::import_as(m, "numpy", "np");

  py::object any = m.attr("Any");
  const runtime::FunctionOptions any_to_any{.annotations = {{"obj", any}, {"return", any}}};

  runtime::ClassBuilder encoder(m, "NumpyJsonEncoder");
  encoder.base(m.attr("json").attr("JSONEncoder"));
  encoder.doc("Extends the default JSON behaviour to support NumPy values.");
  encoder.def("default", "self, o", encoder_default);
  encoder.publish();

  runtime::def(m, "_walk_object_for_floats", "obj", walk_object_for_floats);
  runtime::def(m, "substitute_named_floats", "obj", substitute_named_floats, any_to_any);
  runtime::def(m, "json_serializer", "obj", json_serializer,
               {.annotations = {{"obj", any}, {"return", runtime::type_object(&PyUnicode_Type)}}});
}

}  // namespace vexo::db::serializer
