"""The database schema, created with Base.metadata.create_all on each backend."""
import datetime

import pytest
import sqlalchemy as sa

from vexo_core.db.models import (Base, BiasParamsRecord, DatasetKind, DatasetLoaderRecord, DatasetRecord,
                                 MetricsRecord, PipelineRecord, PipelineState, PipelineType, ProjectRecord,
                                 SchemaVersion, User)
from vexo_core.pipeline import PipelineState as FrameworkPipelineState

TABLES = ["schema_version", "user", "project", "pipeline", "datasetloader", "metrics", "biasparams", "datasetrecord"]

# Per table, its columns in order: (name, kind of type, accepts NULL).
COLUMNS = {
    "schema_version": [("version", "int", False)],
    "user": [("id", "int", False), ("username", "str", True), ("password", "str", True), ("full_name", "str", True),
             ("is_active", "bool", True), ("roles", "str", True)],
    "project": [("id", "int", False), ("name", "str", True), ("owner_id", "int", True), ("created_date", "date", True),
                ("end_date", "date", True)],
    "pipeline": [("id", "int", False), ("name", "str", True), ("type", PipelineType, True),
                 ("state", PipelineState, True), ("created_date", "date", True), ("start_date", "date", True),
                 ("last_modified_date", "date", True), ("project_id", "int", True), ("algorithm_class", "str", True),
                 ("parent_id", "int", True)],
    "datasetloader": [("id", "int", False), ("label", "str", True), ("test_splits", "json", True),
                      ("data_pipeline_id", "int", False)],
    "metrics": [("id", "int", False), ("pipeline_id", "int", True), ("kind", "str", True), ("result", "json", True)],
    "biasparams": [("id", "int", False), ("dataloader_id", "int", True), ("protected", "json", True),
                   ("privileged", "json", True), ("unprivileged", "json", True),
                   ("positive_outcome_label", "str", True), ("negative_outcome_label", "str", True)],
    "datasetrecord": [("id", "int", False), ("name", "str", True), ("kind", DatasetKind, True),
                      ("loader_id", "int", True)],
}

INDEXES = {
    ("user", "ix_user_id", ("id",)), ("project", "ix_project_id", ("id",)),
    ("project", "ix_project_created_date", ("created_date",)), ("project", "ix_project_end_date", ("end_date",)),
    ("pipeline", "ix_pipeline_id", ("id",)), ("datasetloader", "ix_datasetloader_id", ("id",)),
    ("metrics", "ix_metrics_id", ("id",)),
}

FOREIGN_KEYS = {
    ("project", "owner_id", "user", "id", None), ("pipeline", "project_id", "project", "id", None),
    ("pipeline", "parent_id", "pipeline", "id", None),
    ("datasetloader", "data_pipeline_id", "pipeline", "id", "CASCADE"),
    ("metrics", "pipeline_id", "pipeline", "id", None), ("biasparams", "dataloader_id", "datasetloader", "id", None),
    ("datasetrecord", "loader_id", "datasetloader", "id", None),
}


def type_matches(column_type, kind, dialect):
    if isinstance(kind, type):  # an enumeration: its member names, never its values
        names = [m.name for m in kind]
        if dialect == "postgresql":
            return isinstance(column_type, sa.Enum) and list(column_type.enums) == names
        return isinstance(column_type, sa.String) and column_type.length == max(map(len, names))
    if kind == "str":
        return isinstance(column_type, sa.String) and not isinstance(column_type, sa.Enum) and column_type.length is None
    if kind == "date":
        return isinstance(column_type, sa.DateTime) and not column_type.timezone
    return isinstance(column_type, {"int": sa.Integer, "bool": sa.Boolean, "json": sa.JSON}[kind])


def test_declared_tables_in_order():
    assert list(Base.metadata.tables) == TABLES
    classes = [SchemaVersion, User, ProjectRecord, PipelineRecord, DatasetLoaderRecord, MetricsRecord,
               BiasParamsRecord, DatasetRecord]
    assert [c.__table__.name for c in classes] == TABLES
    assert all(c.__module__ == "vexo_core.db.models" and c.__qualname__ == c.__name__ for c in classes)
    assert PipelineState is FrameworkPipelineState
    assert [(m.name, m.value) for m in PipelineType] == [("DATA", "data"), ("IDENTIFY", "identify"), ("REPAIR", "repair")]
    assert [(m.name, m.value) for m in DatasetKind] == [("INITIAL", "initial"), ("REPAIRED", "repaired")]
    assert PipelineType.__module__ == DatasetKind.__module__ == "vexo_core.db.models"
    assert ProjectRecord.DEFAULT_NAME == "Default Project"


def test_created_schema(schema):
    inspector = sa.inspect(schema)
    dialect = schema.dialect.name
    assert sorted(inspector.get_table_names()) == sorted(TABLES)
    indexes, foreign_keys = set(), set()
    for table in TABLES:
        columns = inspector.get_columns(table)
        assert [c["name"] for c in columns] == [name for name, _, _ in COLUMNS[table]]
        for column, (name, kind, nullable) in zip(columns, COLUMNS[table]):
            assert column["nullable"] is nullable, (table, name)
            assert type_matches(column["type"], kind, dialect), (table, name, column["type"])
        assert inspector.get_pk_constraint(table)["constrained_columns"] == [COLUMNS[table][0][0]]
        assert inspector.get_unique_constraints(table) == []
        for index in inspector.get_indexes(table):
            assert not index["unique"]
            indexes.add((table, index["name"], tuple(index["column_names"])))
        for fk in inspector.get_foreign_keys(table):
            (column,), (referred,) = fk["constrained_columns"], fk["referred_columns"]
            foreign_keys.add((table, column, fk["referred_table"], referred, fk["options"].get("ondelete")))
    assert indexes == INDEXES
    assert foreign_keys == FOREIGN_KEYS
    if dialect == "postgresql":
        enums = {e["name"]: e["labels"] for e in inspector.get_enums()}
        assert enums == {"pipelinetype": ["DATA", "IDENTIFY", "REPAIR"],
                         "pipelinestate": ["IDLE", "RUNNING", "FAILED", "COMPLETE"],
                         "datasetkind": ["INITIAL", "REPAIRED"]}


def test_enumerations_are_stored_as_member_names(session):
    session.add(ProjectRecord(name="p"))
    session.flush()
    session.add(PipelineRecord(name="x", type=PipelineType.IDENTIFY, state=PipelineState.COMPLETE))
    session.add(DatasetRecord(name="d", kind=DatasetKind.REPAIRED))
    session.commit()
    raw = session.execute(sa.text("SELECT type, state FROM pipeline")).one()
    assert tuple(raw) == ("IDENTIFY", "COMPLETE")
    assert session.execute(sa.text("SELECT kind FROM datasetrecord")).scalar_one() == "REPAIRED"
    session.expire_all()
    record = session.query(PipelineRecord).filter(PipelineRecord.type == PipelineType.IDENTIFY).one()
    assert (record.type, record.state) == (PipelineType.IDENTIFY, PipelineState.COMPLETE)


def test_defaults(session):
    before = datetime.datetime.utcnow()
    default_project = ProjectRecord(name="first")
    other = ProjectRecord(name="second")
    session.add_all([default_project, other])
    session.flush()
    assert default_project.id == 1
    loose = PipelineRecord(name="loose")
    placed = PipelineRecord(name="placed")
    user = User(username="u")
    session.add_all([loose, placed, user])
    placed.project = other
    session.commit()
    after = datetime.datetime.utcnow()
    assert (loose.project_id, placed.project_id) == (1, other.id)
    assert loose.project is default_project and loose in default_project.data_pipelines
    for record in (default_project, loose):
        assert record.created_date.tzinfo is None and before <= record.created_date <= after
    assert (loose.start_date, loose.last_modified_date, default_project.end_date) == (None, None, None)
    assert user.is_active is True and (user.password, user.full_name, user.roles) == (None, None, None)
    # A row written by plain SQL without the column takes the database's default.
    session.execute(sa.text('INSERT INTO "user" (username) VALUES (:name)'), {"name": "plain"})
    session.commit()
    assert session.query(User).filter_by(username="plain").one().is_active is True


def test_relationships(session):
    pipeline, child = PipelineRecord(name="parent"), PipelineRecord(name="child")
    loader = DatasetLoaderRecord(label="y")
    loader.data_pipeline = pipeline
    assert pipeline.datasets == [loader]
    params = BiasParamsRecord(protected="g")
    params.dataloader = loader
    assert loader.bias_params == [params]
    child.parent = pipeline
    assert pipeline.children == [child]
    metric = MetricsRecord(kind="computed", result={"accuracy": 0.5})
    pipeline.metrics.append(metric)
    assert metric.pipeline is pipeline
    user = User(username="u")
    project = ProjectRecord(name="p", owner=user)
    assert user.projects == [project]
    project.data_pipelines.append(pipeline)
    session.add(project)
    dataset = DatasetRecord(name="d", loader=loader)
    session.add(dataset)
    session.commit()
    # Adding the project added everything reachable from it.
    assert child.parent_id == pipeline.id and child.project_id == 1
    assert (loader.data_pipeline_id, params.dataloader_id, metric.pipeline_id) == (pipeline.id, loader.id, pipeline.id)
    assert (project.owner_id, pipeline.project_id, dataset.loader_id) == (user.id, project.id, loader.id)
    assert not hasattr(DatasetLoaderRecord, "datasets") and not hasattr(DatasetLoaderRecord, "dataset_records")
    assert PipelineRecord.datasets.property.passive_deletes is True


def test_no_unique_constraint_on_users(session):
    session.add_all([User(username="same"), User(username="same")])
    session.commit()
    assert session.query(User).filter_by(username="same").count() == 2


def test_loader_without_pipeline_fails_at_flush(session):
    session.add(DatasetLoaderRecord(label="y"))
    with pytest.raises(sa.exc.IntegrityError):
        session.flush()


def test_loading_the_module_touches_no_database(tmp_path):
    # The package loads the module (through the handlers) and only declares: no engine, no session
    # registry, no connection, no file.
    import subprocess
    import sys
    out = subprocess.run(
        [sys.executable, "-c",
         "import sys, vexo_core\n"
         "print('vexo_core.db.models' in sys.modules, 'vexo_core.db.serializer' in sys.modules)\n"
         "import sqlalchemy as sa, vexo_core.db.models as m\n"
         "made = (sa.engine.Engine, sa.engine.Connection, sa.orm.Session, sa.orm.scoped_session)\n"
         "print([k for k, v in vars(m).items() if isinstance(v, made)], m._engine, m._Session)\n"],
        cwd=tmp_path, check=True, capture_output=True, text=True).stdout
    assert out.splitlines() == ["True True", "[] None None"]
    assert list(tmp_path.iterdir()) == []
