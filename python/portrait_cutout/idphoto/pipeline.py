"""An ID photo from a photograph: the face found, the head measured and placed, the subject put
on the background at the standard's size, and its report."""

from __future__ import annotations

import dataclasses
import os
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, NamedTuple, TypedDict

import numpy as np

from .. import codec
from ..backends import working_size
from ..models.locate import folder
from ..compose import Background, BackgroundSpec, composite, parse_background, resize
from . import checks, finish, geometry, output
from .checks import Check
from .errors import IdPhotoError, Notice
from .face import FACE_SCORE, Face, FaceModel
from .sheet import MARGIN_MM, make_sheet
from .standards import MM_PER_INCH, Standard, StandardSpec, parse_paper, parse_standard
from .warp import sample

import cv2

MAX_CANDIDATES = 6  # detections looked at, largest first
SIMILAR_FACE = 0.5  # another face at least this wide (against the largest) makes a group photo
MAX_ENLARGEMENT = 2.0  # more than this and the face is too small for the standard at the DPI

_faces: dict[str | None, FaceModel] = {}
_faces_lock = threading.Lock()


def face_model(models: str | None = None) -> FaceModel:
    """The face model found with `models` as the folder to look in first, loaded once per
    process and shared (its networks are per thread)."""
    chosen = folder(models)
    with _faces_lock:
        if chosen not in _faces:
            _faces[chosen] = FaceModel(chosen)
        return _faces[chosen]


class IdPhotoOptions(TypedDict, total=False):
    """The keyword options of Remover.id_photo."""

    dpi: int
    background: BackgroundSpec | Background | None
    max_kb: float | None
    sheet: str | tuple[float, float] | None
    sheet_margin: float
    sheet_format: str | None
    strict: bool
    format: str | None
    strip_metadata: bool
    refine_edges: bool


@dataclass(frozen=True)
class IdPhotoReport:
    """What was made, as placed (lengths in mm on the print at `dpi`)."""

    standard: str
    title: str
    size_mm: tuple[float, float]
    size_px: tuple[int, int]
    dpi: int
    head_mm: float  # chin to crown, the crown as the standard measures it
    eye_mm: float  # the eye line above the bottom edge
    top_mm: float  # the top of the hair below the top edge
    crown: str  # what head_mm is measured to: "hair" (its top) or "skull" (the hair left out)
    chin_mm: float  # the chin above the bottom edge
    head_width_mm: float  # the face's width, cheek to cheek
    roll: float  # degrees the eye line was tilted in the photograph, now level (positive: it fell to the right)
    yaw: float  # degrees the face is turned from the camera, as estimated
    enlargement: float  # ID-photo pixels per photograph pixel
    background: str  # "#rrggbb" or "transparent"
    padded: tuple[str, ...]  # edges where the photograph ran out and the background fills in
    notices: tuple[Notice, ...]
    quality: int | None = None  # the JPEG quality written (encoded output only)
    file_bytes: int | None = None
    copies: int | None = None  # on the sheet, when one was asked for
    sheet_px: tuple[int, int] | None = None
    checks: tuple[Check, ...] = ()  # the appearance checks: each one's value, limit and verdict
    sheet_mm: tuple[float, float] | None = None  # the paper as the sheet lies on it, width x height

    def as_dict(self) -> dict[str, Any]:
        """Plain JSON-ready values."""
        data = dataclasses.asdict(self)
        data["notices"] = [notice.as_dict() for notice in self.notices]
        data["checks"] = [check.as_dict() for check in self.checks]
        for key in ("size_mm", "size_px", "padded", "sheet_px", "sheet_mm"):
            if data[key] is not None:
                data[key] = list(data[key])
        return data


class IdPhoto(NamedTuple):
    image: Any  # of the input's kind: bytes (with the DPI written), a BGR array, a Pillow image
    report: IdPhotoReport
    sheet: Any = None  # the print sheet, of the same kind, when `sheet` was given


def _colour_text(bg: Background) -> str:
    if bg.colour is None:
        return "transparent"
    return "#{:02x}{:02x}{:02x}".format(*bg.colour)


def find_face(faces: FaceModel, image: np.ndarray, shrunk: np.ndarray | None = None) -> Face:
    """The one face in the photograph (find_faces)."""
    return find_faces(faces, image, shrunk)[0]


def find_faces(faces: FaceModel, image: np.ndarray, shrunk: np.ndarray | None = None) -> tuple[Face, list[Face]]:
    """The one face in the photograph, detected on `shrunk` (the photograph made smaller) when
    given, and the smaller faces beside it. Each detection is confirmed by the landmark model's
    own face score on the photograph (the detector alone takes round badges and patterns for
    faces now and then)."""
    if shrunk is None:
        detections = faces.detect(image)
    else:
        fx, fy = image.shape[1] / shrunk.shape[1], image.shape[0] / shrunk.shape[0]
        detections = [d.scaled(fx, fy) for d in faces.detect(shrunk)]
    detections = detections[:MAX_CANDIDATES]
    confirmed = [face for face in (faces.landmarks(image, d) for d in detections) if face.score >= FACE_SCORE]
    if not confirmed:
        raise IdPhotoError(
            "no-face",
            "no face found in the photograph: use a photograph of one person facing the camera, "
            "with the whole face in the picture",
        )
    face = max(confirmed, key=lambda f: f.detection.width)
    others = [f for f in confirmed if f is not face and f.detection.width >= SIMILAR_FACE * face.detection.width]
    if others:
        raise IdPhotoError(
            "several-faces",
            f"{len(others) + 1} faces of similar size found: an ID photo needs a photograph of one person alone; "
            "crop the photograph to one person or take it again",
        )
    return face, [f for f in confirmed if f is not face]


def _notices(head: geometry.Head, plan: geometry.Placement, standard: Standard, dpi: int) -> list[Notice]:
    notes = []
    if head.crown_seen == "cut":
        notes.append(Notice("crown-cut", "the top of the head is outside the photograph, so its height is estimated: "
                                         "take the photograph with more room above the head"))
    elif head.crown_seen == "unclear":
        notes.append(Notice("crown-unclear", "the top of the head cannot be told from the background, so its height "
                                             "is estimated: take the photograph against a plain background"))
    if plan.scale > MAX_ENLARGEMENT:
        notes.append(Notice("too-small", f"the face is too small for {standard.title} at {dpi} dpi (enlarged "
                                         f"{plan.scale:.1f} times): take the photograph closer or at a higher "
                                         "resolution, or use a lower DPI"))
    if not plan.fits:
        notes.append(Notice("placement", f"the head's proportions do not let both the eye line and the space above "
                                         f"the head meet {standard.title}: check the result against the standard"))
    return notes


def _choice_notices(standard: Standard, bg: Background, given: bool, plan: geometry.Placement) -> list[Notice]:
    """What the standard's own rules say of the result: a background given that it does not
    take, a head width outside its range."""
    notes = []
    background = finish.background_notice(standard, bg, given)
    if background is not None:
        notes.append(background)
    if not plan.width_fits and standard.head_width_mm is not None:
        lo, hi = standard.head_width_mm
        notes.append(Notice("head-width", f"the face is {plan.head_width_mm:.1f} mm wide at a head height in "
                                          f"{standard.title}'s range, outside its {lo:g}-{hi:g} mm: check the "
                                          "result against the standard"))
    return notes


def _subject_points(head: geometry.Head, plan: geometry.Placement) -> list[tuple[float, float]]:
    """Points of the ID photo that are the person: the eyes' centre, the chin, below the chin
    (the neck or the collar) and the bottom edge's middle (the shoulders), pixel coordinates."""
    eyes = plan.matrix[:, :2] @ np.array(head.centre) + plan.matrix[:, 2]
    down = plan.scale * head.chin
    w, h = plan.size_px
    return [(float(eyes[0]), float(eyes[1] + d)) for d in (0.0, 0.9 * down, 1.4 * down)] + [(w / 2 - 0.5, h - 2.0)]


def make(
    image: np.ndarray,
    standard: StandardSpec,
    matte: Callable[[np.ndarray], np.ndarray],
    *,
    dpi: int = 300,
    background: BackgroundSpec | Background | None = None,
    strict: bool = False,
    faces: FaceModel | None = None,
    working: Callable[[int, int], tuple[int, int]] = working_size,
) -> tuple[np.ndarray, IdPhotoReport]:
    """The ID photo of an 8-bit BGR photograph (BGR, BGRA when transparent) and its report.

    The photograph is shrunk once, to `working(width, height)`: `matte` gives the subject's
    matte of that (float32, 0..1, at whatever size the model gives), and the face detectors look
    at it too. The landmarks, the crop and the scale come from the photograph's own pixels."""
    std = parse_standard(standard)
    dpi = round(std.dpi_for(dpi))  # a digital upload's pixels are its rule's
    bg = parse_background(std.background if background is None else background)
    h, w = image.shape[:2]
    shrunk = resize(image, *working(w, h))
    faces = faces or face_model()
    face, others = find_faces(faces, image, shrunk)
    small = matte(shrunk)
    head = geometry.measure_head(face, small, image.shape)
    plan = geometry.place(head, std, dpi)
    checked = checks.run(image, face, others, small, head, plan, std, dpi, faces)
    notes = (_notices(head, plan, std, dpi) + checks.notices(checked, std.title)
             + _choice_notices(std, bg, background is not None, plan))
    if strict and notes:
        raise IdPhotoError(notes[0].kind, "; ".join(n.message for n in notes), tuple(notes))
    size = plan.size_px
    photo = sample(image, plan.matrix, size, border=cv2.BORDER_REPLICATE)
    to_result = geometry.compose(plan.matrix, geometry.small_to_photo(small.shape, image.shape))
    alpha = sample(small, to_result, size, border=cv2.BORDER_CONSTANT, interpolation=cv2.INTER_LINEAR)
    np.clip(alpha, 0.0, 1.0, out=alpha)
    alpha, _ = finish.keep_subject(alpha, _subject_points(head, plan))
    photo, unrefined = finish.clean_colours(photo, alpha)
    if unrefined is not None:  # about this installation, not the photograph: strict lets it pass
        notes.append(unrefined)
    result = composite(photo, alpha, bg)
    report = IdPhotoReport(
        standard=std.name,
        title=std.title,
        size_mm=(round(size[0] * MM_PER_INCH / dpi, 2), round(size[1] * MM_PER_INCH / dpi, 2)),
        size_px=size,
        dpi=dpi,
        head_mm=round(plan.head_mm, 2),
        eye_mm=round(plan.eye_mm, 2),
        top_mm=round(plan.top_mm, 2),
        crown=std.crown,
        chin_mm=round(plan.chin_mm, 2),
        head_width_mm=round(plan.head_width_mm, 2),
        roll=round(head.roll, 2),
        yaw=round(face.yaw, 1),
        enlargement=round(plan.scale, 3),
        background=_colour_text(bg),
        padded=geometry.padded_sides(plan.matrix, size, image.shape),
        notices=tuple(notes),
        checks=checked,
    )
    return result, report


def made(
    image: np.ndarray,
    standard: StandardSpec,
    matte: Callable[[np.ndarray], np.ndarray],
    working: Callable[[int, int], tuple[int, int]],
    *,
    dpi: int,
    background: BackgroundSpec | Background | None,
    strict: bool,
    paper: str | tuple[float, float] | None,
    faces: FaceModel | None = None,
    sheet_margin: float = MARGIN_MM,
) -> tuple[np.ndarray, IdPhotoReport, np.ndarray | None]:
    """The ID photo of an 8-bit BGR photograph, its report and, given a paper, its print sheet
    (its copies `sheet_margin` mm or more from the paper's edges); on options already checked
    (portrait_cutout.request.Request)."""
    result, report = make(image, standard, matte, dpi=dpi, background=background, strict=strict, working=working,
                          faces=faces)
    if paper is None:
        return result, report, None
    paper_mm = parse_paper(paper)
    sheet_image, plan = make_sheet(result, paper_mm, report.dpi, sheet_margin)
    laid = (paper_mm[1], paper_mm[0]) if plan.landscape else paper_mm
    return result, dataclasses.replace(report, copies=plan.copies, sheet_px=plan.size_px,
                                       sheet_mm=(round(laid[0], 2), round(laid[1], 2))), sheet_image


def file_limits(standard: StandardSpec, max_kb: float | None) -> tuple[float | None, float | None]:
    """The least and the most KB of an ID photo's file: a digital upload's rule's (the most: the
    max_kb given, if any, which the request has held to the rule), else max_kb alone."""
    upload = parse_standard(standard).upload
    if upload is None:
        return None, max_kb
    return (upload.kb[0] or None), (max_kb if max_kb is not None else upload.kb[1])


def encoded(result: np.ndarray, report: IdPhotoReport, sheet_image: np.ndarray | None, fmt: str,
            max_kb: float | None, icc_profile: bytes | None = None, sheet_format: str | None = None,
            min_kb: float | None = None) -> IdPhoto:
    """What `made` gave, encoded as `fmt` (JPEG or PNG) with its DPI and the photograph's ICC
    profile (None: none), the sheet as `sheet_format` (JPEG, PNG or PDF; None: as the photo);
    a JPEG at the highest quality within max_kb (IdPhotoError "max-kb" if none is), and with
    min_kb (a digital upload's least), at quality 100 if that is what reaches it (a notice if
    even that does not)."""
    data, quality = output.encode(result, fmt, report.dpi, max_kb, icc_profile)
    if min_kb is not None and len(data) < min_kb * output.KB and fmt == "jpg":
        data, quality = output.encode(result, fmt, report.dpi, None, icc_profile, quality=100)
        if len(data) < min_kb * output.KB:
            report = dataclasses.replace(report, notices=(*report.notices, Notice(
                "file-size", f"the file is {len(data) / output.KB:.0f} KB, under the {min_kb:g} KB that "
                             f"{report.title} takes even at JPEG quality 100: check it before uploading")))
    report = dataclasses.replace(report, quality=quality, file_bytes=len(data))
    sheet_data = None
    if sheet_image is not None:
        assert report.sheet_mm is not None
        sheet_data = output.encode_sheet(sheet_image, sheet_format or fmt, report.dpi, report.sheet_mm, icc_profile)
    return IdPhoto(data, report, sheet_data)


def sheet_beside(target: str | os.PathLike[str], sheet_format: str | None = None) -> str:
    """Where a print sheet goes by default: beside the ID photo, named ...-sheet, with the
    extension of `sheet_format` (None: the ID photo's)."""
    stem, extension = os.path.splitext(os.fspath(target))
    return f"{stem}-sheet{'.' + sheet_format if sheet_format else extension}"
