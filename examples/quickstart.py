"""vexo_core quickstart: run a small pipeline over the shipped loan-approval sample."""
import os

import pandas as pd

import vexo_core
from vexo_core import Pipeline, Step

SAMPLE = os.path.join(os.path.dirname(vexo_core.__file__), "sample_data", "loan_approval.csv")


class LoadTable(Step):
    def execute(self, log, pipeline):
        pipeline.store.table = pd.read_csv(SAMPLE)
        log.info("Loaded %d rows", len(pipeline.store.table))


class ApprovalRates(Step):
    def execute(self, log, pipeline):
        table = pipeline.store.table
        pipeline.store.rates = table.groupby("gender").approved.mean()


pipeline = Pipeline("Quickstart", [LoadTable(), ApprovalRates()])
pipeline.run()
print()
print("Approval rate by gender:")
print(pipeline.store.rates.round(3).to_string())
