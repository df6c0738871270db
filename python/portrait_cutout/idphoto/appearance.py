"""A standard's limits for the appearance checks (checks.py), as data: each standard carries
its own, and a standard may relax one (the US allows a smile with teeth)."""

from __future__ import annotations

from dataclasses import dataclass

# The checks on the face are measured with the face turned level and scaled so that the eyes'
# centres are this many pixels apart, whatever the photograph's size.
SPACING = 64


@dataclass(frozen=True)
class AppearanceLimits:
    """A standard's limits for the appearance checks; None: the standard does not ask for it.
    Angles in degrees, lengths as shares of the measure each names."""

    mouth_open: float | None = 0.15  # the lips' gap against the mouth's width, at most
    teeth: float | None = 0.01  # the teeth's area against the mouth's width squared, at most
    eyes_open: float | None = 0.13  # the lids' opening against the eye's width, at least
    gaze: float | None = 0.10  # the iris off the eye's middle, against the eye's width, at most
    yaw: float | None = 5.0  # ISO/IEC 19794-5's best practice: yaw and pitch within 5 degrees,
    pitch: float | None = 5.0  # roll within 8, at most either way
    roll: float | None = 8.0
    lighting: float | None = 1.20  # the brighter cheekbone against the darker, at most
    glare: float | None = 0.02  # share of the eyes' windows clipped white (beyond the face's own), at most
    background_shadow: float | None = 0.80  # the darkest side of the background against the brightest, at least
    exposure: float | None = 130.0  # the face's highlights (its 99th percentile, 8-bit), at least
    clipping: float | None = 0.02  # share of the face clipped white or black, at most
    sharpness: float | None = 0.50  # the detail a blur takes away, at SPACING pixels between the eyes, at least
    resolution: float | None = 90.0  # ISO: pixels between the eyes' centres in the photograph, at least
    runs_out: float | None = 0.5  # mm of the subject cut by the photograph's edge on the print, at most
    other_faces: float | None = 0.0  # other faces in the ID photo, at most
