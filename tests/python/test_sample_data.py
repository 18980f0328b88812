"""The shipped loan-approval sample: reproducible, well-formed, and carrying its planted bias."""

import os
import subprocess
import sys

import pandas as pd
import pytest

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


def _rates(frame):
    return frame.groupby("gender")["approved"].mean()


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
    in_segment = (sample["employment_type"] == "Self-employed") & (sample["region"] == "South")
    inside = _rates(sample[in_segment])
    outside = _rates(sample[~in_segment])

    assert inside["Female"] < 0.5 * inside["Male"]
    assert inside["Male"] - inside["Female"] > 0.3
    assert abs(outside["Male"] - outside["Female"]) < 0.05

    # No other employment/region cell comes close to the planted gap.
    gaps = {
        key: rates["Male"] - rates["Female"]
        for key, cell in sample.groupby(["employment_type", "region"])
        for rates in [_rates(cell)]
    }
    planted = gaps.pop(("Self-employed", "South"))
    assert max(abs(g) for g in gaps.values()) < planted / 2
