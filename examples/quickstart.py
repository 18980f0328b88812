"""vexo_core quickstart: the whole flow on the shipped loan-approval sample.

1. A data pipeline fits the default random forest and measures it on the validation rows.
2. An identify pipeline divides the training rows into segments, flags those where the model is biased,
   profiles every segment and lists the data issues it finds; the most biased segment's profile and issues.
3. A repair pipeline resamples the segments it did not flag towards balanced outcomes; a debias pipeline runs
   identify and repair as its phases, refits a model on the repaired data and measures it beside the initial
   model, overall and inside the most biased segment.
4. An evaluate-debias pipeline identifies again, on the repaired data, and shows what changed.
"""
import os

# k-means on a few thousand rows is quickest on one OpenMP thread; a caller's own setting wins.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import logging  # noqa: E402
import time  # noqa: E402

import pandas as pd  # noqa: E402

from vexo_core import (  # noqa: E402
    BiasParams,
    DataPipeline,
    DebiasPipeline,
    Dropna,
    EncodeLabels,
    EvaluateDebiasPipeline,
    IdentifyBiasedSegmentPipeline,
    RepairSegmentPipeline,
    accuracy,
    dataset_loader_from_pandas,
    demographic_parity,
    equal_opportunity,
    load_sample,
    metric_protected,
    true_neg_rate,
    true_pos_rate,
)
from vexo_core.metrics import METRIC_LABELS  # noqa: E402

METRICS = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_opportunity]


def heading(text):
    print(f"\n== {text} " + "=" * max(0, 100 - len(text)))


def segment_name(name, encoder):
    """A readable name for a segment: "cluster 6", or "region = South" for the level segment "2__region"."""
    if isinstance(name, str) and "__" in name:
        level, column = name.split("__", 1)
        value = encoder[column].inverse_transform([int(level)])[0] if column in encoder else level
        return f"{column} = {value}"
    return f"cluster {name}"


def metric_rows(computed, protected):
    """metric -> (overall, privileged, unprivileged, difference) from one run's metric entries."""
    overall = {name: value for entry in computed for name, value in entry.items()}
    rows = {}
    for entry in protected:
        for name, (_, privileged, _, unprivileged) in entry.items():
            rows[name] = (overall.get(name), privileged, unprivileged, privileged - unprivileged)
    return rows


# The pipeline that measured each side of the before/after table.
MEASURED_BY = {"before": "data pipeline", "after": "debias pipeline"}


def print_metrics(before, after):
    print(f"{'metric':<22}{'':>8}{'overall':>10}{'privileged':>12}{'unprivileged':>14}{'difference':>12}")
    per_group_only = {}  # side -> the metrics its pipeline measured per group only
    for name in before:
        for label, (overall, privileged, unprivileged, difference) in (("before", before[name]),
                                                                        ("after", after[name])):
            if overall is None:
                per_group_only.setdefault(label, []).append(METRIC_LABELS[name])
            shown = "n/a" if overall is None else f"{overall:.3f}"
            print(f"{METRIC_LABELS[name] if label == 'before' else '':<22}{label:>8}{shown:>10}"
                  f"{privileged:>12.3f}{unprivileged:>14.3f}{difference:>12.3f}")
    for label, names in per_group_only.items():
        print(f"n/a: the {MEASURED_BY[label]} measures {' and '.join(names)} per group only (a comparison of the "
              f"groups), so there is no overall value {label} the repair")


def level_rows(name, dataset):
    """The validation rows of a level segment ("2__employment_type": code 2 of that column); None for a cluster,
    whose rows only the training split defines."""
    if not (isinstance(name, str) and "__" in name):
        return None
    level, column = name.split("__", 1)
    return dataset.x_valid[:, list(dataset.col["features_col"]).index(column)] == int(level)


def segment_tpr(rows, pred, dataset, bias_params):
    """(privileged, unprivileged, difference) of the true positive rate on the given validation rows."""
    _, privileged, _, unprivileged = metric_protected(
        metric=true_pos_rate, pred=pred[rows], label=dataset.y_valid[rows], protected=dataset.protected_valid[rows],
        positive_outcome_label=bias_params.positive_outcome_label,
        negative_outcome_label=bias_params.negative_outcome_label,
        privileged=bias_params.privileged, unprivileged=bias_params.unprivileged)["true_pos_rate"]
    return privileged, unprivileged, privileged - unprivileged


def issue_lines(summary, encoder):
    """issue (and feature, where the issue has one) -> the segments that show it."""
    lines = {}
    for row in summary.itertuples():
        key = row.issue if pd.isna(row.features) else f"{row.issue} ({row.features})"
        lines[key] = ", ".join(segment_name(s, encoder) for s in row.segments)
    return lines


def main():
    started = time.time()
    # The pipelines log every step to standard output; the demo shows only errors.
    logging.getLogger("vexo_core.pipeline").setLevel(logging.ERROR)
    pd.set_option("display.width", 140)
    pd.set_option("display.max_colwidth", 60)

    heading("Data")
    table = load_sample("loan_approval")
    loader = dataset_loader_from_pandas(
        data=table,
        label="approved",
        bias_params=BiasParams(protected="gender", privileged="Male", unprivileged="Female",
                               positive_outcome_label=1, negative_outcome_label=0),
        transforms=[Dropna, EncodeLabels],
    )
    dataset = loader.get_initial_dataset()
    print(f"Sample: {len(table)} rows; {len(dataset.y_train)} training and {len(dataset.y_valid)} validation rows; "
          f"protected attribute gender (Male privileged, Female unprivileged), label approved")
    data = DataPipeline(dataset_loader=loader, metrics=METRICS)
    data.run()
    print(f"Data pipeline {data.state.name}: default random forest fitted on the training rows")
    computed_before, protected_before = list(data.get_metrics_for_pipeline()), list(data.get_protected_metrics())

    # The debias pipeline runs the identify and repair pipelines as its phases, in its own store, then
    # refits a model on the repaired data and measures it.
    identify = IdentifyBiasedSegmentPipeline(data)
    repair = RepairSegmentPipeline(identify)
    debias = DebiasPipeline(data, metrics=METRICS, identify_pipeline=identify, repair_pipeline=repair)
    debias.run()

    heading("Identify: where is the model biased, and why")
    store = identify.store
    print(f"Identify pipeline {identify.state.name}: {len(store.all_segment_labels)} segments, "
          f"{len(store.biased_segment_labels)} flagged as biased "
          "(true positive rate, privileged minus unprivileged):")
    for name in store.biased_segment_labels:
        rows = int(store.segment_labels[name].sum())
        print(f"  {segment_name(name, loader.encoder):<32}{rows:>6} rows   bias {store.segment_bias_metrics[name]:+.3f}")
    top = store.biased_segment_labels[0] if store.biased_segment_labels else None
    if top is not None:
        print(f"\nProfile of {segment_name(top, loader.encoder)}: its most distinctive features against the whole "
              "training data (index 100 = the average)")
        profile = identify.get_profile()
        print(profile[profile["segment"] == top].drop(columns="segment").to_string(index=False))
        issues = store.issues_dataframe_final
        found = [row.issue if not isinstance(row.features, list) else f"{row.issue} ({', '.join(row.features)})"
                 for row in issues[(issues["segment"] == top) & issues["issue"].notna()].itertuples()
                 if row.issue != "no_volume_issue"]  # the verdict "enough rows", not an issue
        print(f"Its issues: {'; '.join(found) if found else 'none'}")
    print("\nIssue summary")
    for issue, segments in issue_lines(identify.get_issues(), loader.encoder).items():
        print(f"  {issue:<36}{segments}")

    if not store.biased_segment_labels:
        # A legitimate finding (a fair model, or too few rows of a group): nothing to repair or evaluate.
        print("\nNo segment was flagged as biased, so nothing was repaired: the debias pipeline has no repaired "
              "data, and there is nothing to evaluate.")
        print(f"\nDone in {time.time() - started:.1f} s")
        return

    heading("Repair and debias: resample, refit, compare")
    repaired = debias.get_repaired_dataset()
    print(f"Repair pipeline {repair.state.name}, debias pipeline {debias.state.name}: repaired training split of {len(repaired.y_train)} rows "
          f"(was {len(dataset.y_train)}); a new random forest fitted on it, measured on the same validation rows")
    after = metric_rows(debias.get_metrics_for_pipeline()[len(computed_before):],
                        debias.get_protected_metrics()[len(protected_before):])
    print_metrics(metric_rows(computed_before, protected_before), after)
    rows = None if top is None else level_rows(top, dataset)
    if rows is not None:
        bias_params = data.get_debias_params_all()
        print(f"\nInside {segment_name(top, loader.encoder)}, the most biased segment ({int(rows.sum())} validation rows):")
        print(f"{'true positive rate':<22}{'':>8}{'privileged':>12}{'unprivileged':>14}{'difference':>12}")
        for label, model in (("before", data.get_model()), ("after", debias.get_model())):
            privileged, unprivileged, difference = segment_tpr(rows, model.predict(dataset.x_valid), dataset,
                                                               bias_params)
            print(f"{'':<22}{label:>8}{privileged:>12.3f}{unprivileged:>14.3f}{difference:>+12.3f}")
    print(f"\nThresholds used: {', '.join(f'{step}.{name}' for step, name, _ in debias.get_thresholds())}")

    heading("Evaluate: identify again on the repaired data")
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluation.run()
    print(f"Evaluation pipeline {evaluation.state.name}")
    initial = issue_lines(evaluation.get_profiler_issues_summary_initial_debias(), loader.encoder)
    repaired_issues = issue_lines(evaluation.get_profiler_issues_summary_after_repair(), loader.encoder)
    for issue in sorted(set(initial) | set(repaired_issues)):
        print(f"  {issue}\n    before: {initial.get(issue, '-')}\n    after:  {repaired_issues.get(issue, '-')}")
    print(f"\nDone in {time.time() - started:.1f} s")


if __name__ == "__main__":
    main()
