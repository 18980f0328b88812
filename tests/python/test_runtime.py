"""The native function type behaves like a Python function."""
import copy
import inspect
import pickle

import pytest

from vexo_core.db.events import handle_event
from vexo_core.pipeline import Pipeline, Step
from vexo_core.store import Store


def test_function_attributes():
    init = Pipeline.__init__
    assert init.__name__ == "__init__"
    assert init.__qualname__ == "Pipeline.__init__"
    assert init.__module__ == "vexo_core.pipeline"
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
