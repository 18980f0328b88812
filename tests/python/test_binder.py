"""The native function type binds arguments exactly as a Python `def` does.

A test-only extension makes native functions from a parameter list; each is called side by side
with a real `def` of the same parameters, and the bound values or the exception type and text
must agree.
"""
import importlib.machinery
import os
import sys

import pytest

# The probe is built into test_ext/ beside the library in the build folder and is never installed: the
# installed-package run puts the build's test_ext/ on PYTHONPATH instead.
_BUILD_DIR = os.path.dirname(importlib.machinery.PathFinder.find_spec("vexo_core").origin)
sys.path.insert(0, os.path.join(_BUILD_DIR, "test_ext"))
import _vexo_runtime_probe as probe  # noqa: E402

# Parameter lists of the shapes the library uses (no positional-only parameters anywhere).
SIGNATURES = [
    "",
    "a",
    "a, b",
    "self, name, steps=None, store=None, inherit_store=None",
    "a, b=1, *args",
    "*args",
    "event_name, *args",
    "a, *, k",
    "a, *, k=None",
    "a, *, k, m=2",
    "*, k",
    "self, log, pipeline, **kwargs",
    "data=None, **kwargs",
    "**kw",
    "a, b=None, *args, c, d=2, **kw",
    "a, *args, k=1, **kw",
    "x=[], y={}, z=(), s='text', f=0.5, t=True",
]

SEVEN = tuple(range(7))

# (positional arguments, keyword arguments): plain calls, then every error alone and combined.
CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    (SEVEN, {}),
    ((), {"a": 1}),
    ((), {"a": 1, "b": 2}),
    ((), {"k": 3}),
    ((1,), {"k": 3}),
    ((1,), {"k": 3, "m": 4}),
    ((), {"data": 5, "extra": 6}),
    ((), {"args": 1}),
    ((), {"kw": 1, "kwargs": 2}),
    ((), {"self": 1, "name": "n"}),
    ((1,), {"a": 2}),                       # repeated
    ((1, 2), {"b": 3, "a": 4}),             # repeated, the first keyword named
    ((1,), {"x": 1}),                       # unexpected
    ((), {"zz": 1, "a": 1}),                # unexpected before missing
    (SEVEN, {"x": 1}),                      # too many and unexpected: the keyword first
    (SEVEN, {"a": 1}),                      # too many and repeated: the keyword first
    ((1, 2, 3), {"k": 1}),                  # too many with a keyword-only argument given
    ((1, 2, 3), {"k": 1, "m": 2}),
    (SEVEN, {"c": 1}),
    ((), {"c": 1}),                         # missing positional before missing keyword-only
    ((1,), {"d": 1}),                       # missing keyword-only
    ((1, 2, 3, 4), {"c": 5, "zz": 6}),
]


def outcome(fn, args, kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as exc:  # the exception is the result being compared
        return (type(exc), str(exc))


def python_def(signature):
    ns = {}
    exec(f"def f({signature}):\n    return dict(locals())\n", ns)
    return ns["f"]


def mismatches(native, python):
    found = []
    for args, kwargs in CALLS:
        want = outcome(python, args, kwargs)
        got = outcome(native, args, kwargs)
        if got != want:
            found.append((args, kwargs, got, want))
    return found


@pytest.mark.parametrize("signature", SIGNATURES)
def test_binding_matches_a_python_def(signature):
    assert mismatches(probe.make("f", signature), python_def(signature)) == []


@pytest.mark.parametrize(
    "signature, defaults, kwdefaults",
    [
        ("a, b=1", (7, 8, 9), None),          # more defaults than parameters: the last ones apply
        ("a, b=1, c=2", (5,), None),          # fewer: c only
        ("a, b=1", None, None),               # removed
        ("a, *, k=1", None, None),            # keyword-only default removed
        ("a, *, k=1", None, {"k": 3, "z": 4}),
    ],
)
def test_assigned_defaults_bind_as_in_python(signature, defaults, kwdefaults):
    native, python = probe.make("f", signature), python_def(signature)
    for fn in (native, python):
        fn.__defaults__ = defaults
        fn.__kwdefaults__ = kwdefaults
    assert mismatches(native, python) == []



def test_the_function_type_is_named_after_the_library_that_made_it():
    # The probe is a library of its own, under its own name: its native functions are of its own type,
    # named after it, so a name fixed in the runtime (the library's package, say) shows here.
    fn = probe.make("f", "a")
    assert (type(fn).__module__, type(fn).__qualname__) == ("_vexo_runtime_probe", "function")
    assert repr(type(fn)) == "<class '_vexo_runtime_probe.function'>"
