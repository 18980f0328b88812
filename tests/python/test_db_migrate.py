"""The migration that readies a database on the first session of a process, on SQLite and PostgreSQL."""

import pytest
import sqlalchemy as sa
from sqlalchemy import event
from sqlalchemy.orm import scoped_session, sessionmaker

from conftest import in_two_processes
from vexo_core.db import migrate as migration
from vexo_core.db.models import Base, ProjectRecord, SchemaVersion, User
from vexo_core.db.serializer import json_serializer

TABLES = {"schema_version", "user", "project", "pipeline", "datasetloader", "metrics", "biasparams", "datasetrecord"}


def migrate(engine):
    registry = scoped_session(sessionmaker(bind=engine))
    try:
        assert migration.migrate(engine, registry) is None
    finally:
        registry.remove()


def rows(engine):
    with engine.connect() as conn:
        return {
            "version": conn.execute(sa.text("select version from schema_version order by version")).scalars().all(),
            "user": conn.execute(sa.text('select id, username from "user" order by id')).all(),
            "project": conn.execute(sa.text("select id, name, owner_id from project order by id")).all(),
        }


def writes(engine):
    made = []

    def record(conn, cursor, statement, *args):
        if statement.lstrip().split(None, 1)[0].upper() in ("INSERT", "UPDATE", "DELETE"):
            made.append(statement)
    event.listen(engine, "before_cursor_execute", record)
    return made


def test_module():
    assert migration.LATEST_SCHEMA_VERSION == 1
    assert migration.models is __import__("vexo_core.db.models", fromlist=["x"])


def test_a_new_database(db_engine, login):
    migrate(db_engine)
    assert set(sa.inspect(db_engine).get_table_names()) == TABLES
    found = rows(db_engine)
    assert found["version"] == [1]
    assert [u[1] for u in found["user"]] == [login]
    assert found["project"] == [(found["project"][0][0], "Default Project", found["user"][0][0])]


def test_a_second_process_writes_nothing(db_engine, login):
    migrate(db_engine)
    before = rows(db_engine)
    made = writes(db_engine)
    migrate(db_engine)
    assert rows(db_engine) == before and made == []


@pytest.mark.parametrize("had_user", [True, False])
def test_a_deleted_version_row_is_written_again_without_duplicates(db_engine, login, had_user):
    migrate(db_engine)
    with db_engine.begin() as conn:
        conn.execute(sa.text("delete from schema_version"))
        if not had_user:
            conn.execute(sa.text("delete from project"))
            conn.execute(sa.text('delete from "user"'))
    migrate(db_engine)
    found = rows(db_engine)
    assert found["version"] == [1]
    assert [u[1] for u in found["user"]] == [login]
    assert [p[1:] for p in found["project"]] == [("Default Project", found["user"][0][0])]


def test_other_versions_are_accepted_as_they_are(db_engine, login):
    migrate(db_engine)
    with db_engine.begin() as conn:
        conn.execute(sa.text("update schema_version set version = 7"))
    migrate(db_engine)
    assert rows(db_engine)["version"] == [7]


def test_a_dropped_table_is_created_again_and_nothing_else_changes(db_engine, login):
    migrate(db_engine)
    before = rows(db_engine)
    Base.metadata.tables["datasetrecord"].drop(db_engine)
    migrate(db_engine)
    assert set(sa.inspect(db_engine).get_table_names()) == TABLES
    assert rows(db_engine) == before


def test_two_version_rows_are_an_error(db_engine, login):
    migrate(db_engine)
    with db_engine.begin() as conn:
        conn.execute(sa.text("insert into schema_version (version) values (2)"))
    before = rows(db_engine)
    with pytest.raises(sa.exc.MultipleResultsFound):
        migrate(db_engine)
    assert rows(db_engine) == before


def _migrate_at_once(barrier, results, url):
    try:
        connect_args = {"check_same_thread": False} if url.startswith("sqlite:") else {}
        engine = sa.create_engine(url, json_serializer=json_serializer, connect_args=connect_args)

        held = []

        # Both processes have looked for the tables and found none: now both create them.
        @event.listens_for(engine, "before_execute")
        def hold(conn, clause, *args):
            if isinstance(clause, sa.schema.DDLElement) and not held:
                held.append(1)
                barrier.wait(timeout=60)
        migrate(engine)
        engine.dispose()
        results.put("ok")
    except BaseException as e:  # reported to the test, whatever it is
        results.put(repr(e))


def test_two_processes_migrating_a_new_database_at_once(db_url, monkeypatch):
    monkeypatch.setenv("LOGNAME", "racer")
    outcomes = in_two_processes(_migrate_at_once, db_url)
    assert outcomes == ["ok", "ok"]
    engine = sa.create_engine(db_url)
    try:
        assert set(sa.inspect(engine).get_table_names()) == TABLES
        found = rows(engine)
        assert found["version"] == [1]
        # One process stored the version row first; the other found the database not new.
        assert [u[1] for u in found["user"]] == ["racer"]
    finally:
        engine.dispose()


def test_an_unreachable_database_passes_the_error_on(tmp_path, login):
    engine = sa.create_engine("sqlite:///" + str(tmp_path / "missing" / "x.db"))
    with pytest.raises(sa.exc.OperationalError):
        migrate(engine)
    assert not (tmp_path / "missing").exists()


class _DriverError(Exception):
    pass


@pytest.mark.parametrize("message, pgcode, attempts", [
    # What another process creating the same tables at the same moment gives: tried again.
    ("table pipeline already exists", None, 2),
    ("index ix_pipeline_id already exists", None, 2),
    ('relation "pipeline" already exists', "42P07", 2),
    ('type "pipelinetype" already exists', "42710", 2),
    ('duplicate key value violates unique constraint "pg_type_typname_nsp_index"', "23505", 2),
    # Anything else fails at the first attempt.
    ("database is locked", None, 1),
    ("unable to open database file", None, 1),
    ("could not connect to server: Connection refused", "08001", 1),
    ("server closed the connection unexpectedly", None, 1),
])
def test_only_a_concurrent_creation_is_tried_again(tmp_path, login, monkeypatch, message, pgcode, attempts):
    engine = sa.create_engine("sqlite:///" + str(tmp_path / "x.db"))
    real, calls = Base.metadata.create_all, []

    def create_all(*args, **kwargs):
        calls.append(1)
        if len(calls) == 1:
            orig = _DriverError(message)
            orig.pgcode = pgcode
            raise sa.exc.OperationalError("CREATE TABLE", {}, orig)
        return real(*args, **kwargs)
    monkeypatch.setattr(Base.metadata, "create_all", create_all)
    if attempts == 1:
        with pytest.raises(sa.exc.OperationalError, match=message):
            migrate(engine)
    else:
        migrate(engine)
        assert rows(engine)["version"] == [1]
    assert len(calls) == attempts


FOREIGN = "was made by another layout than this library's and was left unchanged: "


@pytest.mark.parametrize("statements, problems", [
    # An older layout of the pipeline table, without the state column.
    (['create table pipeline (id integer primary key, name varchar, type varchar(8))'],
     ['table "pipeline" has no column "state"', 'table "pipeline" has no column "created_date"',
      'table "pipeline" has no column "start_date"', 'table "pipeline" has no column "last_modified_date"',
      'table "pipeline" has no column "project_id"', 'table "pipeline" has no column "algorithm_class"',
      'table "pipeline" has no column "parent_id"']),
    # Another program's column that must be filled.
    (['create table metrics (id integer primary key, pipeline_id integer, kind varchar, result text, '
      'owner_tag varchar not null)'],
     ['table "metrics" has a column "owner_tag" that may not be empty, which this library does not write']),
    # A user table keyed by another column.
    (['create table "user" (uid integer primary key, username varchar, password varchar, full_name varchar, '
      'is_active boolean, roles varchar)'],
     ['table "user" has no column "id"']),
])
def test_a_database_of_another_layout_fails_at_once_and_is_left_unchanged(db_engine, login, statements, problems):
    with db_engine.begin() as conn:
        for statement in statements:
            conn.execute(sa.text(statement))
        # Columns another program fills itself, or that may stay empty, are no conflict.
        conn.execute(sa.text("create table datasetrecord (id integer primary key, name varchar, kind varchar(8), "
                             "loader_id integer, note varchar, stamp integer not null default 0)"))
    before = layout(db_engine)
    with pytest.raises(RuntimeError) as caught:
        migrate(db_engine)
    assert str(caught.value) == f"The database {db_engine.url!r} {FOREIGN}" + "; ".join(problems)
    assert layout(db_engine) == before


def layout(engine):
    inspector = sa.inspect(engine)
    return {t: [(c["name"], str(c["type"]), c["nullable"]) for c in inspector.get_columns(t)]
            for t in inspector.get_table_names()}
