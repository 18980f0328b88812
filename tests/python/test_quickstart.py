"""The README's first session on the shipped sample, and the demo on a table where nothing is flagged."""

import importlib.util
import logging
import pathlib
import warnings

import pytest

import vexo_core
from vexo_core import PipelineState

ROOT = pathlib.Path(__file__).resolve().parents[2]
QUICKSTART = ROOT / "examples" / "quickstart.py"


def first_session_code():
    """The python block under "A first session" in the README."""
    text = (ROOT / "README.md").read_text()
    start = text.index("```python\n", text.index("A first session")) + len("```python\n")
    return text[start:text.index("```", start)]


@pytest.mark.usefixtures("kmeans_on_one_thread")
def test_first_session_of_the_readme_warns_of_nothing(capsys):
    # A warning turned into an error inside a step ends the run FAILED or lands in a failure list,
    # so the states and those lists are checked as well; any other warning is recorded.
    session = {}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.simplefilter("error", RuntimeWarning)
        warnings.simplefilter("error", FutureWarning)
        exec(compile(first_session_code(), "README.md", "exec"), session)
    assert [(w.category.__name__, str(w.message), w.filename, w.lineno) for w in caught] == []
    assert "evaluation" in session, "the sample flags segments, so the session goes on to the evaluation"
    for name in ("data", "debias", "evaluation"):
        assert session[name].state is PipelineState.COMPLETE, name
    for store in (session["debias"].store, session["evaluation"].store):
        for failures in ("entropy_segment_failed", "relative_entropy_segment_failed", "failed_fit_segment_labels"):
            assert not hasattr(store, failures), failures
    assert "2__employment_type" in capsys.readouterr().out


# Six rows of one group leave it empty in the validation split and in most segments: the library measures
# that group NaN, without numpy's notices, so no pipeline fails and no segment is lost.
def test_quickstart_says_when_nothing_is_flagged(monkeypatch, capsys, caplog, empty_event_registry):
    spec = importlib.util.spec_from_file_location("quickstart", QUICKSTART)
    quickstart = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(quickstart)
    table = vexo_core.load_sample("loan_approval").iloc[:3000].copy()
    table["gender"] = "Male"
    table.loc[table.index[:6], "gender"] = "Female"  # too few for any segment to be flagged
    monkeypatch.setattr(quickstart, "load_sample", lambda name: table)
    pipeline_log = logging.getLogger("vexo_core.pipeline")
    level = pipeline_log.level
    try:
        quickstart.main()  # quiets the pipelines' logger
    finally:
        pipeline_log.setLevel(level)
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []
    out = capsys.readouterr().out
    assert "0 flagged as biased" in out
    assert "No segment was flagged as biased, so nothing was repaired" in out and "Done in" in out
    assert "Evaluation pipeline" not in out


def test_quickstart_marks_an_overall_value_the_pipeline_does_not_measure(capsys):
    # The data pipeline measures the comparisons of groups per group only; the debias pipeline overall too.
    spec = importlib.util.spec_from_file_location("quickstart", QUICKSTART)
    quickstart = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(quickstart)
    groups = {"true_pos_rate": (None, 0.9, None, 0.8), "equal_opportunity": (None, 0.9, None, 0.8)}
    before = quickstart.metric_rows([{"true_pos_rate": 0.85}], [groups])
    after = quickstart.metric_rows([{"true_pos_rate": 0.8}, {"equal_opportunity": 0.8}], [groups])
    quickstart.print_metrics(before, after)
    lines = capsys.readouterr().out.splitlines()
    overall = [line[30:40].strip() for line in lines[1:5]]
    assert overall == ["0.850", "0.800", "n/a", "0.800"]
    assert lines[5:] == ["n/a: the data pipeline measures Equal Opportunity per group only (a comparison of the "
                         "groups), so there is no overall value before the repair"]
