"""The ID photo's subject made clean at the ID photo's own size: whatever of the matte is not
joined to the person (another person beside, a flag, a patch of the old background) taken out,
and the old background's colour estimated out of the hair and the edges, as refine_edges does
for a cut-out (here by default: at a few hundred thousand pixels it costs some tens of
milliseconds, and an ID photo is judged at its edges)."""

from __future__ import annotations

import importlib.util

import cv2
import numpy as np

from ..compose import Background
from ..errors import install_hint
from .errors import Notice
from .standards import Standard

# The matte is split into pieces where it falls below this: fainter pixels join nothing.
JOIN_ALPHA = 0.1
# The pixels this close to the person's piece stay (the soft rim of its edge, below JOIN_ALPHA).
RIM_PX = 2


def keep_subject(alpha: np.ndarray, seeds: list[tuple[float, float]]) -> tuple[np.ndarray, float]:
    """The matte with only the pieces that hold one of `seeds` (x, y: the face, the body below
    it) and their soft rims, and the share of the matte's weight taken out. Another person,
    whole or in part, the edge of a flag or a chair the model took for the subject: all are
    pieces of their own; so are the faint veils a matte leaves over the background, which would
    show as a haze on the ID photo's plain colour."""
    solid = (alpha >= JOIN_ALPHA).view(np.uint8)
    count, labels = cv2.connectedComponents(solid, connectivity=8)
    if count < 2:
        return alpha, 0.0
    h, w = alpha.shape
    kept = set()
    for x, y in seeds:
        col, row = int(round(x)), int(round(y))
        if 0 <= row < h and 0 <= col < w and labels[row, col]:
            kept.add(int(labels[row, col]))
    if not kept:
        return alpha, 0.0
    mask = np.isin(labels, list(kept)).view(np.uint8)
    size = 2 * RIM_PX + 1
    mask = cv2.dilate(mask, cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (size, size)))
    total = float(alpha.sum())
    cleaned = np.where(mask.view(bool), alpha, np.float32(0)).astype(np.float32)
    return cleaned, (total - float(cleaned.sum())) / total if total else 0.0


def edges_available() -> bool:
    return importlib.util.find_spec("pymatting") is not None


EDGES_NOTICE = Notice(
    "edges-unrefined",
    "the old background's colour is left in the hair and edges (pymatting is not installed): "
    f"{install_hint('edges')} to have it taken out",
)


def clean_colours(photo: np.ndarray, alpha: np.ndarray) -> tuple[np.ndarray, Notice | None]:
    """The subject's own colours where the matte is partly transparent (pymatting's estimate at
    the ID photo's size), or the photo as it is and a notice when pymatting is not installed."""
    if not edges_available():
        return photo, EDGES_NOTICE
    from ..edges import refine_foreground

    return refine_foreground(photo, alpha), None


def background_notice(standard: Standard, background: Background, given: bool) -> Notice | None:
    """A notice when a background given is not one of those the standard takes."""
    if not given:
        return None
    takes = " or ".join(standard.backgrounds)
    if background.colour is None:
        return Notice("background", f"a transparent background is not what {standard.title} takes ({takes}): "
                                    "use it only to put the subject on an allowed colour yourself, or give one")
    if standard.takes(background.colour):
        return None
    shown = "#{:02x}{:02x}{:02x}".format(*background.colour)
    return Notice("background", f"the background {shown} is not one that {standard.title} takes ({takes}): "
                                f"give one of those, or leave the background out for the standard's {standard.background}")
