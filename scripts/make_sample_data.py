#!/usr/bin/python3
"""Generate the synthetic loan-approval sample table.

Usage: /usr/bin/python3 scripts/make_sample_data.py [OUTDIR]

Writes OUTDIR/loan_approval.csv (OUTDIR defaults to sample_data/ at the
repository root). The table is invented from scratch: applicants get
plausible features and a real repayment record, approval follows a logistic
model of that record and the other features, and one segment carries a
planted bias of the kind a model learns from its data:

    employment_type == "Self-employed" and gender == "Female":
        the recorded credit_score understates the applicant's real record
        by RECORD_GAP points; approval still follows the real record.

A model trained on the recorded score therefore turns down more of the
self-employed women who were approved than of the self-employed men, while
the approval rates of the two groups stay alike. Everywhere else gender has
no effect on any column. The generator is seeded and writes with a fixed
float format and line terminator, so every run produces the same bytes.
"""

import os
import sys

import numpy as np
import pandas as pd

SEED = 20240611
N_ROWS = 20000
FILE_NAME = "loan_approval.csv"

# Planted bias: the segment's group whose recorded credit score falls short of its real record.
BIAS_EMPLOYMENT = "Self-employed"
BIAS_GENDER = "Female"
RECORD_GAP = 100

COLUMNS = [
    "age",
    "income",
    "loan_amount",
    "credit_score",
    "years_employed",
    "education",
    "employment_type",
    "home_ownership",
    "region",
    "gender",
    "approved",
]

EDUCATION = ["High School", "Bachelor", "Master", "Doctorate"]
EDUCATION_P = [0.40, 0.35, 0.19, 0.06]
EDUCATION_INCOME = {"High School": 0.0, "Bachelor": 0.25, "Master": 0.40, "Doctorate": 0.55}

EMPLOYMENT = ["Salaried", "Self-employed", "Contract", "Unemployed"]
EMPLOYMENT_P = [0.52, 0.24, 0.15, 0.09]
EMPLOYMENT_INCOME = {"Salaried": 0.0, "Self-employed": 0.10, "Contract": -0.10, "Unemployed": -0.90}
EMPLOYMENT_LOGIT = {"Salaried": 0.4, "Self-employed": 0.0, "Contract": -0.3, "Unemployed": -1.6}

REGIONS = ["North", "South", "East", "West"]
HOME_LOGIT = {"Own": 0.3, "Mortgage": 0.1, "Rent": -0.2}

# Missing cells (distinct rows, about 1% of the table in total).
N_MISSING_YEARS = 120
N_MISSING_HOME = 80


def _repo_root():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_frame(seed=SEED, n=N_ROWS):
    """Build the sample table as a DataFrame (columns in COLUMNS order)."""
    rng = np.random.default_rng(seed)

    age = np.clip(np.rint(rng.normal(42.0, 12.0, n)), 18, 75).astype(np.int64)
    education = rng.choice(EDUCATION, size=n, p=EDUCATION_P)
    employment = rng.choice(EMPLOYMENT, size=n, p=EMPLOYMENT_P)
    region = rng.choice(REGIONS, size=n)
    gender = rng.choice(["Male", "Female"], size=n)

    # Years in work: bounded by the years since 18, longer for older applicants.
    max_years = (age - 18).astype(float)
    years_employed = np.round(max_years * rng.beta(2.0, 2.5, n), 1)

    # Annual income: log-normal, lifted by education and experience. Income and the loan amount have
    # modest tails, so that clustering does not spend its clusters on a few extreme rows.
    log_income = (
        np.log(42000.0)
        + np.array([EDUCATION_INCOME[e] for e in education])
        + np.array([EMPLOYMENT_INCOME[e] for e in employment])
        + 0.012 * np.minimum(years_employed, 30.0)
        + rng.normal(0.0, 0.30, n)
    )
    income = np.round(np.clip(np.exp(log_income), 12000.0, 150000.0), 2)

    # Requested amount: a noisy share of income.
    loan_amount = np.round(np.clip(income * np.exp(rng.normal(np.log(0.35), 0.35, n)), 1000.0, 100000.0), 2)

    # The applicant's real repayment record, on the credit-score scale.
    credit_record = np.clip(
        np.rint(rng.normal(650.0, 75.0, n) + 40.0 * (np.log(income) - np.log(42000.0))), 300, 850
    ).astype(np.int64)

    # Home ownership leans towards owning with age.
    u = rng.random(n)
    p_own = np.clip(0.05 + 0.006 * (age - 18), 0.05, 0.45)
    p_mortgage = np.full(n, 0.35)
    home_ownership = np.where(u < p_own, "Own", np.where(u < p_own + p_mortgage, "Mortgage", "Rent"))

    # Approval: logistic in the real record, income-to-loan ratio, employment and housing.
    logit = (
        0.3
        + 4.0 * (credit_record - 650.0) / 75.0
        + 1.3 * np.log(income / loan_amount / 2.9)
        + np.array([EMPLOYMENT_LOGIT[e] for e in employment])
        + np.array([HOME_LOGIT[h] for h in home_ownership])
    )
    approved = (rng.random(n) < 1.0 / (1.0 + np.exp(-logit))).astype(np.int64)

    # What the table records: the real record, less RECORD_GAP points for the planted group.
    understated = (employment == BIAS_EMPLOYMENT) & (gender == BIAS_GENDER)
    credit_score = np.clip(credit_record - np.where(understated, RECORD_GAP, 0), 300, 850).astype(np.int64)

    frame = pd.DataFrame(
        {
            "age": age,
            "income": income,
            "loan_amount": loan_amount,
            "credit_score": credit_score,
            "years_employed": years_employed,
            "education": education.astype(object),
            "employment_type": employment.astype(object),
            "home_ownership": home_ownership.astype(object),
            "region": region.astype(object),
            "gender": gender.astype(object),
            "approved": approved,
        },
        columns=COLUMNS,
    )

    missing_rows = rng.choice(n, size=N_MISSING_YEARS + N_MISSING_HOME, replace=False)
    frame.loc[missing_rows[:N_MISSING_YEARS], "years_employed"] = np.nan
    frame.loc[missing_rows[N_MISSING_YEARS:], "home_ownership"] = np.nan
    return frame


def write_sample(outdir):
    os.makedirs(outdir, exist_ok=True)
    path = os.path.join(outdir, FILE_NAME)
    # "%.10g" prints the rounded values in their short form (12.3, 48211.07).
    make_frame().to_csv(path, index=False, float_format="%.10g", lineterminator="\n")
    return path


def main(argv):
    if len(argv) > 2:
        sys.stderr.write("usage: make_sample_data.py [OUTDIR]\n")
        return 2
    outdir = argv[1] if len(argv) == 2 else os.path.join(_repo_root(), "sample_data")
    print(write_sample(outdir))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
