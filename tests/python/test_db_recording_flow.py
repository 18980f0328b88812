"""The real pipelines recorded on SQLite and PostgreSQL: data, identify, repair and debias on the
shipped sample, read back with SQLAlchemy."""
import json
import pickle

import numpy as np
import pandas as pd
import pytest
from sqlalchemy.orm import Session

from vexo_core import BiasParams, dataset_loader_from_pandas
from vexo_core.db.models import (BiasParamsRecord, DatasetLoaderRecord, MetricsRecord, PipelineRecord,
                                 ProjectRecord, SchemaVersion, User)
from vexo_core.db.serializer import json_serializer
from vexo_core.model import Model
from vexo_core.pipeline import PipelineState
from vexo_core.pipelines import DataPipeline, DebiasPipeline, IdentifyBiasedSegmentPipeline, RepairSegmentPipeline

pytestmark = pytest.mark.usefixtures("kmeans_on_one_thread")

KINDS = [("computed", "get_metrics_for_pipeline"), ("diff", "get_diff_metrics"),
         ("protected", "get_protected_metrics")]


def stored(value):
    """A value as the database gives it back: through the library's serialiser and a JSON reader."""
    return json.loads(json_serializer(value))


def metrics_by_kind(session, pipeline):
    rows = session.query(MetricsRecord).filter_by(pipeline_id=pipeline.id).order_by(MetricsRecord.id).all()
    return {kind: [r.result for r in rows if r.kind == kind] for kind, _ in KINDS}


def test_a_data_pipeline_is_recorded_with_its_loader_and_each_entry_once(recording, sample_loader):
    data = DataPipeline(dataset_loader=sample_loader, model=Model(model_architecture=_forest()))
    with Session(recording) as session:
        record = session.get(PipelineRecord, data.id)
        assert (record.type.name, record.state, record.start_date) == ("DATA", PipelineState.IDLE, None)
    data.run()
    data.run()
    assert data.state is PipelineState.COMPLETE
    with Session(recording) as session:
        record = session.get(PipelineRecord, data.id)
        assert record.state is PipelineState.COMPLETE and record.start_date == data.start_date
        assert metrics_by_kind(session, data) == {kind: stored(getattr(data, getter)()) for kind, getter in KINDS}
        (loader,) = session.query(DatasetLoaderRecord).all()
        assert (loader.label, loader.data_pipeline_id) == ("approved", data.id)
        assert loader.test_splits == stored(sample_loader.splits)
        (params,) = loader.bias_params
        bias = sample_loader.bias_params
        assert (params.protected, params.privileged, params.unprivileged) == (
            stored(bias.protected), stored(bias.privileged), stored(bias.unprivileged))
        assert (params.positive_outcome_label, params.negative_outcome_label) == (
            str(bias.positive_outcome_label), str(bias.negative_outcome_label))


def test_data_identify_repair_debias(recording, login, sample_loader):
    data = DataPipeline(dataset_loader=sample_loader, model=Model(model_architecture=_forest()))
    data.run()
    identify = IdentifyBiasedSegmentPipeline(data, identify_model=Model(model_architecture=_forest()))
    repair = RepairSegmentPipeline(identify)
    added_by_identify = {}

    # What the identify pipeline's run (a phase of the debias run) adds to the lists it reads.
    original_run = identify.run

    def run_and_note():
        before = lists_of(identify)
        original_run()
        added_by_identify.update(added(before, lists_of(identify)))
    identify.run = run_and_note
    debias = DebiasPipeline(data, model=Model(model_architecture=_forest()), identify_pipeline=identify,
                            repair_pipeline=repair)
    before_debias = lists_of(data)
    debias.run()
    # The debias pipeline's own metrics went into the data pipeline's lists; it has no row.
    by_debias = added(before_debias, lists_of(data))
    for kind in by_debias:
        by_debias[kind] = [e for e in by_debias[kind] if not any(e is x for x in added_by_identify[kind])]
    assert by_debias["computed"] and by_debias["protected"]
    before_rerun = lists_of(data)
    data.run()  # again: only what this run adds is its own
    own = {kind: [e for e in entries if not any(e is x for x in by_debias[kind] + added_by_identify[kind])]
           for kind, entries in lists_of(data).items()}
    assert all(len(own[k]) == 2 * len(before_debias[k]) for k in own)
    assert added(before_rerun, lists_of(data)) == {k: own[k][len(before_debias[k]):] for k in own}
    for pipeline in (data, identify, repair, debias):
        assert pipeline.state is PipelineState.COMPLETE, pipeline.name
    assert debias.id is None

    with Session(recording) as session:
        assert [v.version for v in session.query(SchemaVersion).all()] == [1]
        (user,) = session.query(User).all()
        (project,) = session.query(ProjectRecord).all()
        assert (user.username, project.name, project.owner) == (login, "Default Project", user)

        rows = {r.id: r for r in session.query(PipelineRecord).all()}
        assert sorted(rows) == sorted([data.id, identify.id, repair.id])
        expected = {data.id: ("DATA", None), identify.id: ("IDENTIFY", data.id), repair.id: ("REPAIR", identify.id)}
        for key, (kind, parent) in expected.items():
            row = rows[key]
            assert (row.type.name, row.parent_id, row.state, row.project) == (kind, parent, PipelineState.COMPLETE,
                                                                             project)
            assert row.start_date is not None and row.last_modified_date >= row.start_date
        assert rows[identify.id].parent is rows[data.id] and rows[repair.id].parent is rows[identify.id]

        # Each entry once, under the pipeline whose run added it: the data row holds its two runs'
        # entries and not the debias pipeline's, the identify row what its run added, the repair row
        # nothing.
        assert metrics_by_kind(session, data) == {kind: stored(own[kind]) for kind, _ in KINDS}
        assert metrics_by_kind(session, identify) == {kind: stored(added_by_identify[kind]) for kind, _ in KINDS}
        assert metrics_by_kind(session, repair) == {"computed": [], "diff": [], "protected": []}
        assert session.query(MetricsRecord).count() == sum(len(own[k]) + len(added_by_identify[k]) for k, _ in KINDS)

        (loader,) = session.query(DatasetLoaderRecord).all()
        assert (loader.label, loader.data_pipeline) == ("approved", rows[data.id])
        assert loader.test_splits == stored(sample_loader.splits)
        (params,) = session.query(BiasParamsRecord).all()
        assert params.dataloader is loader and params.protected == "gender"


@pytest.mark.parametrize("privileged, unprivileged", [(True, False), (np.True_, np.False_)],
                         ids=["python-bool", "numpy-bool"])
def test_bool_group_values_are_recorded_as_json_bools(recording, privileged, unprivileged):
    # What a bool column's unique() gives, on a 0/1 column: the groups compare equal to its values.
    rng = np.random.default_rng(0)
    table = pd.DataFrame({"income": rng.normal(size=60), "sex": np.arange(60) % 2})
    table["approved"] = (table.income > 0).astype(int)
    loader = dataset_loader_from_pandas(data=table, label="approved",
                                        bias_params=BiasParams("sex", privileged, unprivileged, 1, 0))
    data = DataPipeline(dataset_loader=loader, model=Model(model_architecture=_forest()))
    data.run()
    assert data.state is PipelineState.COMPLETE
    with Session(recording) as session:
        (params,) = session.query(BiasParamsRecord).all()
        assert (params.protected, params.privileged, params.unprivileged) == ("sex", True, False)
        assert type(params.privileged) is bool and type(params.unprivileged) is bool
        assert metrics_by_kind(session, data) == {kind: stored(getattr(data, getter)()) for kind, getter in KINDS}


def lists_of(pipeline):
    """Copies of the pipeline's three metric lists, by kind."""
    return {kind: list(getattr(pipeline, getter)()) for kind, getter in KINDS}


def added(before, after):
    """Per kind, the entries of `after` that are not (as objects) in `before`."""
    return {kind: [e for e in after[kind] if not any(e is x for x in before[kind])] for kind in after}


def test_a_pickled_data_pipeline_records_only_its_new_entries(recording, sample_loader):
    data = DataPipeline(dataset_loader=sample_loader, model=Model(model_architecture=_forest()))
    data.run()
    restored = pickle.loads(pickle.dumps(data))
    restored.get_metrics_for_pipeline().clear()  # shortened in place: what the next run adds still counts
    before = lists_of(restored)
    restored.run()
    new = added(before, lists_of(restored))
    first = lists_of(data)
    assert all(len(new[kind]) == len(first[kind]) > 0 for kind in ("computed", "protected"))
    with Session(recording) as session:
        assert metrics_by_kind(session, data) == {kind: stored(first[kind] + new[kind]) for kind, _ in KINDS}


def _forest():
    # A smaller forest than the default one keeps the flow quick.
    from sklearn.ensemble import RandomForestClassifier
    return RandomForestClassifier(n_estimators=30, min_samples_leaf=3, max_depth=12, random_state=4, n_jobs=1)
