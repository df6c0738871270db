"""The matting pipeline of _image: the tensor contract, compositing, working size, failures, and
the real model on the sample photograph."""

import os
import traceback
import types
import weakref

import cv2
import numpy as np
import pytest

import portrait_main
from conftest import SAMPLE, traceback_names

import reference

C = portrait_main.VantelPortraitMain


@pytest.fixture
def out(tmp_path):
    return str(tmp_path / "out.png")


GREY_100 = np.full((4, 4, 3), 100, np.uint8)


@pytest.mark.parametrize(
    "model, array, expected",
    [
        ("ones", None, lambda img: img),
        ("zeros", None, lambda img: np.full_like(img, 255)),
        ("half", None, lambda img: (0.5 * img + 127.5).astype(np.uint8)),
        ("half", GREY_100, lambda img: np.full_like(img, 177)),  # 50.0 + 127.5, truncated
        ("two", None, lambda img: np.clip(2.0 * img - 255.0, 0, 255).astype(np.uint8)),
        ("minus_one", None, lambda img: np.clip(510.0 - img, 0, 255).astype(np.uint8)),
        ("half_size", None, lambda img: img),
    ],
    ids=["ones-keep-the-photo", "zeros-give-white", "half-blends", "half-over-100-gives-177", "above-one-clipped",
         "below-zero-clipped", "model-at-another-size"],
)
def test_composite_over_white(models, photo_file, out, model, array, expected):
    path, img = photo_file(37, 23, array=array)
    assert C(models[model])._image(path, out) is None
    np.testing.assert_array_equal(cv2.imread(out), expected(img))


def test_model_sees_red_first_and_file_keeps_channel_order(models, photo_file, out):
    img = np.zeros((8, 32, 3), np.uint8)
    img[:, :16] = (0, 0, 255)  # red, in blue-green-red order
    img[:, 16:] = (255, 0, 0)  # blue
    C(models["first_channel"])._image(photo_file(array=img)[0], out)
    result = cv2.imread(out)
    assert (result[:, :15] == (0, 0, 255)).all()  # red matte 1: the red pixels stay red
    assert (result[:, 17:] == 255).all()  # no red: white


class StandIn:
    """A session that records what it is given and answers with a matte of ones."""

    def __init__(self):
        self.calls = []

    def run(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        tensor = args[1]["input"]
        return [np.ones((1, 1, *tensor.shape[2:]), np.float32)]


@pytest.mark.parametrize("input_size, shape", [(None, (1, 3, 512, 512)), ((640, 480), (1, 3, 480, 640))],
                         ids=["default", "640x480"])
def test_tensor_contract(photo_file, out, input_size, shape):
    path, img = photo_file(50, 30)
    instance = object.__new__(C)
    instance._session = session = StandIn()
    instance._image(path, out, input_size)
    [(args, kwargs)] = session.calls
    assert kwargs == {}
    names, feed = args
    assert names == ["output"] and list(feed) == ["input"]
    tensor = feed["input"]
    assert tensor.dtype == np.float32 and tensor.shape == shape
    rgb = ((img[:, :, ::-1] / np.float32(255.0) - np.float32(0.5)) / np.float32(0.5)).astype(np.float32)
    expected = cv2.resize(rgb, (shape[3], shape[2]), interpolation=cv2.INTER_LINEAR).transpose(2, 0, 1)
    np.testing.assert_array_equal(tensor[0], expected)
    assert tensor.min() >= -1.0 and tensor.max() <= 1.0


@pytest.mark.parametrize("false_value", [None, False, 0, (), []], ids=repr)
def test_false_size_means_512_working_size_and_no_letterbox(photo_file, out, false_value):
    path, img = photo_file(50, 30)
    instance = object.__new__(C)
    instance._session = StandIn()
    instance._image(path, out, false_value)
    assert instance._input_size == (512, 512)
    assert cv2.imread(out).shape == img.shape


def test_explicit_size_letterboxes_and_list_is_kept(photo_file, out):
    path, _ = photo_file(50, 30)
    instance = object.__new__(C)
    instance._session = StandIn()
    instance._image(path, out, (512, 512))
    assert cv2.imread(out).shape == (512, 512, 3)
    size = [640, 480]
    instance._image(path, out, size)
    assert instance._input_size is size
    assert instance._session.calls[-1][0][1]["input"].shape == (1, 3, 480, 640)
    assert cv2.imread(out).shape == (480, 640, 3)
    instance._image(path, out)
    assert instance._input_size == (512, 512)


def test_override_of_process_image_is_used(photo_file, out):
    class Flipped(C):
        def _process_image(self, resize_img):
            return resize_img[::-1].copy()

    path, img = photo_file(20, 10)
    instance = object.__new__(Flipped)
    instance._session = StandIn()
    instance._image(path, out, (20, 10))
    np.testing.assert_array_equal(cv2.imread(out), img[::-1])


FAILURES = [
    ("single-int", 512, TypeError, 512, "is not subscriptable"),
    ("three-elements", (512, 512, 3), ValueError, (512, 512, 3), r"too many values to unpack \(expected 2\)"),
    ("one-element", (512,), IndexError, (512,), None),
    ("zero-length", (0, 512), cv2.error, (0, 512), None),
]


@pytest.mark.parametrize("input_size, error, stored, message", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_bad_working_size_fails_and_writes_nothing(photo_file, out, input_size, error, stored, message):
    instance = object.__new__(C)
    instance._session = StandIn()
    with pytest.raises(error, match=message) as info:
        instance._image(photo_file()[0], out, input_size)
    assert instance._input_size == stored
    assert not os.path.exists(out)
    assert "portrait_main.VantelPortraitMain._image" in traceback_names(info)


def test_missing_photograph_raises_at_colour_conversion(tmp_path, out):
    instance = object.__new__(C)
    instance._session = StandIn()
    with pytest.raises(cv2.error):
        instance._image(str(tmp_path / "missing.jpg"), out, (64, 64))
    assert instance._input_size == (64, 64)
    assert not os.path.exists(out) and instance._session.calls == []


def test_missing_session(photo_file, out):
    with pytest.raises(AttributeError, match="_session"):
        object.__new__(C)._image(photo_file()[0], out)
    assert not os.path.exists(out)


def plain_name_error(name):
    """The NameError of Python code that reads `name` among the module's globals (a copy of them)."""
    try:
        eval(name, dict(vars(portrait_main)), {})
    except NameError as error:
        return error
    raise AssertionError(f"{name} was found")


def fit_without_photo(photo_file, out):
    instance = object.__new__(C)
    instance._input_size = (32, 32)
    instance._process_image(np.zeros((8, 8, 3), np.uint8))


def image_of_photo(photo_file, out):
    instance = object.__new__(C)
    instance._session = StandIn()
    instance._image(photo_file()[0], out)


# The global removed, the globals added beside it (a near name gives the traceback's hint), the call.
REMOVED_GLOBALS = [
    ("np-in-image", "np", {}, image_of_photo),
    ("cv2-in-image-with-a-near-name", "cv2", {"cv3": cv2}, image_of_photo),
    ("cv2-in-process-image", "cv2", {}, fit_without_photo),
    ("np-in-image-with-a-near-name", "np", {"np_": np}, image_of_photo),
]


@pytest.mark.parametrize("name, added, run", [c[1:] for c in REMOVED_GLOBALS], ids=[c[0] for c in REMOVED_GLOBALS])
def test_removed_global_raises_the_name_error_of_python_code(monkeypatch, photo_file, out, name, added, run):
    monkeypatch.delattr(portrait_main, name)
    for key, value in added.items():
        monkeypatch.setattr(portrait_main, key, value, raising=False)
    with pytest.raises(NameError) as info:
        run(photo_file, out)
    plain = plain_name_error(name)
    assert str(info.value) == str(plain) == f"name '{name}' is not defined"
    assert info.value.name == plain.name == name
    # The last line of the traceback: the message and, where a near name exists, "Did you mean".
    assert traceback.format_exception(info.value)[-1] == traceback.format_exception(plain)[-1]
    assert ("Did you mean" in traceback.format_exception(plain)[-1]) == bool(added)
    assert not os.path.exists(out)


def test_failed_write_is_an_error(models, photo_file, tmp_path):
    target = str(tmp_path / "no-such-folder" / "out.png")
    with pytest.raises(OSError, match="could not write the image to '.*no-such-folder/out.png'"):
        C(models["ones"])._image(photo_file()[0], target)
    with pytest.raises(cv2.error):  # what imwrite raises itself passes unchanged
        C(models["ones"])._image(photo_file()[0], str(tmp_path / "out.unknown-format"))


class SharedFull:
    """np.full handing out views of buffers that it keeps: writing into one changes a buffer of its own."""

    def __init__(self):
        self.buffers = []

    def __call__(self, shape, value):
        self.buffers.append(np.full(shape, value))
        return self.buffers[-1][...]


def read_only_full(shape, value):
    array = np.full(shape, value)
    array.flags.writeable = False
    return array


# np rebound to a namespace of exactly the functions that the pipeline calls (no ndarray, no
# clip), some of them replaced by ones that give arrays the pipeline must not compute into.
REBOUND_NP = [
    ("plain", {}),
    ("read-only-full", {"full": read_only_full}),
    ("full-gives-views-of-a-shared-buffer", {"full": SharedFull()}),
    ("full-gives-int64", {"full": lambda shape, value: np.full(shape, value, np.int64)}),
    ("float32-is-int64", {"float32": np.int64}),
]


@pytest.mark.parametrize("replaced", [c[1] for c in REBOUND_NP], ids=[c[0] for c in REBOUND_NP])
def test_numpy_rebound_to_a_namespace_gives_what_the_plain_pipeline_gives(monkeypatch, photo_file, tmp_path, replaced):
    functions = {name: getattr(np, name) for name in ["float32", "transpose", "expand_dims", "full"]}
    namespace = types.SimpleNamespace(**{**functions, **replaced})
    monkeypatch.setattr(portrait_main, "np", namespace)
    monkeypatch.setattr(reference, "np", namespace)
    path, _ = photo_file(50, 30)
    instance = object.__new__(C)
    instance._session = ours = StandIn()
    instance._image(path, str(tmp_path / "ours.png"))
    reference.image(theirs := StandIn(), path, str(tmp_path / "theirs.png"))
    np.testing.assert_array_equal(ours.calls[0][0][1]["input"], theirs.calls[0][0][1]["input"])
    np.testing.assert_array_equal(cv2.imread(str(tmp_path / "ours.png")), cv2.imread(str(tmp_path / "theirs.png")))
    for buffer in getattr(replaced.get("full"), "buffers", []):
        assert (buffer == 255.0).all()


class Cv2:
    """cv2 with some of its functions replaced."""

    def __init__(self, **replaced):
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(cv2, name)


class Numpy(Cv2):
    """numpy with some of its names replaced."""

    def __getattr__(self, name):
        return getattr(np, name)


class Float32ReadOnce(Numpy):
    """numpy whose float32 can be read once only."""

    reads = 0

    @property
    def float32(self):
        self.reads += 1
        if self.reads > 1:
            raise LookupError("float32 read twice")
        return np.float32


class RunRaises:
    @property
    def run(self):
        raise RuntimeError("run looked up")


class Shape:
    """What a rebound cv2.cvtColor hands back: a shape, and an astype when one is given."""

    def __init__(self, shape, astype=None):
        self.shape = shape
        if astype is not None:
            self.astype = astype


def colour_conversion_giving(make):
    return lambda img, code: make(cv2.cvtColor(img, code))


def resize_recording(seen, what):
    def resize(src, *args, **kwargs):
        seen.append(what(src))
        return cv2.resize(src, *args, **kwargs)

    return resize


def run_raises_after_float32(monkeypatch, instance):
    monkeypatch.setattr(portrait_main, "np", Float32ReadOnce())
    instance._session = RunRaises()


def astype_missing_and_np_deleted(monkeypatch, instance):
    monkeypatch.setattr(portrait_main, "cv2", Cv2(cvtColor=colour_conversion_giving(lambda rgb: Shape(rgb.shape))))
    monkeypatch.delattr(portrait_main, "np")


def astype_gives_0_d(monkeypatch, instance):
    zero_d = colour_conversion_giving(lambda rgb: Shape(rgb.shape, lambda *a, **k: np.array(0.5, np.float32)))
    monkeypatch.setattr(portrait_main, "cv2", Cv2(cvtColor=zero_d))


def shape_not_iterable(monkeypatch, instance):
    monkeypatch.setattr(portrait_main, "cv2", Cv2(cvtColor=colour_conversion_giving(lambda rgb: Shape(3))))


def float32_is_big_endian(monkeypatch, instance):
    seen = []
    monkeypatch.setattr(portrait_main, "np", Numpy(float32=np.dtype(">f4")))
    monkeypatch.setattr(portrait_main, "cv2", Cv2(resize=resize_recording(seen, lambda src: src.dtype)))
    return lambda: seen[0] == np.dtype(np.float32) and seen[0].isnative  # "/" gives native float32


def astype_result_weakly_held(monkeypatch, instance):
    refs, seen = [], []

    def astype(*args, **kwargs):
        array = rgb.astype(*args, **kwargs)
        refs.append(weakref.ref(array))
        return array

    def keep(array):
        nonlocal rgb
        rgb = array
        return Shape(array.shape, astype)

    rgb = None
    resize = resize_recording(seen, lambda src: refs[0]() is None)
    monkeypatch.setattr(portrait_main, "cv2", Cv2(cvtColor=colour_conversion_giving(keep), resize=resize))
    return lambda: seen[0]  # freed by the division, as any temporary


# Rebound globals and hostile objects: what the plain pipeline gives, an exception (type, message)
# or, with None, the file it writes for the photograph, and what the check returned by the set-up
# says about the steps in between.
REBOUND = [
    ("session-run-looked-up-before-its-arguments", run_raises_after_float32, RuntimeError, "run looked up"),
    ("astype-looked-up-before-its-argument", astype_missing_and_np_deleted, AttributeError,
     "'Shape' object has no attribute 'astype'"),
    ("astype-gives-a-0-d-array", astype_gives_0_d, ValueError, "axes don't match array"),
    ("shape-not-iterable", shape_not_iterable, TypeError, r"^cannot unpack non-iterable int object$"),
    ("float32-is-big-endian", float32_is_big_endian, None, None),
    ("astype-result-weakly-held", astype_result_weakly_held, None, None),
]


@pytest.mark.parametrize("rebind, error, message", [c[1:] for c in REBOUND], ids=[c[0] for c in REBOUND])
def test_rebound_globals_and_hostile_objects_give_what_the_plain_pipeline_gives(monkeypatch, photo_file, tmp_path,
                                                                                rebind, error, message):
    path, _ = photo_file(50, 30)
    plain, out = str(tmp_path / "plain.png"), str(tmp_path / "out.png")
    instance = object.__new__(C)
    instance._session = StandIn()
    instance._image(path, plain)
    check = rebind(monkeypatch, instance)
    if error is not None:
        with pytest.raises(error, match=message):
            instance._image(path, out)
        assert not os.path.exists(out)
        return
    instance._image(path, out)
    np.testing.assert_array_equal(cv2.imread(out), cv2.imread(plain))
    assert check()


@pytest.mark.parametrize("input_size", [None, (512, 512), (640, 480)], ids=["default", "512-box", "640x480-box"])
def test_real_model_matches_the_plain_pipeline_bit_for_bit(default_remover, tmp_path, input_size):
    ours, theirs = str(tmp_path / "ours.png"), str(tmp_path / "theirs.png")
    default_remover._image(SAMPLE, ours, input_size)
    reference.image(default_remover._session, SAMPLE, theirs, input_size)
    np.testing.assert_array_equal(cv2.imread(ours), cv2.imread(theirs))


def test_real_model_whitens_the_background_and_keeps_the_subject(default_remover, tmp_path):
    target = str(tmp_path / "astronaut.png")
    default_remover._image(SAMPLE, target)
    before, after = cv2.imread(SAMPLE).astype(int), cv2.imread(target).astype(int)
    assert after.shape == before.shape
    corner = after[:40, -60:]  # the studio background, top right
    assert (corner >= 250).mean() > 0.99 and (before[:40, -60:] < 250).mean() > 0.5
    face = slice(100, 160), slice(190, 260)
    assert np.abs(after[face] - before[face]).mean() < 2
