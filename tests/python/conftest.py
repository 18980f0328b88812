"""Fixtures shared by the test modules."""

import pytest

import vexo_core

# --- Database backends (tests/python/pg.py): `postgres_server`, `db_url`, `db_engine`. ---
from pg import db_engine, db_url, postgres_server  # noqa: E402,F401
# --- end of database backends ---


@pytest.fixture(scope="session")
def sample_loader():
    """The loader of the shipped loan-approval sample: gender is the protected column, approval the label."""
    return vexo_core.dataset_loader_from_pandas(
        data=vexo_core.load_sample("loan_approval"),
        label="approved",
        bias_params=vexo_core.BiasParams(protected="gender", privileged="Male", unprivileged="Female",
                                         positive_outcome_label=1, negative_outcome_label=0),
        transforms=[vexo_core.Dropna, vexo_core.EncodeLabels],
    )
