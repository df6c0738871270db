"""Edge colours: the old background's colour taken out of hair and edges by foreground
estimation (pymatting's multilevel estimator), for an opt-in option of the cut-out.

Needs the optional extra `edges` (pymatting, which brings numba)."""

from __future__ import annotations

import math

import cv2
import numpy as np

# The estimate runs at about this many pixels: the matte comes from the model's working size
# (about 512 by 512), so its edges carry no finer detail than this, and the cost stays about
# the same at any photograph's size.
ESTIMATE_PIXELS = 1024 * 1024


def refine_foreground(image: np.ndarray, alpha: np.ndarray, pixels: int = ESTIMATE_PIXELS) -> np.ndarray:
    """The subject's own colours where the matte is partly transparent.

    `image` is 8-bit BGR, `alpha` float32 in 0..1 of the same height and width. Returns an 8-bit
    BGR image to composite with `alpha` in place of `image`: equal to it where alpha is 1, with
    the background's colour estimated out where alpha lies between 0 and 1."""
    from pymatting import estimate_foreground_ml  # type: ignore[import-untyped,import-not-found,unused-ignore]

    if image.ndim != 3 or image.shape[2] != 3 or image.dtype != np.uint8:
        raise ValueError("image must be an 8-bit BGR array of shape (height, width, 3)")
    if alpha.shape != image.shape[:2]:
        raise ValueError(f"alpha of shape {alpha.shape} does not match the image's {image.shape[:2]}")
    h, w = alpha.shape
    scale = min(1.0, math.sqrt(pixels / (w * h)))
    size = (max(1, round(w * scale)), max(1, round(h * scale)))
    small = cv2.resize(image, size, interpolation=cv2.INTER_AREA) if scale < 1 else image
    small_alpha = cv2.resize(alpha, size, interpolation=cv2.INTER_AREA) if scale < 1 else alpha
    rgb = cv2.cvtColor(small, cv2.COLOR_BGR2RGB).astype(np.float32) * np.float32(1 / 255)
    foreground = estimate_foreground_ml(rgb, np.clip(small_alpha, 0.0, 1.0).astype(np.float32), n_big_iterations=1)
    # Only the correction is enlarged, so the photograph keeps its own detail; it is smooth,
    # as the matte is at this scale.
    correction = cv2.cvtColor(foreground * np.float32(255) - rgb * np.float32(255), cv2.COLOR_RGB2BGR)
    correction = np.rint(correction).astype(np.int16)
    if scale < 1:
        correction = cv2.resize(correction, (w, h), interpolation=cv2.INTER_LINEAR)
    refined = cv2.add(image, correction, dtype=cv2.CV_8U)
    # Where the subject is opaque the photograph stays exactly as it is.
    cv2.copyTo(image, (alpha >= 1.0).view(np.uint8), refined)
    return refined


__all__ = ["refine_foreground", "ESTIMATE_PIXELS"]
