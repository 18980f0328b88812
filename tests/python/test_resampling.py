import logging
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import logged, random_dataset
from vexo_core.biasparams import BiasParams
from vexo_core.pipeline import Pipeline, PipelineState
from vexo_core.pipelines.steps import (
    ResampleBiasedSegmentsStep,
    ResampleCustomSegmentsStep,
    ResampleUnbiasedSegmentsStep,
    make_repaired_dataset,
    resample_group,
)
from vexo_core.store import Store

# protected: 0 unprivileged, 1 privileged; label: 1 positive, 0 negative.
UNPRIV, PRIV, POS, NEG = 0, 1, 1, 0
PARAMS = BiasParams("g", PRIV, UNPRIV, POS, NEG)


def group_rows():
    """The worked example: 3 unprivileged positive, 8 privileged positive, 10 unprivileged negative and
    4 privileged negative rows, plus a row with a third protected value and one with a third label,
    shuffled so that no group is contiguous. Row i of `data` is (i, -i)."""
    protected = np.array([UNPRIV] * 3 + [PRIV] * 8 + [UNPRIV] * 10 + [PRIV] * 4 + [2, UNPRIV])
    label = np.array([POS] * 3 + [POS] * 8 + [NEG] * 10 + [NEG] * 4 + [POS, 7])
    order = np.random.default_rng(11).permutation(len(label))
    protected, label = protected[order], label[order]
    data = np.stack([np.arange(len(label)), -np.arange(len(label))], axis=1).astype(float)
    return data, label, protected


def positions(label, protected):
    """Ascending positions of the four groups, in block order."""
    return [np.nonzero((protected == p) & (label == l))[0]
            for p, l in [(UNPRIV, POS), (PRIV, POS), (UNPRIV, NEG), (PRIV, NEG)]]


def call(data, label, protected, ratio, seed=4):
    return resample_group(data, label, protected, POS, NEG, PRIV, UNPRIV, ratio, seed)


@pytest.mark.parametrize("ratio, blocks, drawn", [
    (1, (8, 8, 10, 10), True),
    (0, (3, 3, 4, 4), True),
    (0.5, (5, 5, 7, 7), True),      # 5.5 truncated
    (2, (13, 13, 16, 16), True),    # more rows than either larger group holds
    (-1, (3, 8, 10, 4), False),     # targets -2 and -2: no draw, each grouped row once
])
def test_worked_examples(ratio, blocks, drawn):
    data, label, protected = group_rows()
    before = [a.copy() for a in (data, label, protected)]
    data_r, label_r, protected_r, samples = call(data, label, protected, ratio)

    assert tuple(len(s) for s in samples) == blocks
    assert len(data_r) == len(label_r) == len(protected_r) == sum(blocks)
    groups = positions(label, protected)
    if drawn:
        rng = np.random.default_rng(seed=4)
        expected = [rng.choice(g, size=n, replace=True) for g, n in zip(groups, blocks)]
    else:
        expected = groups
    for got, want in zip(samples, expected):
        np.testing.assert_array_equal(got, want)
    rows = np.concatenate(samples)
    np.testing.assert_array_equal(data_r, data[rows])
    np.testing.assert_array_equal(label_r, label[rows])
    np.testing.assert_array_equal(protected_r, protected[rows])
    # Blocks in order: unprivileged positive, privileged positive, unprivileged negative, privileged negative.
    bounds = np.cumsum((0,) + blocks)
    for (start, stop), (p, l) in zip(zip(bounds, bounds[1:]), [(UNPRIV, POS), (PRIV, POS), (UNPRIV, NEG), (PRIV, NEG)]):
        assert set(protected_r[start:stop]) <= {p} and set(label_r[start:stop]) <= {l}
    # The third protected value and the third label are nowhere in the result.
    assert 2 not in protected_r and 7 not in label_r
    for original, now in zip(before, (data, label, protected)):
        np.testing.assert_array_equal(original, now)


def test_same_seed_same_result_and_a_fresh_generator_per_call():
    data, label, protected = group_rows()
    first, second = call(data, label, protected, 1), call(data, label, protected, 1)
    for a, b in zip(first[:3] + first[3], second[:3] + second[3]):
        np.testing.assert_array_equal(a, b)
    unseeded = call(data, label, protected, 1, seed=None)
    assert [len(s) for s in unseeded[3]] == [8, 8, 10, 10]


def test_empty_group_skips_its_draw_and_the_other_outcome_draws_first():
    data, label, protected = group_rows()
    keep = ~((protected == UNPRIV) & (label == POS))
    data, label, protected = data[keep], label[keep], protected[keep]
    _, label_r, protected_r, samples = call(data, label, protected, 1)
    groups = positions(label, protected)
    assert len(samples[0]) == 0
    np.testing.assert_array_equal(samples[1], groups[1])
    rng = np.random.default_rng(seed=4)
    np.testing.assert_array_equal(samples[2], rng.choice(groups[2], size=10, replace=True))
    np.testing.assert_array_equal(samples[3], rng.choice(groups[3], size=10, replace=True))
    assert len(label_r) == 8 + 20


def small_dataset(rows=40, history=None):
    return random_dataset(rows, 5, seed=3, random_labels=True, history=history if history is not None else [],
                          name="parent")


def test_make_repaired_dataset_continues_the_lineage_and_shares_what_it_is_given():
    parent = small_dataset()
    assert len(parent.history) == 1
    x, y, p = parent.x_train[:4].copy(), parent.y_train[:4].copy(), parent.protected_train[:4].copy()
    child = make_repaired_dataset(parent, x, y, p, parent.x_valid, parent.y_valid, parent.protected_valid,
                                  parent.col, "repaired")
    assert child.x_train is x and child.x_valid is parent.x_valid and child.col is parent.col
    assert child.history[0] == parent.history[0] and len(child.history) == 2
    assert child.history[1] == (child.id, "repaired", child.checksum)
    assert len(parent.history) == 1 and child.id != parent.id
    assert child.distances_train is None
    with pytest.raises(AttributeError, match="history"):
        make_repaired_dataset(object(), x, y, p, x, y, p, parent.col, "n")


# The steps, in a pipeline of the test's own that carries a seed.

class Host(Pipeline):
    def __init__(self, steps, store=None, random_seed=4):
        self.random_seed = random_seed
        super().__init__("Host", steps, store=store)


def segment_store(dataset=None, biased=("b",), all_names=("a", "b", "c")):
    """A store as an identify run leaves it: three overlapping segments over the training rows."""
    store = Store()
    store.dataset = dataset or small_dataset()
    store.bias_params = PARAMS
    rows = np.arange(len(store.dataset.x_train))
    store.segment_labels = {"a": rows < 25, "b": rows % 2 == 0, "c": rows >= 10}
    store.all_segment_labels = list(all_names)
    if biased is not None:
        store.biased_segment_labels = list(biased)
    return store


def expected_parts(store, names, ratio=1, seed=4):
    d = store.dataset
    return [resample_group(d.x_train[store.segment_labels[n]], d.y_train[store.segment_labels[n]],
                           d.protected_train[store.segment_labels[n]], POS, NEG, PRIV, UNPRIV, ratio, seed)
            for n in names]


def assert_repaired_from(dataset, parts):
    for i in range(3):
        np.testing.assert_array_equal(getattr(dataset, ("x_train", "y_train", "protected_train")[i]),
                                      np.concatenate([part[i] for part in parts]))


def records(caplog):
    """What the steps logged: the host's records without the framework's start and completion lines."""
    return [(level, message) for level, message in logged(caplog, "Host")
            if not message.startswith(("Start", "Complet"))]


# Every record from INFO up is captured.
pytestmark = pytest.mark.usefixtures("info_logs")


def test_biased_step_repairs_its_segments_in_order():
    store = segment_store()
    parent = store.dataset
    step = ResampleBiasedSegmentsStep(ratio_resample=0.5, feature_list=["c", "a"])
    host = Host([step], store=store)
    host.run()
    assert host.state is PipelineState.COMPLETE
    assert store.thresholds == [("ResampleBiasedSegmentsStep", "ratio_resample", 0.5)]
    [repaired] = store.repaired_datasets
    parts = expected_parts(store, ["c", "a"], ratio=0.5)
    assert_repaired_from(repaired, parts)
    assert list(store.resampling_indx) == ["c", "a"]
    for name, part in zip(["c", "a"], parts):
        for got, want in zip(store.resampling_indx[name], part[3]):
            np.testing.assert_array_equal(got, want)
    assert repaired.name == "ResampleBiasedSegmentsStep"
    assert repaired.x_valid is parent.x_valid and repaired.y_valid is parent.y_valid
    assert repaired.protected_valid is parent.protected_valid and repaired.col is parent.col
    assert repaired.history[:-1] == parent.history and repaired.history[-1][0] == repaired.id


def test_results_land_on_the_chain_and_the_own_store():
    data_store = segment_store()
    data_store.repaired_datasets = []
    own = Store(parent_store=data_store)
    host = Host([ResampleUnbiasedSegmentsStep()], store=own)
    host.run()
    assert len(data_store.repaired_datasets) == 1 and "repaired_datasets" not in own._db
    assert "resampling_indx" in own._db and "resampling_indx" not in data_store._db
    # Without a list anywhere on the chain, the step makes one in its own store.
    lone = segment_store()
    Host([ResampleUnbiasedSegmentsStep()], store=lone).run()
    assert len(lone.repaired_datasets) == 1


@pytest.mark.parametrize("step_class, all_names, biased, expected", [
    (ResampleBiasedSegmentsStep, ["a", "b", "c"], ["c", "a"], ["c", "a"]),
    # All names in their own order, flagged ones and repeats left out.
    (ResampleUnbiasedSegmentsStep, ["c", "b", "a", "c", "a"], ["b"], ["c", "a"]),
])
def test_default_segment_lists(step_class, all_names, biased, expected):
    store = segment_store(biased=biased, all_names=all_names)
    step = step_class()
    Host([step], store=store).run()
    assert step.feature_list == expected
    if step_class is ResampleBiasedSegmentsStep:
        assert step.feature_list is store.biased_segment_labels
    assert list(store.resampling_indx) == expected
    assert_repaired_from(store.repaired_datasets[0], expected_parts(store, expected))
    # The step remembers which list it computed outside its own attributes.
    assert list(vars(step)) == ["ratio_resample", "feature_list"]


def test_a_segment_named_twice_comes_twice_with_one_positions_entry():
    store = segment_store()
    Host([ResampleBiasedSegmentsStep(feature_list=["a", "a"])], store=store).run()
    x = store.repaired_datasets[0].x_train
    half = len(x) // 2
    np.testing.assert_array_equal(x[:half], x[half:])
    assert list(store.resampling_indx) == ["a"]


def test_default_list_recomputed_on_every_run():
    store = segment_store(biased=["b"])
    step = ResampleUnbiasedSegmentsStep()
    host = Host([step], store=store)
    host.run()
    assert step.feature_list == ["a", "c"]
    store.biased_segment_labels = ["a"]
    host.run()
    assert step.feature_list == ["b", "c"]
    assert list(store.resampling_indx) == ["b", "c"]
    assert_repaired_from(store.repaired_datasets[1], expected_parts(store, ["b", "c"]))
    # A list the caller sets is used as it is, also after a computed one.
    step.feature_list = ["a"]
    store.biased_segment_labels = ["c"]
    host.run()
    assert step.feature_list == ["a"] and list(store.resampling_indx) == ["a"]
    assert len(store.repaired_datasets) == 3
    assert list(vars(step)) == ["ratio_resample", "feature_list"]
    assert [t[0] for t in store.thresholds] == ["ResampleUnbiasedSegmentsStep"] * 3


BIASED_LIST_MISSING = ("failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels "
                       "during step ResampleBiasedSegmentsStep")
UNBIASED_LIST_MISSING = ("failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels "
                         "and a list of biased segments from pipeline.store.biased_segment_labels during step "
                         "ResampleUnbiasedSegmentsStep")
GAP = " " * 20
BIASED_MASK_MISSING = (f"Failed to resample segment during{GAP}ResampleBiasedSegmentsStep because there is no mask"
                       f"{GAP}to define it in pipeline.store.segment_labels[seg]")
UNBIASED_MASK_MISSING = ("Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask "
                         "to define it in pipeline.store.segment_labels[seg]")


@pytest.mark.parametrize("step_class, remove, message", [
    (ResampleBiasedSegmentsStep, "biased_segment_labels", BIASED_LIST_MISSING),
    (ResampleUnbiasedSegmentsStep, "biased_segment_labels", UNBIASED_LIST_MISSING),
    (ResampleUnbiasedSegmentsStep, "all_segment_labels", UNBIASED_LIST_MISSING),
])
def test_missing_default_list_logs_and_repairs_nothing(caplog, step_class, remove, message):
    store = segment_store()
    delattr(store, remove)
    store.resampling_indx = "untouched"
    step = step_class()
    host = Host([step], store=store)
    host.run()
    assert host.state is PipelineState.COMPLETE
    assert records(caplog) == [("ERROR", message)]
    [record] = [r for r in caplog.records if r.levelname == "ERROR"]
    assert record.exc_info[0] is AttributeError and remove in str(record.exc_info[1])
    assert f"AttributeError: {remove}" in caplog.text
    assert store.thresholds == [(step_class.__name__, "ratio_resample", 1)]
    assert step.feature_list is None and store.resampling_indx == "untouched"
    assert not hasattr(store, "repaired_datasets")


@pytest.mark.parametrize("step_class, message", [
    (ResampleBiasedSegmentsStep, BIASED_MASK_MISSING),
    (ResampleUnbiasedSegmentsStep, UNBIASED_MASK_MISSING),
])
def test_missing_masks_log_each_name_then_nothing_to_repair(caplog, step_class, message):
    store = segment_store()
    del store.segment_labels
    host = Host([step_class(feature_list=["a", "c"])], store=store)
    host.run()
    assert host.state is PipelineState.COMPLETE
    assert records(caplog) == [("ERROR", message), ("ERROR", message),
                               ("WARNING", f"{step_class.__name__}: no segment to resample, nothing to repair")]


@pytest.mark.parametrize("step_class, setup", [
    (ResampleBiasedSegmentsStep, dict(feature_list=[])),
    (ResampleUnbiasedSegmentsStep, dict(feature_list=[])),
    (ResampleUnbiasedSegmentsStep, dict(flag_all=True)),   # every segment flagged
])
def test_nothing_to_repair_completes_with_a_warning(caplog, step_class, setup):
    store = segment_store(biased=["a", "b", "c"] if setup.get("flag_all") else ["b"])
    store.repaired_datasets = []
    step = step_class(feature_list=setup.get("feature_list"))
    host = Host([step], store=store)
    host.run()
    assert host.state is PipelineState.COMPLETE
    assert records(caplog) == [("WARNING", f"{step_class.__name__}: no segment to resample, nothing to repair")]
    assert store.repaired_datasets == [] and not hasattr(store, "resampling_indx")
    assert store.thresholds == [(step_class.__name__, "ratio_resample", 1)]


@pytest.mark.parametrize("step_class", [ResampleBiasedSegmentsStep, ResampleUnbiasedSegmentsStep])
def test_nothing_flagged_repairs_nothing_and_says_so(caplog, step_class):
    # The unbiased step too: with no segment flagged there is nothing to repair, not every segment.
    store = segment_store(biased=[])
    store.repaired_datasets = []
    step = step_class()
    for _ in range(2):  # a run after one that repaired recomputes its default list
        host = Host([step], store=store)
        host.run()
        assert host.state is PipelineState.COMPLETE
        assert records(caplog) == [("INFO", f"{step_class.__name__}: no segment was flagged as biased, nothing to "
                                            "repair")]
        assert store.repaired_datasets == [] and not hasattr(store, "resampling_indx")
        assert step.feature_list == []
        caplog.clear()
        store.biased_segment_labels = ["b"]
        Host([step], store=store).run()
        assert len(store.repaired_datasets) == 1
        store.repaired_datasets.clear()
        del store.resampling_indx
        store.biased_segment_labels = []
        caplog.clear()


@pytest.mark.parametrize("step_class", [ResampleBiasedSegmentsStep, ResampleUnbiasedSegmentsStep])
def test_integer_mask_is_refused_naming_the_segment(step_class):
    store = segment_store()
    store.segment_labels["c"] = store.segment_labels["c"].astype(int)
    step = step_class(feature_list=["a", "c"])
    with pytest.raises(TypeError, match=r"segment c .*not boolean"):
        step.execute(logging.getLogger("test"), Host([], store=store))
    assert not hasattr(store, "repaired_datasets")


def test_step_failures_end_the_run(caplog):
    store = segment_store()
    host = Host([ResampleBiasedSegmentsStep(feature_list=["a", "nope"])], store=store)
    host.run()
    assert host.state is PipelineState.FAILED
    assert "KeyError: 'nope'" in caplog.text
    assert not hasattr(store, "repaired_datasets") and not hasattr(store, "resampling_indx")

    class Seedless(Pipeline):
        pass

    with pytest.raises(AttributeError, match="random_seed"):
        ResampleUnbiasedSegmentsStep().execute(logging.getLogger("test"), Seedless("S", [], store=segment_store()))
    no_params = segment_store()
    del no_params.bias_params
    with pytest.raises(AttributeError, match="bias_params"):
        ResampleUnbiasedSegmentsStep().execute(logging.getLogger("test"), Host([], store=no_params))
    assert no_params.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)]
    with pytest.raises(AttributeError, match="items"):
        ResampleCustomSegmentsStep().execute(logging.getLogger("test"), Host([], store=segment_store()))


LENGTH_WARNING = "Length of mask for segment is shorter than the length of the training dataset"


def test_custom_step_skips_masks_of_wrong_length_or_type(caplog):
    store = segment_store()
    rows = len(store.dataset.x_train)
    good = np.arange(rows) % 3 != 0
    masks = {"short": np.ones(rows - 1, bool), "ints": good.astype(int), "long": np.ones(rows + 1, bool),
             "good": good}
    Host([ResampleCustomSegmentsStep(2, masks)], store=store).run()
    assert records(caplog) == [("WARNING", LENGTH_WARNING), ("WARNING", "Mask for segment ints is not boolean (dtype int64)"),
                               ("WARNING", LENGTH_WARNING)]
    [repaired] = store.repaired_datasets
    d = store.dataset
    x, y, p, idx = resample_group(d.x_train[good], d.y_train[good], d.protected_train[good], POS, NEG, PRIV, UNPRIV, 2, 4)
    # One mask accepted: its arrays serve as they are.
    np.testing.assert_array_equal(repaired.x_train, x)
    np.testing.assert_array_equal(repaired.y_train, y)
    assert list(store.resampling_indx) == ["good"] and repaired.name == "ResampleCustomSegmentsStep"
    assert store.thresholds == [("ResampleCustomSegmentsStep", "ratio_resample", 2)]


def test_custom_step_joins_several_masks_and_returns_quietly_with_none(caplog):
    store = segment_store()
    masks = dict(store.segment_labels)
    Host([ResampleCustomSegmentsStep(segment_masks=masks)], store=store).run()
    assert_repaired_from(store.repaired_datasets[0], expected_parts(store, ["a", "b", "c"]))
    assert list(store.resampling_indx) == ["a", "b", "c"]

    store = segment_store()
    store.resampling_indx = "untouched"
    host = Host([ResampleCustomSegmentsStep(segment_masks={"x": [True]})], store=store)
    host.run()
    assert host.state is PipelineState.COMPLETE
    assert not hasattr(store, "repaired_datasets") and store.resampling_indx == "untouched"


HASH_SEED_SCRIPT = r"""
import hashlib, numpy as np
from vexo_core.dataset import Dataset
from vexo_core.biasparams import BiasParams
from vexo_core.pipeline import Pipeline
from vexo_core.store import Store
from vexo_core.pipelines.steps import ResampleUnbiasedSegmentsStep

class Host(Pipeline):
    def __init__(self, steps, store):
        self.random_seed = 4
        super().__init__("Host", steps, store=store)

rng = np.random.default_rng(5)
rows = 300
store = Store()
store.dataset = Dataset(x_train=rng.normal(size=(rows, 3)), y_train=rng.integers(0, 2, rows),
                        protected_train=rng.integers(0, 2, rows), x_valid=rng.normal(size=(4, 3)),
                        y_valid=rng.integers(0, 2, 4), protected_valid=rng.integers(0, 2, 4),
                        col={"features_col": ["a", "b", "c"], "cat_col": [], "cont_col": ["a", "b", "c"]},
                        history=[], name="d")
store.bias_params = BiasParams("g", 1, 0, 1, 0)
names = [f"{i}__feature" for i in range(12)]
store.segment_labels = {n: rng.random(rows) < 0.3 for n in names}
store.all_segment_labels = names
store.biased_segment_labels = names[:2]
Host([ResampleUnbiasedSegmentsStep()], store).run()
r = store.repaired_datasets[0]
digest = hashlib.sha256(b"".join(a.tobytes() for a in (r.x_train, r.y_train, r.protected_train))).hexdigest()
print("DIGEST", digest)
print("SET-ORDER", ",".join(set(names) - set(names[:2])))
"""


def test_unbiased_default_is_the_same_in_every_process():
    runs = []
    for seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        out = subprocess.run([sys.executable, "-c", HASH_SEED_SCRIPT], env=env, check=True, capture_output=True,
                             text=True).stdout
        runs.append(dict(line.split(" ", 1) for line in out.splitlines() if line.startswith(("DIGEST", "SET-ORDER"))))
    # The two hash seeds order a set of these names differently, so a set order would show here.
    assert runs[0]["SET-ORDER"] != runs[1]["SET-ORDER"]
    assert runs[0]["DIGEST"] == runs[1]["DIGEST"]
