"""The composite over a colour: every row and column, exact ends, and the solid columns copied
with the bytes that blending every pixel gives."""

import cv2
import numpy as np
import pytest

from conftest import SAMPLE
from portrait_cutout import compose
from portrait_cutout.compose import MIN_RUN, PARALLEL_STRIP_ROWS, SOLID, STRIP_ROWS, composite, parse_background


def blend_everywhere(image, alpha, background):
    """Every pixel blended: the composite as it was before solid columns were copied."""
    behind = np.empty_like(image)
    behind[...] = np.array(background.bgr, np.uint8)
    return cv2.blendLinear(image, behind, alpha, (1.0 - alpha).astype(np.float32))


@pytest.mark.parametrize(
    "height, width",
    [(1, 1), (4, 1), (1, 5), (STRIP_ROWS - 1, 7), (STRIP_ROWS, 3), (STRIP_ROWS + 1, 9), (3 * STRIP_ROWS + 17, 40)],
    ids=["one-pixel", "one-column", "one-row", "strip-minus-one", "one-strip", "strip-plus-one", "several-strips"],
)
def test_composite_matches_the_blend_everywhere(height, width):
    rng = np.random.default_rng(height * 1000 + width)
    image = rng.integers(0, 256, (height, width, 3), np.uint8)
    alpha = rng.random((height, width), dtype=np.float32)
    alpha[alpha < 0.25] = 0
    alpha[alpha > 0.75] = 1
    background = parse_background("#1f3a93")
    result = composite(image, alpha, background)
    a = alpha[..., None].astype(np.float64)
    expected = a * image + (1 - a) * np.array(background.bgr, np.float64)
    assert result.shape == image.shape and result.dtype == np.uint8
    assert np.abs(result - expected).max() <= 0.51  # rounded, in float32
    assert np.array_equal(result[alpha == 1], image[alpha == 1])
    assert (result[alpha == 0] == background.bgr).all()


def test_blending_rounds_to_the_ends_within_solid_of_them():
    """What copying the solid columns rests on, for every pair of 8-bit values: blendLinear's
    result is exactly the background for alpha up to SOLID (and half as much again, a margin)
    and exactly the photograph from 1 - SOLID, and for alpha a hair above 1."""
    photo, behind = np.meshgrid(np.arange(256, dtype=np.uint8), np.arange(256, dtype=np.uint8))
    photo = np.repeat(photo[..., None], 3, axis=2)
    behind = np.repeat(behind[..., None], 3, axis=2)
    near = np.concatenate([[0.0, 1e-30, 1e-7], np.linspace(0, 1.5 * SOLID, 25)]).astype(np.float32)
    for low in near:
        for value, expected in ((low, behind), (np.float32(1) - low, photo), (np.nextafter(np.float32(1), 2), photo)):
            alpha = np.full((256, 256), value, np.float32)
            assert np.array_equal(cv2.blendLinear(photo, behind, alpha, (1.0 - alpha).astype(np.float32)), expected)


def portrait_matte(height, width, seed=0):
    """A matte like the model's: a soft-edged subject, exact zeros and ones, and values just
    either side of SOLID near both ends."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    r = np.hypot((x - width * 0.5) / max(width * 0.3, 1), (y - height * 0.7) / max(height * 0.45, 1))
    matte = 1 / (1 + np.exp((r - 1) * 12))
    matte[rng.random(matte.shape) < 0.02] = SOLID * 1.01
    matte[rng.random(matte.shape) < 0.02] = 1 - SOLID * 0.99
    matte[matte < 1e-4] = 0
    matte[matte > 1 - 1e-6] = 1
    return matte.astype(np.float32)


@pytest.fixture(scope="module")
def sample_matte():
    """The bundled model's matte of the sample photograph, at the model's working size."""
    from portrait_cutout import Remover

    return Remover(backend="onnxruntime", threads=1)._small_matte(cv2.imread(SAMPLE))


@pytest.fixture(params=[1, 4], ids=["sequential", "strips-in-parallel"])
def strips(request, monkeypatch):
    """OpenCV on one thread, or on four with even the smallest photograph's strips shared out."""
    saved = cv2.getNumThreads()
    cv2.setNumThreads(request.param)
    if request.param > 1:
        monkeypatch.setattr(compose, "PARALLEL_PIXELS", 0)
    yield request.param
    cv2.setNumThreads(saved)


@pytest.mark.parametrize("in_place", [False, True], ids=["new-array", "in-place"])
@pytest.mark.parametrize(
    "height, width, matte_size",
    [
        (1, 1, (1, 1)),
        (3, 1, (5, 2)),
        (1, 301, (4, 40)),
        (STRIP_ROWS + 1, MIN_RUN - 1, (9, 3)),
        (STRIP_ROWS * 2, MIN_RUN, (20, 20)),
        (STRIP_ROWS * 3 - 1, MIN_RUN + 1, (30, 5)),
        (PARALLEL_STRIP_ROWS + 1, 33, (40, 12)),
        (333, 517, (160, 96)),
        (1601, 1203, (512, 384)),
        (150, 90, (512, 384)),
    ],
    ids=["one-pixel", "one-column", "one-row", "narrower-than-a-run", "a-run-wide", "a-run-and-one",
         "a-shared-strip-and-one", "enlarged-3x", "enlarged-to-2mp", "shrunk"],
)
def test_copied_columns_give_the_blend_everywhere_bytes(height, width, matte_size, in_place, sample_matte, strips):
    mh, mw = matte_size
    small = cv2.resize(sample_matte, (mw, mh), interpolation=cv2.INTER_AREA) if mh * mw >= 400 else portrait_matte(mh, mw)
    small = np.clip(small, 0, 1)
    for matte in (small, portrait_matte(mh, mw, seed=1)):
        alpha = cv2.resize(matte, (width, height), interpolation=cv2.INTER_LINEAR)
        image = np.random.default_rng(width).integers(0, 256, (height, width, 3), np.uint8)
        for colour in ("white", "#1f3a93", "black"):
            background = parse_background(colour)
            expected = blend_everywhere(image, alpha, background)
            target = image.copy() if in_place else None
            source = target if in_place else image
            result = composite(source, alpha, background, out=target)
            assert np.array_equal(result, expected)
            if in_place:
                assert result is target


def test_the_sample_at_24_megapixels_gives_the_blend_everywhere_bytes(sample_matte, strips):
    """The real matte enlarged to 4899 x 4899: most columns of most strips are copied."""
    image = cv2.resize(cv2.imread(SAMPLE), (4899, 4899), interpolation=cv2.INTER_LINEAR)
    alpha = cv2.resize(sample_matte, (4899, 4899), interpolation=cv2.INTER_LINEAR)
    background = parse_background("white")
    expected = blend_everywhere(image, alpha, background)
    assert np.array_equal(composite(image, alpha, background), expected)
    assert np.array_equal(composite(image, alpha, background, out=image), expected)


def test_transparent_keeps_the_photograph_and_puts_the_matte_in_alpha():
    image = np.random.default_rng(3).integers(0, 256, (40, 1, 3), np.uint8)
    alpha = np.linspace(0, 1, 40, dtype=np.float32).reshape(40, 1)
    result = composite(image, alpha, parse_background("transparent"), out=image)
    assert result.shape == (40, 1, 4)
    assert np.array_equal(result[..., :3], image)
    assert np.array_equal(result[..., 3], np.round(alpha * 255).astype(np.uint8))
