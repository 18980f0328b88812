"""What the benchmarks share: each table made in a process of its own, pinned to one core with
taskset (so that no helper thread starts) or on all the cores the process may use, and the medians
and ranges of the interleaved rounds. Not a benchmark itself."""

import json
import os
import statistics
import subprocess
import sys


def table_in_child(script, cores, spec):
    """The table `script --table=<spec>` prints as JSON, made on one core ("one") or all ("all")."""
    cmd = [sys.executable, script, f"--table={json.dumps(spec)}"]
    if cores == "one":
        cmd = ["taskset", "-c", str(sorted(os.sched_getaffinity(0))[-1])] + cmd
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def title(cores):
    return "one core (taskset)" if cores == "one" else f"all cores ({len(os.sched_getaffinity(0))})"


def per_row(result, keys, digits):
    """Medians per row in ns of the rounds under `keys`, and "median (min-max)" texts of them."""
    n = result["rows"]
    med = {k: statistics.median(result[k]) / n * 1e9 for k in keys}
    span = {k: f"{med[k]:.{digits}f} ({min(result[k]) / n * 1e9:.{digits}f}-{max(result[k]) / n * 1e9:.{digits}f})"
            for k in keys}
    return med, span
