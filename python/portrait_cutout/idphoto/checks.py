"""How the person looks in an ID photo, measured: expression, eyes, gaze, pose, light, sharpness,
resolution, the photograph running out, a second face. Each check gives its value, the limit of
the standard and a verdict; a failed one is a Notice, refused under strict like the others.

Everything is measured from the face's landmarks and simple statistics of the photograph's
pixels in a few small windows: the face turned level and scaled so that the eyes are SPACING
pixels apart (whatever the photograph's size, so that one limit holds for every photograph), and
the matte and the photograph around the head at a low resolution. The landmark model has no
iris points: the iris is found as the eye's darkest pixels.

The limits were calibrated on the sample and variants of it with known faults, and on official
portraits (bench/idphoto_checks.py, docs/id-photos.md's "Appearance checks").
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import cv2
import numpy as np

from .appearance import SPACING, AppearanceLimits
from .errors import Notice
from .face import FACE_SCORE, Face
from .geometry import Head, Placement, compose, level_matrix, small_to_photo
from .standards import MM_PER_INCH, Standard
from .warp import sample

# The face's window: turned level, the eyes SPACING pixels apart; from the eyes' centre it
# reaches WINDOW_X spacings to each side, WINDOW_UP above and WINDOW_DOWN below.
WINDOW_X, WINDOW_UP, WINDOW_DOWN = 1.5, 1.3, 2.1

# Indices into the 468 landmarks ("left" is the image's left, the subject's right).
INNER_LIPS = (78, 191, 80, 81, 82, 13, 312, 311, 310, 415, 308, 324, 318, 402, 317, 14, 87, 178, 88, 95)
MOUTH_CORNERS = (78, 308)
LIPS_MIDDLE = (13, 14)
EYE_CONTOURS = (
    (33, 246, 161, 160, 159, 158, 157, 173, 133, 155, 154, 153, 145, 144, 163, 7),
    (263, 466, 388, 387, 386, 385, 384, 398, 362, 382, 381, 380, 374, 373, 390, 249),
)
EYE_CORNERS = ((33, 133), (263, 362))  # outer, inner
EYE_LIDS = (((160, 144), (159, 145), (158, 153)), ((387, 373), (386, 374), (385, 380)))  # upper, lower
# The cheekbones below the eyes: lit by whatever lights the face, clear of the smile's folds.
CHEEKS = ((117, 118, 50, 101, 36, 205), (346, 347, 280, 330, 266, 425))
CHEEK_RADIUS = 0.18  # eye spacings
FACE_OVAL = (10, 338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288, 397, 365, 379, 378, 400, 377, 152, 148,
             176, 149, 150, 136, 172, 58, 132, 93, 234, 127, 162, 21, 54, 103, 67, 109)
FOREHEAD_TOP, CHIN = 10, 152
LEFT_CHEEK, RIGHT_CHEEK = 234, 454

FRAME_SIDE = 192  # the ID photo's frame is looked at for other faces at this longer side, pixels
BACKGROUND_ROWS = 96  # the window around the head for the background, rows
CLIPPED_HIGH, CLIPPED_LOW = 250, 5  # 8-bit levels: every channel at or above / at or below
GLARE_HIDES = 0.1  # an eye with more of it clipped white than this does not show where it looks
HIGHLIGHTS = 99  # the percentile of the face's levels that tells its exposure


# What each check is: its name (as in the report), the notice's kind when it fails, its unit,
# which way its limit bounds it ("most", "least", or "either": within the limit either way, the
# sides the sign tells), what the value says, and what to do. Its limit is the standard's
# AppearanceLimits field of the same name.
@dataclass(frozen=True)
class _About:
    kind: str
    unit: str
    bound: str
    what: str
    advice: str
    sides: tuple[str, str] = ("", "")  # for "either": what a negative and a positive value mean


ABOUT = {
    "mouth-open": _About("mouth-open", "", "most", "the lips are apart by {v:.2f} of the mouth's width",
                         "take the photograph with the mouth closed"),
    "teeth": _About("teeth-showing", "", "most", "teeth show ({v:.3f} of the mouth's width squared)",
                    "take the photograph with a neutral expression, the lips closed"),
    "eyes-open": _About("eyes-closed", "", "least", "the eyes are open only {v:.2f} of their width",
                        "take the photograph with both eyes open"),
    "gaze": _About("gaze", "", "either", "the eyes look to the picture's {side} ({v:.2f} of the eye's width off "
                   "its middle)", "take the photograph looking straight into the camera", ("left", "right")),
    "yaw": _About("not-frontal", "deg", "either", "the face is turned {v:.0f} degrees to the picture's {side}",
                  "take the photograph facing the camera squarely", ("left", "right")),
    "pitch": _About("not-frontal", "deg", "either", "the face is tilted {v:.0f} degrees {side}",
                    "take the photograph with the camera at eye level and the head upright", ("up", "down")),
    "roll": _About("head-tilted", "deg", "either", "the head leans {v:.0f} degrees to the picture's {side} "
                   "(levelled, but the shoulders stay tilted)", "take the photograph with the head upright",
                   ("left", "right")),
    "lighting": _About("uneven-light", "ratio", "most", "one cheek is {v:.2f} times as bright as the other",
                       "take the photograph with even light on both sides of the face"),
    "glare": _About("glare", "share", "most", "glare or a hot spot covers {p} of the eyes' region",
                    "take the photograph without glasses, or with the light moved so that nothing shines in them"),
    "background-shadow": _About("background-shadow", "ratio", "least", "the background beside the head is darker "
                                "on the {side} ({v:.2f} of the brightest side): a shadow may stay at the edge",
                                "take the photograph against a plain, evenly lit background with no shadow behind "
                                "the head"),
    "exposure": _About("exposure", "level", "least", "the face is dark (its highlights at {v:.0f} of 255)",
                       "take the photograph with more light on the face"),
    "clipping": _About("clipping", "share", "most", "{p} of the face is clipped to white or black",
                       "take the photograph with less light on the face (or more, where it is black)"),
    "sharpness": _About("blurred", "", "least", "the face is soft (sharpness {v:.2f})",
                        "take the photograph in focus, holding the camera still"),
    "resolution": _About("low-resolution", "px", "least", "the eyes are {v:.0f} pixels apart in the photograph",
                         "take the photograph closer or with more pixels"),
    "runs-out": _About("runs-out", "mm", "most", "the photograph ends across the subject ({v:.1f} mm of the print, "
                       "most on the {side})", "take the photograph with more room around the head and shoulders"),
    "other-faces": _About("second-face", "count", "most", "{v:.0f} other face(s) in the ID photo",
                          "take the photograph of one person alone"),
}
CHECK_NAMES = tuple(ABOUT)
DIGITS = {"teeth": 4, "glare": 4, "clipping": 4, "yaw": 1, "pitch": 1, "roll": 1, "exposure": 1, "resolution": 1,
          "runs-out": 2, "other-faces": 0}  # the value's decimals in the report


@dataclass(frozen=True)
class Check:
    """One appearance check on one photograph: what was measured against the standard's limit.
    verdict: "pass", "fail", "unmeasured" (the photograph does not show it) or "not-applied"
    (the standard does not ask for it)."""

    name: str
    kind: str  # the notice's kind when it fails
    value: float | None
    least: float | None  # the value must be at least this, or None
    most: float | None  # and at most this, or None
    unit: str
    verdict: str
    detail: str = ""  # the side, where it matters: "left", "right", "up", "down", "dark", "bright"

    def as_dict(self) -> dict[str, Any]:
        return {"name": self.name, "kind": self.kind, "value": self.value, "least": self.least, "most": self.most,
                "unit": self.unit, "verdict": self.verdict}

    def notice(self, standard_title: str) -> Notice:
        """The failed check as a notice: what was measured, the standard's limit, what to do."""
        about = ABOUT[self.name]
        assert self.value is not None
        limit = self.most if self.most is not None and self.value > self.most else self.least
        text = about.what.format(v=abs(self.value), side=self.detail, p=f"{self.value * 100:.1f} %")
        if about.bound == "either" and self.most is not None:
            text += f"; {standard_title} allows {_number(self.most, self.unit)} either way"
        elif limit is not None:
            text += f"; {standard_title} allows {'at most' if limit == self.most else 'at least'} {_number(limit, self.unit)}"
        return Notice(about.kind, f"{text}: {about.advice}", value=self.value, limit=limit)


def _number(value: float, unit: str) -> str:
    if unit == "share":
        return f"{value * 100:.1f} %"
    if unit == "deg":
        return f"{value:g} degrees"
    if unit in ("px", "mm"):
        return f"{value:g} {unit}"
    return f"{value:g}"


def limits_of(name: str, limits: AppearanceLimits) -> tuple[float | None, float | None]:
    """A check's (least, most) under `limits`: (None, None) when the standard does not ask for it."""
    limit = getattr(limits, name.replace("-", "_"))
    if limit is None:
        return None, None
    bound = ABOUT[name].bound
    return (-limit if bound == "either" else limit if bound == "least" else None,
            None if bound == "least" else limit)


def _judged(name: str, value: float | None, limits: AppearanceLimits, detail: str = "", digits: int = 3) -> Check:
    about = ABOUT[name]
    least, most = limits_of(name, limits)
    if least is None and most is None:
        verdict = "not-applied"
    elif value is None:
        verdict = "unmeasured"
    else:
        ok = (least is None or value >= least) and (most is None or value <= most)
        verdict = "pass" if ok else "fail"
    if about.bound == "either" and value is not None:
        detail = about.sides[value > 0]
    shown = None if value is None else round(float(value), digits)
    return Check(name, about.kind, shown, least, most, about.unit, verdict, detail)


# -- the face's window -------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Window:
    image: np.ndarray  # BGR, the face level, SPACING pixels between the eyes
    grey: np.ndarray  # float32 luma
    points: np.ndarray  # the landmarks in it (x, y)
    spacing: float  # eye spacing in the photograph, pixels


def _face_window(image: np.ndarray, face: Face) -> _Window:
    left, right = face.left_eye, face.right_eye
    spacing = float(np.hypot(*(right - left)))
    scale = SPACING / max(spacing, 1e-6)
    a = math.radians(face.roll)
    cos, sin = math.cos(a) * scale, math.sin(a) * scale
    centre = face.eyes_centre
    origin = np.array([WINDOW_X * SPACING, WINDOW_UP * SPACING])
    matrix = np.array([[cos, sin, 0.0], [-sin, cos, 0.0]])
    matrix[:, 2] = origin - matrix[:, :2] @ centre
    size = (round(2 * WINDOW_X * SPACING), round((WINDOW_UP + WINDOW_DOWN) * SPACING))
    window = sample(image[..., :3], matrix, size, border=cv2.BORDER_REPLICATE)
    points = face.points[:, :2] @ matrix[:, :2].T + matrix[:, 2]
    grey = cv2.cvtColor(window, cv2.COLOR_BGR2GRAY).astype(np.float32)
    return _Window(window, grey, points, spacing)


def _mask(shape: tuple[int, ...], polygon: np.ndarray, shrink: int = 0) -> np.ndarray:
    mask: np.ndarray = np.zeros(shape[:2], np.uint8)
    cv2.fillPoly(mask, [np.round(polygon).astype(np.int32)], 1)
    if shrink:
        mask = cv2.erode(mask, np.ones((2 * shrink + 1, 2 * shrink + 1), np.uint8))
    return mask.astype(bool)


def _dist(points: np.ndarray, i: int, j: int) -> float:
    return float(np.hypot(*(points[i] - points[j])))


def _cheek(w: _Window, side: int) -> np.ndarray:
    mask = np.zeros(w.grey.shape, np.uint8)
    x, y = w.points[list(CHEEKS[side])].mean(axis=0)
    cv2.circle(mask, (round(float(x)), round(float(y))), round(CHEEK_RADIUS * SPACING), 1, -1)
    return mask.astype(bool)


def _skin(w: _Window) -> tuple[float, float]:
    """The cheeks' median lightness and chroma (CIELAB, 8-bit scale)."""
    lab = cv2.cvtColor(w.image, cv2.COLOR_BGR2LAB).astype(np.float32)
    mask = _cheek(w, 0) | _cheek(w, 1)
    skin = lab[mask]
    chroma = np.hypot(skin[:, 1] - 128, skin[:, 2] - 128)
    return float(np.median(skin[:, 0])), float(np.median(chroma))


def _mouth(w: _Window) -> tuple[float, float]:
    """The lips' gap against the mouth's width, and the teeth's area against its square."""
    p = w.points
    width = max(_dist(p, *MOUTH_CORNERS), 1.0)
    gap = _dist(p, *LIPS_MIDDLE) / width
    inside = _mask(w.grey.shape, p[list(INNER_LIPS)])
    if not inside.any():
        return gap, 0.0
    lab = cv2.cvtColor(w.image, cv2.COLOR_BGR2LAB).astype(np.float32)[inside]
    skin_l, skin_c = _skin(w)
    chroma = np.hypot(lab[:, 1] - 128, lab[:, 2] - 128)
    # Teeth: lighter than the lips and the mouth's shadow, and far less coloured than the skin.
    teeth = (chroma < 0.6 * skin_c + 4) & (lab[:, 0] > max(0.75 * skin_l, 60))
    return gap, float(np.count_nonzero(teeth)) / width**2


def _eyes_open(w: _Window) -> float:
    p = w.points
    ratios = []
    for corners, lids in zip(EYE_CORNERS, EYE_LIDS):
        width = max(_dist(p, *corners), 1.0)
        ratios.append(sum(_dist(p, a, b) for a, b in lids) / (len(lids) * width))
    return float(np.mean(ratios))


def _gaze(w: _Window) -> float | None:
    """Where the irises are between the eyes' corners, as a share of the eyes' width off their
    middles (positive: towards the image's right), from the darkest pixels inside each eye."""
    offsets = []
    for contour, (outer, inner) in zip(EYE_CONTOURS, EYE_CORNERS):
        mask = _mask(w.grey.shape, w.points[list(contour)], shrink=1)
        if np.count_nonzero(mask) < 12:
            continue
        ys, xs = np.nonzero(mask)
        if np.count_nonzero(w.image[ys, xs].min(axis=1) >= CLIPPED_HIGH) > GLARE_HIDES * len(ys):
            continue  # glare hides the iris
        level = w.grey[ys, xs]
        threshold = np.percentile(level, 35)
        weight = np.clip(threshold - level, 0, None)
        if weight.sum() <= 0:
            continue
        x = float((xs * weight).sum() / weight.sum())
        a, b = w.points[outer, 0], w.points[inner, 0]
        offsets.append((x - (a + b) / 2) / max(abs(b - a), 1.0))
    return float(np.mean(offsets)) if offsets else None


def _lighting(w: _Window) -> tuple[float, str]:
    levels = [float(np.mean(w.grey[_cheek(w, side)])) for side in (0, 1)]
    darker = int(np.argmin(levels))
    return max(levels) / max(min(levels), 1.0), ("left", "right")[darker]


def _eye_boxes(w: _Window) -> list[tuple[int, int, int, int]]:
    """Around each eye, where glasses would sit: (x0, y0, x1, y1) in the window."""
    boxes = []
    for outer, inner in EYE_CORNERS:
        a, b = w.points[outer], w.points[inner]
        cx, cy = (a + b) / 2
        half = 0.8 * abs(b[0] - a[0])
        boxes.append((max(0, int(cx - half)), max(0, int(cy - 0.6 * half)), int(cx + half) + 1, int(cy + 0.6 * half) + 1))
    return boxes


def _clipped(pixels: np.ndarray) -> np.ndarray:
    return (pixels.min(axis=-1) >= CLIPPED_HIGH) | (pixels.max(axis=-1) <= CLIPPED_LOW)


def _glare(w: _Window, face_clipped: float) -> float:
    """The share of the eyes' windows (where glasses would sit) clipped white, beyond the share
    of the rest of the face that is: a hot spot, not a photograph washed out all over."""
    white = w.image.min(axis=2) >= CLIPPED_HIGH
    total = hit = 0
    for x0, y0, x1, y1 in _eye_boxes(w):
        box = white[y0:y1, x0:x1]
        total += box.size
        hit += int(np.count_nonzero(box))
    return max(0.0, hit / max(total, 1) - face_clipped)


def _face_levels(w: _Window) -> tuple[float, float]:
    """The level (8-bit) of the face's highlights, and its share clipped white or black, both
    outside the eyes' windows (glare there is the glare check's). Highlights, not the median:
    a darker skin well lit has highlights as bright as a lighter one's, an underexposed face
    has none."""
    mask = _mask(w.grey.shape, w.points[list(FACE_OVAL)])
    for x0, y0, x1, y1 in _eye_boxes(w):
        mask[y0:y1, x0:x1] = False
    level = float(np.percentile(w.grey[mask], HIGHLIGHTS))
    return level, float(np.count_nonzero(_clipped(w.image[mask]))) / max(int(np.count_nonzero(mask)), 1)


def _sharpness(w: _Window) -> float:
    """The share of the fine detail between the brows and the mouth that a 9-pixel blur takes
    away (Crete-Roffet's measure: a sharp face loses much, a soft one little), at SPACING pixels
    between the eyes."""
    p = w.points
    x0 = int(min(p[33, 0], p[263, 0]))
    x1 = int(max(p[33, 0], p[263, 0])) + 1
    y0 = max(0, int(min(p[105, 1], p[334, 1])))
    y1 = int(max(p[13, 1], p[14, 1])) + 1
    region = w.grey[y0:y1, x0:x1]
    if region.shape[0] < 12 or region.shape[1] < 12:
        return 0.0
    kept = []
    for axis in (0, 1):
        blurred = cv2.blur(region, (9, 1) if axis == 1 else (1, 9))
        d = np.abs(np.diff(region, axis=axis))
        db = np.abs(np.diff(blurred, axis=axis))
        total = float(d.sum())
        kept.append(float(np.clip(d - db, 0, None).sum()) / total if total > 0 else 0.0)
    return float(np.mean(kept))


# -- pose -------------------------------------------------------------------------------------------


def pitch(face: Face) -> float:
    """Degrees the face is tilted from the camera about the horizontal: positive when the head
    is bowed (or the camera above it), negative when the chin is raised (or the camera below).
    The landmark model puts a frontal face's chin and the top of its forehead at about the same
    depth, so this is the line between them out of the picture's plane."""
    up = face.points[FOREHEAD_TOP] - face.points[CHIN]
    return math.degrees(math.atan2(-float(up[2]), float(np.hypot(up[0], up[1]))))


# -- the photograph around the head -------------------------------------------------------------------


def _background_sides(image: np.ndarray, matte: np.ndarray, face: Face, head: Head) -> tuple[float | None, str]:
    """The background's median level beside the head to the left, to the right and above it, in
    a band of half a face's width from the head's outline: the darkest side against the
    brightest (1: even), and which side is darkest. None where less than two sides show."""
    width = face.width
    top = head.crown + 0.6 * width
    bottom = head.chin
    span_x = 1.4 * width
    k = BACKGROUND_ROWS / (top + bottom)
    size = (max(8, round(2 * span_x * k)), BACKGROUND_ROWS)
    to_window = np.array([[k, 0, k * span_x], [0, k, k * top]])
    to_level = level_matrix(np.array(head.centre), head.roll)
    photo_matrix = compose(to_window, to_level)
    matte_matrix = compose(photo_matrix, small_to_photo(matte.shape, image.shape))
    inside = sample(np.ones(matte.shape, np.float32), matte_matrix, size, border=cv2.BORDER_CONSTANT,
                    interpolation=cv2.INTER_LINEAR) > 0.99
    alpha = sample(matte, matte_matrix, size, border=cv2.BORDER_CONSTANT, interpolation=cv2.INTER_LINEAR)
    grey = cv2.cvtColor(sample(image[..., :3], photo_matrix, size, border=cv2.BORDER_REPLICATE),
                        cv2.COLOR_BGR2GRAY).astype(np.float32)
    subject = alpha >= 0.5
    band = max(2, round(0.5 * width * k))
    near = cv2.dilate(subject.astype(np.uint8), np.ones((2 * band + 1, 2 * band + 1), np.uint8)).astype(bool)
    background = near & ~cv2.dilate(subject.astype(np.uint8), np.ones((5, 5), np.uint8)).astype(bool)
    background &= inside & (alpha < 0.05)
    cx = size[0] / 2
    eye_row = k * top
    rows, cols = np.mgrid[0 : size[1], 0 : size[0]]
    sides = {
        "left": background & (cols < cx - 0.35 * width * k) & (rows > eye_row - 0.6 * width * k),
        "right": background & (cols > cx + 0.35 * width * k) & (rows > eye_row - 0.6 * width * k),
        "top": background & (rows < eye_row - 0.6 * width * k),
    }
    least = 0.15 * band * BACKGROUND_ROWS  # a side with fewer background pixels does not show
    levels = {name: float(np.median(grey[m])) for name, m in sides.items() if np.count_nonzero(m) >= least}
    if len(levels) < 2:
        return None, ""
    darkest = min(levels, key=lambda name: levels[name])
    return min(levels.values()) / max(max(levels.values()), 1.0), darkest


def _runs_out(matte: np.ndarray, image_shape: tuple[int, ...], plan: Placement, dpi: int) -> tuple[float, str]:
    """How much of the subject the photograph's edges cut inside the ID photo: the length, in mm
    on the print, of each edge of the photograph that crosses the subject within the frame."""
    h, w = image_shape[:2]
    mh, mw = matte.shape[:2]
    fx, fy = w / mw, h / mh
    fw, fh = plan.size_px
    rows = np.arange(mh) * fy + fy / 2 - 0.5  # the matte's pixel centres in the photograph's pixels
    cols = np.arange(mw) * fx + fx / 2 - 0.5
    edges = {  # (the matte along the edge, the photograph's edge itself)
        "left": (matte[:, 0], np.column_stack([np.full(mh, -0.5), rows]), fy),
        "right": (matte[:, -1], np.column_stack([np.full(mh, w - 0.5), rows]), fy),
        "top": (matte[0], np.column_stack([cols, np.full(mw, -0.5)]), fx),
        "bottom": (matte[-1], np.column_stack([cols, np.full(mw, h - 0.5)]), fx),
    }
    cut: dict[str, float] = {}
    for name, (along, points, step) in edges.items():
        out = points @ plan.matrix[:, :2].T + plan.matrix[:, 2]
        framed = (out[:, 0] >= -0.5) & (out[:, 0] <= fw - 0.5) & (out[:, 1] >= -0.5) & (out[:, 1] <= fh - 0.5)
        # Each matte pixel along the edge is `step` photograph pixels, `step * scale` on the ID photo.
        cut[name] = float(np.count_nonzero((along >= 0.5) & framed)) * step * plan.scale * MM_PER_INCH / dpi
    worst = max(cut, key=lambda name: cut[name])
    return sum(cut.values()), worst if cut[worst] > 0 else ""


def _faces_in_frame(image: np.ndarray, face: Face, others: Sequence[Face], plan: Placement, faces: Any) -> int:
    """The faces other than the subject's that the ID photo shows: those found in the whole
    photograph, and those the detector finds in the ID photo's frame alone (where a small face
    beside a large one is large enough for the detector for portraits), each confirmed by the
    landmark model's face score."""
    fw, fh = plan.size_px
    k = FRAME_SIDE / max(fw, fh)
    to_frame = np.vstack([k * plan.matrix, [0.0, 0.0, 1.0]])[:2]
    size = (max(1, round(fw * k)), max(1, round(fh * k)))

    def framed(box: tuple[float, float, float, float], matrix: np.ndarray, w: float, h: float) -> bool:
        x0, y0, x1, y1 = box
        centre = matrix[:, :2] @ np.array([(x0 + x1) / 2, (y0 + y1) / 2]) + matrix[:, 2]
        return bool(0 <= centre[0] < w and 0 <= centre[1] < h)

    shown = [o for o in others if framed(o.detection.box, plan.matrix, fw, fh)]
    if faces is not None:
        frame = sample(image[..., :3], to_frame, size, border=cv2.BORDER_CONSTANT)
        back = cv2.invertAffineTransform(to_frame)
        mx0, my0, mx1, my1 = face.detection.box
        for detection in faces.detect(frame):
            # In the photograph's pixels: the frame is the photograph scaled, so the box maps too.
            corners = np.array(detection.box, float).reshape(2, 2) @ back[:, :2].T + back[:, 2]
            (x0, y0), (x1, y1) = corners.min(axis=0), corners.max(axis=0)
            cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
            if mx0 <= cx <= mx1 and my0 <= cy <= my1:
                continue  # the subject's own face
            if any(o.detection.box[0] <= cx <= o.detection.box[2] and o.detection.box[1] <= cy <= o.detection.box[3]
                   for o in shown):
                continue  # found already
            points = detection.keypoints @ back[:, :2].T + back[:, 2]
            found = faces.landmarks(image, type(detection)((float(x0), float(y0), float(x1), float(y1)), points,
                                                           detection.score))
            if found.score >= FACE_SCORE:
                shown.append(found)
    return len(shown)


# -- all of them ------------------------------------------------------------------------------------


def run(image: np.ndarray, face: Face, others: Sequence[Face], matte: np.ndarray, head: Head,
        plan: Placement, standard: Standard, dpi: int, faces: Any = None) -> tuple[Check, ...]:
    """Every appearance check on the photograph (8-bit BGR) whose face, other faces, matte (at
    its working size), head and placement are given, against the standard's limits; `faces`:
    the face model, to look for other faces in the ID photo's frame (None: only `others`)."""
    limits: AppearanceLimits = standard.appearance
    w = _face_window(image, face)
    gap, teeth = _mouth(w)
    gaze = _gaze(w)
    light, darker = _lighting(w)
    level, clipped = _face_levels(w)
    shadow, shadow_side = _background_sides(image, matte, face, head)
    cut, cut_side = _runs_out(matte, image.shape, plan, dpi)

    measured: dict[str, tuple[float | None, str]] = {
        "mouth-open": (gap, ""),
        "teeth": (teeth, ""),
        "eyes-open": (_eyes_open(w), ""),
        "gaze": (gaze, ""),
        "yaw": (face.yaw, ""),
        "pitch": (pitch(face), ""),
        "roll": (face.roll, ""),
        "lighting": (light, darker),
        "glare": (_glare(w, clipped), ""),
        "background-shadow": (shadow, shadow_side),
        "exposure": (level, ""),
        "clipping": (clipped, ""),
        "sharpness": (_sharpness(w), ""),
        "resolution": (w.spacing, ""),
        "runs-out": (cut, cut_side),
        "other-faces": (float(_faces_in_frame(image, face, others, plan, faces)), ""),
    }
    return tuple(_judged(name, value, limits, detail, DIGITS.get(name, 3)) for name, (value, detail) in measured.items())


def notices(checks: Sequence[Check], standard_title: str) -> list[Notice]:
    """The failed checks as notices."""
    return [check.notice(standard_title) for check in checks if check.verdict == "fail"]
