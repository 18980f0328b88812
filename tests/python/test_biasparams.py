"""BiasParams: the five-field record of a bias question."""

import pickle

import pytest

import vexo_core
from vexo_core import BiasParams

FIELDS = ("protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label")


def test_is_a_namedtuple_of_its_module():
    assert BiasParams.__module__ == "vexo_core.biasparams"
    assert BiasParams.__qualname__ == "BiasParams"
    assert BiasParams._fields == FIELDS
    assert issubclass(BiasParams, tuple)
    assert vexo_core.biasparams.BiasParams is BiasParams
    assert vexo_core.biasparams.namedtuple.__module__ == "collections"
    assert vexo_core.biasparams.__doc__ is None


def test_keywords_in_any_order_equal_positions():
    by_position = BiasParams("gender", "Male", "Female", 1, 0)
    by_keyword = BiasParams(negative_outcome_label=0, positive_outcome_label=1, unprivileged="Female",
                            privileged="Male", protected="gender")
    assert by_keyword == by_position
    assert by_position == ("gender", "Male", "Female", 1, 0)
    assert hash(by_position) == hash(by_keyword)
    assert by_position.protected == by_position[0] == "gender"
    assert len(by_position) == 5


def test_printable_form_and_named_tuple_operations():
    bp = BiasParams("gender", "Male", "Female", 1, 0)
    assert repr(bp) == ("BiasParams(protected='gender', privileged='Male', unprivileged='Female', "
                        "positive_outcome_label=1, negative_outcome_label=0)")
    assert bp._asdict() == dict(zip(FIELDS, bp))
    assert list(bp._asdict()) == list(FIELDS)
    assert BiasParams._make(["g", 1, 0, "y", "n"]) == ("g", 1, 0, "y", "n")


def test_replace_leaves_the_original():
    bp = BiasParams("gender", "Male", "Female", 1, 0)
    other = bp._replace(privileged="Female", unprivileged="Male")
    assert other == ("gender", "Female", "Male", 1, 0)
    assert bp == ("gender", "Male", "Female", 1, 0)


@pytest.mark.parametrize("args, kwargs", [
    (("g", 1, 0, 1), {}),
    (("g", 1, 0, 1, 0, 9), {}),
    (("g", 1, 0, 1, 0), {"colour": 3}),
])
def test_wrong_construction_is_a_type_error(args, kwargs):
    with pytest.raises(TypeError):
        BiasParams(*args, **kwargs)


def test_fields_cannot_be_assigned():
    bp = BiasParams("g", 1, 0, 1, 0)
    with pytest.raises(AttributeError):
        bp.protected = "h"


def test_pickles_by_its_module():
    bp = BiasParams("gender", "Male", "Female", 1, 0)
    again = pickle.loads(pickle.dumps(bp, protocol=4))
    assert type(again) is BiasParams and again == bp
