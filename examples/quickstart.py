"""vexo_core quickstart.

Loads the shipped loan-approval sample, fits the default random forest on the training rows, predicts the
validation rows and prints every metric for the whole population, for the privileged and the unprivileged
group, and their difference; then the same inside the segment where the sample's bias was planted.
"""
import numpy as np

from vexo_core import (
    BiasParams,
    DefaultRandomForestClassifier,
    Dropna,
    EncodeLabels,
    accuracy,
    dataset_loader_from_pandas,
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    load_sample,
    metric_diff,
    metric_protected,
    true_neg_rate,
    true_pos_rate,
)
from vexo_core.metrics import METRIC_LABELS

METRICS = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_odds_tpr, equal_odds_tnr,
           equal_opportunity]


def metric_table(title, pred, label, protected, bias_params):
    arguments = dict(
        pred=pred,
        label=label,
        protected=protected,
        privileged=bias_params.privileged,
        unprivileged=bias_params.unprivileged,
        positive_outcome_label=bias_params.positive_outcome_label,
        negative_outcome_label=bias_params.negative_outcome_label,
    )
    print(f"\n{title} ({len(label)} rows)")
    print(f"{'metric':<22}{'overall':>10}{'privileged':>12}{'unprivileged':>14}{'difference':>12}")
    for metric in METRICS:
        name = metric.__name__
        overall = metric(**arguments)[name]
        _, privileged, _, unprivileged = metric_protected(metric=metric, **arguments)[name]
        difference = metric_diff(metric=metric, **arguments)[name]
        print(f"{METRIC_LABELS[name]:<22}{overall:>10.3f}{privileged:>12.3f}{unprivileged:>14.3f}{difference:>12.3f}")


def main():
    table = load_sample("loan_approval")
    print(f"Sample: {len(table)} rows, columns {', '.join(table.columns)}")

    loader = dataset_loader_from_pandas(
        data=table,
        label="approved",
        bias_params=BiasParams(protected="gender", privileged="Male", unprivileged="Female",
                               positive_outcome_label=1, negative_outcome_label=0),
        transforms=[Dropna, EncodeLabels],
    )
    dataset = loader.get_initial_dataset()
    bias_params = loader.bias_params
    print(f"Split {loader.splits}: {len(dataset.y_train)} training, {len(dataset.y_valid)} validation, "
          f"{len(loader.test_data[1])} test rows")
    print(f"Bias question, encoded: {bias_params}")

    model = DefaultRandomForestClassifier()
    model.fit(dataset.x_train, dataset.y_train)
    pred = model.predict(dataset.x_valid)

    metric_table("Validation rows", pred, dataset.y_valid, dataset.protected_valid, bias_params)

    # The sample's planted bias: self-employed applicants in the South.
    encoder = loader.encoder
    _, employment = dataset.get_dataset_column("employment_type")
    _, region = dataset.get_dataset_column("region")
    segment = (employment == encoder["employment_type"].transform(["Self-employed"])[0]) & (
        region == encoder["region"].transform(["South"])[0])
    metric_table("Validation rows of self-employed applicants in the South", pred[segment],
                 dataset.y_valid[segment], dataset.protected_valid[segment], bias_params)
    print(f"\nShare of segment rows: {np.mean(segment):.3f}")


if __name__ == "__main__":
    main()
