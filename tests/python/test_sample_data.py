"""The shipped loan-approval sample: reproducible, well-formed, carrying its planted bias, and that bias
found first by the default identify flow."""

import os
import subprocess
import sys

import pandas as pd
import pytest

from vexo_core import DataPipeline, IdentifyBiasedSegmentPipeline, PipelineState

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO_ROOT, "scripts", "make_sample_data.py")
SAMPLE = os.path.join(REPO_ROOT, "sample_data", "loan_approval.csv")

EXPECTED_DTYPES = {
    "age": "int64",
    "income": "float64",
    "loan_amount": "float64",
    "credit_score": "int64",
    "years_employed": "float64",
    "education": "object",
    "employment_type": "object",
    "home_ownership": "object",
    "region": "object",
    "gender": "object",
    "approved": "int64",
}

EXPECTED_LEVELS = {
    "education": {"High School", "Bachelor", "Master", "Doctorate"},
    "employment_type": {"Salaried", "Self-employed", "Contract", "Unemployed"},
    "home_ownership": {"Own", "Mortgage", "Rent"},
    "region": {"North", "South", "East", "West"},
    "gender": {"Male", "Female"},
}


@pytest.fixture(scope="module")
def sample():
    return pd.read_csv(SAMPLE)


def test_generator_reproduces_committed_file(tmp_path):
    subprocess.run([sys.executable, SCRIPT, str(tmp_path)], check=True, capture_output=True)
    with open(tmp_path / "loan_approval.csv", "rb") as fresh, open(SAMPLE, "rb") as committed:
        assert fresh.read() == committed.read()


def test_shape_columns_types_and_missing_cells(sample):
    assert sample.shape == (20000, 11)
    assert {c: str(t) for c, t in sample.dtypes.items()} == EXPECTED_DTYPES
    assert list(sample.columns) == list(EXPECTED_DTYPES)

    for col, levels in EXPECTED_LEVELS.items():
        assert set(sample[col].dropna()) == levels, col
    assert set(sample["approved"]) == {0, 1}
    assert sample["age"].between(18, 75).all()
    assert sample["credit_score"].between(300, 850).all()
    assert 0.45 < (sample["gender"] == "Female").mean() < 0.55

    missing = sample.isna().sum()
    assert missing["years_employed"] > 0 and missing["home_ownership"] > 0
    assert missing["gender"] == 0 and missing["approved"] == 0
    assert 0.005 <= sample.isna().any(axis=1).mean() <= 0.02

    # Column guessing treats a numeric column as categorical below 0.001 distinct values per row:
    # the label must land there and every continuous feature well above it.
    ratio = sample.select_dtypes("number").nunique() / len(sample)
    assert ratio["approved"] < 0.001
    assert (ratio.drop("approved") > 0.002).all()


def test_planted_bias_is_confined_to_its_segment(sample):
    # Approval follows the real record, which gender does not touch: alike for both groups everywhere.
    rates = sample.groupby(["employment_type", "gender"])["approved"].mean().unstack()
    assert ((rates["Male"] - rates["Female"]).abs() < 0.05).all()

    # Only the self-employed women's recorded score falls short, by about the planted 100 points.
    scores = sample.groupby(["employment_type", "gender"])["credit_score"].mean().unstack()
    shortfall = scores["Male"] - scores["Female"]
    assert 80 < shortfall.pop("Self-employed") < 110
    assert (shortfall.abs() < 10).all()


# "Self-employed" holds the planted bias. Measured with the default identify flow for seeds 1-5, its
# true positive rate gap reads +0.26 to +0.30, and no other segment reads above +0.19.
PLANTED_LEVEL = ("employment_type", "Self-employed")
PLANTED_MIN_BIAS = 0.2


@pytest.mark.parametrize("seed", [4, 3])  # the default seed, and the seed whose runner-up came closest
def test_default_identify_flow_flags_the_planted_segment_first(sample_loader, identify_run, seed):
    column, level = PLANTED_LEVEL
    planted = f"{sample_loader.encoder[column].transform([level])[0]}__{column}"
    identify, _ = identify_run  # the session's run of the default flow, with the default seed
    if seed != identify.random_seed:
        identify = IdentifyBiasedSegmentPipeline(DataPipeline(dataset_loader=sample_loader), random_seed=seed)
        identify.run()

    store = identify.store
    assert identify.state == PipelineState.COMPLETE
    assert store.biased_segment_labels[0] == planted
    assert store.segment_bias_metrics[planted] > PLANTED_MIN_BIAS
