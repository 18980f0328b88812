"""The event handlers that record pipelines and their runs, and start-up, on SQLite and PostgreSQL.

The pipelines here are stand-ins carrying exactly what the handlers read (tests/python/standins.py);
they fire the same events as the real ones."""
import collections
import copy
import datetime
import json
import pickle
import types

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa

import vexo_core
from vexo_core import BiasParams, dataset_loader_from_pandas
from vexo_core.db import events, handlers, models
from vexo_core.db.events import Events
from vexo_core.pipeline import PipelineState

from conftest import in_two_processes
from standins import MetricLists, StandInPipeline

EXPECTED_REGISTRATIONS = [
    (Events.DATA_PIPELINE_CREATED, handlers.store_data_pipeline_created),
    (Events.DATA_PIPELINE_RUN, handlers.record_pipeline_run),
    (Events.IDENTIFY_PIPELINE_CREATED, handlers.store_identify_pipeline_created),
    (Events.IDENTIFY_PIPELINE_RUN, handlers.record_pipeline_run),
    (Events.REPAIR_PIPELINE_CREATED, handlers.store_repair_pipeline_created),
    (Events.REPAIR_PIPELINE_RUN, handlers.record_pipeline_run),
    (Events.PIPELINE_RUN_STARTED, handlers.note_run_start),
]


def pipeline_row(engine, pipeline):
    """The pipeline's row read with the column types (dates as dates), enumerations by member name."""
    table = models.Base.metadata.tables["pipeline"]
    with engine.connect() as conn:
        row = dict(conn.execute(sa.select(table).where(table.c.id == pipeline.id)).mappings().one())
    for column in ("type", "state"):
        row[column] = row[column].name
    return row


def metric_rows(engine, pipeline):
    with engine.connect() as conn:
        found = conn.execute(sa.text("select kind, result from metrics where pipeline_id = :id order by id"),
                             {"id": pipeline.id}).all()
    return [(kind, result if isinstance(result, dict) else json.loads(result))
            for kind, result in found]


def count(engine, table):
    with engine.connect() as conn:
        return conn.execute(sa.text(f'select count(*) from "{table}"')).scalar()


def test_module_surface():
    assert handlers.__all__ == ["startup"]
    assert vexo_core.startup is handlers.startup
    assert "startup" not in vexo_core.__all__


def test_startup_registers_each_handler_once_in_order(monkeypatch):
    # As the package import left it: one handler per event.
    assert [(e, h) for e, hs in events.EVENT_HANDLERS.items() for h in hs] == EXPECTED_REGISTRATIONS
    assert handlers.startup() is None
    assert [(e, h) for e, hs in events.EVENT_HANDLERS.items() for h in hs] == EXPECTED_REGISTRATIONS
    # On an empty registry: the six, in their order.
    empty = collections.defaultdict(list)
    monkeypatch.setattr(events, "EVENT_HANDLERS", empty)
    handlers.startup()
    handlers.startup()
    assert [(e, h) for e, hs in empty.items() for h in hs] == EXPECTED_REGISTRATIONS
    # A caller's own handler stays, and ours are added after it.
    mine = collections.defaultdict(list, {Events.DATA_PIPELINE_RUN: [print]})
    monkeypatch.setattr(events, "EVENT_HANDLERS", mine)
    handlers.startup()
    assert mine[Events.DATA_PIPELINE_RUN] == [print, handlers.record_pipeline_run]


def test_a_second_startup_leaves_construction_and_runs_working(recording):
    vexo_core.startup()
    handlers.startup()
    pipeline = StandInPipeline()
    pipeline.run(computed=[{"accuracy": 0.5}])
    assert count(recording, "pipeline") == 1
    assert metric_rows(recording, pipeline) == [("computed", {"accuracy": 0.5})]


def test_a_loader_whose_splits_are_a_numpy_array_is_recorded_as_a_list(recording):
    frame = pd.DataFrame({"x1": np.arange(20, dtype=float), "g": list("ab") * 10, "y": [0, 1, 1, 0] * 5})
    loader = dataset_loader_from_pandas(frame, label="y", bias_params=BiasParams("g", "a", "b", 1, 0),
                                        train_valid_test_splits=np.array([0.6, 0.2, 0.2]))
    StandInPipeline(dataset_loader=loader)
    with recording.connect() as conn:
        stored = conn.execute(sa.text("select test_splits from datasetloader")).scalar_one()
    assert (stored if isinstance(stored, list) else json.loads(stored)) == [0.6, 0.2, 0.2]


def test_creation_rows(recording, login, loader):
    data = StandInPipeline(dataset_loader=loader)
    identify = StandInPipeline("identify", parent=data)
    repair = StandInPipeline("repair", parent=identify)
    assert [type(p.id) for p in (data, identify, repair)] == [int, int, int]
    assert len({data.id, identify.id, repair.id}) == 3
    with recording.connect() as conn:
        project = conn.execute(sa.text(
            'select p.id from project p join "user" u on p.owner_id = u.id '
            "where u.username = :login and p.name = 'Default Project'"), {"login": login}).scalar_one()
    for pipeline, kind in [(data, "DATA"), (identify, "IDENTIFY"), (repair, "REPAIR")]:
        row = pipeline_row(recording, pipeline)
        assert (row["name"], row["type"], row["state"]) == (pipeline.name, kind, "IDLE")
        assert row["start_date"] is None and row["last_modified_date"] is None and row["parent_id"] is None
        assert row["project_id"] == project
    with recording.connect() as conn:
        loaders = conn.execute(sa.text("select id, label, test_splits, data_pipeline_id from datasetloader")).all()
        assert [(l[1], l[3]) for l in loaders] == [("y", data.id)]
        params = conn.execute(sa.text(
            "select dataloader_id, positive_outcome_label, negative_outcome_label from biasparams")).all()
        assert params == [(loaders[0][0], str(loader.bias_params.positive_outcome_label),
                           str(loader.bias_params.negative_outcome_label))]


@pytest.mark.parametrize("end", [PipelineState.COMPLETE, PipelineState.FAILED])
def test_a_run_record_holds_dates_end_state_and_metric_rows_in_kind_order(recording, end):
    pipeline = StandInPipeline()
    before = datetime.datetime.utcnow()
    pipeline.run(end, computed=[{"accuracy": 0.75}, {"true_pos_rate": np.float64("nan")}],
                 diff=[{"true_pos_rate": np.float64(-0.25)}],
                 protected=[{"accuracy": ("privileged", 0.8, "unprivileged", float("inf"))}])
    row = pipeline_row(recording, pipeline)
    assert row["state"] == end.name
    assert row["start_date"] == pipeline.start_date
    assert before <= row["start_date"] <= row["last_modified_date"] <= datetime.datetime.utcnow()
    assert metric_rows(recording, pipeline) == [
        ("computed", {"accuracy": 0.75}), ("computed", {"true_pos_rate": "nan"}),
        ("diff", {"true_pos_rate": -0.25}),
        ("protected", {"accuracy": ["privileged", 0.8, "unprivileged", "inf"]})]
    with models.get_session() as session:
        record = session.get(models.PipelineRecord, pipeline.id)
        assert record.state is end and record.is_complete == (end is PipelineState.COMPLETE)


def test_each_entry_is_recorded_once_under_the_run_that_added_it(recording):
    data = StandInPipeline()
    data.run(computed=[{"a": 1}, {"b": 2}], protected=[{"p": 1}])
    data.run(computed=[{"c": 3}], diff=[{"d": 4}])
    data.run()
    assert metric_rows(recording, data) == [("computed", {"a": 1}), ("computed", {"b": 2}), ("protected", {"p": 1}),
                                            ("computed", {"c": 3}), ("diff", {"d": 4})]
    # An identify pipeline reading the same lists records only what its own run added, and the
    # data pipeline's next run does not take it over.
    identify = StandInPipeline("identify", parent=data)
    identify.run()
    identify.run(computed=[{"e": 5}])
    data.run(protected=[{"q": 2}])
    assert metric_rows(recording, identify) == [("computed", {"e": 5})]
    assert metric_rows(recording, data)[5:] == [("protected", {"q": 2})]
    # Lists of another store (a pipeline run again on new data) are looked at afresh.
    identify.lists = MetricLists()
    identify.run(computed=[{"f": 6}])
    assert metric_rows(recording, identify)[-1] == ("computed", {"f": 6})
    assert count(recording, "metrics") == 8


def _clear(p):
    p.lists.computed_metrics.clear()


def _shorten(p):
    del p.lists.computed_metrics[:2]


def _extend_elsewhere(p):
    # What a debias pipeline does: extends the data pipeline's lists through the store chain,
    # fires no event and has no row of its own.
    p.lists.computed_metrics.append({"debias": 1})
    p.lists.protected_metrics.append({"debias": 2})


@pytest.mark.parametrize("between, again", [
    (_clear, lambda p: p),
    (_shorten, lambda p: p),
    (_extend_elsewhere, lambda p: p),
    (lambda p: None, lambda p: pickle.loads(pickle.dumps(p))),
    (lambda p: None, copy.deepcopy),
    (_extend_elsewhere, lambda p: pickle.loads(pickle.dumps(p))),
], ids=["cleared", "shortened", "extended-by-another", "pickled", "deep-copied", "extended-then-pickled"])
def test_the_next_run_stores_exactly_its_own_entries(recording, between, again):
    data = StandInPipeline()
    data.run(computed=[{"a": 1}, {"b": 2}, {"c": 3}], protected=[{"p": 1}])
    between(data)
    restored = again(data)
    assert restored.id == data.id
    restored.run(computed=[{"x": 1}], diff=[{"y": 2}])
    assert metric_rows(recording, data) == [("computed", {"a": 1}), ("computed", {"b": 2}), ("computed", {"c": 3}),
                                            ("protected", {"p": 1}), ("computed", {"x": 1}), ("diff", {"y": 2})]


def test_parents_and_repair_runs(recording):
    data = StandInPipeline()
    identify = StandInPipeline("identify", parent=data)
    repair = StandInPipeline("repair", parent=identify)
    identify.run(computed=[{"a": 1}])
    repair.run()
    assert pipeline_row(recording, identify)["parent_id"] == data.id
    assert pipeline_row(recording, repair)["parent_id"] == identify.id
    assert metric_rows(recording, repair) == []
    # An empty parent (none or 0) leaves the column as it was.
    for empty in (None, 0):
        identify._parent = None
        identify.parent_id = empty
        identify.run()
        assert pipeline_row(recording, identify)["parent_id"] == data.id


def test_a_failed_run_record_leaves_the_row_and_its_metrics_as_they_were(recording):
    pipeline = StandInPipeline()
    pipeline.run(computed=[{"a": 1}])
    before = pipeline_row(recording, pipeline), metric_rows(recording, pipeline)

    def missing():
        raise AttributeError("protected_metrics")
    pipeline.get_protected_metrics = missing
    with pytest.raises(AttributeError, match="protected_metrics"):
        pipeline.run(PipelineState.FAILED, computed=[{"b": 2}])
    assert (pipeline_row(recording, pipeline), metric_rows(recording, pipeline)) == before
    del pipeline.get_protected_metrics
    # A result the serialiser refuses fails the commit: nothing of the run is written.
    with pytest.raises(sa.exc.StatementError):
        pipeline.run(PipelineState.FAILED, diff=[{"d": object()}])
    assert (pipeline_row(recording, pipeline), metric_rows(recording, pipeline)) == before
    # Entries that were not written are still new to the next run.
    pipeline.lists.diff_metrics.clear()
    pipeline.run()
    assert metric_rows(recording, pipeline) == before[1] + [("computed", {"b": 2})]
    assert pipeline_row(recording, pipeline)["state"] == "COMPLETE"


def test_a_pipeline_without_a_record(recording):
    stored = StandInPipeline()
    unknown = StandInPipeline()
    unknown.id = None
    with pytest.raises(ValueError) as caught:
        unknown.run(computed=[{"a": 1}])
    assert str(caught.value) == ("Cannot record the run of pipeline 'DataPipeline': it has no database record "
                                 "(its id is None: no creation handler stored it when it was created)")
    unknown.id = stored.id + 1000
    with pytest.raises(ValueError) as caught:
        unknown.run()
    assert str(caught.value) == (f"Cannot record the run of pipeline 'DataPipeline': it has no database record "
                                 f"(no pipeline row has the key {stored.id + 1000} in the database in use)")
    assert count(recording, "metrics") == 0


def test_a_database_that_cannot_be_opened_fails_the_creation(fresh_database, tmp_path):
    fresh_database("sqlite:///" + str(tmp_path / "missing" / "x.db"))
    pipeline = types.SimpleNamespace(id=None, name="DataPipeline", state=PipelineState.IDLE)
    with pytest.raises(sa.exc.OperationalError):
        handlers.store_data_pipeline_created(pipeline)
    assert pipeline.id is None


def _record_at_once(barrier, results, url, rounds):
    try:
        # A new process: nothing of the parent's connection.
        models._engine = models._Session = None
        models._migrated = False
        models.set_dsn(url)
        barrier.wait(timeout=60)
        made = []
        for i in range(rounds):
            data = StandInPipeline()
            data.run(computed=[{"i": i}], protected=[{"p": i}])
            identify = StandInPipeline("identify", parent=data)
            identify.run()
            data.run(diff=[{"d": i}])
            made.append((data.id, identify.id))
        results.put(("ok", made))
    except BaseException as e:  # reported to the test, whatever it is
        results.put(("error", repr(e)))


def test_two_processes_recording_into_one_new_database(recording, db_url):
    rounds = 5
    outcomes = in_two_processes(_record_at_once, db_url, rounds, timeout=180)
    assert [o[0] for o in outcomes] == ["ok", "ok"], outcomes
    assert count(recording, "pipeline") == 4 * rounds and count(recording, "schema_version") == 1
    with recording.connect() as conn:
        for _, made in outcomes:
            for i, (data_id, identify_id) in enumerate(made):
                rows = conn.execute(sa.text("select pipeline_id, kind from metrics where pipeline_id in (:d, :i) "
                                            "order by id"), {"d": data_id, "i": identify_id}).all()
                assert sorted(rows) == sorted([(data_id, "computed"), (data_id, "protected"), (data_id, "diff")])
                parent = conn.execute(sa.text("select parent_id from pipeline where id = :i"),
                                      {"i": identify_id}).scalar()
                assert parent == data_id
    # Whatever users and projects the race left, later pipelines are stored without error.
    later = StandInPipeline()
    later.run(computed=[{"later": 1}])
    assert metric_rows(recording, later) == [("computed", {"later": 1})]
