// vexo_core.db.models: the relational schema in which pipelines are recorded.
//
// The record classes are real declarative classes (made by calling the declarative base's
// metaclass), so callers can query them with their own SQLAlchemy sessions and
// Base.metadata.create_all builds the tables on any engine. Loading the module touches no database.
#include "runtime/classes.hpp"
#include "runtime/protocols.hpp"
#include "vexo_core/db/models/engine.hpp"
#include "vexo_core/db/models/records.hpp"
#include "vexo_core/modules.hpp"

namespace vexo::db::models {

namespace {

namespace rec = records;

// Column(type, **options), with the module's own Column so a patched global is honoured.
class Columns {
 public:
  // Columns keeps only a reference to the module, so it must not outlive it. Each column type is
  // looked up on the module when a column is built, not when the Columns is made.
  explicit Columns(py::module_& m) : m_(m) {}

  // The options go in as keyword arguments, so an empty dict gives a bare Column(type).
  py::object operator()(py::handle type, py::dict options = {}) const { return m_.attr("Column")(type, **options); }
  py::object sa(const char* name) const { return m_.attr(name); }

  // An integer key that also gets an index of its own.
  py::object indexed_key() const {
    return (*this)(sa("Integer"), opts({{"primary_key", py::bool_(true)}, {"index", py::bool_(true)}}));
  }
  // This is a primary key with no separate index. SchemaVersion, BiasParamsRecord and
  // DatasetRecord use it.
  py::object key() const { return (*this)(sa("Integer"), opts({{"primary_key", py::bool_(true)}})); }
  py::object string() const { return (*this)(sa("String")); }
  py::object json() const { return (*this)(sa("JSON")); }
  py::object date(bool indexed = false) const {
    return indexed ? (*this)(sa("DateTime"), opts({{"index", py::bool_(true)}})) : (*this)(sa("DateTime"));
  }
  py::object created_date(bool indexed) const {
    py::dict o = opts({{"default", utcnow()}});
    // Only the project's creation date asks for an index; the pipeline's passes false.
    if (indexed) o["index"] = true;
    return (*this)(sa("DateTime"), o);
  }
  py::object enumeration(py::handle enum_class) const { return (*this)(sa("Enum")(enum_class)); }
  // key_options go to ForeignKey (ondelete, for example), and options go to the Column (nullable
  // or default). The column type is always Integer, so each target named here must be an integer
  // key.
  py::object foreign_key(const char* target, py::dict key_options = {}, py::dict options = {}) const {
    py::object fk = sa("ForeignKey")(target, **key_options);
    return m_.attr("Column")(sa("Integer"), fk, **options);
  }

  // Builds a keyword dict from name and value pairs. If a name repeats, the later value wins.
  static py::dict opts(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict d;
    for (const auto& [k, v] : items) d[k] = v;
    return d;
  }

 private:
  // The client default of the creation dates: called per row at insert, so naive UTC.
  py::object utcnow() const { return m_.attr("datetime").attr("datetime").attr("utcnow"); }

  // exec keeps the module and the single Columns on its stack, and every declare_ function uses
  // them only during that call.
  py::module_& m_;
};

// The target is given by class name, so SQLAlchemy resolves it when the mappers are configured.
// That is why a relationship may name a record class that is declared further down.
py::object relationship(py::module_& m, const char* target, py::dict options = {}) {
  return m.attr("relationship")(target, **options);
}

// Each use of this is paired with its partner naming it back, for example User.projects with
// ProjectRecord.owner, and PipelineRecord.datasets with DatasetLoaderRecord.data_pipeline.
py::dict back_populates(const char* partner) { return Columns::opts({{"back_populates", py::str(partner)}}); }

// Every record subclasses the module's Base, so exec must set Base before the first record_class
// call. The table name set here is the one that foreign keys refer to, such as "user.id".
runtime::ClassBuilder record_class(py::module_& m, const char* name, const char* table) {
  runtime::ClassBuilder cls(m, name);
  cls.base(m.attr("Base"));
  cls.attr("__tablename__", py::str(table));
  return cls;
}

// Both enumerations subclass the imported enum.Enum and hold lowercase string values.
// PipelineState is not declared here; exec imports it from vexo_core.pipeline.
void declare_enumerations(py::module_& m) {
  py::object enum_base = m.attr("enum").attr("Enum");
  runtime::publish_enum(
      m, "PipelineType", {{"DATA", py::str("data")}, {"IDENTIFY", py::str("identify")}, {"REPAIR", py::str("repair")}},
      enum_base);
  runtime::publish_enum(m, "DatasetKind", {{"INITIAL", py::str("initial")}, {"REPAIRED", py::str("repaired")}},
                        enum_base);
}

void declare_schema_version(py::module_& m, const Columns& col) {
  auto cls = record_class(m, "SchemaVersion", "schema_version");
  cls.attr("version", col.key());
  cls.publish();
}

void declare_user(py::module_& m, const Columns& col) {
  auto cls = record_class(m, "User", "user");
  cls.attr("id", col.indexed_key());
  cls.attr("username", col.string());
  // Declared, never written: the package stores no password.
  cls.attr("password", col(col.sa("String"), Columns::opts({{"nullable", py::bool_(true)}})));
  cls.attr("full_name", col.string());
  // default fills the value on inserts made through the ORM. server_default writes "true" into the
  // table definition, so rows inserted by other means are active too.
  cls.attr("is_active",
           col(col.sa("Boolean"), Columns::opts({{"default", py::bool_(true)}, {"server_default", py::str("true")}})));
  cls.attr("roles", col.string());
  cls.attr("projects", relationship(m, "ProjectRecord", back_populates("owner")));
  // __json__ returns the tuple of field names to serialise, not their values.
  cls.def("__json__", "self", rec::user_json);
  // get_current_user finds the user named by the process login, or adds and commits one.
  cls.def_class("get_current_user", "cls, session", rec::user_get_current_user);
  cls.def_property("rolenames", rec::user_rolenames);
  cls.def_property("identity", rec::user_identity);
  cls.def("__repr__", "self", rec::user_repr);
  // lookup and identify are implemented in engine, not in records.
  cls.def_class("lookup", "cls, username", engine::user_lookup);
  cls.def_class("identify", "cls, id", engine::user_identify);
  cls.publish();
}

void declare_project(py::module_& m, const Columns& col) {
  auto cls = record_class(m, "ProjectRecord", "project");
  // get_default_project uses this name both to search for the project and to create it.
  cls.attr("DEFAULT_NAME", py::str("Default Project"));
  cls.attr("id", col.indexed_key());
  cls.attr("name", col.string());
  cls.attr("owner_id", col.foreign_key("user.id"));
  cls.attr("created_date", col.created_date(true));
  cls.attr("end_date", col.date(true));
  cls.attr("owner", relationship(m, "User", back_populates("projects")));
  cls.attr("data_pipelines", relationship(m, "PipelineRecord", back_populates("project")));
  cls.def_class("get_default_project", "cls, session", rec::project_get_default_project);
  cls.def("__json__", "self", rec::project_json);
  cls.publish();
}

void declare_pipeline(py::module_& m, const Columns& col) {
  auto cls = record_class(m, "PipelineRecord", "pipeline");
  // id is kept in a variable because the self-referential backref below needs this same Column
  // object as its remote_side.
  py::object id = col.indexed_key();
  cls.attr("id", id);
  cls.attr("name", col.string());
  cls.attr("type", col.enumeration(m.attr("PipelineType")));
  cls.attr("state", col.enumeration(m.attr("PipelineState")));
  cls.attr("created_date", col.created_date(false));
  cls.attr("start_date", col.date());
  cls.attr("last_modified_date", col.date());
  // A pipeline row added without a project falls back to project id 1. to_db instead sets the
  // project explicitly to the login's default project.
  cls.attr("project_id", col.foreign_key("project.id", {}, Columns::opts({{"default", py::int_(1)}})));
  cls.attr("algorithm_class", col.string());
  cls.attr("parent_id", col.foreign_key("pipeline.id"));
  cls.attr("project", relationship(m, "ProjectRecord", back_populates("data_pipelines")));
  py::dict datasets = back_populates("data_pipeline");
  // Together with ondelete CASCADE on DatasetLoaderRecord.data_pipeline_id, this leaves the
  // deletion of a pipeline's loaders to the database, instead of the ORM loading them first.
  datasets["passive_deletes"] = true;
  cls.attr("datasets", relationship(m, "DatasetLoaderRecord", datasets));
  cls.attr("metrics", relationship(m, "MetricsRecord", back_populates("pipeline")));
  py::list remote_side;
  remote_side.append(id);
  // remote_side=[id] makes parent the many-to-one side. A row's parent is the pipeline whose id
  // equals its parent_id, and children lists the rows that point at this one.
  py::object parent = m.attr("backref")("parent", py::arg("remote_side") = remote_side);
  cls.attr("children", relationship(m, "PipelineRecord", Columns::opts({{"backref", parent}})));
  // A row with id 3 and type DATA prints as "<PipelineRecord 3 PipelineType.DATA>".
  cls.def("__repr__", "self", rec::fields_repr("<PipelineRecord ", "id", "type"));
  cls.def_property("is_complete", rec::pipeline_is_complete);
  // The kind argument is stored in the type column. The pipeline object supplies the id, name and
  // state.
  cls.def_class("to_db", "cls, session, pipeline, kind", rec::pipeline_to_db);
  cls.publish();
}

void declare_dataset_loader(py::module_& m, const Columns& col) {
  auto cls = record_class(m, "DatasetLoaderRecord", "datasetloader");
  cls.attr("id", col.indexed_key());
  cls.attr("label", col.string());
  cls.attr("test_splits", col.json());
  // A loader row cannot be stored without a pipeline. When the database deletes a pipeline row,
  // its loaders go with it.
  cls.attr("data_pipeline_id", col.foreign_key("pipeline.id", Columns::opts({{"ondelete", py::str("CASCADE")}}),
                                               Columns::opts({{"nullable", py::bool_(false)}})));
  cls.attr("data_pipeline", relationship(m, "PipelineRecord", back_populates("datasets")));
  cls.attr("bias_params", relationship(m, "BiasParamsRecord", back_populates("dataloader")));
  cls.def_class("to_db", "cls, session, dataset_loader", rec::dataset_loader_to_db);
  cls.def("__repr__", "self", rec::fields_repr("<DatasetLoaderRecord ", "id", "label"));
  cls.publish();
}

void declare_metrics(py::module_& m, const Columns& col) {
  auto cls = record_class(m, "MetricsRecord", "metrics");
  cls.attr("id", col.indexed_key());
  cls.attr("pipeline_id", col.foreign_key("pipeline.id"));
  cls.attr("kind", col.string());
  cls.attr("result", col.json());
  cls.attr("pipeline", relationship(m, "PipelineRecord", back_populates("metrics")));
  // This reads kind first and then result, for example "<Metric: accuracy 0.9>".
  cls.def("__repr__", "self", rec::fields_repr("<Metric: ", "kind", "result"));
  cls.publish();
}

void declare_bias_params(py::module_& m, const Columns& col) {
  auto cls = record_class(m, "BiasParamsRecord", "biasparams");
  cls.attr("id", col.key());
  cls.attr("dataloader_id", col.foreign_key("datasetloader.id"));
  cls.attr("protected", col.json());
  cls.attr("privileged", col.json());
  cls.attr("unprivileged", col.json());
  cls.attr("positive_outcome_label", col.string());
  cls.attr("negative_outcome_label", col.string());
  cls.attr("dataloader", relationship(m, "DatasetLoaderRecord", back_populates("bias_params")));
  cls.def_class("to_db", "cls, session, bias_params", rec::bias_params_to_db);
  cls.publish();
}

void declare_dataset(py::module_& m, const Columns& col) {
  // loader has no back_populates here, and DatasetLoaderRecord declares no partner for it, so the
  // link is navigable only from the dataset.
  auto cls = record_class(m, "DatasetRecord", "datasetrecord");
  cls.attr("id", col.key());
  cls.attr("name", col.string());
  cls.attr("kind", col.enumeration(m.attr("DatasetKind")));
  cls.attr("loader_id", col.foreign_key("datasetloader.id"));
  cls.attr("loader", relationship(m, "DatasetLoaderRecord"));
  cls.def_class("to_db", "cls, session, dataset", rec::dataset_to_db);
  cls.publish();
}

// engine::declare_globals runs before the functions are defined, which gives them the module state
// they use. The annotations name the str, Engine and Session types.
void declare_connection(py::module_& m) {
  engine::declare_globals(m);
  py::object str_type = runtime::type_object(&PyUnicode_Type);
  runtime::def(m, "set_dsn", "dsn", engine::set_dsn, {.annotations = {{"dsn", str_type}, {"return", py::none()}}});
  runtime::def(m, "get_engine", "", engine::get_engine,
               {.annotations = {{"return", m.attr("sqlalchemy").attr("engine").attr("Engine")}}});
  runtime::def(m, "get_session", "", engine::get_session,
               {.annotations = {{"return", m.attr("sqlalchemy").attr("orm").attr("Session")}}});
  runtime::def(m, "close_session", "", engine::close_session);

  // _DatabaseUse is a context manager whose entry and exit both run in engine.
  runtime::ClassBuilder use(m, "_DatabaseUse");
  use.def("__enter__", "self", engine::database_use_enter);
  use.def("__exit__", "self, type, value, traceback", engine::database_use_exit);
  use.publish();
}

}  // namespace

// The order matters. Imports come first because Columns, record_class and the relationships read
// module attributes by name. PipelineState must exist before declare_pipeline, Base must exist
// before any record class, and the enumerations must exist before the columns that use them.
void exec(py::module_& m) {
  runtime::import_as(m, "datetime", "datetime");
  runtime::import_as(m, "enum", "enum");
  runtime::import_as(m, "getpass", "getpass");
  runtime::import_as(m, "logging", "logging");
  runtime::from_import(m, "pathlib", {"Path"});
  runtime::from_import(m, "urllib.parse", {"unquote"});
  runtime::from_import(m, "sqlalchemy", {"create_engine"});
  runtime::import_as(m, "sqlalchemy", "sqlalchemy");
  runtime::from_import(m, "sqlalchemy",
                       {"Column", "Integer", "String", "ForeignKey", "Enum", "DateTime", "JSON", "Boolean"});
  // sqlalchemy.orm's declarative_base is the same function without the 2.0 deprecation warning.
  runtime::from_import(m, "sqlalchemy.orm", {"declarative_base", "relationship", "backref"});
  runtime::from_import(m, "sqlalchemy.orm", {"sessionmaker", "scoped_session", "Session"});
  // The migration module imports this one back while it is still loading and uses it only when called.
  runtime::from_import(m, ".", {"migrate"});
  runtime::from_import(m, ".serializer", {"json_serializer"});
  runtime::from_import(m, "vexo_core.pipeline", {"PipelineState"});

  declare_connection(m);

  // Base is made once each time the module loads. Every record class subclasses it, so all eight
  // tables share one Base.metadata.
  m.attr("Base") = m.attr("declarative_base")();
  declare_enumerations(m);

  // One Columns serves every declaration and holds the module by reference while they run.
  const Columns col(m);
  declare_schema_version(m, col);
  declare_user(m, col);
  declare_project(m, col);
  declare_pipeline(m, col);
  declare_dataset_loader(m, col);
  declare_metrics(m, col);
  declare_bias_params(m, col);
  declare_dataset(m, col);
}

}  // namespace vexo::db::models
