import pickle

import pytest

from vexo_core.db import events
from vexo_core.db.events import Events, handle_event, register_handler


@pytest.fixture
def registry(empty_event_registry):
    return empty_event_registry


def test_members_values_and_public_list():
    assert [(m.name, m.value) for m in Events] == [
        ("DATA_PIPELINE_CREATED", "data-pipeline-created"),
        ("DATA_PIPELINE_RUN", "data-pipeline-run"),
        ("IDENTIFY_PIPELINE_CREATED", "identify-pipeline-created"),
        ("IDENTIFY_PIPELINE_RUN", "identify-pipeline-run"),
        ("REPAIR_PIPELINE_CREATED", "repair-pipeline-created"),
        ("REPAIR_PIPELINE_RUN", "repair-pipeline-run"),
        ("PIPELINE_RUN_STARTED", "pipeline-run-started"),
    ]
    assert Events.DATA_PIPELINE_RUN != "data-pipeline-run"
    assert not isinstance(Events.DATA_PIPELINE_RUN, str)
    assert events.__all__ == ["handle_event", "register_handler", "Events"]
    assert pickle.loads(pickle.dumps(Events.REPAIR_PIPELINE_RUN, protocol=4)) is Events.REPAIR_PIPELINE_RUN


def test_handlers_run_in_registration_order_with_the_arguments(registry):
    calls = []
    register_handler(Events.DATA_PIPELINE_RUN, lambda *a: calls.append(("first", a)))
    register_handler(Events.DATA_PIPELINE_RUN, lambda *a: calls.append(("second", a)))
    handle_event(Events.DATA_PIPELINE_RUN, "p", 2)
    handle_event(Events.DATA_PIPELINE_RUN)
    assert calls == [("first", ("p", 2)), ("second", ("p", 2)), ("first", ()), ("second", ())]


def test_a_handler_registered_twice_runs_twice(registry):
    calls = []
    handler = calls.append
    register_handler(Events.REPAIR_PIPELINE_CREATED, handler)
    register_handler(Events.REPAIR_PIPELINE_CREATED, handler)
    handle_event(Events.REPAIR_PIPELINE_CREATED, 1)
    assert calls == [1, 1]


def test_failing_handler_stops_the_dispatch(registry):
    calls = []

    def boom(*_):
        raise RuntimeError("handler failed")

    register_handler(Events.IDENTIFY_PIPELINE_RUN, calls.append)
    register_handler(Events.IDENTIFY_PIPELINE_RUN, boom)
    register_handler(Events.IDENTIFY_PIPELINE_RUN, calls.append)
    with pytest.raises(RuntimeError, match="handler failed"):
        handle_event(Events.IDENTIFY_PIPELINE_RUN, "x")
    assert calls == ["x"]
    assert len(registry[Events.IDENTIFY_PIPELINE_RUN]) == 3


def test_unknown_event_and_text_key_reach_nothing_and_add_no_key(registry):
    calls = []
    register_handler(Events.DATA_PIPELINE_CREATED, calls.append)
    handle_event("data-pipeline-created", 1)
    handle_event(Events.REPAIR_PIPELINE_RUN, 1)
    assert calls == []
    assert list(registry) == [Events.DATA_PIPELINE_CREATED]


def test_handler_added_while_firing_is_reached(registry):
    calls = []

    def adds_another(*_):
        calls.append("first")
        if len(calls) == 1:
            register_handler(Events.DATA_PIPELINE_RUN, lambda *_: calls.append("late"))

    register_handler(Events.DATA_PIPELINE_RUN, adds_another)
    handle_event(Events.DATA_PIPELINE_RUN)
    assert calls == ["first", "late"]


def test_argument_errors(registry):
    register_handler(Events.DATA_PIPELINE_RUN, 42)
    with pytest.raises(TypeError):
        handle_event(Events.DATA_PIPELINE_RUN)
    with pytest.raises(TypeError):
        handle_event(Events.DATA_PIPELINE_RUN, pipeline=1)
    with pytest.raises(TypeError):
        register_handler(Events.DATA_PIPELINE_RUN)
