"""Random mixes of positional and keyword arguments against the binding rules, worked out here
independently of the module."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import portrait_main

_testcapi = pytest.importorskip("_testcapi")

C = portrait_main.VantelPortraitMain

PARAMETERS = {
    "__init__": (["self", "onnx_path"], 0),
    "_set_model": (["self", "onnx_path"], 0),
    "_image": (["self", "image_path", "save_path", "input_size"], 1),
    "_process_image": (["self", "resize_img"], 0),
}
WRONG_NAMES = ["image", "bogus", "path", "size", "Self", "onnx", "resize_image"]


def expected_message(method, npositional, keywords):
    """The TypeError a call must raise, or None when the arguments bind."""
    params, ndefaults = PARAMETERS[method]
    n, required = len(params), len(params) - ndefaults

    def count(more_or_less, expected, given):
        s = "" if expected == 1 else "s"
        return f"{method}() takes {more_or_less} {expected} positional argument{s} ({given} given)"

    if npositional > n:
        return count("at most" if ndefaults else "exactly", n, npositional)
    filled = [i < npositional for i in range(n)]
    for keyword in keywords:
        if keyword not in params:
            return f"{method}() got an unexpected keyword argument '{keyword}'"
        index = params.index(keyword)
        if filled[index]:
            return f"{method}() got multiple values for keyword argument '{keyword}'"
        filled[index] = True
    for index in range(required):
        if not filled[index]:
            return count("at least" if ndefaults else "exactly", required, index)
    return None


class Boom(Exception):
    """Raised by any use of an argument: the method's body has started."""


class Poison:
    def __bool__(self):
        raise Boom

    def __getattr__(self, name):
        raise Boom


class PoisonedSelf(C):
    def __getattribute__(self, name):
        raise Boom

    def __setattr__(self, name, value):
        raise Boom


SELF = object.__new__(PoisonedSelf)


@st.composite
def calls(draw):
    method = draw(st.sampled_from(sorted(PARAMETERS)))
    params = PARAMETERS[method][0]
    npositional = draw(st.integers(0, len(params) + 2))
    keywords = draw(st.lists(st.sampled_from(params + WRONG_NAMES), unique=True, max_size=5))
    style = draw(st.sampled_from(["dict", "vectorcall", "bound"]))
    return method, npositional, keywords, style


@settings(max_examples=600, deadline=None)
@given(calls())
def test_binding_matches_the_rules(call):
    method, npositional, keywords, style = call
    function = vars(C)[method]
    positional = [SELF] + [Poison() for _ in range(npositional - 1)] if npositional else []
    values = [SELF if k == "self" else Poison() for k in keywords]
    expected = expected_message(method, npositional, keywords)
    try:
        if style == "dict":
            function(*positional, **dict(zip(keywords, values)))
        elif style == "vectorcall":
            _testcapi.pyobject_vectorcall(function, (*positional, *values), tuple(keywords) or None)
        elif positional:
            function.__get__(SELF, PoisonedSelf)(*positional[1:], **dict(zip(keywords, values)))
        else:
            function(**dict(zip(keywords, values)))
    except Boom:
        assert expected is None
    except TypeError as error:
        assert str(error) == expected
    else:
        raise AssertionError("the body did not run and no error was raised")
