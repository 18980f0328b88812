"""Record operations: the login's user and default project found or created, pipelines, loaders and
bias parameters turned into pending records, printable forms and JSON field lists."""
import importlib.machinery
import os
import subprocess
import sys
import tempfile

import numpy as np
import pytest
import sqlalchemy as sa
from sqlalchemy import event
from sqlalchemy.orm import Session

import vexo_core
from conftest import in_two_processes
from vexo_core import BiasParams
from vexo_core.db.models import (Base, BiasParamsRecord, DatasetKind, DatasetLoaderRecord, DatasetRecord,
                                 MetricsRecord, PipelineRecord, PipelineState, PipelineType, ProjectRecord, User)
from vexo_core.db.serializer import json_serializer


class FakePipeline:
    """What the record builder reads of a pipeline: id, name, state and, when present, the loader."""

    def __init__(self, name="DataPipeline", state=PipelineState.IDLE, **extra):
        self.id = None
        self.name = name
        self.state = state
        vars(self).update(extra)


def counts(engine):
    """Rows per table as another connection sees them: only what was committed."""
    with engine.connect() as conn:
        return {t: conn.execute(sa.select(sa.func.count()).select_from(Base.metadata.tables[t])).scalar_one()
                for t in ("user", "project", "pipeline", "datasetloader", "biasparams")}


def count_commits(session):
    commits = []
    event.listen(session, "after_commit", lambda s: commits.append(1))
    return commits


def test_first_pipeline_commits_user_and_project_and_leaves_its_rows_pending(schema, session, login, loader):
    commits = count_commits(session)
    record = PipelineRecord.to_db(session, FakePipeline(dataset_loader=loader), PipelineType.DATA)
    assert len(commits) == 2
    (loader_record,) = record.datasets
    (params,) = loader_record.bias_params
    assert set(session.new) == {record, loader_record, params}
    assert counts(schema) == {"user": 1, "project": 1, "pipeline": 0, "datasetloader": 0, "biasparams": 0}
    project = record.project
    assert (record.name, record.type, record.state, record.id) == ("DataPipeline", PipelineType.DATA,
                                                                   PipelineState.IDLE, None)
    user = project.owner
    assert (project.name, project.id) == ("Default Project", 1)
    assert (user.username, user.is_active, user.full_name, user.password, user.roles) == (login, True, None, None, None)

    session.commit()
    assert counts(schema) == {"user": 1, "project": 1, "pipeline": 1, "datasetloader": 1, "biasparams": 1}
    session.expire_all()
    assert loader_record.data_pipeline_id == record.id and params.dataloader_id == loader_record.id
    assert (loader_record.label, loader_record.test_splits) == ("y", [0.6, 0.2, 0.2])
    # The encoder turned the values into numpy integers: stored as plain JSON numbers.
    assert (params.protected, params.privileged, params.unprivileged) == ("g", 0, 1)
    assert type(params.privileged) is int
    assert (params.positive_outcome_label, params.negative_outcome_label) == ("1", "0")
    assert record.created_date is not None and (record.start_date, record.parent_id) == (None, None)

    # The next pipeline finds the user and the project.
    again = PipelineRecord.to_db(session, FakePipeline("IdentifyBiasedSegmentPipeline"), PipelineType.IDENTIFY)
    assert len(commits) == 3  # only the caller's commit above
    assert again.project is project and again.datasets == []
    session.commit()
    assert counts(schema) == {"user": 1, "project": 1, "pipeline": 2, "datasetloader": 1, "biasparams": 1}


def test_records_vanish_when_the_caller_does_not_commit(schema, session, loader):
    PipelineRecord.to_db(session, FakePipeline(dataset_loader=loader), PipelineType.DATA)
    session.close()
    assert counts(schema) == {"user": 1, "project": 1, "pipeline": 0, "datasetloader": 0, "biasparams": 0}


def test_each_login_has_its_own_user_and_default_project(schema, session, monkeypatch):
    stored = {}
    for name in ["alice", "bob", "alice"]:
        monkeypatch.setenv("LOGNAME", name)
        stored.setdefault(name, []).append(PipelineRecord.to_db(session, FakePipeline(), PipelineType.DATA))
        session.commit()
    assert sorted(u.username for u in session.query(User)) == ["alice", "bob"]
    projects = session.query(ProjectRecord).order_by(ProjectRecord.id).all()
    assert [(p.name, p.owner.username) for p in projects] == [("Default Project", "alice"), ("Default Project", "bob")]
    assert {r.project_id for r in stored["alice"]} == {projects[0].id}
    assert [r.project_id for r in stored["bob"]] == [projects[1].id]


def test_duplicates_left_by_a_race_do_no_harm(session, login):
    # What two processes racing at first use leave behind: two users of one login, each with a
    # default project, and a second default project of the first user.
    first, second = User(username=login), User(username=login)
    session.add_all([first, second])
    session.flush()
    projects = [ProjectRecord(name="Default Project") for _ in range(3)]
    session.add_all(projects)
    for project, owner in zip(projects, [second, first, first]):
        project.owner = owner
    session.commit()
    assert User.get_current_user(session) is first
    assert ProjectRecord.get_default_project(session) is projects[1]
    record = PipelineRecord.to_db(session, FakePipeline(), PipelineType.REPAIR)
    session.commit()
    assert record.project is projects[1]
    assert session.query(User).count() == 2 and session.query(ProjectRecord).count() == 3


def _race(barrier, results, url):
    try:
        engine = sa.create_engine(url, json_serializer=json_serializer)
        with Session(engine) as session:
            def hold(*args):
                # Both processes have looked and found nothing: now both insert.
                barrier.wait(timeout=60)
            event.listen(session, "before_flush", hold)
            first = PipelineRecord.to_db(session, FakePipeline(), PipelineType.DATA)
            event.remove(session, "before_flush", hold)
            session.commit()
            second = PipelineRecord.to_db(session, FakePipeline(), PipelineType.DATA)
            session.commit()
            results.put(("ok", first.project.owner_id, second.project.owner_id))
        engine.dispose()
    except BaseException as e:  # reported to the test, whatever it is
        results.put(("error", repr(e)))


def test_two_processes_racing_at_first_use(db_url, schema, monkeypatch):
    monkeypatch.setenv("LOGNAME", "racer")
    outcomes = in_two_processes(_race, db_url)
    assert [o[0] for o in outcomes] == ["ok", "ok"], outcomes
    with Session(schema) as session:
        users = session.query(User).order_by(User.id).all()
        assert [u.username for u in users] == ["racer", "racer"]
        # Each process's first pipeline went to the project it made for the user it made; the next
        # ones to the oldest user's (a process may still race for that one while the other commits).
        assert sorted(o[1] for o in outcomes) == [users[0].id, users[1].id]
        assert [o[2] for o in outcomes] == [users[0].id, users[0].id]
        oldest = session.query(ProjectRecord).filter_by(owner=users[0]).order_by(ProjectRecord.id).first()
        assert ProjectRecord.get_default_project(session) is oldest
        assert PipelineRecord.to_db(session, FakePipeline(), PipelineType.DATA).project is oldest
        session.commit()


@pytest.mark.parametrize("error", [KeyError("getpwuid(): uid not found: 54321"), OSError("No username set")])
def test_a_login_without_a_name_is_stored_as_unknown(session, monkeypatch, error):
    def getuser():
        raise error
    monkeypatch.setattr("getpass.getuser", getuser)
    assert User.get_current_user(session).username == "unknown"
    assert ProjectRecord.get_default_project(session).owner.username == "unknown"


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a process under a uid without a passwd entry")
def test_a_process_without_passwd_entry_or_login_variable():
    folder = tempfile.mkdtemp()
    os.chmod(folder, 0o777)
    code = ("import sys, sqlalchemy as sa\n"
            "from sqlalchemy.orm import Session\n"
            "from vexo_core.db.models import Base, User\n"
            "engine = sa.create_engine('sqlite:///' + sys.argv[1])\n"
            "Base.metadata.create_all(engine)\n"
            "with Session(engine) as s:\n"
            "    print(User.get_current_user(s).username)\n")
    library = os.path.dirname(importlib.machinery.PathFinder.find_spec("vexo_core").origin)
    env = {"PATH": os.environ["PATH"], "PYTHONPATH": library}
    # Under `make sanitize` the instrumented library loads only with the sanitizer runtime preloaded.
    env.update({k: os.environ[k] for k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")
                if k in os.environ})
    try:
        out = subprocess.run([sys.executable, "-c", code, os.path.join(folder, "records.db")], env=env, cwd=folder,
                             user=54321, group=54321, extra_groups=[], check=True, capture_output=True, text=True)
    finally:
        subprocess.run(["rm", "-rf", folder], check=True)
    assert out.stdout == "unknown\n"


def test_a_missing_pipeline_attribute_after_the_project_is_committed(schema, session):
    pipeline = FakePipeline()
    del pipeline.state
    with pytest.raises(AttributeError, match="state"):
        PipelineRecord.to_db(session, pipeline, PipelineType.DATA)
    session.close()
    assert counts(schema)["project"] == 1 and counts(schema)["pipeline"] == 0


def test_bias_params_and_dataset_builders(session):
    params = BiasParamsRecord.to_db(session, BiasParams(["g"], np.int64(1), "b", 1, 0))
    assert params in session.new and params.dataloader is None
    assert (params.protected, params.privileged, params.positive_outcome_label, params.negative_outcome_label) == \
        (["g"], 1, "1", "0")
    with pytest.raises(AttributeError, match="unprivileged"):
        BiasParamsRecord.to_db(session, type("P", (), {"protected": "g", "privileged": 1})())
    dataset = DatasetRecord.to_db(session, type("D", (), {"name": "initial"})())
    assert (dataset.name, dataset.kind, dataset.loader) == ("initial", DatasetKind.INITIAL, None)
    session.commit()
    assert session.execute(sa.text("SELECT kind FROM datasetrecord")).scalar_one() == "INITIAL"
    session.expire_all()
    assert params.privileged == 1 and type(params.privileged) is int


def test_special_floats_of_every_width_reach_the_database(session):
    # One float32 NaN in a metric entry must not lose the run's records.
    pipeline = PipelineRecord.to_db(session, FakePipeline(), PipelineType.DATA)
    result = {"true_pos_rate": ["privileged", np.float32("nan"), "unprivileged", np.float16("inf")],
              "accuracy": np.float64("-inf"), "count": np.int32(3)}
    pipeline.metrics.append(MetricsRecord(kind="computed", result=result))
    session.commit()
    session.expire_all()
    assert pipeline.metrics[0].result == {"true_pos_rate": ["privileged", "nan", "unprivileged", "inf"],
                                          "accuracy": "-inf", "count": 3}
    pipeline.metrics.append(MetricsRecord(kind="computed", result={"x": object()}))
    with pytest.raises(sa.exc.StatementError) as caught:
        session.commit()
    assert isinstance(caught.value.orig, TypeError)


@pytest.mark.parametrize("roles, names", [(None, []), ("", [""]), ("admin,editor", ["admin", "editor"]),
                                          ("admin, editor", ["admin", " editor"]), (3, [])])
def test_rolenames(roles, names):
    assert User(roles=roles).rolenames == names


def test_identity_json_fields_and_printable_forms(session, login):
    user = User.get_current_user(session)
    assert user.identity == user.id == 1
    assert repr(user) == f'<User [1] {login} "None">'
    assert repr(User(username="ann", full_name="Ann Lee")) == '<User [None] ann "Ann Lee">'
    assert user.__json__() == ("id", "username", "full_name", "is_active", "roles")
    project = ProjectRecord.get_default_project(session)
    assert project.__json__() == ("id", "name", "owner_id", "created_date", "end_date", "owner")
    record = PipelineRecord.to_db(session, FakePipeline(), PipelineType.DATA)
    assert repr(record) == "<PipelineRecord None PipelineType.DATA>"
    for _ in range(3):
        stored = PipelineRecord.to_db(session, FakePipeline(), PipelineType.IDENTIFY)
    session.commit()
    assert repr(stored) == "<PipelineRecord 4 PipelineType.IDENTIFY>"
    assert repr(DatasetLoaderRecord(label="y")) == "<DatasetLoaderRecord None y>"
    assert repr(MetricsRecord(kind="computed", result={"accuracy": 0.5})) == "<Metric: computed {'accuracy': 0.5}>"


@pytest.mark.parametrize("state", list(PipelineState) + [None])
def test_is_complete_reads_the_stored_state(state):
    assert PipelineRecord(state=state).is_complete is (state is PipelineState.COMPLETE)
