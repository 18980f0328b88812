"""The dataset loader against plain pandas + scikit-learn code that gives the same arrays.

The job: a loan table (five numeric and five text columns, a 0/1 label, about 1% of rows with a
missing income) goes through `dataset_loader_from_pandas` with [Dropna, EncodeLabels], then
`get_initial_dataset()` and `get_test_data()`; once with the categorical and continuous columns
given, once with them guessed. "plain" is the code a user would write for the same arrays: dropna,
a LabelEncoder per text column, two `train_test_split` calls on row positions, the protected and
label columns taken out. The arrays of both are checked identical (values and dtypes) first.

Each case is timed in interleaved rounds (ours, plain, in turn) and the median is reported in ns
per row, with the peak memory of one run of each (tracemalloc, numpy and pandas buffers included).
Run with PYTHONPATH pointing at a build directory; `--quick` runs fewer rounds and sizes.
"""

import argparse
import statistics
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import LabelEncoder

from vexo_core import BiasParams, Dropna, EncodeLabels, dataset_loader_from_pandas

LABEL, PROTECTED = "approved", "gender"
SEED = 2
NUMERICS = ("int16", "int32", "int64", "float16", "float32", "float64")


def loan_table(rows, seed=11):
    rng = np.random.default_rng(seed)
    income = rng.normal(60000, 15000, rows).round(2)
    income[rng.random(rows) < 0.01] = np.nan
    pick = lambda *values: np.array(values, dtype=object)[rng.integers(0, len(values), rows)]
    return pd.DataFrame({
        "age": rng.integers(18, 80, rows),
        "income": income,
        "loan_amount": rng.normal(15000, 5000, rows).round(2),
        "credit_score": rng.integers(300, 850, rows),
        "years_employed": rng.uniform(0, 40, rows).round(1),
        "education": pick("HighSchool", "Bachelor", "Master", "PhD"),
        "employment_type": pick("Salaried", "SelfEmployed", "Unemployed", "Contract"),
        "home_ownership": pick("Rent", "Own", "Mortgage"),
        "region": pick("North", "South", "East", "West"),
        PROTECTED: pick("Male", "Female"),
        LABEL: rng.integers(0, 2, rows),
    })


def columns_of(frame):
    # The label is categorical too: the loader encodes the outcome values through its encoder.
    cat = [c for c in frame.columns if frame[c].dtype.kind == "O" or c == LABEL]
    return cat, [c for c in frame.columns if c not in cat]


def ours(frame, guess):
    cat, cont = (None, None) if guess else columns_of(frame)
    loader = dataset_loader_from_pandas(
        data=frame, label=LABEL, cat_col=cat, cont_col=cont,
        bias_params=BiasParams(PROTECTED, "Male", "Female", 1, 0),
        transforms=[Dropna, EncodeLabels], random_seed=SEED)
    d = loader.get_initial_dataset()
    x_test, y_test, p_test = loader.get_test_data()
    return [d.get_dataset_x_train(), d.get_dataset_y_train(), d.get_dataset_protected_train(),
            d.get_dataset_x_valid(), d.get_dataset_y_valid(), d.get_dataset_protected_valid(),
            x_test, y_test, p_test]


def plain(frame, guess):
    if guess:
        rows = len(frame)
        cat = [c for c in frame.columns
               if len(frame[c].unique()) / rows < 0.001 or str(frame[c].dtype) not in NUMERICS]
        cont = [c for c in frame.columns if c not in cat]
    else:
        cat, cont = columns_of(frame)
    frame = frame.dropna(axis=0)
    encoded = frame.loc[:, cont].copy()
    for c in cat:
        encoded[c] = LabelEncoder().fit_transform(frame[c].astype(str))
    table = encoded[frame.columns].to_numpy()
    positions = np.arange(len(table))
    rest, test = train_test_split(positions, test_size=0.2, random_state=SEED)
    train, valid = train_test_split(rest, test_size=0.2 / (1 - 0.2), random_state=SEED)
    columns = list(frame.columns)
    p_at, y_at = columns.index(PROTECTED), columns.index(LABEL)
    features = np.delete(table, [p_at, y_at], axis=1)
    out = []
    for part in (train, valid, test):
        out += [features[part], table[part, y_at], table[part, p_at]]
    return out


def check(frame, guess):
    a, b = ours(frame, guess), plain(frame, guess)
    for x, y in zip(a, b):
        if x.dtype != y.dtype or not np.array_equal(x, y, equal_nan=True):
            raise SystemExit(f"the loader and the plain code disagree ({len(frame)} rows, guess={guess})")


def sample(fn, args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def peak(fn, args):
    tracemalloc.start()
    fn(*args)
    top = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return top


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="3 rounds, up to 1e5 rows")
    parser.add_argument("--rounds", type=int, default=None)
    opts = parser.parse_args()
    rounds = opts.rounds or (3 if opts.quick else 5)
    sizes = [10**4, 10**5] if opts.quick else [10**4, 10**5, 10**6]

    cases = []
    for guess in (False, True):
        for rows in sizes:
            frame = loan_table(rows)
            check(frame, guess)
            cases.append(((guess, rows), (frame, guess)))

    times = {key: {"ours": [], "plain": []} for key, _ in cases}
    for r in range(rounds):
        for key, args in cases:
            runs = [("ours", ours), ("plain", plain)]
            for name, fn in runs[r % 2:] + runs[:r % 2]:
                times[key][name].append(sample(fn, args))
        print(f"round {r + 1}/{rounds} done", file=sys.stderr)

    print(f"{'columns':<9}{'rows':>9}{'ours':>10}{'plain':>10}{'ours/plain':>12}{'peak MiB ours':>15}"
          f"{'plain':>8}   (median ns per row of {rounds} rounds)")
    for (guess, rows), t in times.items():
        o, p = (statistics.median(t[k]) / rows * 1e9 for k in ("ours", "plain"))
        args = dict(cases)[guess, rows]
        mo, mp = peak(ours, args) / 2**20, peak(plain, args) / 2**20
        print(f"{'guessed' if guess else 'given':<9}{rows:>9}{o:>10.0f}{p:>10.0f}{o / p:>11.2f}x{mo:>15.0f}{mp:>8.0f}")


if __name__ == "__main__":
    main()
