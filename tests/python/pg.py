"""The database backends that the schema and record tests run on: a temporary SQLite file, and a
private PostgreSQL server started for the test run.

The server is made with initdb and pg_ctl in a temporary directory (as the `postgres` user when the
tests run as root, since initdb refuses root), listens on a free port of 127.0.0.1 only, trusts
local logins, and is stopped when the run ends, however it ends (a watchdog process stops it
even when the test process is killed). Each test gets a database of its
own. Without the server binaries the PostgreSQL cases skip, except under CI=true, where they fail.
"""

import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import uuid

import pytest

BACKENDS = ["sqlite", "postgresql"]


# Set by `make sanitize` for the interpreter that hosts the instrumented library. The server's
# programs are not instrumented, and postgres hangs at start with the ASan runtime preloaded.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def _server_environment():
    return {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}


def _unavailable(reason):
    if os.environ.get("CI") == "true":
        pytest.fail(f"PostgreSQL tests cannot run: {reason}", pytrace=False)
    pytest.skip(f"PostgreSQL tests skipped: {reason}")


def _server_bindir():
    """The bin directory of the newest PostgreSQL server installed, or None."""
    def version(path):
        part = path.split("/")[-3]
        return int(part) if part.isdigit() else 0
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=version)
    if found:
        return os.path.dirname(found[-1])
    initdb = shutil.which("initdb")
    if initdb and shutil.which("pg_ctl"):
        return os.path.dirname(initdb)
    return None


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresServer:
    """One PostgreSQL cluster in a temporary directory, for this process only."""

    def __init__(self, bindir):
        self.bindir = bindir
        self.root = None
        self.port = None
        self._owner = None
        self._watchdog = None
        if os.geteuid() == 0:
            entry = pwd.getpwnam("postgres")
            self._owner = (entry.pw_uid, entry.pw_gid)

    def _as_owner(self):
        if self._owner:
            return {"user": self._owner[0], "group": self._owner[1], "extra_groups": []}
        return {}

    def _run(self, *args):
        return subprocess.run([os.path.join(self.bindir, args[0]), *args[1:]], cwd=self.root, check=True,
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, env=_server_environment(),
                              **self._as_owner())

    def _start_watchdog(self):
        """A process that stops the server once this one is gone, even killed outright: it waits
        for the end of a pipe that only this process holds open."""
        script = 'cat >/dev/null; "$0" -D "$1" -m immediate -w stop >/dev/null 2>&1; rm -rf "$2"'
        self._watchdog = subprocess.Popen(
            ["sh", "-c", script, os.path.join(self.bindir, "pg_ctl"), self.data, self.root], cwd="/",
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            env=_server_environment(), **self._as_owner())

    @property
    def data(self):
        return os.path.join(self.root, "data")

    @property
    def log(self):
        return os.path.join(self.root, "server.log")

    def start(self, attempts=3):
        self.root = tempfile.mkdtemp(prefix="vexo-pg-")
        if self._owner:
            os.chown(self.root, *self._owner)
        self._start_watchdog()
        try:
            self._run("initdb", "-D", self.data, "-A", "trust", "-U", "postgres", "-E", "UTF8", "--locale=C",
                      "--no-sync")
            for attempt in range(attempts):
                # The port is free when picked, but another process may take it before the server
                # binds it: try another.
                self.port = _free_port()
                options = (f"-p {self.port} -k {self.root} -c listen_addresses=127.0.0.1 -c fsync=off "
                           "-c synchronous_commit=off -c full_page_writes=off")
                try:
                    self._run("pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", "60", "-o", options, "start")
                    return
                except subprocess.CalledProcessError:
                    if attempt == attempts - 1:
                        raise
        except subprocess.CalledProcessError as e:
            log = open(self.log).read() if os.path.exists(self.log) else ""
            self.stop()
            raise RuntimeError(f"PostgreSQL did not start: {e.stderr}\n{log}") from e

    def stop(self):
        if self.root is None:
            return
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            try:
                self._run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")
            except subprocess.CalledProcessError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)
        self.root = None
        self._watchdog.stdin.close()
        self._watchdog.wait()

    def url(self, database):
        return f"postgresql+psycopg2://postgres@127.0.0.1:{self.port}/{database}"

    def _admin(self, statement):
        from sqlalchemy import create_engine, text
        engine = create_engine(self.url("postgres"), isolation_level="AUTOCOMMIT")
        try:
            with engine.connect() as conn:
                conn.execute(text(statement))
        finally:
            engine.dispose()

    def create_database(self):
        name = "test_" + uuid.uuid4().hex
        self._admin(f'CREATE DATABASE "{name}"')
        return name

    def drop_database(self, name):
        self._admin(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@pytest.fixture(scope="session")
def postgres_server():
    """A running private PostgreSQL server; stopped at the end of the test run."""
    bindir = _server_bindir()
    if bindir is None:
        _unavailable("no PostgreSQL server binaries (initdb, pg_ctl); scripts/install-deps installs them")
    try:
        import psycopg2  # noqa: F401
    except ImportError:
        _unavailable("psycopg2 is not installed")
    if os.geteuid() == 0:
        try:
            pwd.getpwnam("postgres")
        except KeyError:
            _unavailable("running as root and there is no postgres user to run the server as")
    server = PostgresServer(bindir)
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(params=BACKENDS)
def db_url(request, tmp_path):
    """The URL of an empty database: a new SQLite file, or a new database on the private server."""
    if request.param == "sqlite":
        yield "sqlite:///" + str(tmp_path / "records.db")
        return
    server = request.getfixturevalue("postgres_server")
    name = server.create_database()
    try:
        yield server.url(name)
    finally:
        server.drop_database(name)


@pytest.fixture
def db_engine(db_url):
    """An engine on `db_url`, made as the library makes its own: the library's JSON serialiser, and
    SQLite connections usable from other threads."""
    from sqlalchemy import create_engine

    from vexo_core.db.serializer import json_serializer

    connect_args = {"check_same_thread": False} if db_url.startswith("sqlite:") else {}
    engine = create_engine(db_url, json_serializer=json_serializer, connect_args=connect_args)
    try:
        yield engine
    finally:
        engine.dispose()
