"""The result-first pipeline behind portrait_cutout.Remover: sizes, mattes, backgrounds, kinds, errors."""


import cv2
import numpy as np
import pytest

from conftest import SAMPLE, photo, same_from_threads
from portrait_cutout import ImageError, Remover, codec, parse_background, working_size
from portrait_cutout.codec import Photo
from portrait_cutout.compose import Fit, plan_fit
from portrait_cutout.request import Request

import portrait_main


@pytest.fixture(scope="module")
def constant(models):
    """Removers whose matte is a constant: 0, 0.5 or 1 everywhere."""
    return {name: Remover(models[name]) for name in ("zeros", "half", "ones", "two", "minus_one")}


def subject_fraction(image, background=(255, 255, 255)):
    return float(np.mean(np.any(image != np.array(background[::-1], np.uint8), axis=2)))


# -- the working size -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "width, height",
    [(512, 512), (6000, 4000), (4000, 6000), (640, 480), (20, 30), (10000, 100)],
    ids=["square", "landscape-24mp", "portrait-24mp", "vga", "tiny", "strip"],
)
def test_working_size_keeps_proportions_at_about_512_squared(width, height):
    w, h = working_size(width, height)
    assert w % 32 == 0 and h % 32 == 0
    scale = 512 / (width * height) ** 0.5
    # Each side within half a step of the photograph's side at an area of 512 squared.
    assert abs(w - max(32, width * scale)) <= 16 and abs(h - max(32, height * scale)) <= 16


@pytest.mark.parametrize(
    "size, target",
    [((2000, 2000), (512, 512)), ((3001, 2001), (640, 416)), ((1030, 4100), (256, 1024)), ((4899, 4899), (480, 480))],
    ids=["square", "landscape", "tall", "24mp-into-a-box"],
)
def test_the_halving_shrink_keeps_the_direct_area_resizes_geometry(sample, size, target):
    """Halved, then area-resized by the rest at the scale the sizes give: less than half a level
    from one area resize on average (the scale taken from the rounded halves instead puts the
    last step a fraction of a pixel off: 0.6 to 1.1 levels on the landscape and the 24 MP)."""
    from portrait_cutout.compose import shrink

    image = cv2.resize(sample, size, interpolation=cv2.INTER_CUBIC)
    direct = cv2.resize(image, target, interpolation=cv2.INTER_AREA)
    halved = shrink(image, *target)
    assert halved.shape == direct.shape
    assert np.mean(np.abs(halved.astype(int) - direct)) < 0.5


def test_the_box_does_not_change_the_matte(remover, sample):
    """A 1200x1600 box shrunk to 600x800 is the 600x800 result: the model never runs at the box."""
    large = remover.remove(sample, size=(1200, 1600))
    small = remover.remove(sample, size=(600, 800))
    assert large.shape == (1600, 1200, 3) and small.shape == (800, 600, 3)
    shrunk = cv2.resize(large, (600, 800), interpolation=cv2.INTER_AREA)
    assert np.mean(np.abs(shrunk.astype(int) - small)) <= 2
    assert abs(subject_fraction(shrunk) - subject_fraction(small)) <= 0.01


def test_a_large_photograph_has_smooth_edges(remover, sample):
    """Enlarged to 6000x4000, a row across the subject's edge ramps through many values: no blocks."""
    large = cv2.resize(sample, (6000, 4000), interpolation=cv2.INTER_CUBIC)
    alpha = remover.matte(large)
    assert alpha.shape == (4000, 6000) and alpha.min() >= 0 and alpha.max() <= 1
    row = alpha[2000]
    edge = np.flatnonzero((row > 0.05) & (row < 0.95))
    assert edge.size > 20
    ramp = row[edge[0] : edge[0] + 20]
    runs = np.diff(np.flatnonzero(np.diff(ramp) != 0))  # lengths of runs of equal values
    assert len(np.unique(ramp)) >= 15 and (runs.size == 0 or runs.max() <= 2)


def test_the_background_is_exactly_the_colour_and_the_subject_exactly_the_photograph(remover, sample):
    result = remover.remove(sample, background="#204080")
    alpha = remover.matte(sample)
    a8 = np.round(alpha * 255)
    assert (result[a8 == 0] == (0x80, 0x40, 0x20)).all()
    assert (result[a8 == 255] == sample[a8 == 255]).all()
    assert (a8 == 0).mean() > 0.2 and (a8 == 255).mean() > 0.2  # both regions are really there


@pytest.mark.parametrize(
    "model, expected",
    [("zeros", lambda v, bg: bg + 0 * v), ("ones", lambda v, bg: v), ("half", lambda v, bg: (v + bg) / 2),
     ("two", lambda v, bg: v), ("minus_one", lambda v, bg: bg + 0 * v)],
    ids=["matte-0", "matte-1", "matte-half-rounded", "above-1-clipped", "below-0-clipped"],
)
@pytest.mark.parametrize("background", ["white", (10, 200, 30)], ids=["white", "rgb-tuple"])
def test_composite_rounds_and_clips(constant, model, expected, background):
    image = photo(40, 30)
    result = constant[model].remove(image, background=background)
    bgr = np.array(parse_background(background).bgr, float)
    # Rounded to the nearest level; a tie at exactly .5 may go either way.
    assert np.abs(result - expected(image.astype(float), bgr)).max() <= 0.5


def test_transparent_keeps_the_photograph_and_the_matte_as_alpha(remover, sample):
    result = remover.remove(sample, background="transparent")
    assert result.shape == (*sample.shape[:2], 4)
    np.testing.assert_array_equal(result[..., :3], sample)
    np.testing.assert_array_equal(result[..., 3], np.round(remover.matte(sample) * 255).astype(np.uint8))


def test_mask_is_the_matte_in_8_bit(remover, sample):
    mask = remover.remove(sample, mask=True, size=(300, 600), align="center")
    assert mask.shape == (600, 300) and mask.dtype == np.uint8
    assert (mask[:100] == 0).all() and (mask[-100:] == 0).all()  # the bands are background


# -- the box fit ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "w, h, size, align, bottom, fit",
    [
        (800, 600, None, "auto", False, Fit(800, 600)),
        (800, 600, 400, "auto", False, Fit(400, 300)),
        (600, 800, 400, "auto", False, Fit(300, 400)),
        (800, 600, (400, 400), "auto", False, Fit(400, 300, 50, 50, 0, 0)),
        (800, 600, (400, 400), "auto", True, Fit(400, 300, 100, 0, 0, 0)),
        (800, 600, (400, 400), "center", True, Fit(400, 300, 50, 50, 0, 0)),
        (800, 600, (400, 400), "top", False, Fit(400, 300, 0, 100, 0, 0)),
        (800, 600, (400, 401), "center", False, Fit(400, 300, 51, 50, 0, 0)),
        (600, 800, (401, 400), "bottom", True, Fit(300, 400, 0, 0, 51, 50)),
        (21, 10, (300, 300), "center", False, Fit(300, 143, 79, 78, 0, 0)),
        (10000, 1, (512, 512), "center", False, Fit(512, 1, 256, 255, 0, 0)),
    ],
    ids=["none", "longer-side-landscape", "longer-side-portrait", "box-centred", "box-standing",
         "box-centre-forced", "box-top", "odd-padding-on-top", "side-bands-ignore-align", "enlarge-exact",
         "thin-strip-keeps-a-row"],
)
def test_plan_fit(w, h, size, align, bottom, fit):
    assert plan_fit(w, h, size, align, bottom) == fit


def test_a_half_length_portrait_stands_on_the_bottom_of_the_box(remover, sample):
    """The sample runs off its bottom edge: in a landscape box the band goes above, none below."""
    result = remover.remove(sample, size=(800, 400), background="black")
    assert result.shape == (400, 800, 3)
    assert (result[:, :200] == 0).all()  # the side bands
    column = result[:, 400]
    assert (column[-5:] != 0).any(axis=1).all()  # the subject reaches the box's bottom
    centred = remover.remove(sample, size=(400, 800), background="black", align="center")
    assert (centred[:200] == 0).all() and (centred[-200:] == 0).all()


# -- what callers hand in and get back ------------------------------------------------------------


@pytest.mark.parametrize("fmt", ["png", "jpg", "webp"])
def test_bytes_in_bytes_out_in_the_same_format(constant, fmt):
    ok, encoded = cv2.imencode("." + fmt, photo(40, 30))
    result = constant["ones"].remove(encoded.tobytes())
    assert isinstance(result, bytes)
    assert cv2.imdecode(np.frombuffer(result, np.uint8), cv2.IMREAD_COLOR).shape == (30, 40, 3)
    signatures = {"png": b"\x89PNG", "jpg": b"\xff\xd8", "webp": b"RIFF"}
    assert result.startswith(signatures[fmt])
    assert constant["ones"].remove(encoded.tobytes(), format="png", background="transparent").startswith(b"\x89PNG")


def test_text_options_are_read_as_the_commands_are(constant, tmp_path):
    path = tmp_path / "photo.png"
    cv2.imwrite(str(path), photo(64, 48))
    ones = constant["ones"]
    as_text = ones.remove(path.read_bytes(), size="60x40", background="navy", quality="90", format="webp")
    assert as_text == ones.remove(path.read_bytes(), size=(60, 40), background=(0, 0, 128), quality=90, format="webp")
    ones.remove_file(path, tmp_path / "box.png", size="600x800")
    ones.remove_file(path, tmp_path / "side.png", size=" 1024 ")
    assert cv2.imread(str(tmp_path / "box.png")).shape[:2] == (800, 600)
    assert cv2.imread(str(tmp_path / "side.png")).shape[:2] == (768, 1024)


def test_arrays_pillow_images_and_paths(constant, tmp_path):
    Image = pytest.importorskip("PIL.Image")
    image = photo(40, 30)
    ones = constant["ones"]
    np.testing.assert_array_equal(ones.remove(image), image)
    grey = ones.remove(image[..., 0])
    assert grey.shape == (30, 40, 3) and (grey == image[..., :1]).all()
    pil = Image.fromarray(image[..., ::-1].copy(), "RGB")
    out = ones.remove(pil, background="transparent")
    assert isinstance(out, Image.Image) and out.mode == "RGBA" and out.size == (40, 30)
    np.testing.assert_array_equal(np.asarray(out)[..., :3], image[..., ::-1])
    path = tmp_path / "photo.png"
    cv2.imwrite(str(path), image)
    np.testing.assert_array_equal(ones.remove(path), image)
    constant["half"].remove_file(path, tmp_path / "out.webp", background="transparent", size=20)
    assert cv2.imread(str(tmp_path / "out.webp"), cv2.IMREAD_UNCHANGED).shape == (15, 20, 4)


def test_a_pillow_image_is_turned_upright_by_its_exif_orientation(constant, tmp_path):
    Image = pytest.importorskip("PIL.Image")
    stored = photo(40, 30)  # a camera held upright stores the picture on its side, and says so
    exif = Image.Exif()
    exif[0x0112] = 6  # orientation: turn 90 degrees clockwise to show it
    path = tmp_path / "turned.jpg"
    Image.fromarray(stored[..., ::-1].copy(), "RGB").save(path, exif=exif, quality=95)
    ones = constant["ones"]
    upright = ones.remove(path.read_bytes())
    as_pillow = ones.remove(Image.open(path))
    assert as_pillow.size == (30, 40) and ones.remove(path).shape == (40, 30, 3)
    decoded = cv2.imdecode(np.frombuffer(upright, np.uint8), cv2.IMREAD_COLOR)
    assert decoded.shape == (40, 30, 3)
    # The same pixels as the file opened by path (re-encoding the bytes costs a little exactness).
    np.testing.assert_array_equal(np.asarray(as_pillow)[..., ::-1], ones.remove(path))


def jpeg_bytes():
    return cv2.imencode(".jpg", photo(64, 64))[1].tobytes()


@pytest.mark.parametrize(
    "image, error, message",
    [
        (jpeg_bytes()[:-500], ImageError, "truncated or damaged image"),
        (cv2.imencode(".png", photo(64, 64))[1].tobytes()[:-20], ImageError, "truncated or damaged image"),
        (b"GIF89a\x01\x00\x01\x00 not really", ImageError, "not an image that can be read"),
        (b"", ImageError, "not an image that can be read"),
        (np.zeros((4, 4, 2), np.uint8), ImageError, "1, 3 or 4 channels"),
        (np.zeros((4, 4, 3), np.float32), ImageError, "8-bit or 16-bit"),
        (12, TypeError, "expected a path, bytes"),
    ],
    ids=["truncated-jpeg", "truncated-png", "gif-header-only", "empty", "two-channels", "float-array",
         "not-an-image-kind"],
)
def test_bad_input_is_refused(constant, image, error, message):
    # The options' own refusals are tests/api/test_request.py's table.
    with pytest.raises(error, match=message):
        constant["ones"].remove(image)


def test_a_missing_file_raises_file_not_found(constant, tmp_path):
    with pytest.raises(FileNotFoundError):
        constant["ones"].remove(tmp_path / "missing.jpg")


def test_exact_gives_the_class_bytes(tmp_path):
    remover = Remover()
    ours, theirs = tmp_path / "ours.png", tmp_path / "theirs.png"
    remover.remove_file(SAMPLE, ours, exact=True, size=(384, 512))
    portrait_main.VantelPortraitMain(None)._image(SAMPLE, str(theirs), (384, 512))
    assert ours.read_bytes() == theirs.read_bytes()
    with open(SAMPLE, "rb") as file:
        data = remover.remove(file.read(), exact=True, size=(384, 512))
    assert cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR).tobytes() == cv2.imread(str(theirs)).tobytes()


def test_one_instance_serves_several_threads(remover, sample):
    same_from_threads(lambda: remover.remove(sample, size=(300, 400)), 6)


def test_refined_edges_change_only_the_partly_transparent_pixels(remover, sample):
    pytest.importorskip("pymatting")
    plain = remover.remove(sample, background="#204080")
    refined = remover.remove(sample, background="#204080", refine_edges=True)
    alpha = cv2.resize(remover._small_matte(sample), sample.shape[1::-1], interpolation=cv2.INTER_LINEAR)
    edge = (alpha > 0.05) & (alpha < 0.95)
    assert (refined[alpha >= 1] == plain[alpha >= 1]).all() and (refined[alpha <= 0] == plain[alpha <= 0]).all()
    assert np.mean(np.any(refined[edge] != plain[edge], axis=1)) > 0.5


# -- large JPEGs into small boxes, and whose pixels may be overwritten -----------------------------


@pytest.mark.parametrize(
    "width, height, size, reduce",
    [
        (3464, 3464, (640, 480), 4),  # 12 MP into VGA
        (4240, 2832, (640, 480), 4),
        (4899, 4899, 1600, 2),
        (2000, 2000, (640, 480), 2),
        (1000, 1000, (640, 480), 1),  # the model's input needs more than a half leaves
        (4899, 4899, (3000, 3000), 1),
    ],
)
def test_a_jpeg_is_decoded_smaller_only_with_room_to_spare(remover, width, height, size, reduce):
    assert remover._reduction(width, height, size) == reduce


@pytest.fixture(scope="module")
def large_jpeg(sample):
    """The sample at 4000 x 2667, stored turned a quarter (EXIF orientation 6 shows it upright)."""
    upright = cv2.resize(sample, (4000, 2667), interpolation=cv2.INTER_CUBIC)
    stored = cv2.rotate(upright, cv2.ROTATE_90_COUNTERCLOCKWISE)
    data = cv2.imencode(".jpg", stored, [cv2.IMWRITE_JPEG_QUALITY, 92])[1].tobytes()
    entry = b"\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00"
    payload = b"Exif\x00\x00II*\x00\x08\x00\x00\x00\x01\x00" + entry + b"\x00\x00\x00\x00"
    return data[:2] + b"\xff\xe1" + (len(payload) + 2).to_bytes(2, "big") + payload + data[2:]


@pytest.mark.parametrize(
    "options",
    [{"size": (300, 200)}, {"size": (300, 200), "background": "transparent"}, {"size": 400, "mask": True},
     {"size": (200, 300), "align": "top"}],
    ids=["box", "transparent", "longer-side-mask", "tall-box"],
)
def test_a_reduced_decode_gives_nearly_the_whole_decodes_cut_out(remover, large_jpeg, options):
    assert remover._reduction(4000, 2667, options["size"]) == 4
    whole = remover.cutout(cv2.imdecode(np.frombuffer(large_jpeg, np.uint8), cv2.IMREAD_COLOR), **options)
    reduced = remover._cut_photo(Photo(large_jpeg), Request.of(None, **options))
    assert reduced.image.shape == whole.image.shape
    assert np.mean(np.abs(reduced.image.astype(int) - whole.image)) < 1.0
    assert abs(reduced.subject - whole.subject) < 0.002
    assert remover.remove(large_jpeg, format="png", **options) == codec.encode(reduced.image, "png", None,
                                                                                 Photo(large_jpeg).metadata)


@pytest.mark.parametrize("size", [None, (40, 30), (80, 60)], ids=["own-size", "same-size-box", "enlarged"])
def test_the_callers_array_is_never_written(constant, size):
    image = photo(40, 30)
    before = image.copy()
    for name in ("half", "zeros", "ones"):
        result = constant[name].cutout(image, size=size).image
        assert np.array_equal(image, before)
        assert result is not image
        constant[name].remove(image, size=size, background="#102030")
        assert np.array_equal(image, before)
