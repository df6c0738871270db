"""Photographs for the ID-photo tests and benchmark, made from the sample, and a measurement of
an ID photo that does not use the numbers that made it: the landmark model run again on the
result for the chin, the eyes and the roll, and the result's own pixels for the crown."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass

import cv2
import numpy as np

from portrait_cutout.idphoto import face_model
from portrait_cutout.idphoto.geometry import SKULL_ABOVE_EYES
from portrait_cutout.idphoto.standards import MM_PER_INCH

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "samples", "astronaut.png")
EYES = (225.0, 102.0)  # about where the sample's eyes' centre is; the variants turn about it


def _rotated(image: np.ndarray, degrees: float) -> np.ndarray:
    matrix = cv2.getRotationMatrix2D(EYES, degrees, 1.0)
    return cv2.warpAffine(image, matrix, image.shape[1::-1], flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)


def _border(image: np.ndarray, top: int = 0, bottom: int = 0, left: int = 0, right: int = 0) -> np.ndarray:
    return cv2.copyMakeBorder(image, top, bottom, left, right, cv2.BORDER_REPLICATE)


def _pasted_face(image: np.ndarray, scale: float) -> np.ndarray:
    """A second copy of the sample's head pasted to the right of the first, at `scale`."""
    out = image.copy()
    head = image[20:190, 160:290]
    small = cv2.resize(head, None, fx=scale, fy=scale, interpolation=cv2.INTER_AREA)
    h, w = small.shape[:2]
    out[40 : 40 + h, 500 - w : 500] = small
    return out


# name -> (how it was made, the photograph from the sample)
VARIANTS = {
    "sample": ("the sample as it is (512x512)", lambda s: s),
    "turned-8": ("turned 8 degrees counter-clockwise", lambda s: _rotated(s, 8)),
    "turned-12-cw": ("turned 12 degrees clockwise", lambda s: _rotated(s, -12)),
    "turned-15": ("turned 15 degrees counter-clockwise", lambda s: _rotated(s, 15)),
    "closer": ("cropped close around the head", lambda s: s[0:300, 110:340]),
    "looser": ("a looser crop (the scene extended by 160 px on each side)", lambda s: _border(s, 160, 160, 160, 160)),
    "off-centre": ("the face near the top left corner", lambda s: _border(s, 0, 300, 0, 400)),
    "enlarged": ("enlarged 3 times (1536x1536)", lambda s: cv2.resize(s, None, fx=3, fy=3, interpolation=cv2.INTER_CUBIC)),
    "small-face-beside": ("a second face a third as large pasted in", lambda s: _pasted_face(s, 0.33)),
}
# Photographs that must be refused (error kind) or noted (notice kind).
REFUSED = {
    "second-face": ("a second face of about the same size pasted in", lambda s: _pasted_face(s, 0.9), "several-faces"),
    "no-face": ("the suit and helmet below the face", lambda s: s[240:512, :], "no-face"),
}
NOTED = {
    "crown-cut": ("the top 40 px cut off, through the hair", lambda s: s[40:, :], "crown-cut"),
    "small": ("shrunk to 256x256", lambda s: cv2.resize(s, (256, 256), interpolation=cv2.INTER_AREA), "too-small"),
}


# Backdrops for the edge-colour measurement: the sample's cut-out pasted over a colour that a
# fringe would show (BGR), and over a neutral grey that shows none.
GOLD = (23, 160, 212)  # #d4a017
BLUE = (191, 79, 31)  # #1f4fbf
GREY = (128, 128, 128)


def curtains(height: int, width: int, split: float = 0.55) -> np.ndarray:
    """Gold curtains on the left, blue on the right, with folds (BGR, float32)."""
    x = np.arange(width, dtype=np.float32)
    fold = 0.75 + 0.25 * np.cos(x / 18.0)[None, :, None]
    colour = np.where((x < width * split)[None, :, None], np.array(GOLD, np.float32), np.array(BLUE, np.float32))
    return np.broadcast_to(colour * fold, (height, width, 3)).astype(np.float32)


def pasted(cutout: np.ndarray, backdrop: np.ndarray | tuple[int, int, int]) -> np.ndarray:
    """A BGRA cut-out (its colours the subject's own) over a backdrop: a photograph taken in
    front of it, as far as the edges go."""
    alpha = cutout[..., 3:].astype(np.float32) / 255
    behind = np.broadcast_to(np.asarray(backdrop, np.float32), cutout.shape[:2] + (3,))
    return np.clip(cutout[..., :3] * alpha + behind * (1 - alpha) + 0.5, 0, 255).astype(np.uint8)


def lab(image: np.ndarray) -> np.ndarray:
    """CIE L*a*b* (L 0..100, a and b about 0), float32."""
    scaled = cv2.cvtColor(image, cv2.COLOR_BGR2LAB).astype(np.float32)
    return scaled * np.array([100 / 255, 1, 1], np.float32) - np.array([0, 128, 128], np.float32)


def tint(result: np.ndarray, neutral: np.ndarray, old_background: np.ndarray, band: np.ndarray) -> tuple[float, float]:
    """The old background's colour left in an ID photo's edges: in the edge band, how far the
    result made in front of the backdrop lies from the one made in front of neutral grey,
    toward the backdrop's own colour (a*b* units along its hue; 0: none of it), mean and 90th
    percentile. old_background: the backdrop behind each pixel (BGR, the ID photo's size), or
    one colour."""
    shift = lab(result)[..., 1:] - lab(neutral)[..., 1:]
    behind = np.broadcast_to(np.asarray(old_background, np.uint8), result.shape).copy()
    hue = lab(behind)[..., 1:]
    hue /= np.maximum(np.linalg.norm(hue, axis=2, keepdims=True), 1e-6)
    towards = (shift * hue).sum(axis=2)[band]
    return float(towards.mean()), float(np.percentile(towards, 90))


def sample() -> np.ndarray:
    image = cv2.imread(SAMPLE)
    assert image is not None
    return image


@dataclass(frozen=True)
class Measured:
    hair_mm: float  # chin to the top of the hair
    skull_mm: float  # chin to the top of the skull, estimated from the landmarks found afresh
    eye_mm: float  # the eye line above the bottom edge
    top_mm: float  # the top of the hair below the top edge
    chin_mm: float  # the chin above the bottom edge
    width_mm: float  # the face's width, cheek to cheek
    off_centre_mm: float  # the head's middle (hair and ears) from the vertical centre line
    roll: float  # degrees

    def head_mm(self, crown: str) -> float:
        """Chin to the crown that a standard measures to ("hair" or "skull")."""
        return self.hair_mm if crown == "hair" else self.skull_mm


def measure(result: np.ndarray, background_bgr: tuple[int, int, int], dpi: int) -> Measured:
    """An ID photo measured afresh: the face model on the result, the top of the hair from the
    first row (from the top, near the face's centre line) that is not the background colour,
    the head's width across the rows from there to below the eyes."""
    faces = face_model()
    found = faces.detect(result)
    assert found, "no face in the ID photo"
    face = faces.landmarks(result, found[0])
    per_mm = dpi / MM_PER_INCH
    h, w = result.shape[:2]
    eyes = face.eyes_centre
    half = 0.5 * face.width
    differs = np.abs(result[..., :3].astype(int) - np.array(background_bgr)).max(axis=2) > 40
    band = differs[:, max(0, int(eyes[0] - half)) : int(eyes[0] + half) + 1]
    rows = np.flatnonzero(band.any(axis=1))
    crown = float(rows[0]) if rows.size else 0.0
    chin = float(face.chin[1])
    skull = max(crown, float(eyes[1]) - SKULL_ABOVE_EYES * (chin - float(eyes[1])))
    # The head's extent across: in each row from the top of the hair to below the eyes, the run
    # of subject through the eyes' column.
    column = int(round(eyes[0]))
    lefts, rights = [], []
    for row in differs[int(crown) : int(eyes[1] + 0.5 * (chin - eyes[1]))]:
        if row[column]:
            outside = np.flatnonzero(~row)
            lefts.append(outside[outside < column].max(initial=-1) + 1)
            rights.append(outside[outside > column].min(initial=w))
    middle = (min(lefts) + max(rights)) / 2 - 0.5 if lefts else float(eyes[0])
    return Measured(
        hair_mm=(chin - crown) / per_mm,
        skull_mm=(chin - skull) / per_mm,
        eye_mm=(h - 0.5 - float(eyes[1])) / per_mm,
        top_mm=crown / per_mm,
        chin_mm=(h - 0.5 - chin) / per_mm,
        width_mm=face.width / per_mm,
        off_centre_mm=abs(middle - (w / 2 - 0.5)) / per_mm,
        roll=math.degrees(math.atan2(*(face.right_eye - face.left_eye)[::-1])),
    )


# -- photographs with known faults, for the appearance checks ---------------------------------------
#
# Each is the sample made as good as it can be (`level`: enlarged three times and its head turned up
# by its own pitch of about 9.6 degrees, so that it faces the camera level) with one fault added.


def _face(image: np.ndarray):
    from portrait_cutout.idphoto.pipeline import find_face

    return find_face(face_model(), image)


def _triangles(points: np.ndarray, size: tuple[int, int]) -> list[tuple[int, int, int]]:
    subdiv = cv2.Subdiv2D((-1, -1, size[0] + 2, size[1] + 2))
    index = {}
    for i, (x, y) in enumerate(points):
        subdiv.insert((float(x), float(y)))
        index[(round(float(x), 2), round(float(y), 2))] = i
    found = []
    for t in subdiv.getTriangleList():
        corners = [index.get((round(float(t[k]), 2), round(float(t[k + 1]), 2))) for k in (0, 2, 4)]
        if None not in corners:
            found.append(tuple(corners))
    return found


def moved(image: np.ndarray, sources: np.ndarray, targets: np.ndarray) -> np.ndarray:
    """The photograph warped so that each point `sources[i]` lands on `targets[i]`, piecewise
    affine over the points' triangles (the image's corners and edges should be among them)."""
    h, w = image.shape[:2]
    map_x, map_y = np.meshgrid(np.arange(w, dtype=np.float32), np.arange(h, dtype=np.float32))
    for tri in _triangles(targets, (w, h)):
        dst, src = targets[list(tri)].astype(np.float32), sources[list(tri)].astype(np.float32)
        x0, y0 = np.floor(dst.min(axis=0)).astype(int)
        x1, y1 = np.ceil(dst.max(axis=0)).astype(int) + 1
        x0, y0, x1, y1 = max(x0, 0), max(y0, 0), min(x1, w), min(y1, h)
        if x1 <= x0 or y1 <= y0:
            continue
        mask = np.zeros((y1 - y0, x1 - x0), np.uint8)
        cv2.fillConvexPoly(mask, np.round(dst - [x0, y0]).astype(np.int32), 1)
        affine = cv2.getAffineTransform(dst, src)
        ys, xs = np.nonzero(mask)
        xs, ys = xs + x0, ys + y0
        map_x[ys, xs] = affine[0, 0] * xs + affine[0, 1] * ys + affine[0, 2]
        map_y[ys, xs] = affine[1, 0] * xs + affine[1, 1] * ys + affine[1, 2]
    return cv2.remap(image, map_x, map_y, cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)


def turned_head(image: np.ndarray, yaw: float = 0.0, pitch: float = 0.0) -> np.ndarray:
    """The photograph with the head turned `yaw` degrees about the vertical (positive: the nose
    towards the image's left) and `pitch` about the horizontal (positive: bowed): the landmarks (with
    their depth) turned about an axis through the cheeks, the pixels moved with them, the move
    fading out in a ring around the face."""
    face = _face(image)
    p = face.points.astype(np.float64)
    centre = p[:, :2].mean(axis=0)
    z0 = 0.5 * (p[234, 2] + p[454, 2])
    ay, ax = math.radians(yaw), math.radians(pitch)
    turn_y = np.array([[math.cos(ay), 0, math.sin(ay)], [0, 1, 0], [-math.sin(ay), 0, math.cos(ay)]])
    turn_x = np.array([[1, 0, 0], [0, math.cos(ax), -math.sin(ax)], [0, math.sin(ax), math.cos(ax)]])
    q = np.column_stack([p[:, :2] - centre, p[:, 2] - z0]) @ (turn_y @ turn_x).T
    hull = p[cv2.convexHull(p[:, :2].astype(np.float32), returnPoints=False)[:, 0], :2]
    ring = centre + 1.6 * (hull - centre)
    h, w = image.shape[:2]
    edge = [(x, y) for x in np.linspace(0, w - 1, 9) for y in (0, h - 1)]
    edge += [(x, y) for y in np.linspace(0, h - 1, 9)[1:-1] for x in (0, w - 1)]
    fixed = np.vstack([ring, np.array(edge, float)])
    return moved(image, np.vstack([p[:, :2], fixed]), np.vstack([q[:, :2] + centre, fixed]))


def level(image: np.ndarray) -> np.ndarray:
    """The sample enlarged three times, its head turned up by its own pitch."""
    big = cv2.resize(image, None, fx=3, fy=3, interpolation=cv2.INTER_CUBIC)
    return turned_head(big, pitch=-9.6)


def _eye_masks(image: np.ndarray, grow: float = 1.0) -> list[np.ndarray]:
    from portrait_cutout.idphoto.checks import EYE_CONTOURS

    face = _face(image)
    masks = []
    for contour in EYE_CONTOURS:
        points = face.points[list(contour), :2]
        centre = points.mean(axis=0)
        mask = np.zeros(image.shape[:2], np.uint8)
        cv2.fillPoly(mask, [np.round(centre + grow * (points - centre)).astype(np.int32)], 255)
        masks.append(mask)
    return masks


def closed_eyes(image: np.ndarray) -> np.ndarray:
    """The eyes painted over with the skin around them, as closed lids look."""
    mask = np.maximum(*_eye_masks(image, 1.25))
    return cv2.inpaint(image, mask, 5, cv2.INPAINT_TELEA)


def looking_aside(image: np.ndarray, share: float = 0.25) -> np.ndarray:
    """The irises moved within the eyes by `share` of the eye's width towards the image's right."""
    out = image.copy()
    face = _face(image)
    for mask, (outer, inner) in zip(_eye_masks(image), ((33, 133), (263, 362))):
        width = abs(face.points[inner, 0] - face.points[outer, 0])
        shift = np.float32([[1, 0, share * width], [0, 1, 0]])
        shifted = cv2.warpAffine(image, shift, image.shape[1::-1], borderMode=cv2.BORDER_REPLICATE)
        # Only the eye's own pixels move: the sclera fills in where the iris was.
        sclera = np.median(image[mask > 0].reshape(-1, 3), axis=0)
        inside = cv2.erode(mask, np.ones((3, 3), np.uint8)) > 0
        out[inside] = np.where(cv2.warpAffine(mask, shift, image.shape[1::-1])[inside, None] > 0,
                               shifted[inside], sclera.astype(np.uint8))
    return out


def glare(image: np.ndarray) -> np.ndarray:
    """White reflections across both eyes, as glasses under a flash give."""
    out = image.copy()
    face = _face(image)
    for outer, inner in ((33, 133), (263, 362)):
        a, b = face.points[outer, :2], face.points[inner, :2]
        centre = (a + b) / 2 + [0, -0.15 * abs(b[0] - a[0])]
        axes = (int(0.45 * abs(b[0] - a[0])), int(0.2 * abs(b[0] - a[0])))
        cv2.ellipse(out, (int(centre[0]), int(centre[1])), axes, -20, 0, 360, (255, 255, 255), -1)
    return out


def _face_ellipse(image: np.ndarray, face) -> np.ndarray:
    """A soft mask of the face (1 inside, fading to 0 over a tenth of its width)."""
    mask = np.zeros(image.shape[:2], np.float32)
    x, y = face.eyes_centre
    cv2.ellipse(mask, (int(x), int(y + 0.35 * face.width)), (int(0.5 * face.width), int(0.8 * face.width)),
                0, 0, 360, 1.0, -1)
    return cv2.GaussianBlur(mask, (0, 0), 0.1 * face.width)


def _linear(image: np.ndarray) -> np.ndarray:
    v = image.astype(np.float32) / 255
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def _encoded(linear: np.ndarray) -> np.ndarray:
    v = np.clip(linear, 0, 1)
    v = np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055)
    return (v * 255).round().astype(np.uint8)


def uneven_light(image: np.ndarray, factor: float = 0.5) -> np.ndarray:
    """Less light on the image's right half of the face (`factor` of it, in linear light),
    fading across the nose, as a lamp on one side gives."""
    face = _face(image)
    x = np.arange(image.shape[1], dtype=np.float32)
    nose, width = float(face.points[1, 0]), face.width
    ramp = np.clip((x - (nose - 0.15 * width)) / (0.3 * width), 0, 1)[None, :]  # 0 on the left, 1 on the right
    gain = 1 - (1 - factor) * ramp * _face_ellipse(image, face)
    return _encoded(_linear(image) * gain[..., None])


def shadow_behind(image: np.ndarray, factor: float = 0.4) -> np.ndarray:
    """A soft shadow on the background to the right of the head (`factor` of the light), as a
    flash beside the camera casts; the face itself is left as it was."""
    face = _face(image)
    h, w = image.shape[:2]
    centre = face.eyes_centre + [1.2 * face.width, 0.2 * face.width]
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)
    d = np.hypot((xs - centre[0]) / (0.5 * face.width), (ys - centre[1]) / (1.2 * face.width))
    shade = 1 - (1 - factor) * np.clip(1.5 - d, 0, 1) * (1 - _face_ellipse(image, face))
    return _encoded(_linear(image) * shade[..., None])


def exposed(image: np.ndarray, stops: float) -> np.ndarray:
    """The photograph taken `stops` stops brighter (negative: darker): its light scaled, clipped."""
    return _encoded(_linear(image) * 2.0 ** stops)


def face_pasted(image: np.ndarray, scale: float = 0.35) -> np.ndarray:
    """A second, smaller copy of the head pasted beside the first, inside the ID photo's frame."""
    face = _face(image)
    out = image.copy()
    x, y = face.eyes_centre
    half = 0.9 * face.width
    head = image[max(0, int(y - 1.3 * half)) : int(y + 1.1 * half), max(0, int(x - half)) : int(x + half)]
    small = cv2.resize(head, None, fx=scale, fy=scale, interpolation=cv2.INTER_AREA)
    sh, sw = small.shape[:2]
    left, top = int(x + 0.3 * face.width), int(y + 0.5 * face.width)
    out[top : top + sh, left : left + sw] = small
    return out


def _tight(image: np.ndarray) -> np.ndarray:
    face = _face(image)
    x, y = face.eyes_centre
    half = 0.7 * face.width
    return image[max(0, int(y - 2.6 * half)) : int(y + 1.5 * half), int(x - half) : int(x + half)]


# name -> (how it was made, the photograph from the sample); each is `level` with one fault,
# except the sample itself.
CHECKED = {
    "sample": ("the sample: smiling with teeth, 43 px between the eyes, its head bowed 9.6 degrees", lambda s: s),
    "level": ("enlarged 3 times and the head turned up to face the camera level", level),
    "small": ("level, shrunk to 43 px between the eyes", lambda s: cv2.resize(level(s), None, fx=1 / 3, fy=1 / 3, interpolation=cv2.INTER_AREA)),
    "turned": ("level, the head turned 10 degrees", lambda s: turned_head(level(s), yaw=10)),
    "from-below": ("level, seen from below (the chin raised 12 degrees)", lambda s: turned_head(level(s), pitch=-12)),
    "leaning": ("level, the head leaning 12 degrees", lambda s: _rotated_about(level(s), 12)),
    "tight": ("level, cropped tight around the head", lambda s: _tight(level(s))),
    "uneven-light": ("level, half the light on the image's right half of the face", lambda s: uneven_light(level(s))),
    "blurred": ("level, blurred (a Gaussian of 4 px at 128 px between the eyes)", lambda s: cv2.GaussianBlur(level(s), (0, 0), 4)),
    "second-face": ("level, a head 0.35 as large pasted below the cheek, inside the frame", lambda s: face_pasted(level(s))),
    "eyes-closed": ("level, the eyes painted over with skin", lambda s: closed_eyes(level(s))),
    "looking-aside": ("level, the irises moved a quarter of the eye's width", lambda s: looking_aside(level(s))),
    "glare": ("level, white reflections across both eyes", lambda s: glare(level(s))),
    "shadow": ("level, a soft shadow on the background right of the head", lambda s: shadow_behind(level(s))),
    "dark": ("level, underexposed by 2.5 stops", lambda s: exposed(level(s), -2.5)),
    "washed-out": ("level, overexposed by 1.5 stops", lambda s: exposed(level(s), 1.5)),
}


def _rotated_about(image: np.ndarray, degrees: float) -> np.ndarray:
    centre = tuple(float(v) for v in _face(image).eyes_centre)
    matrix = cv2.getRotationMatrix2D(centre, degrees, 1.0)
    return cv2.warpAffine(image, matrix, image.shape[1::-1], flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)
