"""NearestNeighborsStep, run inside real pipelines on real Datasets."""

import numpy as np
import pytest

import conftest
from vexo_core import BiasParams, Dropna, EncodeLabels, Pipeline, PipelineState, Step, Store
from vexo_core import dataset_loader_from_pandas, load_sample
from vexo_core.pipelines.steps import NearestNeighborsStep

NO_DATASET = "No dataset available at pipeline.store.dataset                for NearestNeighborsStep"


# Every record from INFO up is captured.
pytestmark = pytest.mark.usefixtures("info_logs")


def make_dataset(x_train):
    return conftest.make_dataset(np.asarray(x_train, dtype=float), np.zeros((2, np.shape(x_train)[1])))


def run_step(step, dataset=None, **pipeline_kwargs):
    pipeline = Pipeline("Neighbours", [step], **pipeline_kwargs)
    if dataset is not None:
        pipeline.store.dataset = dataset
    pipeline.run()
    return pipeline


def distinct_rows(n=100, seed=8):
    return np.random.default_rng(seed).normal(size=(n, 3)) * [1, 10, 100]


def test_default_search_on_distinct_rows():
    pipeline = run_step(NearestNeighborsStep(), make_dataset(distinct_rows()))
    assert pipeline.state is PipelineState.COMPLETE
    found = pipeline.store.nearest_neighbors
    assert list(found) == ["indxs", "distances"]
    indxs, distances = found["indxs"], found["distances"]
    assert indxs.shape == distances.shape == (100, 10)
    assert indxs.dtype.kind == "i" and distances.dtype == np.float64
    np.testing.assert_array_equal(indxs[:, 0], np.arange(100))
    assert not distances[:, 0].any()
    assert (np.diff(distances, axis=1) >= 0).all()


@pytest.mark.parametrize("scale_data", [True, False])
def test_distances_in_the_searched_space(scale_data):
    x = distinct_rows(30)
    pipeline = run_step(NearestNeighborsStep(n_neighbors=4, scale_data=scale_data), make_dataset(x))
    found = pipeline.store.nearest_neighbors
    space = (x - x.mean(axis=0)) / x.std(axis=0) if scale_data else x
    expected = np.linalg.norm(space[:, None, :] - space[found["indxs"]], axis=2)
    np.testing.assert_allclose(found["distances"], expected, rtol=1e-12, atol=1e-12)
    # The true four nearest, by brute force.
    all_distances = np.linalg.norm(space[:, None, :] - space[None, :, :], axis=2)
    np.testing.assert_allclose(found["distances"], np.sort(all_distances, axis=1)[:, :4], rtol=1e-12, atol=1e-12)


def test_one_neighbour_is_the_row_itself():
    found = run_step(NearestNeighborsStep(n_neighbors=1), make_dataset(distinct_rows(20))).store.nearest_neighbors
    assert found["indxs"].tolist() == [[r] for r in range(20)] and not found["distances"].any()


def test_constant_column_adds_nothing_when_scaled():
    x = distinct_rows(25)
    with_constant = np.column_stack([x, np.full(25, 7.0)])
    plain = run_step(NearestNeighborsStep(n_neighbors=3), make_dataset(x)).store.nearest_neighbors
    padded = run_step(NearestNeighborsStep(n_neighbors=3), make_dataset(with_constant)).store.nearest_neighbors
    np.testing.assert_array_equal(plain["indxs"], padded["indxs"])
    np.testing.assert_allclose(plain["distances"], padded["distances"], rtol=1e-12)


def test_registry_entry_in_a_new_list_on_the_own_store():
    parent = Store()
    pipeline = run_step(NearestNeighborsStep(), make_dataset(distinct_rows(12)), inherit_store=parent)
    assert pipeline.store.thresholds == [("NearestNeighborsStep", "scale_data", True)]
    assert not hasattr(parent, "thresholds")


def test_registry_entry_joins_the_parents_list():
    parent = Store()
    parent.thresholds = [("Other", "x", 1)]
    listed = parent.thresholds

    class Renamed(NearestNeighborsStep):
        pass

    pipeline = run_step(Renamed(scale_data=0), make_dataset(distinct_rows(12)), inherit_store=parent)
    assert parent.thresholds is listed
    assert listed == [("Other", "x", 1), ("NearestNeighborsStep", "scale_data", 0)]
    assert "thresholds" not in pipeline.store._db  # the own store got no field of its own


def test_no_dataset_logs_the_error_and_the_run_goes_on(caplog):
    later = []

    class After(Step):
        def execute(self, log, pipeline):
            later.append(True)

    pipeline = Pipeline("Neighbours", [NearestNeighborsStep(), After()])
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and later == [True]
    errors = [r for r in caplog.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == [NO_DATASET]
    assert isinstance(errors[0].exc_info[1], AttributeError)
    assert pipeline.store.thresholds == [("NearestNeighborsStep", "scale_data", True)]
    assert not hasattr(pipeline.store, "nearest_neighbors")


def test_dataset_without_x_train_is_no_dataset(caplog):
    pipeline = run_step(NearestNeighborsStep(), object())
    assert pipeline.state is PipelineState.COMPLETE
    assert [r.getMessage() for r in caplog.records if r.levelname == "ERROR"] == [NO_DATASET]


def test_too_few_rows_fail_the_run_after_the_registry_entry():
    pipeline = run_step(NearestNeighborsStep(), make_dataset(distinct_rows(5)))
    assert pipeline.state is PipelineState.FAILED
    assert pipeline.store.thresholds == [("NearestNeighborsStep", "scale_data", True)]
    assert not hasattr(pipeline.store, "nearest_neighbors")


def test_two_runs_leave_two_entries():
    step = NearestNeighborsStep(n_neighbors=2)
    pipeline = run_step(step, make_dataset(distinct_rows(6)))
    pipeline.run()
    assert pipeline.store.thresholds == [("NearestNeighborsStep", "scale_data", True)] * 2


def test_loan_sample():
    loader = dataset_loader_from_pandas(load_sample("loan_approval"), label="approved",
                                        bias_params=BiasParams("gender", "Male", "Female", 1, 0),
                                        transforms=[Dropna, EncodeLabels])
    dataset = loader.get_initial_dataset()
    pipeline = run_step(NearestNeighborsStep(n_neighbors=3), dataset)
    assert pipeline.state is PipelineState.COMPLETE
    found = pipeline.store.nearest_neighbors
    rows = len(dataset.x_train)
    assert found["indxs"].shape == (rows, 3)
    assert not found["distances"][:, 0].any()
    # Each row's first neighbour is itself, or an identical row.
    np.testing.assert_array_equal(dataset.x_train[found["indxs"][:, 0]], dataset.x_train)
