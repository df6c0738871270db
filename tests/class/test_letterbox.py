"""The letterbox fit of _process_image: pairs, single numbers, pass-through, and its failures."""

import math

import cv2
import numpy as np
import pytest

import portrait_main
import reference
from conftest import photo

C = portrait_main.VantelPortraitMain


def fit(image, input_size):
    instance = object.__new__(C)
    instance._input_size = input_size
    return instance._process_image(image)


# (image width, height), box, resized (width, height), border (top, bottom, left, right)
LETTERBOX = [
    ("landscape-800x600", (800, 600), (512, 512), (512, 384), (64, 64, 0, 0)),
    ("enlarge-400x301", (400, 301), (512, 512), (512, 385), (64, 63, 0, 0)),
    ("one-short-21x10", (21, 10), (300, 300), (299, 142), (79, 79, 1, 0)),
    ("portrait-600x800", (600, 800), (512, 512), (384, 512), (0, 0, 64, 64)),
    ("list-target", (800, 600), [512, 512], (512, 384), (64, 64, 0, 0)),
    ("float-target", (800, 600), (512.0, 512.0), (512, 384), (64, 64, 0, 0)),
    ("already-the-size", (512, 512), (512, 512), (512, 512), (0, 0, 0, 0)),
    ("non-square-box", (800, 600), (640, 480), (640, 480), (0, 0, 0, 0)),
    ("odd-box-odd-length", (513, 512), (513, 512), (513, 512), (0, 0, 0, 0)),
    ("odd-box-even-length", (7, 10), (5, 4), (2, 4), (0, 0, 2, 1)),
    ("odd-box-odd-padding", (100, 50), (101, 101), (101, 50), (26, 25, 0, 0)),
    ("fractional-box", (800, 600), (512.7, 300.2), (400, 300), (0, 0, 56, 56)),
]


@pytest.mark.parametrize(
    "size, box, resized, border", [c[1:] for c in LETTERBOX], ids=[c[0] for c in LETTERBOX]
)
def test_letterbox_scales_to_fit_and_pads_with_white(size, box, resized, border):
    image = photo(*size)
    out = fit(image, box)
    assert out is not image  # a new array, also when nothing is scaled or padded
    top, bottom, left, right = border
    new_w, new_h = resized
    assert out.dtype == np.uint8
    assert out.shape == (new_h + top + bottom, new_w + left + right, 3)
    assert out.shape[:2] == (int(box[1]), int(box[0]))  # always exactly the box
    inner = out[top : top + new_h, left : left + new_w]
    np.testing.assert_array_equal(inner, cv2.resize(image, (new_w, new_h)))
    bands = np.ones(out.shape[:2], bool)
    bands[top : top + new_h, left : left + new_w] = False
    assert (out[bands] == 255).all()


@pytest.mark.parametrize(
    "size, number, expected",
    [((800, 600), 512, (512, 384)), ((21, 10), 300, (299, 142)), ((600, 800), 512.0, (384, 512)), ((10, 10), 40, (40, 40))],
    ids=["landscape", "one-short", "float-portrait", "enlarge"],
)
def test_single_number_scales_the_longer_side(size, number, expected):
    image = photo(*size)
    out = fit(image, number)
    assert (out.shape[1], out.shape[0]) == expected
    np.testing.assert_array_equal(out, cv2.resize(image, expected))


def test_grey_image_is_fitted_too():
    out = fit(photo(80, 60)[:, :, 0].copy(), (40, 40))
    assert out.shape == (40, 40)
    assert (out[:5] == 255).all() and (out[-5:] == 255).all()


class TupleWithItsOwnIter(tuple):
    def __iter__(self):
        return iter((64, 32))


class ListWithItsOwnIter(list):
    def __iter__(self):
        return iter((64, 32))


class ClaimsToBeATuple:
    __class__ = tuple  # isinstance() believes it

    def __iter__(self):
        return iter((64, 32))


class ClaimsToBeAFloat:
    __class__ = float

    def __float__(self):
        return 32.0


# A working size whose isinstance() and iteration say otherwise than its storage, and the plain
# value that an unpacking assignment and float() read from it.
DISGUISED = [
    ("tuple-subclass-own-iter", TupleWithItsOwnIter((512, 512)), (64, 32)),
    ("list-subclass-own-iter", ListWithItsOwnIter([512, 512]), (64, 32)),
    ("claims-to-be-a-tuple", ClaimsToBeATuple(), (64, 32)),
    ("claims-to-be-a-float", ClaimsToBeAFloat(), 32.0),
]


@pytest.mark.parametrize("value, plain", [c[1:] for c in DISGUISED], ids=[c[0] for c in DISGUISED])
def test_mode_and_unpacking_follow_pythons_rules(value, plain):
    image = photo(80, 60)
    np.testing.assert_array_equal(fit(image, value), fit(image, plain))


@pytest.mark.parametrize("value", [None, "512x512", {"w": 1}, object()], ids=["none", "string", "dict", "object"])
def test_anything_else_passes_the_image_through(value):
    image = photo(10, 10)
    assert fit(image, value) is image


class Spy:
    """Stands in for cv2 on the module, recording the calls made to it."""

    BORDER_CONSTANT = cv2.BORDER_CONSTANT

    def __init__(self):
        self.calls = []

    def resize(self, *args, **kwargs):
        self.calls.append(("resize", args[1:], kwargs))
        return cv2.resize(*args, **kwargs)

    def copyMakeBorder(self, *args, **kwargs):
        self.calls.append(("copyMakeBorder", args[1:], kwargs))
        return cv2.copyMakeBorder(*args, **kwargs)


# image (width, height), box, resized (width, height), the border call's four widths
CALLED = [
    ("enlarge-400x301", (400, 301), (512, 512), (512, 385), (64, 63, 0, 0)),
    # Halving and truncating toward zero, the extra pixel on the left: int(-117 / 2 + 1), int(-117 / 2).
    ("negative-even-width", (5, 6), (-64, 64), (53, 64), (0, 0, -57, -58)),
]


@pytest.mark.parametrize("size, box, resized, border", [c[1:] for c in CALLED], ids=[c[0] for c in CALLED])
def test_opencv_is_called_exactly_as_documented(monkeypatch, size, box, resized, border):
    spy = Spy()
    monkeypatch.setattr(portrait_main, "cv2", spy)
    try:
        fit(photo(*size), box)
    except cv2.error:
        assert min(border) < 0  # OpenCV refuses negative widths, after the call was made
    assert spy.calls == [
        ("resize", (resized,), {}),
        ("copyMakeBorder", (*border, cv2.BORDER_CONSTANT), {"value": [255, 255, 255]}),
    ]
    assert all(type(v) is int for v in spy.calls[1][1][:4])


ERRORS = [
    ("three-elements", photo(8, 8), (512, 512, 3), ValueError, r"^too many values to unpack \(expected 2\)$"),
    ("one-element", photo(8, 8), (512,), ValueError, r"^need more than 1 value to unpack$"),
    ("empty-list", photo(8, 8), [], ValueError, r"^need more than 0 values to unpack$"),
    ("zero-width", photo(8, 8), (0, 512), ZeroDivisionError, "float division by zero"),
    ("zero-number", photo(8, 8), 0, ZeroDivisionError, "float division by zero"),
    ("empty-image", np.zeros((0, 0, 3), np.uint8), (512, 512), ZeroDivisionError, "float division by zero"),
    ("word-target", photo(8, 8), ("wide", 512), ValueError, "could not convert string to float"),
    ("numeric-string", photo(8, 8), ("512", "512"), TypeError, "unsupported operand"),
    ("no-shape", [[1, 2]], (512, 512), AttributeError, "shape"),
    ("no-shape-pass-through", [[1, 2]], None, AttributeError, "shape"),
    ("one-axis-pass-through", np.zeros(5, np.uint8), None, IndexError, None),
    ("elongated", photo(10000, 1), (512, 512), cv2.error, None),
]


@pytest.mark.parametrize(
    "image, box, error, message", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS]
)
def test_errors(image, box, error, message):
    with pytest.raises(error, match=message):
        fit(image, box)


def test_missing_working_size_raises_attribute_error():
    with pytest.raises(AttributeError, match="_input_size"):
        object.__new__(C)._process_image(photo(4, 4))


def describe(value):
    """What the logs keep of a value: an array's shape, a traced number's value."""
    if isinstance(value, np.ndarray):
        return "array", value.shape
    if isinstance(value, Traced):
        return "traced", value.value
    if isinstance(value, tuple):
        return tuple(map(describe, value))
    return value


class RecordingCv2:
    """cv2 on the module, recording each name looked up on it and each call of what it hands out;
    the names in `missing` it does not have."""

    def __init__(self, log, missing=()):
        self._log, self._missing = log, missing

    def __getattr__(self, name):
        self._log.append(f"cv2.{name}")
        if name in self._missing:
            raise AttributeError(f"this cv2 has no {name}")
        value = getattr(cv2, name)
        if not callable(value):
            return value

        def recorded(*args, **kwargs):
            self._log.append((f"{name}()", *map(describe, args), kwargs))
            return value(*args, **kwargs)

        return recorded


class Traced:
    """A number for a box, recording each operation on it: float(), int(), - and / and +."""

    def __init__(self, value, log):
        self.value, self.log = value, log

    def _op(self, name, other, result):
        self.log.append((name, self.value, other))
        return Traced(result, self.log)

    def __float__(self):
        self.log.append(("float", self.value))
        return float(self.value)

    def __int__(self):
        self.log.append(("int", self.value))
        return int(self.value)

    def __sub__(self, other):
        return self._op("-", other, self.value - other)

    def __truediv__(self, other):
        return self._op("/", other, self.value / other)

    def __add__(self, other):
        return self._op("+", other, self.value + other)


class ReadRecorded(C):
    """An instance whose working size is a property: each read is recorded and answers with the
    next of its values (the last one from then on)."""

    def __init__(self, values, log):
        self.values, self.log, self.reads = values, log, 0

    @property
    def _input_size(self):
        value = self.values[min(self.reads, len(self.values) - 1)]
        self.reads += 1
        self.log.append(("self._input_size", describe(value)))
        return value


def outcome(run, image):
    try:
        result = run()
    except Exception as error:  # the very exception, by type and message
        return type(error), str(error)
    if result is image:
        return "the image itself"
    return result.shape, result.tobytes()


def traced(*values):
    return lambda log: [tuple(Traced(v, log) for v in values)]


INF = math.inf

# image (width, height), the working size's answers to its reads (a function of the log for
# traced numbers), cv2's missing names, what comes of it (an exception type, "the image
# itself", or the result's (width, height)), and how many times the working size is read.
LOOKUPS = [
    # One read to choose the mode and one for the value it uses: a property may answer differently.
    ("pair-then-number", (80, 60), [(64, 64), 64], (), TypeError, 2),
    ("pair-then-another-pair", (80, 60), [(512, 512), (32, 16)], (), (32, 16), 2),
    ("number-then-pair", (80, 60), [64, 64, (32, 32)], (), TypeError, 3),
    ("number-then-another-number", (80, 60), [64, 64, 32], (), (32, 24), 3),
    ("none-then-pair", (80, 60), [None, (32, 32)], (), "the image itself", 2),
    ("pass-through", (80, 60), [None], (), "the image itself", 2),
    # The border function is looked up before its widths are converted, BORDER_CONSTANT after.
    ("infinite-width-without-border-function", (80, 60), [(INF, 64)], ("copyMakeBorder",), AttributeError, 2),
    ("infinite-width", (80, 60), [(INF, 64)], (), OverflowError, 2),
    ("no-border-constant", (80, 60), [(64, 64)], ("BORDER_CONSTANT",), AttributeError, 2),
    ("negative-even-width", (5, 6), [(-64, 64)], (), cv2.error, 2),
    ("nan-height", (80, 60), [(64, math.nan)], (), ValueError, 2),
    # Each operation on the box's numbers, in the order of the expressions.
    ("traced-even-box", (800, 600), traced(512, 512), (), (512, 512), 2),
    ("traced-odd-lengths", (400, 301), traced(513, 512), (), (514, 512), 2),
    ("traced-negative-box", (5, 6), traced(-64, 64), (), cv2.error, 2),
    ("traced-number-as-width", (80, 60), traced(INF, 64), ("copyMakeBorder",), AttributeError, 2),
    # Odd and fractional boxes of plain numbers: split exactly, with the same calls.
    ("odd-box", (100, 50), [(101, 101)], (), (101, 101), 2),
    ("fractional-box", (800, 600), [(512.7, 300.2)], (), (512, 300), 2),
]


@pytest.mark.parametrize(
    "size, values, missing, expected, reads", [c[1:] for c in LOOKUPS], ids=[c[0] for c in LOOKUPS]
)
def test_lookups_and_calls_are_those_of_the_plain_method(monkeypatch, size, values, missing, expected, reads):
    image = photo(*size)
    logs, outcomes = [], []
    for run in (C._process_image, reference.process_image):
        log = []
        instance = ReadRecorded(values(log) if callable(values) else values, log)
        monkeypatch.setattr(portrait_main, "cv2", RecordingCv2(log, missing))
        monkeypatch.setattr(reference, "cv2", RecordingCv2(log, missing))
        outcomes.append(outcome(lambda: run(instance, image), image))
        logs.append(log)
        assert instance.reads == reads
    assert logs[0] == logs[1]
    assert outcomes[0] == outcomes[1]
    if isinstance(expected, type):
        assert outcomes[0][0] is expected
    elif isinstance(expected, tuple):
        assert outcomes[0][0][:2] == expected[::-1]
    else:
        assert outcomes[0] == expected


def test_non_iterable_pair_is_refused_as_an_unpacking_assignment_refuses_it():
    with pytest.raises(TypeError, match=r"^cannot unpack non-iterable int object$"):
        C._process_image(ReadRecorded([(64, 64), 64], []), photo(8, 8))
