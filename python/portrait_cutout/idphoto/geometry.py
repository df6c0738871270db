"""Where the head is and where it goes: the top of the hair from the matte, the top of the skull
from the landmarks, the head's width across its hair and ears from the matte, then the one
affine map from the photograph's pixels to the ID photo's (turned so the eyes are level, scaled
to the head height the standard measures, the eye line and the crown placed, the head centred)."""

from __future__ import annotations

import math
from dataclasses import dataclass

import cv2
import numpy as np

from .face import Face
from .standards import MM_PER_INCH, Standard
from .warp import sample

# Above the eye line, the crown is looked for within this many eye-to-chin distances.
CROWN_SEARCH = 3.5
# The crown lies above the eye line by about this many eye-to-chin distances (measured on
# portraits with short and with full hair: 1.0 to 1.25); used only where the photograph cuts
# the head off, and never placing the crown below what the photograph shows.
CROWN_ESTIMATE = 1.15
# The crown is the top of the matte within this half-width (in cheek-to-cheek widths) of the
# face's centre line: the hair over the head, not the shoulders beside it.
CROWN_BAND = 0.5
# A crown closer above the eyes than this (in eye-to-chin distances) is the matte missing the head.
MIN_CROWN = 0.6
CROWN_ROWS = 480  # the resolution the matte is looked at for the crown
# The top of the skull lies above the eye line by about this many eye-to-chin distances, as
# worked out from average adult head height (vertex to chin) and face height (nasion to chin)
# in anthropometric surveys (Farkas's: about 1.06 for men, 1.08 for women); not calibrated on
# photographs whose skull is known. Standards that leave the hair out (ICAO, France, Canada)
# measure to it; where the hair is flat the matte's top is lower, and is used.
SKULL_ABOVE_EYES = 1.07
# The head's width is the matte's, ears and hair included, from the top of the hair down to
# this many eye-to-chin distances below the eye line (the ears' lower end), looked for within
# this half-width (in cheek-to-cheek widths) of the eyes' centre; it may move the head's centre
# off the eyes' by at most HEAD_SHIFT widths (more is the matte joining something else).
HEAD_ROWS_BELOW = 0.5
HEAD_BAND = 1.5
HEAD_SHIFT = 0.4
HEAD_SAMPLES = 240


@dataclass(frozen=True)
class Head:
    """The head in the eye-level frame: the photograph turned about the eyes' centre by `roll`.
    Distances in photograph pixels, measured along the turned vertical."""

    centre: tuple[float, float]  # the eyes' centre in the photograph
    roll: float  # degrees the eye line is tilted in the photograph (Face.roll)
    chin: float  # the chin below the eye line
    crown: float  # the top of the hair above the eye line
    crown_seen: str  # "matte"; "cut": the photograph cuts off the top of the head; "unclear":
    # the matte shows no head above the eyes. Either of the last two: the crown is estimated.
    skull: float = 0.0  # the top of the skull above the eye line (estimated; never above the hair)
    centre_offset: float = 0.0  # the head's centre (hair and ears) right of the eyes' centre, level frame
    width: float = 0.0  # the face's width, cheek to cheek

    @property
    def height(self) -> float:
        return self.chin + self.crown

    def to(self, crown: str) -> float:
        """The crown a standard measures to ("hair" or "skull") above the eye line."""
        return self.crown if crown == "hair" else self.skull


def level_matrix(centre: np.ndarray, roll: float) -> np.ndarray:
    """Photograph pixels to the eye-level frame (origin at the eyes' centre, eyes on y = 0)."""
    a = math.radians(roll)
    cos, sin = math.cos(a), math.sin(a)
    rot = np.array([[cos, sin], [-sin, cos]])
    return np.column_stack([rot, -rot @ centre])


def compose(outer: np.ndarray, inner: np.ndarray) -> np.ndarray:
    full = lambda m: np.vstack([m, [0.0, 0.0, 1.0]])  # noqa: E731
    return (full(outer) @ full(inner))[:2]


def small_to_photo(small_shape: tuple[int, ...], photo_shape: tuple[int, ...]) -> np.ndarray:
    """The matte's pixels (at the model's working size) to the photograph's, pixel centres kept."""
    fy, fx = photo_shape[0] / small_shape[0], photo_shape[1] / small_shape[1]
    return np.array([[fx, 0, fx / 2 - 0.5], [0, fy, fy / 2 - 0.5]])


def measure_head(face: Face, matte: np.ndarray, photo_shape: tuple[int, ...]) -> Head:
    """The chin from the landmarks; the crown from the matte (at its working size), as the
    first row above the eyes in which no pixel near the face's centre line is subject."""
    roll = face.roll
    centre = face.eyes_centre
    to_level = level_matrix(centre, roll)
    chin = float((to_level[:, :2] @ face.chin + to_level[:, 2])[1])
    chin = max(chin, 1.0)
    half_band = CROWN_BAND * face.width
    top = CROWN_SEARCH * chin
    k = CROWN_ROWS / top  # search window pixels per photograph pixel
    width = max(3, math.ceil(2 * half_band * k))
    # Window pixel (u, v) <- level frame (u / k - half_band, v / k - top).
    to_window = np.array([[k, 0, k * half_band], [0, k, k * top]])
    matrix = compose(to_window, compose(to_level, small_to_photo(matte.shape, photo_shape)))
    size = (width, CROWN_ROWS + 1)
    window = sample(matte, matrix, size, border=cv2.BORDER_CONSTANT, interpolation=cv2.INTER_LINEAR)
    inside = sample(np.ones(matte.shape, np.float32), matrix, size, border=cv2.BORDER_CONSTANT,
                    interpolation=cv2.INTER_LINEAR)
    subject = window >= 0.5
    rows = subject.any(axis=1)
    crown_row: float | None = None
    in_photo = True
    for row in range(CROWN_ROWS, -1, -1):  # from the eye line upwards
        if not rows[row]:
            crown_row = row + 0.5
            break
        above = row - 1
        if above < 0 or (inside[above][subject[row]] < 0.5).any():
            in_photo = False
            crown_row = float(row)
            break
    assert crown_row is not None
    crown = top - crown_row / k
    seen = "matte" if in_photo else "cut"
    if crown < MIN_CROWN * chin:
        seen = "unclear"
    if seen != "matte":
        crown = max(crown, CROWN_ESTIMATE * chin)
    skull = min(crown, SKULL_ABOVE_EYES * chin)
    middle = _head_centre(matte, photo_shape, to_level, chin, crown, face.width)
    return Head((float(centre[0]), float(centre[1])), roll, chin, crown, seen, skull, middle, face.width)


def _head_centre(matte: np.ndarray, photo_shape: tuple[int, ...], to_level: np.ndarray, chin: float, crown: float,
                 face_width: float) -> float:
    """The middle of the head's extent across, hair and ears included, from the matte: in each
    row from the top of the hair to the ears' lower end, the run of subject through the eyes'
    column (or the face's, below it); its offset right of the eyes' centre in the level frame."""
    half = HEAD_BAND * face_width
    top, bottom = crown, HEAD_ROWS_BELOW * chin
    k = HEAD_SAMPLES / (top + bottom)
    width = max(3, math.ceil(2 * half * k))
    to_window = np.array([[k, 0, k * half], [0, k, k * top]])
    matrix = compose(to_window, compose(to_level, small_to_photo(matte.shape, photo_shape)))
    window = sample(matte, matrix, (width, HEAD_SAMPLES + 1), border=cv2.BORDER_CONSTANT,
                    interpolation=cv2.INTER_LINEAR) >= 0.5
    middle = width // 2
    lefts, rights = [], []
    for row in window:
        if not row[middle]:
            continue
        # The run through the middle column: from the last background pixel left of it to the
        # first right of it.
        left = np.flatnonzero(~row[:middle])
        right = np.flatnonzero(~row[middle:])
        lefts.append(left[-1] + 1 if left.size else 0)
        rights.append(middle + right[0] if right.size else width)
    if not lefts:
        return 0.0
    offset = ((min(lefts) + max(rights)) / 2 - width / 2) / k
    return float(np.clip(offset, -HEAD_SHIFT * face_width, HEAD_SHIFT * face_width))


@dataclass(frozen=True)
class Placement:
    """The ID photo's layout, and the map from the photograph to it."""

    matrix: np.ndarray  # 2 x 3, photograph pixels -> ID-photo pixels
    size_px: tuple[int, int]
    scale: float  # ID-photo pixels per photograph pixel
    head_mm: float  # chin to the crown the standard measures to
    eye_mm: float  # the eye line above the bottom edge
    top_mm: float  # the top of the hair below the top edge
    fits: bool  # False: the standard's eye-line, top-margin and chin ranges cannot all be met by this head
    chin_mm: float = 0.0  # the chin above the bottom edge
    head_width_mm: float = 0.0  # the face's width, cheek to cheek
    width_fits: bool = True  # False: no head height in the standard's range gives a width in its range


def _scale(head: Head, standard: Standard, per_mm: float) -> tuple[float, bool]:
    """ID-photo pixels per photograph pixel: the head (to the standard's crown) the middle of the
    standard's range, moved within that range as far as needed to bring the face's width into
    the standard's range, and, where the standard counts the hair, so that voluminous hair does
    not bring the face (to the skull) below the range's least. With whether the width fits."""
    height = head.chin + head.to(standard.crown)
    lo, hi = (mm * per_mm / height for mm in standard.head_mm)
    width_fits = True
    if standard.head_width_mm is not None and head.width > 0:
        w_lo, w_hi = (mm * per_mm / head.width for mm in standard.head_width_mm)
        if max(lo, w_lo) <= min(hi, w_hi):
            lo, hi = max(lo, w_lo), min(hi, w_hi)
        else:
            width_fits = False
    scale = min(max(standard.head_target * per_mm / height, lo), hi)
    if standard.crown == "hair":
        scale = max(scale, min(standard.head_mm[0] * per_mm / (head.chin + head.skull), hi))
    return scale, width_fits


def _eye_line(standard: Standard, height_mm: float, crown_mm: float, chin_mm: float) -> tuple[float, float]:
    """The eye line's heights above the bottom edge that the eye-line, top-margin and chin ranges
    all allow (least, most): empty where they do not meet. crown_mm: the eye line to the top
    that the top margin is measured to; chin_mm: the eye line to the chin."""
    eye_lo, eye_hi = standard.eye_range
    top_lo, top_hi = standard.top_range
    chin_lo, chin_hi = standard.chin_range
    lo = max(eye_lo, height_mm - crown_mm - top_hi, chin_lo + chin_mm)
    hi = min(eye_hi, height_mm - crown_mm - top_lo, chin_hi + chin_mm)
    return lo, hi


def place(head: Head, standard: Standard, dpi: float) -> Placement:
    """Scaled so that the head is the middle of the standard's range (_scale); the eye line at
    the middle of the heights that the eye-line, top-margin and chin ranges allow; the head's
    centre, hair and ears included, on the vertical centre line."""
    dpi = standard.dpi_for(dpi)
    w_px, h_px = standard.size_px(dpi)
    per_mm = dpi / MM_PER_INCH
    height_mm = h_px / per_mm  # the height the pixels really have
    scale, width_fits = _scale(head, standard, per_mm)
    to_mm = scale / per_mm
    hair_mm, chin_mm = head.crown * to_mm, head.chin * to_mm  # from the eye line, in the result
    lo, hi = _eye_line(standard, height_mm, hair_mm, chin_mm)
    if lo > hi and standard.crown == "skull":
        # A standard that leaves the hair out lets voluminous hair run out at the top rather
        # than the head leave its place: the top margin kept above the skull.
        lo, hi = _eye_line(standard, height_mm, head.skull * to_mm, chin_mm)
    eye_mm = (lo + hi) / 2  # where the ranges do not meet, halfway between them
    # ID-photo pixel = scale * level frame + (the centre column, the eye line's row), pixel
    # centres; the head's centre, not the eyes', on the centre column.
    target = np.array([w_px / 2 - 0.5 - head.centre_offset * scale, h_px - eye_mm * per_mm - 0.5])
    level = level_matrix(np.array(head.centre), head.roll)
    matrix = np.column_stack([scale * level[:, :2], scale * level[:, 2] + target])
    return Placement(matrix, (w_px, h_px), scale, (head.chin + head.to(standard.crown)) * to_mm, eye_mm,
                     height_mm - eye_mm - hair_mm, lo <= hi, eye_mm - chin_mm, head.width * to_mm, width_fits)


def padded_sides(matrix: np.ndarray, size_px: tuple[int, int], photo_shape: tuple[int, ...]) -> tuple[str, ...]:
    """The ID photo's edges along which some pixels lie beyond the photograph (filled with the
    background)."""
    inverse = cv2.invertAffineTransform(matrix)
    w, h = size_px
    corners = {"tl": (0, 0), "tr": (w - 1, 0), "bl": (0, h - 1), "br": (w - 1, h - 1)}
    ph, pw = photo_shape[:2]

    def inside(name: str) -> bool:
        x, y = inverse[:, :2] @ np.array(corners[name], float) + inverse[:, 2]
        return -0.5 <= x <= pw - 0.5 and -0.5 <= y <= ph - 0.5

    sides = {"top": ("tl", "tr"), "bottom": ("bl", "br"), "left": ("tl", "bl"), "right": ("tr", "br")}
    return tuple(side for side, ends in sides.items() if not all(inside(e) for e in ends))
