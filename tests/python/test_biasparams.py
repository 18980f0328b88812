"""BiasParams: the five-field record of a bias question."""

import pickle

import numpy as np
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


@pytest.mark.parametrize("make, message", [
    (lambda: BiasParams("gender", "Male", "Male", 1, 0),
     "privileged and unprivileged value of protected column 'gender' are both 'Male': they must name two "
     "different groups"),
    (lambda: BiasParams(protected="g", privileged=1, unprivileged=1.0, positive_outcome_label="y",
                        negative_outcome_label="n"),
     "privileged and unprivileged value of protected column 'g' are both 1: they must name two different groups"),
    (lambda: BiasParams("g", "a", "b", 1, 1), "positive and negative outcome label are both 1: they must name two "
                                              "different outcomes"),
    (lambda: BiasParams._make(["g", "a", "b", "yes", "yes"]),
     "positive and negative outcome label are both 'yes': they must name two different outcomes"),
    (lambda: BiasParams("g", "a", "b", 1, 0)._replace(unprivileged="a"),
     "privileged and unprivileged value of protected column 'g' are both 'a': they must name two different groups"),
])
def test_a_question_without_two_groups_or_two_outcomes_is_refused(make, message):
    with pytest.raises(ValueError) as info:
        make()
    assert str(info.value) == message


def test_values_that_cannot_be_compared_are_kept():
    bp = BiasParams("g", np.array([1, 2]), np.array([1, 2]), 1, 0)
    assert bp.privileged is not bp.unprivileged
    assert BiasParams._make("gab10") == ("g", "a", "b", "1", "0")
    with pytest.raises(TypeError, match="Expected 5 arguments, got 2"):
        BiasParams._make("ga")
