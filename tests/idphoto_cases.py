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
