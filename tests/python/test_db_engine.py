"""The connection string, the engine and the per-thread sessions of vexo_core.db.models, and the two
user lookups that read through the session registry."""
import logging
import os
import re
import socket
import traceback
import subprocess
import sys
import threading

import pytest
import sqlalchemy as sa

import vexo_core.db.migrate
from vexo_core.db import models
from vexo_core.db.models import PipelineRecord, SchemaVersion, User
from vexo_core.db.serializer import json_serializer

from standins import StandInPipeline

LIBRARY_DIR = os.path.dirname(os.path.dirname(vexo_core.__path__[0] + "/"))


def test_default_connection_string_names_vexo_db_beside_the_library_directory():
    assert str(models.DEFAULT_DB_PATH) == LIBRARY_DIR + "/vexo_core/db/models.py/../../../../vexo.db"
    default_dsn = "sqlite:///" + LIBRARY_DIR + "/vexo_core/db/models.py/../../../../vexo.db"
    # The SQLite dialect normalises the path when it connects: the file is vexo.db in the parent of
    # the library's directory. Asked without connecting, so nothing is written.
    engine = sa.create_engine(default_dsn)
    (filename,), _ = engine.dialect.create_connect_args(engine.url)
    assert filename == os.path.join(os.path.dirname(LIBRARY_DIR), "vexo.db")
    out = subprocess.run([sys.executable, "-c", "import vexo_core.db.models as m; print(m._dsn)"],
                         check=True, capture_output=True, text=True).stdout
    assert out.strip() == default_dsn


def test_set_dsn_before_the_first_session_sends_tables_and_rows_there(fresh_database, tmp_path):
    fresh_database("sqlite:///" + str(tmp_path / "first.db"))
    target = tmp_path / "chosen.db"
    assert models.set_dsn("sqlite:///" + str(target)) is None
    assert not target.exists()
    pipeline = StandInPipeline()
    assert target.exists() and not (tmp_path / "first.db").exists()
    with sa.create_engine("sqlite:///" + str(target)).connect() as conn:
        assert conn.execute(sa.text("select id, type from pipeline")).all() == [(pipeline.id, "DATA")]


def test_set_dsn_after_the_first_session_warns_and_keeps_the_database(fresh_database, tmp_path, caplog):
    fresh_database("sqlite:///" + str(tmp_path / "first.db"))
    StandInPipeline()
    engine = models._engine
    with caplog.at_level(logging.WARNING, logger="vexo_core.db.models"):
        models.set_dsn("sqlite:///" + str(tmp_path / "second.db"))
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "set_dsn: the connection string takes effect only before the first session; the database "
                    "already in use is kept")]
    assert models._dsn == "sqlite:///" + str(tmp_path / "second.db")
    second = StandInPipeline()
    assert models._engine is engine and not (tmp_path / "second.db").exists()
    with models.get_session() as session:
        assert session.get(PipelineRecord, second.id) is not None
    # Before any engine exists, setting it says nothing.
    caplog.clear()
    fresh_database("sqlite://")
    models.set_dsn("sqlite:///" + str(tmp_path / "third.db"))
    assert caplog.records == []


@pytest.mark.parametrize("dsn, thread_check_off, static_pool, pre_ping", [
    ("sqlite:///some/file.db", True, False, False),
    ("sqlite:////abs/file.db", True, False, False),
    ("sqlite://", True, True, False),
    ("sqlite:///:memory:", True, True, False),
    # A driver named with the dialect: not the "sqlite:" rule; in memory it still needs one shared
    # connection, which other threads can use only with the check off.
    ("sqlite+pysqlite:///some/file.db", False, False, False),
    ("sqlite+pysqlite://", True, True, False),
    # A server's pooled connections are tested before use: one closed by a restart is replaced.
    ("postgresql+psycopg2://user@localhost/db", False, False, True),
])
def test_engine_options(fresh_database, monkeypatch, dsn, thread_check_off, static_pool, pre_ping):
    fresh_database(dsn)
    calls = []
    monkeypatch.setattr(models, "create_engine", lambda *args, **kwargs: calls.append((args, kwargs)) or "engine")
    assert models.get_engine() == "engine"
    assert models.get_engine() == "engine"
    assert len(calls) == 1
    args, kwargs = calls[0]
    assert args == (dsn,)
    expected = {"json_serializer": json_serializer}
    if thread_check_off:
        expected["connect_args"] = {"check_same_thread": False}
    if static_pool:
        expected["poolclass"] = sa.pool.StaticPool
    if pre_ping:
        expected["pool_pre_ping"] = True
    assert kwargs == expected
    assert list(kwargs)[:2] == list(expected)[:2]


# What the engine is made from: the string as written where the database layer reads it as the
# library does, else the URL of the library's reading (user, password, host, port, database, query).
@pytest.mark.parametrize("dsn, read", [
    ("postgresql+psycopg2://analyst@127.0.0.1:5432/bias?password=S3cr@tPw9",
     ("analyst", "S3cr@tPw9", "127.0.0.1", 5432, "bias", {})),
    ("postgresql+psycopg2://analyst:S3cr@tPw9@127.0.0.1:5432/bias?application_name=a@b",
     ("analyst", "S3cr@tPw9", "127.0.0.1", 5432, "bias", {"application_name": "a@b"})),
    ("postgresql+psycopg2://127.0.0.1:5432/bias?user=analyst&password=S3cr@tPw9",
     (None, "S3cr@tPw9", "127.0.0.1", 5432, "bias", {"user": "analyst"})),
    ("postgresql+psycopg2://analyst:S3cr@tPw9@[::1]:5432/bias?application_name=a@b",
     ("analyst", "S3cr@tPw9", "::1", 5432, "bias", {"application_name": "a@b"})),
    ("postgresql+psycopg2://analyst@127.0.0.1:5432/my@db", ("analyst", None, "127.0.0.1", 5432, "my@db", {})),
    # A raw "/" or "?" in a password that also holds an "@": the text before it is no host[:port].
    ("postgresql+psycopg2://analyst:S3/cr@tPw9@127.0.0.1:5432/bias?application_name=a@b",
     ("analyst", "S3/cr@tPw9", "127.0.0.1", 5432, "bias", {"application_name": "a@b"})),
    ("postgresql+psycopg2://analyst:S3?cr@tPw9@127.0.0.1:5432/bias",
     ("analyst", "S3?cr@tPw9", "127.0.0.1", 5432, "bias", {})),
    ("postgresql+psycopg2://analyst:S3/cr@127.0.0.1:5432/bias", None),
    # A raw "/" or "?" in a password: what follows "admin:" is no host:port/database?query, nor is
    # what follows "u:x@".
    ("postgresql+psycopg2://admin:2024/Spring@127.0.0.1:1/prod", ("admin", "2024/Spring", "127.0.0.1", 1, "prod", {})),
    ("postgresql+psycopg2://admin:2024?Spring@127.0.0.1:1/prod", ("admin", "2024?Spring", "127.0.0.1", 1, "prod", {})),
    ("postgresql+psycopg2://u:x@y/z@127.0.0.1:1/db", ("u", "x@y/z", "127.0.0.1", 1, "db", {})),
    ("postgresql+psycopg2://admin:2024/Spring@127.0.0.1:1/prod?application_name=a@b&x=1",
     ("admin", "2024/Spring", "127.0.0.1", 1, "prod", {"application_name": "a@b", "x": "1"})),
    # An IPv6 host ends at its "]" and holds no "[", "/", "?" or "@": "[::1]x" and "[x@[::1]" are
    # the password's.
    ("postgresql+psycopg2://analyst:S3cr@[::1]x@127.0.0.1:5432/bias",
     ("analyst", "S3cr@[::1]x", "127.0.0.1", 5432, "bias", {})),
    ("postgresql+psycopg2://analyst:S3cr@[x@[::1]:5432/bias", ("analyst", "S3cr@[x", "::1", 5432, "bias", {})),
    # A first query key holding ":", "/" or "?" marks the "?" as the password's when an "@" follows;
    # with none after it, the "?" starts the query.
    ("postgresql+psycopg2://analyst:S3cr@tPw9?a:b=c@127.0.0.1:5432/bias",
     ("analyst", "S3cr@tPw9?a:b=c", "127.0.0.1", 5432, "bias", {})),
    ("postgresql+psycopg2://analyst:S3cr@127.0.0.1:5432/bias?a:b=1",
     ("analyst", "S3cr", "127.0.0.1", 5432, "bias", {"a:b": "1"})),
    ("postgresql+psycopg2://analyst:S3cr@tPw9@127.0.0.1:5432/bias?a/b=1",
     ("analyst", "S3cr@tPw9", "127.0.0.1", 5432, "bias", {"a/b": "1"})),
    # ... even where the text before that "?" would read as a host and database.
    ("postgresql+psycopg2://svc:KW@localhost/b2?k:v=ops@team",
     ("svc", "KW@localhost/b2?k:v=ops", "team", None, None, {})),
    # A ":" with no digits after it is no port: "lead:" is no host, so the user part ends at the "@".
    ("postgresql+psycopg2://lead:/Ld9Q@127.0.0.1:5432", ("lead", "/Ld9Q", "127.0.0.1", 5432, None, {})),
    ("postgresql+psycopg2://lead:/Ld9Q@127.0.0.1:5432/bias", ("lead", "/Ld9Q", "127.0.0.1", 5432, "bias", {})),
    ("postgresql+psycopg2://lead:/Ld9Q@127.0.0.1:5432?sslmode=disable",
     ("lead", "/Ld9Q", "127.0.0.1", 5432, None, {"sslmode": "disable"})),
    ("postgresql+psycopg2://lead:/Ld9Q@127.0.0.1:5432/bias?application_name=a@b",
     ("lead", "/Ld9Q", "127.0.0.1", 5432, "bias", {"application_name": "a@b"})),
    # The plain forms.
    ("postgresql+psycopg2://analyst@127.0.0.1:5432/bias", None),
    ("postgresql+psycopg2://127.0.0.1:5432/bias", None),
    ("postgresql+psycopg2://127.0.0.1:5432/my@db", (None, None, "127.0.0.1", 5432, "my@db", {})),
    ("postgresql+psycopg2://analyst:S3cr%2Ft%3FPw9%40x@127.0.0.1:5432/bias", None),
    ("sqlite://", None),
    ("sqlite:///records.db", None),
    ("postgresql+psycopg2://analyst:S3cr%40tPw9@127.0.0.1:5432/my@db", None),
    ("postgresql+psycopg2://analyst:S3cr@127.0.0.1:5432/bias?application_name=ab", None),
    ("sqlite:////tmp/a@b/records.db", None),
    ("sqlite:///records@2.db?mode=ro", None),
    # With no "@", a port the database layer's int() reads stays its to read.
    ("postgresql:///bias?host=/run/postgresql", None),
    ("postgresql+psycopg2://10.0.0.5:+5432/bias", None),
    ("postgresql+psycopg2://db_1.example-x:5432/bias", None),
    pytest.param("postgresql+psycopg2://10.0.0.5:" + "5" * 641 + "/bias", None, id="no-at-port-of-641-digits"),
])
def test_the_user_part_ends_at_the_last_at_sign_before_the_host(fresh_database, monkeypatch, dsn, read):
    fresh_database(dsn)
    calls = []
    monkeypatch.setattr(models, "create_engine", lambda *args, **kwargs: calls.append(args[0]) or "engine")
    models.get_engine()
    if read is None:
        assert calls == [dsn]
        return
    url, = calls
    if isinstance(url, str):  # the database layer reads the string as the library does
        url = sa.engine.make_url(url)
    assert (url.username, url.password, url.host, url.port, url.database, dict(url.query)) == read
    for part in ("S3", "tPw9", "Spring", "x@y", "y/z", "Ld9Q"):
        assert part not in repr(url)


# The client key's password reaches psycopg2 as the same keyword, through the connection arguments,
# so the engine's printable form does not show it. Other drivers read their query their own way.
@pytest.mark.parametrize("dsn, url, connect_args", [
    ("postgresql+psycopg2://bob@127.0.0.1:1/db?sslpassword=Lm4%21PvTy9&sslmode=require",
     "postgresql+psycopg2://bob@127.0.0.1:1/db?sslmode=require", {"sslpassword": "Lm4!PvTy9"}),
    ("postgresql://bob:S3cr@127.0.0.1:1/db?sslpassword=a&sslpassword=b",
     "postgresql://bob:***@127.0.0.1:1/db", {"sslpassword": ("a", "b")}),
    ("postgresql+psycopg2://bob@127.0.0.1:1/db?password=S3cr&sslpassword=Lm4",
     "postgresql+psycopg2://bob:***@127.0.0.1:1/db", {"sslpassword": "Lm4"}),
    ("postgresql+pg8000://bob@127.0.0.1:1/db?sslpassword=Lm4", "postgresql+pg8000://bob@127.0.0.1:1/db?sslpassword=Lm4",
     None),
    ("postgresql+psycopg2://bob@127.0.0.1:1/db?xsslpassword=Lm4",
     "postgresql+psycopg2://bob@127.0.0.1:1/db?xsslpassword=Lm4", None),
])
def test_the_client_key_password_goes_to_the_driver_apart_from_the_url(fresh_database, monkeypatch, dsn, url,
                                                                      connect_args):
    fresh_database(dsn)
    calls = []
    monkeypatch.setattr(models, "create_engine", lambda *args, **kwargs: calls.append((args, kwargs)) or "engine")
    models.get_engine()
    (made,), options = calls[0]
    assert repr(sa.engine.make_url(made)) == url
    assert options.get("connect_args") == connect_args
    # What the driver is given: the same keywords as from the string itself.
    dialect = sa.engine.make_url(dsn).get_dialect()()
    expected = dialect.create_connect_args(sa.engine.make_url(dsn))
    given = dialect.create_connect_args(sa.engine.make_url(made))
    assert given[0] == expected[0] and {**given[1], **(connect_args or {})} == expected[1]


def test_the_client_key_password_reaches_the_server_s_driver(fresh_database, postgres_server):
    name = postgres_server.create_database()
    try:
        fresh_database(postgres_server.url(name) + "?sslpassword=Lm4PvTy9&sslmode=disable")
        with models.get_session() as session:
            assert "sslpassword=Lm4PvTy9" in session.connection().connection.dsn
        assert "Lm4PvTy9" not in repr(models._engine)
        models._Session.remove()
        models._engine.dispose()
    finally:
        postgres_server.drop_database(name)


def test_a_rejected_connection_string_is_tried_again(fresh_database):
    fresh_database("nosuchdialect://host/db")
    for _ in range(2):
        with pytest.raises(sa.exc.NoSuchModuleError):
            models.get_session()
        assert models._engine is None and models._Session is None
    models.set_dsn("sqlite://")
    assert models.get_session() is not None


@pytest.fixture
def count_migrations(monkeypatch):
    calls = []
    real = vexo_core.db.migrate.migrate

    def counting(engine, Session):
        calls.append(threading.get_ident())
        return real(engine, Session)
    monkeypatch.setattr(vexo_core.db.migrate, "migrate", counting)
    return calls


def test_one_session_per_thread_and_one_migration_per_process(fresh_database, count_migrations):
    fresh_database("sqlite://")
    first = models.get_session()
    assert models.get_session() is first
    other = []
    thread = threading.Thread(target=lambda: other.append(models.get_session()))
    thread.start()
    thread.join()
    assert other[0] is not first
    assert len(count_migrations) == 1


def test_threads_racing_to_the_first_session_make_one_engine_and_migrate_once(fresh_database, monkeypatch):
    fresh_database("sqlite://")
    made, migrations = [], []
    real_create, real_migrate = models.create_engine, vexo_core.db.migrate.migrate
    gate = threading.Barrier(4)

    def slow_create(*args, **kwargs):
        made.append(1)
        threading.Event().wait(0.2)  # give every other thread the time to arrive
        return real_create(*args, **kwargs)

    def slow_migrate(engine, Session):
        migrations.append(engine)
        threading.Event().wait(0.2)
        return real_migrate(engine, Session)
    monkeypatch.setattr(models, "create_engine", slow_create)
    monkeypatch.setattr(vexo_core.db.migrate, "migrate", slow_migrate)
    sessions, errors = [], []

    def first_use():
        try:
            gate.wait(timeout=30)
            session = models.get_session()
            sessions.append(session)
            session.query(SchemaVersion).one()  # the schema is there for every thread
            session.close()
        except BaseException as e:
            errors.append(e)
    threads = [threading.Thread(target=first_use) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(made) == 1 and len(migrations) == 1
    assert len({id(s) for s in sessions}) == 4
    assert {s.get_bind() for s in sessions} == {models._engine}


def test_threads_share_one_in_memory_database(fresh_database):
    fresh_database("sqlite://")
    stored, seen = [], []
    writer = threading.Thread(target=lambda: stored.append(StandInPipeline()))
    writer.start()
    writer.join()

    def read():
        with models.get_session() as session:
            seen.append(session.query(PipelineRecord.id).all())
    reader = threading.Thread(target=read)
    reader.start()
    reader.join()
    assert seen == [[(stored[0].id,)]]
    with models.get_session() as session:
        assert session.query(PipelineRecord).count() == 1


def test_threads_recording_at_once_into_one_in_memory_database(fresh_database):
    # Every thread's session shares the one connection of the in-memory database: the library
    # takes its uses one at a time, so keys, rows and metric rows stay each pipeline's own.
    fresh_database("sqlite://")
    StandInPipeline()  # the engine and the schema exist before the race
    threads, rounds = 8, 6
    gate = threading.Barrier(threads)
    made, errors = [], []

    def record(worker):
        try:
            gate.wait(timeout=30)
            for i in range(rounds):
                pipeline = StandInPipeline(name=f"w{worker}-{i}")
                pipeline.run(computed=[{"worker": worker, "round": i}])
                made.append(pipeline)
        except BaseException as e:  # reported to the test, whatever it is
            errors.append(e)
    workers = [threading.Thread(target=record, args=(w,)) for w in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert errors == []
    with models.get_session() as session:
        rows = dict(session.query(PipelineRecord.id, PipelineRecord.name).all())
        metrics = session.execute(sa.text("select pipeline_id, result from metrics")).all()
    assert len(rows) == threads * rounds + 1
    assert {p.id: p.name for p in made} == {key: name for key, name in rows.items() if name != "DataPipeline"}
    assert sorted((key, json_loaded(result)) for key, result in metrics) == sorted(
        (p.id, {"worker": int(p.name[1:].split("-")[0]), "round": int(p.name.split("-")[1])}) for p in made)


def json_loaded(value):
    import json
    return value if isinstance(value, dict) else json.loads(value)


def test_a_failed_first_migration_is_tried_again_by_the_next_session(fresh_database, tmp_path, count_migrations):
    folder = tmp_path / "not yet"
    fresh_database("sqlite:///" + str(folder / "records.db"))
    with pytest.raises(sa.exc.OperationalError):
        models.get_session()
    engine, registry = models._engine, models._Session
    assert engine is not None and registry is not None
    with pytest.raises(sa.exc.OperationalError):
        StandInPipeline()
    folder.mkdir()
    session = models.get_session()
    assert models._engine is engine and models._Session is registry
    assert len(count_migrations) == 3
    assert session.query(SchemaVersion.version).all() == [(1,)]
    session.close()
    pipeline = StandInPipeline()
    pipeline.run()
    models.get_session()
    assert len(count_migrations) == 3


def test_close_session(fresh_database):
    fresh_database("sqlite://")
    with pytest.raises(AttributeError):
        models.close_session()
    assert models._engine is None and models._Session is None
    session = models.get_session()
    session.query(SchemaVersion).all()
    assert session.in_transaction()
    assert models.close_session() is None
    assert not session.in_transaction()
    assert models.get_session() is session
    assert session.query(SchemaVersion.version).all() == [(1,)]


def _idle_in_transaction(url):
    """Connections to this database that hold a transaction open while doing nothing."""
    engine = sa.create_engine(url)
    try:
        with engine.connect() as conn:
            return conn.execute(sa.text(
                "select count(*) from pg_stat_activity where datname = current_database() "
                "and state like 'idle in transaction%' and pid <> pg_backend_pid()")).scalar()
    finally:
        engine.dispose()


def test_user_lookups_end_the_transaction_they_begin(fresh_database, db_url, monkeypatch):
    monkeypatch.setenv("LOGNAME", "lookup-user")
    fresh_database(db_url)
    with pytest.raises(TypeError):
        User.lookup("lookup-user")
    with pytest.raises(TypeError):
        User.identify(1)
    models.get_session().close()
    session = models._Session()
    user = User.lookup("lookup-user")
    assert user.username == "lookup-user" and user.id is not None
    assert not session.in_transaction()
    assert User.identify(user.id).username == "lookup-user"
    assert not session.in_transaction()
    assert User.lookup("nobody") is None and User.identify(10_000) is None
    assert not session.in_transaction()
    if db_url.startswith("postgresql"):
        assert _idle_in_transaction(db_url) == 0
    # Nothing was committed by the lookups, and a transaction the caller began stays the caller's.
    session.add(User(username="pending"))
    assert User.lookup("pending").username == "pending"
    assert session.in_transaction()
    session.rollback()
    assert User.lookup("pending") is None
    # Two users of one name: the database layer's error for more than one row.
    with models.get_session() as s:
        s.add_all([User(username="twin"), User(username="twin")])
        s.commit()
    with pytest.raises(sa.exc.MultipleResultsFound):
        User.lookup("twin")
    assert not session.in_transaction()


SECRET = "pa55-w0rd-XYZ"


@pytest.mark.parametrize("dsn, error", [
    # Strings the database layer cannot parse (see below).
    (f"post gres://bob:{SECRET}@host/db", sa.exc.ArgumentError),
    (f"postgresql+psycopg2:/bob:{SECRET}@host/db", sa.exc.ArgumentError),
    (f"postgresql:bob:{SECRET}:more@host/db", sa.exc.ArgumentError),
    # ... also one that no reading fits: all that may be the user part is hidden.
    (f"postgresql+psycopg2:/bob:{SECRET}@127.0.0.1:5432:1/db", sa.exc.ArgumentError),
    # A server that is not there: the driver's message.
    (f"postgresql+psycopg2://bob:{SECRET}@127.0.0.1:1/db", sa.exc.OperationalError),
    (f"postgresql+psycopg2://bob@127.0.0.1:1/db?password={SECRET}", sa.exc.OperationalError),
])
def test_errors_do_not_show_the_password(fresh_database, dsn, error):
    fresh_database(dsn)
    with pytest.raises(error) as caught:
        models.get_session()
    assert SECRET not in str(caught.value) and SECRET not in repr(caught.value)
    if models._engine is not None:
        assert SECRET not in repr(models._engine)


NOT_A_URL = ("The connection string cannot be read: it is no URL; write it as "
             "postgresql+psycopg2://user:password@host:port/database (or sqlite:///path/to/file.db for an SQLite file)")


def _first_pipeline():
    StandInPipeline()


# The database layer's error for a string it cannot parse quotes the whole string: the library
# refuses such a string itself, with a message that shows none of it, wherever it is first used.
@pytest.mark.parametrize("dsn", [
    f"dbname=bias user=analyst password={SECRET} host=127.0.0.1 port=1",
    f"postgresql+psycopg2//analyst:{SECRET}@127.0.0.1/bias",
    f"postgresql+psycopg2:/analyst:{SECRET}@127.0.0.1/bias",
    f"postgresql+psycopg2:analyst:{SECRET}@127.0.0.1/bias",
    f"postgresql+psycopg2:analyst@127.0.0.1/bias?password={SECRET}",
    f"post gres://bob:{SECRET}@host/db",
    f" postgresql+psycopg2://analyst:{SECRET}@127.0.0.1/bias",
    f"{SECRET}",
    "",
])
@pytest.mark.parametrize("first_use", [models.get_engine, models.get_session, _first_pipeline])
def test_a_string_that_is_no_url_is_refused_showing_none_of_it(fresh_database, monkeypatch, caplog, dsn,
                                                                 first_use):
    fresh_database(dsn)
    made = []
    monkeypatch.setattr(models, "create_engine", lambda *args, **kwargs: made.append(args))
    with caplog.at_level(logging.DEBUG), pytest.raises(sa.exc.ArgumentError) as caught:
        first_use()
    assert str(caught.value) == NOT_A_URL
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    assert made == [] and models._engine is None
    assert SECRET not in "".join(traceback.format_exception(caught.value)) + caplog.text + repr(caught.value)


# The SQLite dialect refuses a URL with a host by printing it, the password escaped its own way
# (a query value as quote_plus writes it).
@pytest.mark.parametrize("dsn, printed", [
    *[(f"sqlite://bob:{password}@127.0.0.1/records.db", "sqlite://bob:***@127.0.0.1/records.db")
      for password in ["Xq7v@tPw9k", "2024/Spring", "Xq7v:tPw9k"]],
    ("sqlite://bob@127.0.0.1/records.db?sslpassword=Lm4%20Pv%2FTy9%26x",
     "sqlite://bob@127.0.0.1/records.db?sslpassword=***"),
])
def test_a_url_the_database_layer_prints_shows_no_part_of_the_password(fresh_database, dsn, printed):
    fresh_database(dsn)
    with pytest.raises(sa.exc.ArgumentError) as caught:
        models.get_engine()
    assert str(caught.value).splitlines()[0] == "Invalid SQLite URL: " + printed


# A connection string to the private server ({port}, {db}), the user and password it names and the
# application name the server is to see. A raw "@" in the password or the query: the connection
# still reaches the server on 127.0.0.1, as the user named.
@pytest.mark.parametrize("dsn, user, password, application", [
    (f"postgresql+psycopg2://postgres:{SECRET}@127.0.0.1:{{port}}/{{db}}", "postgres", SECRET, ""),
    ("postgresql+psycopg2://postgres:Xq7v@tPw9k@127.0.0.1:{port}/{db}", "postgres", "Xq7v@tPw9k", ""),
    ("postgresql+psycopg2://analyst@127.0.0.1:{port}/{db}?password=S3cr@tPw9", "analyst", "S3cr@tPw9", ""),
    ("postgresql+psycopg2://analyst:S3cr@tPw9@127.0.0.1:{port}/{db}?application_name=a@b", "analyst", "S3cr@tPw9",
     "a@b"),
    # A raw "/" or "?" in the password, with or without an "@" before it.
    ("postgresql+psycopg2://analyst:2024/Spring@127.0.0.1:{port}/{db}", "analyst", "2024/Spring", ""),
    ("postgresql+psycopg2://analyst:2024?Spring@127.0.0.1:{port}/{db}?application_name=a@b", "analyst",
     "2024?Spring", "a@b"),
    ("postgresql+psycopg2://postgres:Xq7v@tPw9/k2Lm@127.0.0.1:{port}/{db}", "postgres", "Xq7v@tPw9/k2Lm", ""),
])
def test_logs_and_reprs_do_not_show_the_password(fresh_database, postgres_server, caplog, dsn, user, password,
                                                 application):
    name = postgres_server.create_database()
    try:
        postgres_server._admin(f"do $$ begin create role {user} login; exception when duplicate_object then null; "
                               "end $$")
        postgres_server._admin(f'alter database "{name}" owner to {user}')
        url = dsn.format(port=postgres_server.port, db=name)
        fresh_database(url)
        with caplog.at_level(logging.DEBUG):
            pipeline = StandInPipeline()
            pipeline.run(computed=[{"accuracy": 0.5}])
            models.set_dsn(url.replace(name, "another"))
        assert any("set_dsn" in r.getMessage() for r in caplog.records)
        with models.get_session() as session:
            assert tuple(session.execute(sa.text(
                "select current_user, host(inet_server_addr()), current_database(), "
                "current_setting('application_name')")).one()) == (user, "127.0.0.1", name, application)
        assert models._engine.url.password == password
        for part in [password, *password.split("@")]:
            assert part not in caplog.text
            assert part not in repr(models._engine) and part not in repr(models.get_session().get_bind())
        models._Session.remove()
        models._engine.dispose()
    finally:
        postgres_server.drop_database(name)


class FakeServer:
    """A local socket that counts the connections made to it and either closes each at once or
    holds it without a word."""

    def __init__(self, answer):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.05)  # so that the serving thread sees close() soon
        self.stopped = False
        self.port = self.listener.getsockname()[1]
        self.answer, self.accepted, self.held = answer, 0, []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopped:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            if self.answer == "closes":
                conn.close()
            else:
                self.held.append(conn)

    def close(self):
        self.stopped = True
        self.thread.join(timeout=10)
        self.listener.close()
        for conn in self.held:
            conn.close()


@pytest.mark.parametrize("answer", ["closes", "never answers"])
def test_a_server_that_fails_the_connection_is_tried_once(fresh_database, answer):
    pytest.importorskip("psycopg2")
    server = FakeServer(answer)
    try:
        fresh_database(f"postgresql+psycopg2://bob@127.0.0.1:{server.port}/db"
                       "?sslmode=disable&gssencmode=disable&connect_timeout=1")
        with pytest.raises(sa.exc.OperationalError):
            StandInPipeline()
        assert server.accepted == 1
    finally:
        server.close()


def test_a_restarted_server_does_not_fail_the_next_use(fresh_database, postgres_server):
    name = postgres_server.create_database()
    try:
        fresh_database(postgres_server.url(name))
        pipeline = StandInPipeline()
        pipeline.run(computed=[{"a": 1}])
        # What a restart does to the pooled connections: the server ends them.
        postgres_server._admin("select pg_terminate_backend(pid) from pg_stat_activity "
                               f"where datname = '{name}' and pid <> pg_backend_pid()")
        pipeline.run(computed=[{"b": 2}])
        with models.get_session() as session:
            assert session.execute(sa.text("select count(*) from metrics")).scalar() == 2
        models._Session.remove()
        models._engine.dispose()
    finally:
        postgres_server.drop_database(name)


def _errors_of(error):
    """The error and every error it was raised from or during, the driver's own included."""
    found, pending = [], [error]
    while pending:
        e = pending.pop()
        if e is None or any(e is f for f in found):
            continue
        found.append(e)
        pending += [getattr(e, "orig", None), e.__cause__, e.__context__]
    return found


RAW_AT = "Xq7v@tPw9k"

PASSWORD_TWICE = ("The connection string gives the password more than once (in the user part and as a query "
                  "parameter, or twice as a query parameter): give it once")


@pytest.mark.parametrize("dsn, parts, error, printable", [
    # A raw "@" in the password: the user part ends at the last "@"; the host is 127.0.0.1.
    (f"postgresql+psycopg2://bob:{RAW_AT}@127.0.0.1:1/db", RAW_AT.split("@"), sa.exc.OperationalError,
     "postgresql+psycopg2://bob:***@127.0.0.1:1/db"),
    (f"postgresql+psycopg2://bob:a@b@{RAW_AT}@127.0.0.1:1/db?sslmode=disable", RAW_AT.split("@"),
     sa.exc.OperationalError, "postgresql+psycopg2://bob:***@127.0.0.1:1/db?sslmode=disable"),
    (f"postgresql+psycopg2://bob@127.0.0.1:1/db?password={SECRET}&password=tPw9second", [SECRET, "tPw9second"],
     sa.exc.ArgumentError, None),
    (f"postgresql+psycopg2://bob:{SECRET}@127.0.0.1:1/db?password=tPw9second", [SECRET, "tPw9second"],
     sa.exc.ArgumentError, None),
    # An "@" in the query is the query's: the user part ends at the last "@" before the host.
    ("postgresql+psycopg2://analyst@127.0.0.1:1/bias?password=S3cr@tPw9", ["S3cr", "tPw9"], sa.exc.OperationalError,
     "postgresql+psycopg2://analyst:***@127.0.0.1:1/bias"),
    # Parts long enough that no temporary directory in a shown path holds one by chance.
    ("postgresql+psycopg2://analyst:Aa7Qz@Bb9Wx@127.0.0.1:1/bias?password=Aa7Qz@Bb9Wx",
     ["Aa7Qz@Bb9Wx", "Aa7Qz", "Bb9Wx"], sa.exc.ArgumentError, None),
    ("postgresql+psycopg2://analyst:S3cr@tPw9@127.0.0.1:1/bias?application_name=a@b", ["S3cr", "tPw9"],
     sa.exc.OperationalError, "postgresql+psycopg2://analyst:***@127.0.0.1:1/bias?application_name=a%40b"),
    # A raw "/" or "?" in the password, with or without an "@" before it.
    ("postgresql+psycopg2://admin:2024/Spring@127.0.0.1:1/prod", ["2024/Spring", "Spring"], sa.exc.OperationalError,
     "postgresql+psycopg2://admin:***@127.0.0.1:1/prod"),
    ("postgresql+psycopg2://admin:2024?Spring@127.0.0.1:1/prod", ["2024?Spring", "Spring"], sa.exc.OperationalError,
     "postgresql+psycopg2://admin:***@127.0.0.1:1/prod"),
    ("postgresql+psycopg2://u:xQ4@yQ4/zQ4@127.0.0.1:1/db", ["xQ4@yQ4", "yQ4/zQ4"], sa.exc.OperationalError,
     "postgresql+psycopg2://u:***@127.0.0.1:1/db"),
    ("postgresql+psycopg2://bob:Xq7v@tPw9/k2Lm@127.0.0.1:1/db?sslmode=disable", ["Xq7v", "tPw9", "k2Lm"],
     sa.exc.OperationalError, "postgresql+psycopg2://bob:***@127.0.0.1:1/db?sslmode=disable"),
])
def test_no_part_of_a_password_is_shown(fresh_database, caplog, dsn, parts, error, printable):
    fresh_database(dsn)
    with caplog.at_level(logging.DEBUG), pytest.raises(error) as caught:
        models.get_session()
    shown = "".join(traceback.format_exception(caught.value)) + caplog.text
    for e in _errors_of(caught.value):
        shown += str(e) + repr(e)
    if models._engine is not None:
        shown += repr(models._engine)
    for part in parts:
        assert part not in shown
    assert "translate host name" not in shown
    if error is sa.exc.ArgumentError:
        assert str(caught.value) == PASSWORD_TWICE
        assert models._engine is None
    else:
        # Refused by the server on 127.0.0.1 itself, not by a resolver asked for a name.
        assert '"127.0.0.1"' in str(caught.value.orig)
        assert repr(models._engine) == f"Engine({printable})"


UNREADABLE = ('The connection string cannot be read: no "@" in it ends a user part that a host (with an optional '
              'port, database name and query) follows; write an "@", "/" or "?" in the password as %40, %2F or %3F')


# Strings with an "@" after none of which a host[:port][/database][?query] follows: which part is
# the password cannot be told, so none of the string is shown.
@pytest.mark.parametrize("dsn", [
    "postgresql+psycopg2://bob:Xq7v@tPw9k@127.0.0.1:5432:1/db",          # two ports
    "postgresql+psycopg2://bob:S3cr/et9Z@tPw9@[::1/db",                  # no closing bracket
    "postgresql+psycopg2://analyst:2024/Spring@db.example.org:pg/bias",  # a port that is no number
    "postgresql+psycopg2://bob:Xq7v@tPw9k@127.0.0.1:/db",                # a ":" with no port
    # More digits than int() converts: the database layer would fail on the port.
    pytest.param("postgresql+psycopg2://bob:Xq7v@tPw9k@127.0.0.1:" + "5" * 4301 + "/db", id="port-of-4301-digits"),
    # A raw "/" or "?" in the user name: the password's "/" or "?" comes after a ":".
    "postgresql+psycopg2://ana/lyst@127.0.0.1:5432/bias",
    "postgresql+psycopg2://ana?lyst:S3cr@127.0.0.1:5432/bias",
])
def test_a_string_that_no_reading_fits_is_refused_showing_none_of_it(fresh_database, monkeypatch, caplog, dsn):
    fresh_database(dsn)
    made = []
    monkeypatch.setattr(models, "create_engine", lambda *args, **kwargs: made.append(args))
    with caplog.at_level(logging.DEBUG), pytest.raises(sa.exc.ArgumentError) as caught:
        models.get_session()
    assert str(caught.value) == UNREADABLE
    assert made == [] and models._engine is None
    shown = "".join(traceback.format_exception(caught.value)) + caplog.text + repr(caught.value)
    hidden = dsn[dsn.index("://") + 3:dsn.rindex("@")]
    for part in [hidden, *re.split("[:@/?]", hidden)]:
        assert len(part) < 4 or part not in shown


UNREADABLE_PORT = ('The connection string cannot be read: the ":" after its host is followed by no port of one to 640 '
                   'digits')


# With no "@", the one reading is the database layer's: a port its int() cannot read is refused
# before anything connects, showing none of the string (a string missing its "@" by mistake has the
# password where the port is read).
@pytest.mark.parametrize("dsn", [
    "postgresql+psycopg2://10.0.0.5:/bias",
    "postgresql+psycopg2://10.0.0.5:5432:1/bias",
    "postgresql+psycopg2://[::1]:/bias",
    "postgresql+psycopg2://analyst:Zq8s3cret/bias",
    "sqlite://localhost:/records.db",
    pytest.param("postgresql+psycopg2://10.0.0.5:" + "5" * 4301 + "/bias", id="port-of-4301-digits"),
])
def test_a_string_with_no_at_sign_and_a_port_the_database_layer_cannot_read_is_refused(fresh_database, monkeypatch,
                                                                                      dsn):
    fresh_database(dsn)
    made = []
    monkeypatch.setattr(models, "create_engine", lambda *args, **kwargs: made.append(args))
    with pytest.raises(sa.exc.ArgumentError) as caught:
        models.get_session()
    assert str(caught.value) == UNREADABLE_PORT
    assert made == [] and models._engine is None
    assert "Zq8s3cret" not in "".join(traceback.format_exception(caught.value))


def test_the_longest_port_read_is_one_int_converts_under_its_lowest_limit(fresh_database, monkeypatch):
    # int() converts at most 4300 digits, a limit a program may lower to 640 but not below.
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640)
    try:
        calls = []
        monkeypatch.setattr(models, "create_engine", lambda *args, **kwargs: calls.append(args[0]) or "engine")
        fresh_database("postgresql+psycopg2://bob:Xq7v@tPw9k@127.0.0.1:" + "5" * 640 + "/db")
        models.get_engine()
        assert (calls[0].password, calls[0].port) == ("Xq7v@tPw9k", int("5" * 640))
        fresh_database("postgresql+psycopg2://bob:Xq7v@tPw9k@127.0.0.1:" + "5" * 641 + "/db")
        with pytest.raises(sa.exc.ArgumentError) as caught:
            models.get_engine()
        assert str(caught.value) == UNREADABLE
    finally:
        sys.set_int_max_str_digits(limit)


def test_errors_leaving_the_library_have_the_password_masked_down_the_chain(fresh_database):
    psycopg2 = pytest.importorskip("psycopg2")
    fresh_database(f"postgresql+psycopg2://bob:{RAW_AT}@127.0.0.1:1/db?sslmode=disable")
    with pytest.raises(RuntimeError) as caught:
        with models._DatabaseUse():
            try:
                raise psycopg2.OperationalError(f"driver said: password '{RAW_AT}' refused", 7)
            except psycopg2.OperationalError as cause:
                raise RuntimeError(f"use of postgresql://bob:{RAW_AT}@127.0.0.1:1/db failed") from cause
    shown = "".join(traceback.format_exception(caught.value))
    assert RAW_AT.split("@")[1] not in shown and RAW_AT.split("@")[0] not in shown
    assert caught.value.__cause__.args[1] == 7
    # The database layer's wrapper of a driver error: its message and the driver's.
    with pytest.raises(sa.exc.OperationalError) as caught:
        with models._DatabaseUse():
            raise sa.exc.OperationalError("select 1", {}, psycopg2.OperationalError(f"password={RAW_AT} refused"))
    assert RAW_AT not in str(caught.value) and RAW_AT not in str(caught.value.orig)
    assert "password=*** refused" in str(caught.value)
    # Errors that are not the library's to mask pass untouched.
    with pytest.raises(KeyboardInterrupt, match=RAW_AT):
        with models._DatabaseUse():
            raise KeyboardInterrupt(RAW_AT)


def test_a_string_that_no_reading_fits_set_after_the_engine_is_masked_in_errors(fresh_database):
    # The engine in use stays; an error leaving the library is masked with the string set last,
    # all of whose user part may be the password.
    fresh_database("sqlite://")
    models.get_session()
    dsn = f"postgresql+psycopg2://bob:{RAW_AT}@127.0.0.1:5432:1/db"
    models.set_dsn(dsn)
    with pytest.raises(RuntimeError) as caught:
        with models._DatabaseUse():
            raise RuntimeError(f"use of {dsn} failed: password '{RAW_AT}' refused")
    assert str(caught.value) == "use of postgresql+psycopg2://***@127.0.0.1:5432:1/db failed: password '***' refused"


def test_every_password_parameter_is_hidden_whole_in_the_hidden_form(fresh_database):
    # Values of different lengths: each is replaced where the string holds it, none in part.
    dsn = ("postgresql+psycopg2://bob@127.0.0.1:1/db?password=Lg7Secret99Long&sslmode=require&sslpassword=Qz7"
           "&password=Kp4&application_name=app&sslpassword=Wd5SslKeyPassword")
    fresh_database(dsn)
    with pytest.raises(RuntimeError) as caught:
        with models._DatabaseUse():
            raise RuntimeError(f"use of {dsn} failed")
    assert str(caught.value) == ("use of postgresql+psycopg2://bob@127.0.0.1:1/db?password=***&sslmode=require"
                                 "&sslpassword=***&password=***&application_name=app&sslpassword=*** failed")


def _shown(caught):
    """All that a caller sees of a failed first session: the traceback, every error of the chain and
    the engine's printable form."""
    shown = "".join(traceback.format_exception(caught.value))
    for e in _errors_of(caught.value):
        shown += str(e) + repr(e)
    return shown + repr(models._engine)


REFUSED = "postgresql+psycopg2://analyst:{0}@127.0.0.1:1/bias"
IN_QUERY = "postgresql+psycopg2://analyst@127.0.0.1:1/bias?password={0}"
TWICE = "postgresql+psycopg2://bob:{0}@127.0.0.1:1/bias?password={0}"
OTHER_PASSWORD = "Zq8rT3vKx"


# A password that is also a word of the driver's, the database layer's or the library's message
# leaves the message as any other password does: a mark where the word stands would tell it.
@pytest.mark.parametrize("dsn, password", [
    *[(REFUSED, word) for word in ["pg", "server", "on", "e", "connection", "Connection", "psycopg2", "refused",
                                   "OperationalError", "failed", "running", "port", "1", "127.0.0.1", "TCP/IP"]],
    *[(IN_QUERY, word) for word in ["server", "on", "e"]],
    # The library's own refusal, whose words include "password" and what follows it.
    *[(TWICE, word) for word in ["password", "more", "once", "the", "e", "query"]],
])
def test_a_password_that_is_a_word_of_the_message_leaves_the_message_as_it_is(fresh_database, dsn, password):
    pytest.importorskip("psycopg2")
    error = sa.exc.ArgumentError if dsn == TWICE else sa.exc.OperationalError
    seen = []
    for each in (OTHER_PASSWORD, password):
        fresh_database(dsn.format(each))
        with pytest.raises(error) as caught:
            models.get_session()
        seen.append(_shown(caught))
    assert OTHER_PASSWORD not in seen[0]
    assert seen[1] == seen[0]
    if error is sa.exc.ArgumentError:
        assert str(caught.value) == PASSWORD_TWICE
    else:
        assert repr(models._engine) == "Engine(postgresql+psycopg2://analyst:***@127.0.0.1:1/bias)"


# Where a message shows the password as a connection string, a driver's keywords or a printed
# mapping show it, it is hidden, whatever the password; the same text as a word of the message
# stays, also right after "password" or "password:" (prose: a mark there would tell the password).
@pytest.mark.parametrize("dsn, message, expected", [
    ("postgresql+psycopg2://bob:server@127.0.0.1:1/db", "use of postgresql://bob:server@127.0.0.1:1/db failed",
     "use of postgresql://bob:***@127.0.0.1:1/db failed"),
    ("postgresql+psycopg2://bob:server@127.0.0.1:1/db", "host=127.0.0.1 user=bob password=server dbname=db",
     "host=127.0.0.1 user=bob password=*** dbname=db"),
    ("postgresql+psycopg2://bob:server@127.0.0.1:1/db", "PASSWORD=server;", "PASSWORD=***;"),
    ("postgresql+psycopg2://bob:server@127.0.0.1:1/db", "password='server'", "password='***'"),
    ("postgresql+psycopg2://bob:server@127.0.0.1:1/db", "password 'server' refused", "password '***' refused"),
    ("postgresql+psycopg2://bob:server@127.0.0.1:1/db", "password: 'server'", "password: '***'"),
    ("postgresql+psycopg2://bob:server@127.0.0.1:1/db", 'password: "server"', 'password: "***"'),
    ("postgresql+psycopg2://bob:server@127.0.0.1:1/db", "{'user': 'bob', 'password': 'server'}",
     "{'user': 'bob', 'password': '***'}"),
    ("postgresql+psycopg2://bob:server@127.0.0.1:1/db", '{"password": "server"}', '{"password": "***"}'),
    ("postgresql+psycopg2://bob:server@127.0.0.1:1/db", "password: server", "password: server"),
    ("postgresql+psycopg2://bob:server@127.0.0.1:1/db", "driver said: password server refused",
     "driver said: password server refused"),
    ("postgresql+psycopg2://bob:server@127.0.0.1:1/db", "connection to server at x, password serverless",
     "connection to server at x, password serverless"),
    ("postgresql+psycopg2://bob:server@127.0.0.1:1/db", "password=serverless", "password=serverless"),
    # The driver shows a password as "xxx": a password that is a part of it is not its value.
    ("postgresql+psycopg2://bob:x@127.0.0.1:1/db", "dsn: 'user=bob password=xxx host=127.0.0.1'",
     "dsn: 'user=bob password=xxx host=127.0.0.1'"),
    # The client library's and the server's own sentences stay whole, whatever the password.
    ("postgresql+psycopg2://bob:authentication@127.0.0.1:1/db",
     'connection to server at "127.0.0.1", port 1 failed: FATAL:  password authentication failed for user "bob"',
     'connection to server at "127.0.0.1", port 1 failed: FATAL:  password authentication failed for user "bob"'),
    ("postgresql+psycopg2://bob:authentication@127.0.0.1:1/db", "fe_sendauth: error sending password authentication",
     "fe_sendauth: error sending password authentication"),
    ("postgresql+psycopg2://bob:out@127.0.0.1:1/db", "could not encrypt password: out of memory",
     "could not encrypt password: out of memory"),
    ("postgresql+psycopg2://bob:file@127.0.0.1:1/db", "could not get home directory to locate password file",
     "could not get home directory to locate password file"),
    ("postgresql+psycopg2://bob:supplied@127.0.0.1:1/db", "fe_sendauth: no password supplied\n",
     "fe_sendauth: no password supplied\n"),
    ("postgresql+psycopg2://bob:authentication@127.0.0.1:1/db", "password=authentication", "password=***"),
    # A printed mapping escapes a backslash.
    ("postgresql+psycopg2://bob:Ab%5Ccd@127.0.0.1:1/db", str({"password": "Ab\\cd"}), "{'password': '***'}"),
    # The client key's password, as written and as the database layer decodes it.
    ("postgresql+psycopg2://bob@127.0.0.1:1/db?sslpassword=Lm4%21PvTy9&sslmode=require",
     "use of postgresql+psycopg2://bob@127.0.0.1:1/db?sslpassword=Lm4%21PvTy9&sslmode=require failed",
     "use of postgresql+psycopg2://bob@127.0.0.1:1/db?sslpassword=***&sslmode=require failed"),
    ("postgresql+psycopg2://bob@127.0.0.1:1/db?sslpassword=Lm4%21PvTy9",
     "host=127.0.0.1 sslpassword=Lm4!PvTy9 sslmode=require", "host=127.0.0.1 sslpassword=*** sslmode=require"),
    ("postgresql+psycopg2://bob@127.0.0.1:1/db?sslpassword=Lm4%21PvTy9", "{'sslpassword': 'Lm4!PvTy9'}",
     "{'sslpassword': '***'}"),
    # A parameter as written, which the database layer's reading decodes.
    ("postgresql+psycopg2://bob@127.0.0.1:1/db?password=S3cr%21t",
     "use of postgresql://bob@127.0.0.1:1/db?password=S3cr%21t", "use of postgresql://bob@127.0.0.1:1/db?password=***"),
    # The database layer misreads "1/a/b?password=" as a user part's password: hiding it first must
    # not take away the keyword of the password that follows.
    ("postgresql+psycopg2://127.0.0.1:1/a/b?password=@tPw9k!", "use of postgresql://127.0.0.1:1/a/b?password=@tPw9k!",
     "use of postgresql://127.0.0.1:***"),
    # A user name that is also the password stays where it is the user name.
    ("postgresql+psycopg2://bob@127.0.0.1:1/db?password=bob",
     'use of postgresql://bob@127.0.0.1:1/db?password=bob failed: password authentication failed for user "bob"',
     'use of postgresql://bob@127.0.0.1:1/db?password=*** failed: password authentication failed for user "bob"'),
    # No reading fits: all that may be the user part is hidden, as in the string's hidden form.
    (f"postgresql+psycopg2://bob:{RAW_AT}@127.0.0.1:5432:1/db", f"use of postgresql://bob:{RAW_AT}@127.0.0.1:5432:1/db",
     "use of postgresql://***@127.0.0.1:5432:1/db"),
])
def test_a_password_is_hidden_where_a_message_shows_it_as_a_password(fresh_database, dsn, message, expected):
    fresh_database(dsn)
    with pytest.raises(RuntimeError) as caught:
        with models._DatabaseUse():
            raise RuntimeError(message)
    assert str(caught.value) == expected
