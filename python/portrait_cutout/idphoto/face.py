"""The face model: MediaPipe's face detectors and its 468-point face landmarks, run by OpenCV.

The detectors find the faces (a box, six key points and a score each) on the photograph shrunk
to their input; the landmark model then runs on a square crop of the photograph's own pixels
around each face, turned so that the eyes are level, twice: the second crop is taken around the
first pass's landmarks, as MediaPipe does when it tracks a face.
"""

from __future__ import annotations

import math
import threading
from dataclasses import dataclass
from functools import cached_property
from typing import Any

import cv2
import numpy as np

from ..models.catalogue import CATALOGUE, FACE_MODELS
from ..models.locate import find_all
from .warp import sample

SHORT_RANGE, FULL_RANGE, LANDMARKS = FACE_MODELS  # the catalogue's names (portrait_cutout.models)

MIN_SCORE = 0.5  # detections and landmark crops below it are not faces
FACE_SCORE = 0.9  # the landmark model's face score: real faces give 0.99 and more, look-alikes 0.5 to 0.8
NMS_OVERLAP = 0.3  # boxes overlapping more than this (intersection over union) are one face
ROI_SCALE = 1.5  # the landmark crop's side, in face boxes
LANDMARK_INPUT = CATALOGUE[LANDMARKS].contract.working_size(1, 1, 1)[0]

# Indices into the 468 landmarks. "Left" and "right" are the image's: the subject's right eye
# is on the image's left.
LEFT_EYE = (33, 7, 163, 144, 145, 153, 154, 155, 133, 173, 157, 158, 159, 160, 161, 246)
RIGHT_EYE = (263, 249, 390, 373, 374, 380, 381, 382, 362, 398, 384, 385, 386, 387, 388, 466)
LEFT_EYE_OUTER, RIGHT_EYE_OUTER = 33, 263
CHIN = 152
FOREHEAD = 10
NOSE_TIP = 1
LEFT_CHEEK, RIGHT_CHEEK = 234, 454


@dataclass(frozen=True)
class Detector:
    """A BlazeFace detector: its catalogued model, and its anchor layout."""

    model: str
    strides: tuple[int, ...]
    per_cell: tuple[int, ...]  # anchors per grid cell for each distinct stride

    @property
    def side(self) -> int:
        """Its square input's side."""
        return CATALOGUE[self.model].contract.working_size(1, 1, 1)[0]

    @cached_property
    def anchors(self) -> np.ndarray:
        centres = []
        for stride, count in zip(dict.fromkeys(self.strides), self.per_cell):
            cells = self.side // stride
            grid = (np.arange(cells, dtype=np.float32) + 0.5) / cells
            ys, xs = np.meshgrid(grid, grid, indexing="ij")
            centres.append(np.repeat(np.stack([xs.ravel(), ys.ravel()], axis=1), count, axis=0))
        return np.concatenate(centres)


# The short-range model is made for faces that fill much of the frame (a portrait); the
# full-range one also finds faces a tenth of the frame wide, and is tried when the first finds none.
DETECTORS = (
    Detector(SHORT_RANGE, (8, 16, 16, 16), (2, 6)),
    Detector(FULL_RANGE, (4,), (1,)),
)


@dataclass(frozen=True)
class Detection:
    """A face found by a detector, in the photograph's pixels."""

    box: tuple[float, float, float, float]  # left, top, right, bottom
    keypoints: np.ndarray  # 6 x 2: the eyes (image left, image right), nose, mouth, ears
    score: float

    @property
    def width(self) -> float:
        return self.box[2] - self.box[0]

    def scaled(self, fx: float, fy: float) -> "Detection":
        """The detection on an image `fx` by `fy` times as large (pixel centres kept)."""
        x0, y0, x1, y1 = self.box
        box = (x0 * fx, y0 * fy, x1 * fx, y1 * fy)  # the box's edges
        points = (self.keypoints + 0.5) * np.array([fx, fy]) - 0.5
        return Detection(box, points, self.score)


@dataclass(frozen=True)
class Face:
    """A face's 468 landmarks in the photograph's pixels (x, y, and a depth on the scale of x)."""

    points: np.ndarray
    detection: Detection
    score: float

    @property
    def left_eye(self) -> np.ndarray:
        return self.points[list(LEFT_EYE), :2].mean(axis=0)

    @property
    def right_eye(self) -> np.ndarray:
        return self.points[list(RIGHT_EYE), :2].mean(axis=0)

    @property
    def eyes_centre(self) -> np.ndarray:
        return (self.left_eye + self.right_eye) / 2

    @property
    def chin(self) -> np.ndarray:
        return self.points[CHIN, :2]

    @property
    def roll(self) -> float:
        """The eye line's angle in the photograph, degrees, positive when it falls to the right
        (the head leans clockwise as seen)."""
        dx, dy = self.right_eye - self.left_eye
        return math.degrees(math.atan2(dy, dx))

    @property
    def yaw(self) -> float:
        """How far the face is turned from the camera, degrees (the cheeks' difference in depth
        against their distance); the sign tells which way."""
        left, right = self.points[LEFT_CHEEK], self.points[RIGHT_CHEEK]
        return math.degrees(math.atan2(float(right[2] - left[2]), float(np.hypot(*(right[:2] - left[:2])))))

    @property
    def width(self) -> float:
        """From cheek to cheek."""
        return float(np.hypot(*(self.points[RIGHT_CHEEK, :2] - self.points[LEFT_CHEEK, :2])))


def _sigmoid(x: np.ndarray) -> np.ndarray:
    return 1.0 / (1.0 + np.exp(-np.clip(x, -80.0, 80.0)))


def _iou(a: np.ndarray, boxes: np.ndarray) -> np.ndarray:
    x0 = np.maximum(a[0], boxes[:, 0])
    y0 = np.maximum(a[1], boxes[:, 1])
    x1 = np.minimum(a[2], boxes[:, 2])
    y1 = np.minimum(a[3], boxes[:, 3])
    inter = np.clip(x1 - x0, 0, None) * np.clip(y1 - y0, 0, None)
    area = lambda b: (b[..., 2] - b[..., 0]) * (b[..., 3] - b[..., 1])  # noqa: E731
    return inter / np.maximum(area(a) + area(boxes) - inter, 1e-9)


def _weighted_nms(boxes: np.ndarray, points: np.ndarray, scores: np.ndarray) -> list[tuple[np.ndarray, np.ndarray, float]]:
    """Overlapping boxes merged into their score-weighted mean, as MediaPipe does."""
    order = np.argsort(-scores)
    boxes, points, scores = boxes[order], points[order], scores[order]
    left = np.ones(len(scores), bool)
    kept = []
    for i in range(len(scores)):
        if not left[i]:
            continue
        group = left & (_iou(boxes[i], boxes) > NMS_OVERLAP)
        group[i] = True
        left &= ~group
        w = scores[group][:, None]
        kept.append((
            (boxes[group] * w).sum(0) / w.sum(),
            (points[group] * w[:, :, None]).sum(0) / w.sum(),
            float(scores[i]),
        ))
    return kept


class FaceModel:
    """The detectors and the landmark model, loaded on first use in each thread (an OpenCV
    network must not run in two threads at once). `models`: the folder to look in first (else
    $PORTRAIT_CUTOUT_MODELS); ModelError when one of them cannot be found."""

    def __init__(self, models: str | None = None) -> None:
        self._paths = {name: located.path for name, located in find_all(FACE_MODELS, models).items()}
        self._local = threading.local()

    def _net(self, name: str) -> Any:
        nets = getattr(self._local, "nets", None)
        if nets is None:
            nets = self._local.nets = {}
        net = nets.get(name)
        if net is None:
            net = nets[name] = cv2.dnn.readNet(self._paths[name])
        return net

    # -- detection ---------------------------------------------------------------------------

    def _detect_with(self, detector: Detector, image: np.ndarray) -> list[Detection]:
        h, w = image.shape[:2]
        side = detector.side
        scale = side / max(w, h)  # letterboxed: proportions kept, centred in the square
        offset = np.array([(side - w * scale) / 2, (side - h * scale) / 2])
        matrix = np.array([[scale, 0, offset[0] - 0.5 + scale * 0.5], [0, scale, offset[1] - 0.5 + scale * 0.5]])
        square = sample(image, matrix, (side, side), border=cv2.BORDER_CONSTANT)
        net = self._net(detector.model)
        net.setInput(CATALOGUE[detector.model].contract.tensor(square))
        raw, logits = (out.reshape(out.shape[-2], -1) for out in net.forward(net.getUnconnectedOutLayersNames()))
        if raw.shape[1] == 1:  # the outputs come in either order
            raw, logits = logits, raw
        scores = _sigmoid(logits[:, 0])
        found = scores > MIN_SCORE
        if not found.any():
            return []
        raw, scores, anchors = raw[found] / side, scores[found], detector.anchors[found]
        centres = raw[:, 0:2] + anchors
        half = raw[:, 2:4] / 2
        boxes = np.concatenate([centres - half, centres + half], axis=1)
        keypoints = raw[:, 4:16].reshape(-1, 6, 2) + anchors[:, None, :]
        valid = (boxes[:, 2] > boxes[:, 0]) & (boxes[:, 3] > boxes[:, 1])
        detections = []
        for box, points, score in _weighted_nms(boxes[valid], keypoints[valid], scores[valid]):
            # From the square's 0..1 back to the photograph's pixels.
            to_image = lambda p: (p * side - offset) / scale  # noqa: E731
            x0, y0 = to_image(box[:2])
            x1, y1 = to_image(box[2:])
            detections.append(Detection((float(x0), float(y0), float(x1), float(y1)), to_image(points), score))
        return detections

    def detect(self, image: np.ndarray) -> list[Detection]:
        """The faces in an 8-bit BGR photograph, largest first."""
        for detector in DETECTORS:
            found = self._detect_with(detector, image)
            if found:
                return sorted(found, key=lambda d: -d.width)
        return []

    # -- landmarks ---------------------------------------------------------------------------

    def _landmarks_in(self, image: np.ndarray, centre: np.ndarray, side: float, angle: float) -> tuple[np.ndarray, float]:
        """The landmarks of the square crop of `side` pixels around `centre`, turned by `angle`
        radians so that the eyes are level in it."""
        scale = LANDMARK_INPUT / side
        cos, sin = math.cos(angle) * scale, math.sin(angle) * scale
        half = LANDMARK_INPUT / 2
        # crop = scale * R(angle) (p - centre) + half
        matrix = np.array([[cos, sin, 0.0], [-sin, cos, 0.0]])
        matrix[:, 2] = half - matrix[:, :2] @ centre
        crop = sample(image, matrix, (LANDMARK_INPUT, LANDMARK_INPUT), border=cv2.BORDER_REPLICATE)
        net = self._net(LANDMARKS)
        net.setInput(CATALOGUE[LANDMARKS].contract.tensor(crop))
        outs = net.forward(net.getUnconnectedOutLayersNames())
        points_out = next(o for o in outs if o.size == 468 * 3)
        score_out = next(o for o in outs if o.size == 1)
        points = points_out.reshape(468, 3).astype(np.float64)
        inverse = cv2.invertAffineTransform(matrix)
        xy = points[:, :2] @ inverse[:, :2].T + inverse[:, 2]
        return np.column_stack([xy, points[:, 2] / scale]), float(_sigmoid(score_out.reshape(1))[0])

    def landmarks(self, image: np.ndarray, detection: Detection) -> Face:
        """The face's 468 landmarks, from two passes of the landmark model."""
        right_eye, left_eye = detection.keypoints[1], detection.keypoints[0]
        angle = math.atan2(right_eye[1] - left_eye[1], right_eye[0] - left_eye[0])
        x0, y0, x1, y1 = detection.box
        centre = np.array([(x0 + x1) / 2, (y0 + y1) / 2])
        side = max(x1 - x0, y1 - y0) * ROI_SCALE
        points, score = self._landmarks_in(image, centre, side, angle)
        # The second crop: around the landmarks' box in the eye-level frame.
        dx, dy = points[RIGHT_EYE_OUTER, :2] - points[LEFT_EYE_OUTER, :2]
        angle = math.atan2(dy, dx)
        cos, sin = math.cos(angle), math.sin(angle)
        level = points[:, :2] @ np.array([[cos, -sin], [sin, cos]])
        lo, hi = level.min(axis=0), level.max(axis=0)
        centre = ((lo + hi) / 2) @ np.array([[cos, sin], [-sin, cos]])
        side = float(max(hi - lo)) * ROI_SCALE
        points, score = self._landmarks_in(image, centre, side, angle)
        return Face(points, detection, score)
