"""Whether a cut-out is one a person would not accept, judged from its matte: no subject, several
people, only a small piece of someone cut off by the frame, or a matte the model was unsure of.

The judgement reads the matte at the model's working size (about 512 by 512 pixels, cheap to
examine whatever the photograph's size), except for the share of subject, which is measured at
the size of the result: a picture of a few pixels can have a subject in the model's enlarged
view and none in what it gives back.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import cv2
import numpy as np

from .errors import CutoutError

# Less of the result than this at 0.5 or more, or fewer pixels than this: no subject, the result
# would be background only (in a picture of 8 by 8 pixels one pixel is 1.6 % of it).
NO_SUBJECT_SHARE = 0.001
NO_SUBJECT_PIXELS = 16
# A second subject counts as another person when it has this share of the largest one's area
# (people further back, or children, are smaller; hands, hair and props rarely come near it).
SIMILAR_SIZE = 0.3
# People standing side by side often touch below the shoulders: the upper part of the subject,
# this share of its height from its top, is searched for separate heads and shoulders as well,
# each a part that runs from near the top of that band down to its lower edge (ragged tops of a
# single subject, hands and hair ends stop short of it).
UPPER_PART = 0.5
UPPER_BODY_HEIGHT = 0.75
# The only subject smaller than this share of the photograph and cut off by its edge: a piece
# of someone (legs, a shoulder) rather than a person.
SMALL_PART = 0.05
# The share of the matte's visible pixels that are neither clearly subject nor clearly
# background, above which the model did not find a clear subject.
SOFT_SHARE = 0.5
SOFT_LOW, SOFT_HIGH = 0.1, 0.9


@dataclass(frozen=True)
class Notice:
    """Something about a result that its user should look at. kind: "no-subject",
    "several-people", "small-part", "unsure" or (people found) "fragment" for a cut-out, one of
    idphoto.NOTICE_KINDS for an ID photo; message: what a person reads; value and limit: what an
    ID photo's check measured and the limit it broke."""

    kind: str
    message: str
    value: float | None = None  # what was measured, for a check that failed (idphoto.checks)
    limit: float | None = None  # and the limit it broke

    def __str__(self) -> str:
        return self.message

    def as_dict(self) -> dict[str, Any]:
        """{"kind", "message"}, and "value" and "limit" for a check that failed: as the command's
        --json and an ID photo's report give it."""
        data: dict[str, Any] = {"kind": self.kind, "message": self.message}
        if self.value is not None or self.limit is not None:
            data.update(value=self.value, limit=self.limit)
        return data


class SuspectCutout(CutoutError):
    """The result carries notices and strict=True asked for a failure instead."""

    kind = "suspect"

    def __init__(self, notices: tuple[Notice, ...]):
        super().__init__("; ".join(str(notice) for notice in notices))
        self.notices = notices


def subject_share(alpha: np.ndarray) -> float:
    """The share of a matte that is subject (0.5 or more)."""
    return float(np.count_nonzero(alpha >= 0.5)) / max(alpha.size, 1)


def percent(share: float) -> str:
    return f"{share * 100:.1f} %" if share < 0.1 else f"{share * 100:.0f} %"


def no_subject(result: str) -> Notice:
    return Notice("no-subject", f"no subject found (the result {result})")


def _components(binary: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Areas and boxes (x, y, width, height) of the separate parts of a 0/1 image."""
    count, _, stats, _ = cv2.connectedComponentsWithStats(binary, connectivity=8)
    return stats[1:count, cv2.CC_STAT_AREA], stats[1:count, :4]


def _people(areas: np.ndarray, floor: float) -> int:
    if not areas.size:
        return 0
    return int(np.count_nonzero(areas >= max(SIMILAR_SIZE * float(areas.max()), floor)))


def _upper_bodies(binary: np.ndarray, floor: float) -> int:
    """The people whose heads and shoulders stand apart in the upper part of the subject."""
    rows = np.flatnonzero(binary.any(axis=1))
    if not rows.size:
        return 0
    top = int(rows[0])
    height = max(1, round(UPPER_PART * (int(rows[-1]) + 1 - top)))
    areas, boxes = _components(np.ascontiguousarray(binary[top : top + height]))
    reach_down = (boxes[:, 1] + boxes[:, 3] == height) & (boxes[:, 3] >= UPPER_BODY_HEIGHT * height)
    return _people(areas[reach_down], floor)


def judge(
    matte: np.ndarray, subject: float, pixels: int, *, blank: str = "would be all white",
    people: tuple[Notice, ...] | None = None,
) -> tuple[Notice, ...]:
    """The notices for a result of `pixels` pixels whose matte at the working size is `matte`
    (0..1) and whose share of subject at the result's size is `subject`; blank: what the result
    is without one; people: what the people found in the photograph say (portrait_cutout.people),
    instead of the matte's own pieces."""
    if subject < NO_SUBJECT_SHARE or subject * pixels < NO_SUBJECT_PIXELS:
        return (no_subject(blank),)
    if people is not None:
        return people + _unsure(matte)
    return _pieces(matte) + _unsure(matte)


def _pieces(matte: np.ndarray) -> tuple[Notice, ...]:
    """Several people, or a small piece cut off by the frame, read from the matte's parts."""
    notices = []
    binary = (matte >= 0.5).view(np.uint8)
    floor = NO_SUBJECT_SHARE * binary.size
    areas, boxes = _components(binary)
    people = max(_people(areas, floor), _upper_bodies(binary, floor))
    if people >= 2:
        notices.append(Notice("several-people", f"{people} people found"))
    elif areas.size:
        largest = int(np.argmax(areas))
        x, y, width, height = (int(v) for v in boxes[largest])
        share = float(areas[largest]) / binary.size
        at_edge = x == 0 or y == 0 or x + width == binary.shape[1] or y + height == binary.shape[0]
        if share < SMALL_PART and at_edge:
            notices.append(Notice(
                "small-part", f"only a small part of someone found, cut off by the edge ({percent(share)} of the photograph)"
            ))
    return tuple(notices)


def _unsure(matte: np.ndarray) -> tuple[Notice, ...]:
    visible = np.count_nonzero(matte > SOFT_LOW)
    soft = visible - np.count_nonzero(matte >= SOFT_HIGH)
    if visible and soft > SOFT_SHARE * visible:
        return (Notice(
            "unsure", f"the matte is mostly half-transparent ({percent(soft / visible)} of it): no clear subject"
        ),)
    return ()


def check_strict(notices: tuple[Notice, ...], strict: bool) -> None:
    """strict=True: a result with notices is refused (SuspectCutout) instead of given back."""
    if strict and notices:
        raise SuspectCutout(notices)
