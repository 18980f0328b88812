import datetime
import logging
import pickle
import subprocess
import sys
from unittest import mock

import pytest

import vexo_core
from vexo_core.pipeline import Pipeline, PipelineState, Step, logger
from vexo_core.store import Store


class Record(Step):
    def __init__(self, tag, calls):
        self.tag = tag
        self.calls = calls

    def execute(self, log, pipeline):
        self.calls.append(self.tag)


class Fail(Step):
    def execute(self, log, pipeline):
        raise ValueError("step broke")


class Interrupt(Step):
    def execute(self, log, pipeline):
        raise KeyboardInterrupt


class Appender(Step):
    def __init__(self, extra):
        self.extra = extra

    def execute(self, log, pipeline):
        pipeline.steps.append(self.extra)


def run_log(caplog, name):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == f"vexo_core.pipeline.{name}"]


# Every record from INFO up is captured.
pytestmark = pytest.mark.usefixtures("info_logs")


def test_constructor_attributes_in_order():
    steps = []
    p = Pipeline("Demo", steps)
    assert list(vars(p)) == ["name", "steps", "store", "state", "deleted", "child_pipelines", "id", "log",
                             "parent_id", "start_date"]
    assert p.steps is steps
    assert p.state is PipelineState.IDLE
    assert (p.deleted, p.child_pipelines, p.id, p.parent_id, p.start_date) == (False, [], None, None, None)
    assert p.log is logging.getLogger("vexo_core.pipeline.Demo")
    assert p.log is Pipeline("Demo").log
    assert p.store.demo is p.store
    assert logger.name == "vexo_core.pipeline"


def test_store_choice():
    given, parent = Store(), Store()
    assert Pipeline("a", store=given, inherit_store=parent).store is given
    inherited = Pipeline("b", inherit_store=parent).store
    assert inherited._parent_store is parent

    class Sub(Pipeline):
        def __init__(self):
            self.store = given
            super().__init__("Sub")

    assert Sub().store is given and given.sub is given


def test_passing_run_log_and_state(caplog):
    calls = []
    p = Pipeline("Passing", [Record("a", calls), Record("b", calls)])
    before = datetime.datetime.utcnow()
    assert p.run() is None
    assert calls == ["a", "b"]
    assert p.state is PipelineState.COMPLETE
    assert before <= p.start_date <= datetime.datetime.utcnow() and p.start_date.tzinfo is None
    assert run_log(caplog, "Passing") == [
        ("INFO", "Starting pipeline"),
        ("INFO", "Start step <Step: Record>"),
        ("INFO", "Completed step <Step: Record>"),
        ("INFO", "Start step <Step: Record>"),
        ("INFO", "Completed step <Step: Record>"),
        ("INFO", "Completed pipeline"),
    ]


def test_start_date_comes_from_the_module_global():
    fixed = datetime.datetime(2020, 5, 17, 8, 30)
    with mock.patch("vexo_core.pipeline.datetime") as patched:
        patched.datetime.utcnow.return_value = fixed
        p = Pipeline("Dated", [Record("a", [])])
        p.run()
    assert p.start_date is fixed and p.state is PipelineState.COMPLETE


def test_failing_run_log_skips_the_rest(caplog):
    calls = []
    p = Pipeline("Failing", [Record("a", calls), Fail(), Record("c", calls)])
    assert p.run() is None
    assert calls == ["a"]
    assert p.state is PipelineState.FAILED
    assert run_log(caplog, "Failing") == [
        ("INFO", "Starting pipeline"),
        ("INFO", "Start step <Step: Record>"),
        ("INFO", "Completed step <Step: Record>"),
        ("INFO", "Start step <Step: Fail>"),
        ("ERROR", "Execution failed."),
        ("ERROR", "step broke"),
    ]
    record = [r for r in caplog.records if r.getMessage() == "step broke"][0]
    assert record.exc_info[0] is ValueError
    assert "Traceback (most recent call last)" in caplog.text
    assert 'raise ValueError("step broke")' in caplog.text


class NoSteps(Pipeline):
    def init_steps(self):
        self.steps = None


@pytest.mark.parametrize("pipeline, frames", [
    # Raised by the run loop itself: its own frame is the only one.
    (lambda: NoSteps("Broken", [Record("a", [])]), ["run"]),
    (lambda: Pipeline("Broken", [Record("a", []), "not a step"]), ["run"]),
    # Raised by a step: the run loop's frame first, as the function that handled it.
    (lambda: Pipeline("Broken", [Fail()]), ["run", "execute"]),
])
def test_logged_failure_shows_a_traceback_from_the_run_loop(caplog, pipeline, frames):
    p = pipeline()
    p.run()
    assert p.state is PipelineState.FAILED
    [record] = [r for r in caplog.records if r.exc_info]
    tb = record.exc_info[2]
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert names == frames
    assert record.exc_info[2].tb_frame.f_code.co_filename == vexo_core.pipeline.__file__
    assert "Traceback (most recent call last):" in caplog.text and ", in run\n" in caplog.text


def test_interrupt_passes_through_and_leaves_running(caplog):
    p = Pipeline("Interrupted", [Interrupt()])
    with pytest.raises(KeyboardInterrupt):
        p.run()
    assert p.state is PipelineState.RUNNING
    assert run_log(caplog, "Interrupted")[-1] == ("INFO", "Start step <Step: Interrupt>")


@pytest.mark.parametrize("steps", [None, []])
def test_no_steps_raise_before_anything(caplog, steps):
    p = Pipeline("Empty", steps)
    with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
        p.run()
    assert p.state is PipelineState.IDLE and p.start_date is None
    assert run_log(caplog, "Empty") == []


def test_init_steps_error_leaves_state_and_date(caplog):
    class Late(Pipeline):
        def init_steps(self):
            raise RuntimeError("no steps today")

    p = Late("Late", [Record("a", [])])
    with pytest.raises(RuntimeError):
        p.run()
    assert p.state is PipelineState.IDLE and p.start_date is None and run_log(caplog, "Late") == []


def test_init_steps_leaving_none_fails_the_run():
    class NoSteps(Pipeline):
        def init_steps(self):
            pass

    p = NoSteps("NoSteps")
    p.run()
    assert p.state is PipelineState.FAILED


def test_step_appended_while_running_runs_in_the_same_pass():
    calls = []
    p = Pipeline("Growing", [Appender(Record("late", calls))])
    p.run()
    assert calls == ["late"] and p.state is PipelineState.COMPLETE


def test_phase_gets_parent_id_and_the_enclosing_store(caplog):
    calls = []
    phase = Pipeline("Phase", [Record("inner", calls)])
    phase.store.only_here = 1
    outer = Pipeline("Outer", [phase, Record("after", calls)])
    outer.id = 7
    outer.run()
    assert calls == ["inner", "after"]
    assert phase.parent_id == 7
    assert phase.store is outer.store
    assert not hasattr(phase.store, "only_here")
    assert outer.state is PipelineState.COMPLETE
    assert run_log(caplog, "Outer")[:3] == [
        ("INFO", "Starting pipeline"),
        ("INFO", "Start Phase Phase"),
        ("INFO", "Completed Phase Phase"),
    ]

    keeps = Pipeline("Keeps", [Record("x", calls)])
    keeps.parent_id = 3
    parent = Pipeline("Parent", [keeps])
    parent.parent_id = 9
    parent.run()
    assert keeps.parent_id == 3
    fresh = Pipeline("Fresh", [Record("x", calls)])
    Pipeline("P2", [fresh]).run()
    assert fresh.parent_id is None


def test_failed_phase_fails_the_enclosing_pipeline(caplog):
    calls = []
    phase = Pipeline("Broken", [Record("a", calls), Fail()])
    outer = Pipeline("Enclosing", [phase, Record("never", calls)])
    outer.run()
    assert phase.state is PipelineState.FAILED
    assert outer.state is PipelineState.FAILED
    assert calls == ["a"]
    assert run_log(caplog, "Enclosing") == [
        ("INFO", "Starting pipeline"),
        ("INFO", "Start Phase Broken"),
        ("INFO", "Completed Phase Broken"),
        ("ERROR", "Execution failed."),
        ("ERROR", "Phase failed: Broken"),
    ]


def test_exception_leaving_a_phase_run_fails_the_enclosing_pipeline():
    class Raising(Pipeline):
        def run(self):
            raise OSError("phase run broke")

    outer = Pipeline("Outer2", [Raising("Raising", [Fail()])])
    outer.run()
    assert outer.state is PipelineState.FAILED


def test_repr_forms():
    inner = Pipeline("Inner", [Fail()])
    outer = Pipeline("Outer", [Record("a", []), inner])
    assert repr(outer) == "<Pipeline [Outer]: <Step: Record>-><Pipeline [Inner]: <Step: Fail>>>"
    assert str(Fail()) == "<Step: Fail>"
    with pytest.raises(TypeError):
        repr(Pipeline("NoSteps"))


def test_step_is_abstract():
    with pytest.raises(TypeError):
        Step()

    class NoExecute(Step):
        pass

    with pytest.raises(TypeError):
        NoExecute()

    class NoBaseInit(Step):
        def __init__(self):
            self.value = 1

        def execute(self, log, pipeline):
            return "ignored"

    assert NoBaseInit().value == 1
    assert Step.execute.__isabstractmethod__ is True


def test_delete_and_undelete(caplog):
    a, b, c = Pipeline("A", []), Pipeline("B", []), Pipeline("C", [])
    a.child_pipelines.append(c)
    root = Pipeline("Root", [])
    root.child_pipelines.extend([a, b])
    root.delete()
    assert all(p.deleted for p in (root, a, b, c))
    warnings = [(r.name, r.getMessage()) for r in caplog.records if r.levelname == "WARNING"]
    assert warnings == [
        ("vexo_core.pipeline.A", "Also deleted child pipelines: C"),
        ("vexo_core.pipeline.Root", "Also deleted child pipelines: A, B"),
    ]
    c.id, b.id, root.id = "c-id", 5, "root-id"
    assert root.undelete("nothing") is None
    assert root.undelete("5") is None  # texts and numbers are not converted into each other
    assert root.undelete("c-id") is c and not c.deleted and a.deleted and root.deleted
    assert root.undelete("root-id") is root and not root.deleted and a.deleted


def test_deleted_pipeline_still_runs():
    calls = []
    p = Pipeline("Deleted", [Record("a", calls)])
    p.delete()
    p.run()
    assert calls == ["a"]


def test_pipeline_and_state_pickle():
    p = Pipeline("Pickled", [Record("a", [])])
    p.store.value = [1, 2, 3]
    p.run()
    q = pickle.loads(pickle.dumps(p, protocol=4))
    assert q.name == "Pickled" and q.state is PipelineState.COMPLETE
    assert q.store.value == [1, 2, 3] and q.store.pickled is q.store
    assert q.log is p.log
    assert [m.value for m in PipelineState] == [0, 1, 2, 3]
    for member in PipelineState:
        assert pickle.loads(pickle.dumps(member, protocol=4)) is member


def test_logging_configuration_respects_an_existing_handler():
    code = (
        "import logging, io\n"
        "stream = io.StringIO()\n"
        "logging.basicConfig(stream=stream, level=logging.WARNING)\n"
        "import vexo_core.pipeline as pl\n"
        "root = logging.getLogger()\n"
        "assert len(root.handlers) == 1 and root.handlers[0].stream is stream\n"
        "assert root.level == logging.WARNING\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_default_logging_writes_to_stdout():
    code = (
        "import vexo_core.pipeline as pl\n"
        "class S(pl.Step):\n"
        "    def execute(self, log, pipeline): pass\n"
        "pl.Pipeline('Out', [S()]).run()\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.splitlines() == [
        "INFO:vexo_core.pipeline.Out:Starting pipeline",
        "INFO:vexo_core.pipeline.Out:Start step <Step: S>",
        "INFO:vexo_core.pipeline.Out:Completed step <Step: S>",
        "INFO:vexo_core.pipeline.Out:Completed pipeline",
    ]
    assert out.stderr == ""
