"""The dataset loader against plain pandas + scikit-learn code that gives the same arrays.

The job: a loan table (five numeric and five text columns, a 0/1 label, about 1% of rows with a
missing income) goes through `dataset_loader_from_pandas` with [Dropna, EncodeLabels], then
`get_initial_dataset()` and `get_test_data()`; once with the categorical and continuous columns
given, once with them guessed; the text columns either hold one object per distinct text (as
`read_csv` makes them) or one str object per row (as `astype(object)`, JSON and database drivers
give). "plain" is the leanest pandas + scikit-learn code that gives the same arrays: the rows without
a missing value (integer columns, which cannot hold one, are not asked); one
`LabelEncoder().fit_transform` per categorical column, on that column alone (numbers are encoded as
numbers: the loader encodes their texts, so only their distinct values are made text, to reorder the
codes where the texts sort otherwise); the feature columns written once into one float64 matrix; two
`train_test_split` calls on row positions; and the rows of each split taken from that matrix, the
label and the protected column. No copy of the whole table is made. Its column guess asks `unique()`
only of numeric columns (text is categorical). The arrays of both are checked identical (values and
dtypes) first.

Each case is timed in interleaved rounds (ours, plain, in turn); the table gives the median of the
rounds in ns per row with their range, the CPU time of the process, and the peak memory of one run
of each (tracemalloc, numpy and pandas buffers included).
Run with PYTHONPATH pointing at a build directory; `--quick` runs fewer rounds and sizes.
"""

import argparse
import json
import time
import tracemalloc

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import LabelEncoder

import cores
from vexo_core import BiasParams, Dropna, EncodeLabels, dataset_loader_from_pandas

LABEL, PROTECTED = "approved", "gender"
SEED = 2
NUMERICS = ("int16", "int32", "int64", "float16", "float32", "float64")


TEXTS = ("shared", "per row")


def loan_table(rows, text="shared", seed=11):
    rng = np.random.default_rng(seed)
    income = rng.normal(60000, 15000, rows).round(2)
    income[rng.random(rows) < 0.01] = np.nan
    if text == "shared":
        pick = lambda *values: np.array(values, dtype=object)[rng.integers(0, len(values), rows)]
    else:
        pick = lambda *values: np.array(values)[rng.integers(0, len(values), rows)].astype(object)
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


def encode(values):
    """The codes of a LabelEncoder fitted on the column's texts, as the loader encodes. Numbers are
    encoded as numbers; only their distinct values are made text, to reorder the codes where the
    texts sort otherwise (a float column sorts "10.0" before "2.0")."""
    encoder = LabelEncoder()
    codes = encoder.fit_transform(values)
    if values.dtype == object:
        return codes
    texts = encoder.classes_.astype(str)
    if (texts[:-1] < texts[1:]).all():
        return codes
    return LabelEncoder().fit_transform(texts)[codes]


def plain(frame, guess):
    if guess:
        rows = len(frame)
        cat = [c for c in frame.columns
               if str(frame[c].dtype) not in NUMERICS or len(frame[c].unique()) / rows < 0.001]
    else:
        cat = columns_of(frame)[0]
    # dropna without copying the table: only the columns that can hold a missing value are asked.
    complete = np.ones(len(frame), dtype=bool)
    for c in frame.columns:
        if frame[c].dtype.kind not in "biu":
            complete &= frame[c].notna().to_numpy()
    kept = None if complete.all() else np.flatnonzero(complete)

    def column(c):
        values = frame[c].to_numpy()
        if kept is not None:
            values = values[kept]
        return encode(values) if c in cat else values

    features = [c for c in frame.columns if c not in (PROTECTED, LABEL)]
    x = np.empty((len(frame) if kept is None else len(kept), len(features)))
    for j, c in enumerate(features):
        x[:, j] = column(c)
    y, p = column(LABEL).astype(np.float64), column(PROTECTED).astype(np.float64)
    positions = np.arange(len(x))
    rest, test = train_test_split(positions, test_size=0.2, random_state=SEED)
    train, valid = train_test_split(rest, test_size=0.2 / (1 - 0.2), random_state=SEED)
    out = []
    for part in (train, valid, test):
        out += [x[part], y[part], p[part]]
    return out


def check(frame, guess):
    a, b = ours(frame, guess), plain(frame, guess)
    for x, y in zip(a, b):
        if x.dtype != y.dtype or not np.array_equal(x, y, equal_nan=True):
            raise SystemExit(f"the loader and the plain code disagree ({len(frame)} rows, guess={guess})")


def sample(fn):
    start, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - start, time.process_time() - cpu


def peak(fn, args):
    tracemalloc.start()
    fn(*args)
    top = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return top


def table(rounds, sizes):
    cases = []
    for text in TEXTS:
        for guess in (False, True):
            for rows in sizes:
                frame = loan_table(rows, text)
                check(frame, guess)
                cases.append(((text, guess, rows), (frame, guess)))

    times = cores.interleaved(rounds, cases, lambda key, args: [("ours", lambda: ours(*args)),
                                                                ("plain", lambda: plain(*args))], sample)
    out = []
    for (text, guess, rows), t in times.items():
        args = dict(cases)[text, guess, rows]
        out.append(dict(text=text, guess=guess, rows=rows, peak_ours=peak(ours, args), peak_plain=peak(plain, args), **t))
    return out


def print_table(title, results):
    rounds = len(results[0]["ours"])
    print(f"\n{title} (ns per row: median of {rounds} rounds, elapsed range in brackets; peak MiB of one run)")
    print(f"{'text':<9}{'columns':<9}{'rows':>9}{'ours':>20}{'plain':>22}{'ours cpu':>10}{'plain cpu':>10}"
          f"{'elapsed':>9}{'cpu':>7}{'peak ours':>11}{'plain':>7}{'ratio':>7}")
    for r in results:
        n = r["rows"]
        med, span = cores.per_row(r, ("ours", "plain", "ours cpu", "plain cpu"), 0)
        mo, mp = r["peak_ours"] / 2**20, r["peak_plain"] / 2**20
        print(f"{r['text']:<9}{'guessed' if r['guess'] else 'given':<9}{n:>9}{span['ours']:>20}{span['plain']:>22}"
              f"{med['ours cpu']:>10.0f}{med['plain cpu']:>10.0f}{med['ours'] / med['plain']:>8.2f}x"
              f"{med['ours cpu'] / med['plain cpu']:>6.2f}x{mo:>11.0f}{mp:>7.0f}{mo / mp:>6.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="3 rounds, up to 1e5 rows")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--sizes", default=None, help="comma-separated row counts")
    parser.add_argument("--cores", default="one,all", help="one, all or both")
    parser.add_argument("--table", default=None, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.table:
        o = json.loads(opts.table)
        print(json.dumps(table(o["rounds"], o["sizes"])))
        return
    sizes = ([int(float(s)) for s in opts.sizes.split(",")] if opts.sizes
             else [10**4, 10**5] if opts.quick else [10**4, 10**5, 10**6])
    spec = dict(rounds=opts.rounds or (3 if opts.quick else 5), sizes=sizes)
    for where in opts.cores.split(","):
        print_table(cores.title(where), cores.table_in_child(__file__, where, spec))


if __name__ == "__main__":
    main()
