"""A protected column of text loaded without an encoder, through the whole flow: every step that computes
with the protected values uses the codes EncodeLabels gives the column, and every result reads as the
same table's with the column encoded."""

import numpy as np
import pandas as pd
import pytest
from conftest import make_dataset
from flows import assert_same_flow
from sklearn.preprocessing import LabelEncoder

from vexo_core import BiasParams, DatasetLoader, EncodeLabels, PipelineState, dataset_loader_from_pandas, load_sample
from vexo_core.pipeline import Pipeline
from vexo_core.pipelines.steps import ProtectedStatsStep
from vexo_core.store import Store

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


@pytest.mark.parametrize("case", CODE_CASES)
def test_the_proxy_correlations_use_the_codes_of_the_column(case):
    train, valid, test, privileged, unprivileged, kind = CODE_CASES[case]
    protected = np.asarray(train, dtype=object if isinstance(train, list) else None)
    rng = np.random.default_rng(1)
    x = rng.normal(size=(len(protected), 2))
    dataset = make_dataset(x, y=np.arange(len(protected)) % 2, protected=protected,
                           protected_valid=np.asarray(valid, dtype=object))
    store = Store()
    store.dataset = dataset
    store.bias_params = BiasParams("g", privileged, unprivileged, 1, 0)
    store.segment_labels = {"all": np.ones(len(protected), dtype=bool)}
    store.segment_bias_metrics = {"all": 0.0}
    pipeline = Pipeline("Segments", [ProtectedStatsStep(group_threshold=0)], store=store)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert dataset.protected_train is protected  # the dataset keeps its values

    column = pd.Series(list(train) + list(valid) + list(test), dtype=object)
    codes = LabelEncoder().fit(column.astype(str)).transform(column.astype(str))[:len(protected)]
    numbers = codes if kind == "codes" else protected.astype(float)
    table = pipeline.store.proxy_dataframe_clean.set_index("feature_name")
    for i, feature in enumerate(["f0", "f1"]):
        np.testing.assert_array_equal(table.loc[feature, "correlation"], np.corrcoef(x[:, i], numbers)[0][1])
    if kind == "codes":  # codes in the order the values come would differ
        assert np.corrcoef(x[:, 0], numbers)[0][1] != np.corrcoef(x[:, 0], pd.factorize(protected)[0])[0][1]
