"""What the pipelines promise a caller whatever ran before and whatever the data: default models of their own,
the caller's model left alone, an answer when nothing is flagged, and predictions checked where they are taken."""

import logging

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import vexo_core
from vexo_core.pipeline import PipelineState
from vexo_core.pipelines import IdentifyBiasedSegmentPipeline
from vexo_core.pipelines.data_pipeline import DataPipeline

LEAK = "Warning: potential data leak."
BIAS = dict(protected="gender", privileged="Male", unprivileged="Female", positive_outcome_label=1,
            negative_outcome_label=0)


@pytest.fixture(autouse=True, scope="module")
def _kmeans_on_one_thread():
    with threadpool_limits(limits=1, user_api="openmp"):
        yield


@pytest.fixture(scope="module")
def slice_loader():
    """The first 3,000 rows of the sample: enough for every segment, quick for the default forest."""
    return vexo_core.dataset_loader_from_pandas(
        data=vexo_core.load_sample("loan_approval").iloc[:3000], label="approved",
        bias_params=vexo_core.BiasParams(**BIAS), transforms=[vexo_core.Dropna, vexo_core.EncodeLabels])


def test_two_identify_runs_with_the_default_model_give_the_same_values(caplog, empty_event_registry, slice_loader):
    data = DataPipeline(dataset_loader=slice_loader)
    runs = []
    for _ in range(2):
        identify = IdentifyBiasedSegmentPipeline(data)
        identify.run()
        assert identify.state is PipelineState.COMPLETE
        runs.append((identify.store.segment_bias_metrics, identify.store.biased_segment_labels))
    (first, first_flagged), (second, second_flagged) = runs
    assert list(first) == list(second) and first_flagged == second_flagged
    np.testing.assert_array_equal(list(first.values()), list(second.values()))  # NaN where a group is missing
    assert IdentifyBiasedSegmentPipeline.__init__.__defaults__[1].model_fitted is None
    assert not [r for r in caplog.records if r.getMessage().startswith(LEAK)]
