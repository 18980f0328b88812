"""The whole flow on a synthetic loan-like table: loader, data pipeline, then a debias pipeline that runs the
identify and repair pipelines as its phases and refits on the repaired data.

For 10**4, 10**5 and 10**6 rows (14 features, 7 continuous and 7 categorical, plus the protected column) it
prints, per size: the total time; the time spent inside the model's fit and predict and inside k-means; the
rest, which is the library's own work (pandas tables included), as a share of the total and per row; and the
peak memory the run added against the size of the input arrays. Each size runs in a fresh process, so the
peak is that size's own. Two models, both on 4 threads: a light random forest (20 trees of depth 10), which
makes the library's share look larger rather than smaller, and scikit-learn's default forest (100 trees of
any depth; at 10**4 and 10**5 rows only unless sizes are given, as it takes minutes at 10**6).

Target: the library's own share at most 10% of the total at 10**5 rows, its cost per row not growing with
size. Run with PYTHONPATH pointing at a build directory; `python3 bench/pipelines.py 10000` runs one size
with both forests.
"""

import json
import logging
import os
import subprocess
import sys
import time
import warnings

from sklearn.base import BaseEstimator

import cores

SIZES = [10**4, 10**5, 10**6]
CONTINUOUS = ["age", "income", "loan_amount", "credit_score", "years_employed", "debt_ratio", "open_accounts"]
CATEGORICAL = {
    "education": ["High School", "Bachelor", "Master", "Doctorate"],
    "employment_type": ["Salaried", "Self-employed", "Contract", "Unemployed"],
    "home_ownership": ["Own", "Mortgage", "Rent"],
    "region": ["North", "South", "East", "West"],
    "purpose": ["Car", "Home", "Education", "Business", "Other"],
    "marital_status": ["Single", "Married", "Divorced"],
    "contract": ["Fixed", "Variable", "Mixed"],
}


def make_table(rows, seed=5):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    table = {
        "age": rng.integers(18, 76, rows),
        "income": rng.lognormal(10.9, 0.5, rows).round(2),
        "loan_amount": rng.lognormal(10.0, 0.6, rows).round(2),
        "credit_score": rng.integers(300, 851, rows),
        "years_employed": rng.gamma(2.0, 5.0, rows).round(1),
        "debt_ratio": rng.beta(2.0, 5.0, rows).round(3),
        "open_accounts": rng.poisson(4.0, rows),
    }
    for column, levels in CATEGORICAL.items():
        table[column] = np.array(levels, dtype=object)[rng.integers(0, len(levels), rows)]
    table["gender"] = np.where(rng.random(rows) < 0.5, "Male", "Female")
    frame = pd.DataFrame(table)
    score = (0.004 * (frame["credit_score"] - 575) + 0.8 * np.log(frame["income"] / frame["loan_amount"])
             - 2.0 * frame["debt_ratio"] - 0.6 * (frame["employment_type"] == "Unemployed"))
    # A planted bias: women who are self-employed in the South are approved less often.
    planted = ((frame["gender"] == "Female") & (frame["employment_type"] == "Self-employed")
               & (frame["region"] == "South"))
    score = score - 1.5 * planted
    frame["approved"] = (rng.random(rows) < 1.0 / (1.0 + np.exp(-(score - 1.0)))).astype(int)
    return frame


# Seconds spent inside the model's fit and predict and inside k-means. Module-level, so that the copies the
# library makes of a model add to the same clock.
CLOCK = {"fit": 0.0, "predict": 0.0, "kmeans": 0.0}


class Timed(BaseEstimator):
    """An estimator that adds the time of its fit and predict calls to CLOCK. It keeps scikit-learn's
    estimator rules (parameters from `__init__`), so that the copies the library makes with
    `sklearn.base.clone` are unfitted ones, as they are of a user's own forest; without them clone falls
    back to a deep copy of the fitted forest, which no user's run pays."""

    def __init__(self, estimator=None):
        self.estimator = estimator

    def fit(self, x, y):
        started = time.perf_counter()
        self.estimator.fit(x, y)
        CLOCK["fit"] += time.perf_counter() - started
        return self

    def predict(self, x):
        started = time.perf_counter()
        result = self.estimator.predict(x)
        CLOCK["predict"] += time.perf_counter() - started
        return result


def memory_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


FORESTS = {
    "light": dict(n_estimators=20, max_depth=10, min_samples_leaf=3),
    "default": {},
}


def run_one(rows, forest):
    from sklearn.cluster import KMeans
    from sklearn.ensemble import RandomForestClassifier

    import vexo_core.pipelines.steps as steps
    from vexo_core import (BiasParams, DataPipeline, DebiasPipeline, EncodeLabels, IdentifyBiasedSegmentPipeline,
                           Model, PipelineState, RepairSegmentPipeline, dataset_loader_from_pandas)

    cores.temporary_database()
    logging.getLogger("vexo_core.pipeline").setLevel(logging.ERROR)
    warnings.simplefilter("ignore")
    class TimedKMeans(KMeans):
        def fit(self, *args, **kwargs):
            started = time.perf_counter()
            try:
                return super().fit(*args, **kwargs)
            finally:
                CLOCK["kmeans"] += time.perf_counter() - started

    steps.KMeans = TimedKMeans  # the segment step reads the module global at call time

    def model():
        return Model(model_architecture=Timed(RandomForestClassifier(**FORESTS[forest], n_jobs=4, random_state=4)))

    table = make_table(rows)
    baseline = memory_kib("VmRSS")
    started = time.perf_counter()
    loader = dataset_loader_from_pandas(data=table, label="approved", transforms=[EncodeLabels],
                                        cat_col=list(CATEGORICAL) + ["gender", "approved"], cont_col=CONTINUOUS,
                                        bias_params=BiasParams("gender", "Male", "Female", 1, 0))
    data = DataPipeline(dataset_loader=loader, model=model())
    data.run()
    identify = IdentifyBiasedSegmentPipeline(data, identify_model=model())
    repair = RepairSegmentPipeline(identify)
    debias = DebiasPipeline(data, model=model(), identify_pipeline=identify, repair_pipeline=repair)
    debias.run()
    total = time.perf_counter() - started
    states = {p.name: p.state.name for p in (data, identify, repair, debias)}
    assert all(state == PipelineState.COMPLETE.name for state in states.values()), states
    dataset = data.get_dataset()
    input_bytes = sum(getattr(dataset, name).nbytes for name in ("x_train", "y_train", "protected_train", "x_valid",
                                                                 "y_valid", "protected_valid"))
    return {"rows": rows, "total": total, **CLOCK, "peak_kib": memory_kib("VmHWM") - baseline,
            "input_bytes": input_bytes, "repaired_rows": len(debias.get_repaired_dataset().y_train),
            "segments": len(debias.store.all_segment_labels)}


def main(argv):
    if len(argv) == 2 and argv[1].startswith("--child="):
        rows, forest = argv[1].split("=", 1)[1].split(",")
        print(json.dumps(run_one(int(rows), forest)))
        return
    given = [int(a) for a in argv[1:]]
    print(f"{'forest':<8}{'rows':>9}{'total s':>9}{'fit s':>8}{'pred s':>8}{'kmeans s':>9}{'own s':>8}{'own %':>7}"
          f"{'own us/row':>11}{'peak MiB':>10}{'input MiB':>10}{'peak/input':>11}{'repaired':>10}")
    for forest in FORESTS:
        for rows in given or (SIZES if forest == "light" else SIZES[:2]):
            env = dict(os.environ)
            # k-means on all cores of a shared machine waits for its slowest thread; the caller's setting wins.
            env.setdefault("OMP_NUM_THREADS", "4")
            out = subprocess.run([sys.executable, __file__, f"--child={rows},{forest}"], check=True,
                                 capture_output=True, text=True, env=env).stdout
            r = json.loads(out.strip().splitlines()[-1])
            own = r["total"] - r["fit"] - r["predict"] - r["kmeans"]
            peak, size = r["peak_kib"] / 1024, r["input_bytes"] / 2**20
            print(f"{forest:<8}{rows:>9}{r['total']:>9.2f}{r['fit']:>8.2f}{r['predict']:>8.2f}{r['kmeans']:>9.2f}"
                  f"{own:>8.2f}{100 * own / r['total']:>6.1f}%{1e6 * own / rows:>11.1f}{peak:>10.1f}{size:>10.1f}"
                  f"{peak / size:>11.1f}{r['repaired_rows']:>10}", flush=True)


if __name__ == "__main__":
    main(sys.argv)
