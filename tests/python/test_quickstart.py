"""The demo on a table where nothing is flagged: it says so and ends normally."""

import importlib.util
import logging
import pathlib

import pytest

import vexo_core

QUICKSTART = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::FutureWarning")
def test_quickstart_says_when_nothing_is_flagged(monkeypatch, capsys, empty_event_registry):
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
    out = capsys.readouterr().out
    assert "0 flagged as biased" in out
    assert "No segment was flagged as biased, so nothing was repaired" in out and "Done in" in out
    assert "Evaluation pipeline" not in out
