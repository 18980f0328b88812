"""The native function type behaves like a Python function."""
import copy
import inspect
import logging
import os
import pickle
import subprocess
import sys
import traceback

import pytest

from vexo_core.db.events import handle_event
from vexo_core.pipeline import Pipeline, Step
from vexo_core.store import Store


def test_function_attributes():
    init = Pipeline.__init__
    assert init.__name__ == "__init__"
    assert init.__qualname__ == "Pipeline.__init__"
    assert init.__module__ == "vexo_core.pipeline"
    # The type is named after the package the library serves (a library of another name: test_binder.py).
    assert (type(init).__module__, type(init).__qualname__) == ("vexo_core", "function")
    assert init.__defaults__ == (None, None, None)
    assert init.__kwdefaults__ is None
    assert handle_event.__qualname__ == "handle_event"
    assert repr(handle_event).startswith("<function handle_event at ")
    params = inspect.signature(init).parameters
    assert list(params) == ["self", "name", "steps", "store", "inherit_store"]
    assert params["store"].annotation is Store
    assert str(inspect.signature(handle_event)) == "(event_name, *args)"
    assert str(inspect.signature(Step.execute)).startswith("(self, log: logging.Logger, pipeline:")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Pipeline(), "missing 1 required positional argument: 'name'"),
        (lambda: Pipeline("a", None, None, None, None), "takes from 2 to 5 positional arguments but 6 were given"),
        (lambda: Pipeline("a", nme=1), "got an unexpected keyword argument 'nme'"),
        (lambda: Pipeline("a", name="b"), "got multiple values for argument 'name'"),
        (lambda: Store(None, None), "takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: handle_event(), "missing 1 required positional argument: 'event_name'"),
        (lambda: handle_event(1, x=2), "got an unexpected keyword argument 'x'"),
    ],
)
def test_bad_calls_raise_type_error(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert message in str(info.value)


def test_methods_bind_and_keywords_work():
    store = Store()
    bound = store.set_default
    assert bound.__self__ is store and bound.__func__ is Store.set_default
    bound(field="x", default_value=1)
    assert store.x == 1
    p = Pipeline(steps=[], name="ByKeyword")
    assert p.name == "ByKeyword" and p.steps == []
    # **kwargs collects what the parameter list does not name.
    assert Step.execute(None, "log", "pipeline", extra=1) is None


def test_defaults_are_live_and_attributes_assignable():
    def fresh():
        return Pipeline("x")

    assert fresh().steps is None
    old = Pipeline.__init__.__defaults__
    try:
        Pipeline.__init__.__defaults__ = ([], None, None)
        assert fresh().steps == []
    finally:
        Pipeline.__init__.__defaults__ = old
    handle_event.custom = 1
    assert handle_event.__dict__["custom"] == 1
    del handle_event.custom


def test_functions_copy_as_themselves():
    assert copy.copy(handle_event) is handle_event
    assert copy.deepcopy(Pipeline.run) is Pipeline.run
    assert pickle.loads(pickle.dumps(Store.__getattr__, protocol=4)) is Store.__getattr__


def test_errors_inside_native_code_keep_their_type():
    store = Store()
    with pytest.raises(AttributeError):
        store.set_pipeline(None)


def test_class_namespace_reads_like_a_class_statement():
    class Plain:
        def __init__(self):
            pass

        def run(self):
            pass

    def layout(cls):
        # __slotnames__ is cached on a class by the first pickling of an instance.
        return [k if k not in ("__init__", "run") else "method" for k in vars(cls) if k not in ("init_steps", "delete", "undelete", "__repr__", "__slotnames__")]

    assert layout(Pipeline) == layout(Plain)
    assert Pipeline.__doc__ is None and Pipeline.__module__ == "vexo_core.pipeline"
    assert Pipeline.__qualname__ == "Pipeline"


# Each case runs in a fresh interpreter: before the guard these killed the process, and two of them
# (repr of a self-containing pipeline, a store whose parent forwards back) aborted only when the
# RecursionError was the first error the process saw.
RECURSION_PRELUDE = """
import logging, sys
logging.disable(logging.CRITICAL)
from vexo_core.pipeline import Pipeline
from vexo_core.store import Store

def expect_recursion(call):
    try:
        call()
    except RecursionError:
        print("RecursionError")
"""

RECURSION_CASES = {
    "pipeline runs itself": (
        "p = Pipeline('p', steps=[])\np.steps.append(p)\np.run()\nprint(p.state.name)",
        "FAILED",
    ),
    "pipelines hold each other as phases": (
        "a = Pipeline('a', steps=[])\nb = Pipeline('b', steps=[a])\na.steps.append(b)\na.run()\n"
        "print(a.state.name + ' ' + b.state.name)",
        "FAILED FAILED",
    ),
    "delete through a child cycle": (
        "p = Pipeline('p', steps=[])\nq = Pipeline('q', steps=[])\np.child_pipelines.append(q)\n"
        "q.child_pipelines.append(p)\nexpect_recursion(p.delete)",
        "RecursionError",
    ),
    "undelete through a child cycle": (
        "p = Pipeline('p', steps=[])\np.child_pipelines.append(p)\nexpect_recursion(lambda: p.undelete('x'))",
        "RecursionError",
    ),
    "repr of a pipeline that contains itself": (
        "p = Pipeline('p', steps=[])\np.steps.append(p)\nexpect_recursion(lambda: repr(p))",
        "RecursionError",
    ),
    "store chain 20000 deep": (
        "s = None\nfor _ in range(20000):\n    s = Store(s)\nexpect_recursion(lambda: s.missing)",
        "RecursionError",
    ),
    "parent forwards unknown names back": (
        "class Forward:\n    def __getattr__(self, name):\n        return getattr(store, name)\n"
        "store = Store(Forward())\nexpect_recursion(lambda: store.missing)",
        "RecursionError",
    ),
}


@pytest.mark.parametrize("case", sorted(RECURSION_CASES))
def test_native_recursion_raises_recursion_error_and_the_interpreter_lives(case):
    code, expected = RECURSION_CASES[case]
    proc = subprocess.run([sys.executable, "-c", RECURSION_PRELUDE + code + "\nprint('alive')\n"],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines()[-2:] == [expected, "alive"]


def test_store_read_holds_its_parent_while_the_parent_runs():
    # The parent's truth test drops the store's internals, and with them the last reference to the
    # parent itself, just before the store reads from it.
    code = """
from vexo_core.store import Store

class Parent:
    def __bool__(self):
        vars(child).clear()
        return True

    def __getattr__(self, name):
        return "from parent " + name + " " + type(self).__name__

child = Store(Parent())
print(child.value)
print(sorted(vars(child)))
"""
    # The debug allocator overwrites freed memory, so a use after free shows instead of passing by luck.
    env = dict(os.environ, PYTHONMALLOC="debug")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines() == ["from parent value Parent", "[]"]


def test_error_leaving_a_native_function_carries_a_frame_naming_it(caplog):
    import vexo_core.store

    store = Store()
    with pytest.raises(TypeError) as info:
        store.set_default(1, 2)
    last = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (last.filename, last.name) == (vexo_core.store.__file__, "set_default")
    # A bad call fails before the body runs: no frame, as for a Python function.
    with pytest.raises(TypeError) as info:
        store.set_default()
    assert [f.name for f in traceback.extract_tb(info.value.__traceback__)][-1] != "set_default"

    class Breaks(Step):
        def execute(self, log, pipeline, **kwargs):
            pipeline.store.set_default(1, 2)

    caplog.set_level(logging.INFO)
    Pipeline("Traced", [Breaks()]).run()
    record = [r for r in caplog.records if r.exc_info][0]
    text = logging.Formatter().format(record)
    assert "Traceback (most recent call last):" in text
    assert f'File "{vexo_core.store.__file__}", line 0, in set_default' in text
    assert text.endswith("TypeError: hasattr(): attribute name must be string")
