"""Edge colours: foreground estimation takes the old background out of partly transparent edges."""

import numpy as np
import pytest

pytest.importorskip("pymatting")

from portrait_cutout.edges import refine_foreground  # noqa: E402


@pytest.fixture
def blended():
    """A red subject blended over green with a soft vertical edge, and its matte."""
    h, w = 300, 400
    ramp = np.clip((np.arange(w, dtype=np.float32) - 150) / 100, 0, 1)
    alpha = np.tile(ramp, (h, 1))
    red, green = np.array([0, 0, 220], np.float32), np.array([0, 200, 0], np.float32)  # BGR
    image = alpha[..., None] * red + (1 - alpha[..., None]) * green
    return np.rint(image).astype(np.uint8), alpha, red


@pytest.mark.parametrize("pixels", [10**6, 100 * 100], ids=["full-size", "estimated-smaller"])
def test_background_colour_is_taken_out_of_the_edge(blended, pixels):
    image, alpha, red = blended
    refined = refine_foreground(image, alpha, pixels)
    band = (alpha > 0.2) & (alpha < 0.8)
    before = np.abs(image[band].astype(np.float32) - red).mean()
    after = np.abs(refined[band].astype(np.float32) - red).mean()
    assert before > 60
    assert after < 20
    opaque = alpha >= 1
    assert np.array_equal(refined[opaque], image[opaque])


def test_mismatched_matte_is_refused(blended):
    image, alpha, _ = blended
    with pytest.raises(ValueError, match="does not match"):
        refine_foreground(image, alpha[:-1])
    with pytest.raises(ValueError, match="8-bit BGR"):
        refine_foreground(image.astype(np.float32), alpha)
