"""The composite over a colour, blended strip by strip: every row and column, exact ends."""

import numpy as np
import pytest

from portrait_cutout.compose import STRIP_ROWS, composite, parse_background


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
