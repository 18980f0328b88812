"""A protected column of text loaded without an encoder, through the whole flow: every step that computes
with the protected values uses the codes EncodeLabels gives the column, and every result reads as the
same table's with the column encoded."""

import numpy as np
import pandas as pd
import pytest
from conftest import make_dataset
from flows import assert_same_flow, first_difference, flow_results, run_whole_flow
from sklearn.preprocessing import LabelEncoder

from vexo_core import BiasParams, DatasetLoader, EncodeLabels, PipelineState, dataset_loader_from_pandas, load_sample
from vexo_core.pipeline import Pipeline
from vexo_core.pipelines.steps import ProtectedStatsStep
from vexo_core.store import Store
from vexo_core.utils import split_dataset

FEATURES = ["age", "income", "loan_amount", "credit_score"]


@pytest.fixture(scope="module")
def loans():
    return load_sample("loan_approval").sample(800, random_state=0)


def codes_of(column):
    """The column's codes and the code of each of its values, as EncodeLabels gives them."""
    encoder = LabelEncoder().fit(column.astype(str))
    return encoder.transform(column.astype(str)), dict(zip(encoder.classes_, range(len(encoder.classes_))))


# Two groups, and three, with the privileged group the last code and the unprivileged the first.
CASES = {
    "two groups": ("gender", "Male", "Female"),
    "three groups": ("group", "c", "a"),
}


def frames(loans, case):
    protected, privileged, unprivileged = CASES[case]
    loans = loans.assign(group=loans.home_ownership.fillna("Rent").map({"Mortgage": "b", "Own": "c", "Rent": "a"}))
    df = loans[FEATURES + [protected, "approved"]]
    codes, groups = codes_of(df[protected])
    return df, df.assign(**{protected: codes}), protected, privileged, unprivileged, groups


@pytest.mark.parametrize("case", CASES)
def test_a_frame_with_text_groups_flows_as_its_encoded_form(loans, case):
    df, coded, protected, privileged, unprivileged, groups = frames(loans, case)
    assert len(groups) == (2 if case == "two groups" else 3)

    def load(data, bias_params, **kwargs):
        return dataset_loader_from_pandas(data=data, label="approved", bias_params=bias_params,
                                          cat_col=[protected, "approved"], cont_col=FEATURES, **kwargs)

    text = BiasParams(protected, privileged, unprivileged, 1, 0)
    as_codes = BiasParams(protected, groups[privileged], groups[unprivileged], 1, 0)
    ours = load(df, text)
    assert ours.initial_dataset.protected_train.dtype == object and ours.bias_params == text
    assert_same_flow(ours, load(coded, as_codes), groups=groups)
    assert_same_flow(ours, load(df, text, transforms=[EncodeLabels]), groups=groups)


@pytest.mark.parametrize("case", CASES)
def test_an_object_array_with_text_groups_flows_as_its_numeric_form(loans, case):
    df, coded, protected, privileged, unprivileged, groups = frames(loans, case)
    columns = {"names_col": list(df.columns), "cat_col": [protected, "approved"], "cont_col": FEATURES}
    ours = DatasetLoader(data=df.to_numpy(dtype=object), label="approved",
                         bias_params=BiasParams(protected, privileged, unprivileged, 1, 0), **columns)
    ref = DatasetLoader(data=coded.to_numpy(dtype=float), label="approved",
                        bias_params=BiasParams(protected, float(groups[privileged]), float(groups[unprivileged]), 1, 0),
                        **columns)
    assert_same_flow(ours, ref, groups=groups)


# The protected column's values in the training, validation and test rows, the two groups, and whether the
# step correlates with the column's codes or with its values as they are.
CODE_CASES = {
    "three texts": (["b", "c", "a"] * 4, ["a"], [], "c", "a", "codes"),
    # Codes count every value of the column: one the training rows lack moves the codes after it.
    "a value only in the validation rows": (["a", "c", "d"] * 4, ["b"], [], "c", "a", "codes"),
    "a group only in the test rows": (["a", "c", "d"] * 4, ["a"], ["b"], "b", "a", "codes"),
    # Mixed objects are coded by their text, which sorts 10 before "9".
    "numbers beside text": (["9", 10, "a"] * 4, ["a"], [], "9", 10, "codes"),
    "a numpy text array": (np.array(["m", "f", "f"] * 4), ["m"], [], "m", "f", "codes"),
    # numpy's str_ is a str of its own type: such groups are coded by their text all the same.
    "numpy text groups": (["b", "c", "a"] * 4, ["a"], [], np.str_("c"), np.str_("a"), "codes"),
    # Numbers held as objects are correlated as numbers ("1", "10", "5" would code them otherwise).
    "numbers as objects": (np.array([1, 5, 10] * 4, dtype=object), [1], [], 10, 1, "values"),
    "numbers and NaN as objects": (np.array([1, 5.5, np.nan, 10] * 3, dtype=object), [1], [], 10, 1, "values"),
    "numbers": (np.array([1.0, 5.0, 10.0] * 4), [1.0], [], 10.0, 1.0, "values"),
}


def run_protected_stats(x, protected, valid, privileged, unprivileged, segments):
    """A ProtectedStatsStep run, ended COMPLETE, on a dataset of these training rows and validation values."""
    dataset = make_dataset(x, y=np.arange(len(protected)) % 2, protected=protected,
                           protected_valid=np.asarray(valid, dtype=object))
    store = Store()
    store.dataset = dataset
    store.bias_params = BiasParams("g", privileged, unprivileged, 1, 0)
    store.segment_labels = segments
    store.segment_bias_metrics = {name: 0.0 for name in segments}
    pipeline = Pipeline("Segments", [ProtectedStatsStep(group_threshold=0)], store=store)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert dataset.protected_train is protected  # the dataset keeps its values
    return pipeline


@pytest.mark.parametrize("case", CODE_CASES)
def test_the_proxy_correlations_use_the_codes_of_the_column(case):
    train, valid, test, privileged, unprivileged, kind = CODE_CASES[case]
    protected = np.asarray(train, dtype=object if isinstance(train, list) else None)
    rng = np.random.default_rng(1)
    x = rng.normal(size=(len(protected), 2))
    pipeline = run_protected_stats(x, protected, valid, privileged, unprivileged,
                                   {"all": np.ones(len(protected), dtype=bool)})

    column = pd.Series(list(train) + list(valid) + list(test), dtype=object)
    codes = LabelEncoder().fit(column.astype(str)).transform(column.astype(str))[:len(protected)]
    numbers = codes if kind == "codes" else protected.astype(float)
    table = pipeline.store.proxy_dataframe_clean.set_index("feature_name")
    for i, feature in enumerate(["f0", "f1"]):
        np.testing.assert_array_equal(table.loc[feature, "correlation"], np.corrcoef(x[:, i], numbers)[0][1])
    if kind == "codes":  # codes in the order the values come would differ
        assert np.corrcoef(x[:, 0], numbers)[0][1] != np.corrcoef(x[:, 0], pd.factorize(protected)[0])[0][1]


# A value that only the test rows hold is not counted: the steps see no test rows. Sorting after every
# training value it moves no code; otherwise the codes of a segment's training rows move by an affine map,
# which keeps their correlations but for rounding, unless the segment holds three or more values, some on
# each side of it. The segments here hold "a", "b", "c" and "a", "c".
TEST_ONLY_CASES = {
    "sorting last": ("d", "same", "same"),
    "sorting first": ("0", "rounding", "rounding"),
    "sorting between": ("bb", "apart", "rounding"),
}


@pytest.mark.parametrize("case", TEST_ONLY_CASES)
def test_a_value_only_in_the_test_rows_changes_only_the_codes_after_it(case):
    value, *expected = TEST_ONLY_CASES[case]
    protected = np.array(["b", "c", "a"] * 4 + ["c", "a"] * 6, dtype=object)
    segments = {"three values": np.arange(24) < 12, "two values": np.arange(24) >= 12}
    x = np.random.default_rng(1).normal(size=(24, 1))
    table = run_protected_stats(x, protected, ["a"], "c", "a", segments).store.proxy_dataframe_clean
    column = pd.Series(list(protected) + ["a", value], dtype=object)  # the training, validation and test rows
    codes = LabelEncoder().fit_transform(column.astype(str))[:24]
    for (segment, mask), how in zip(segments.items(), expected):
        ours = table.set_index("segment").loc[segment, "correlation"]
        encoded = np.corrcoef(x[mask, 0], codes[mask])[0][1]
        if how == "same":
            assert ours == encoded, segment
        elif how == "rounding":
            assert ours == pytest.approx(encoded, rel=1e-12, abs=0), segment
        else:
            assert abs(ours - encoded) > 0.01, segment


@pytest.mark.parametrize("value, same", [("d", True), ("bb", False)])
def test_a_value_only_in_the_test_rows_through_the_whole_flow(value, same):
    # Sorting after every other value, it leaves the results the encoded table's; sorting between two values
    # of a segment's training rows, it leaves the correlations with the protected column apart from them.
    # Enough rows that a segment reaches the identify pipeline's 1,000 training rows, whose correlations the
    # stores then show.
    loans = load_sample("loan_approval").sample(4000, random_state=0).reset_index(drop=True)
    df = loans.assign(group=loans.home_ownership.fillna("Rent").map({"Mortgage": "b", "Own": "c", "Rent": "a"}))
    df = df[FEATURES + ["group", "approved"]]
    test_rows = list(split_dataset(df, [0.6, 0.2, 0.2], 2)[2])  # the loader's default division
    df.loc[test_rows[:10], "group"] = value
    codes, groups = codes_of(df["group"])

    def load(data, bias_params):
        return dataset_loader_from_pandas(data=data, label="approved", bias_params=bias_params,
                                          cat_col=["group", "approved"], cont_col=FEATURES)

    ours = load(df, BiasParams("group", "c", "a", 1, 0))
    assert value not in set(ours.initial_dataset.protected_train) | set(ours.initial_dataset.protected_valid)
    runs = run_whole_flow(ours, nr_clusters=2)
    assert not runs["debias"].store.proxy_dataframe_clean.empty
    encoded = run_whole_flow(load(df.assign(group=codes), BiasParams("group", groups["c"], groups["a"], 1, 0)),
                             nr_clusters=2)
    difference = first_difference(flow_results(runs, groups), flow_results(encoded))
    if same:
        assert difference is None, difference
    else:
        assert difference[0].startswith("/debias/_db/proxy_dataframe_clean"), difference


def test_flow_results_code_the_group_fields_only():
    # The comparison maps a group's text to its code in the protected arrays and the bias question's groups;
    # a text elsewhere that reads as a group (a dataset's name, the label's name) stays, so a difference
    # there shows.
    dataset = make_dataset(np.zeros((2, 1)), np.zeros((1, 1)), protected=np.array(["F", "M"], dtype=object),
                           protected_valid=np.array(["M"], dtype=object), name="F")
    store = Store()
    store.dataset = dataset
    store.label = "M"
    store.bias_params = BiasParams("F", "M", "F", 1, 0)
    ours = flow_results({"data": type("Run", (), {"store": store})()}, groups={"F": 0, "M": 1})["data"]["_db"]
    fields = ours["dataset"][1]
    assert fields["protected_train"] == [0.0, 1.0] and fields["protected_valid"] == [1.0]
    assert fields["name"] == "F" and ours["label"] == "M"
    assert ours["bias_params"] == ["F", 1.0, 0.0, 1.0, 0.0]
