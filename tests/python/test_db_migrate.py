"""The migration that readies a database on the first session of a process, on SQLite and PostgreSQL."""
import multiprocessing

import pytest
import sqlalchemy as sa
from sqlalchemy import event
from sqlalchemy.orm import scoped_session, sessionmaker

from vexo_core.db import migrate as migration
from vexo_core.db.models import Base, ProjectRecord, SchemaVersion, User
from vexo_core.db.serializer import json_serializer

TABLES = {"schema_version", "user", "project", "pipeline", "datasetloader", "metrics", "biasparams", "datasetrecord"}


@pytest.fixture
def login(monkeypatch):
    monkeypatch.setenv("LOGNAME", "migrator")
    return "migrator"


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


def _migrate_at_once(url, barrier, results):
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
    context = multiprocessing.get_context("fork")
    barrier, results = context.Barrier(2), context.Queue()
    workers = [context.Process(target=_migrate_at_once, args=(db_url, barrier, results)) for _ in range(2)]
    for w in workers:
        w.start()
    outcomes = [results.get(timeout=120) for _ in workers]
    for w in workers:
        w.join(timeout=60)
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
