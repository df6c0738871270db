"""Each person found given a matte, merged into the photograph's one: the matting model's soft
edges where it holds the person, the segmenter's outline where it does not; and the notices
that the people found, not the matte's pieces, give.

Everything here works on the matte at the model's working size (about 512 by 512 pixels), with
the people's boxes scaled to it, and needs no model: a photograph's people come in as boxes
and outlines.
"""

from __future__ import annotations

from dataclasses import dataclass

import cv2
import numpy as np

from ..suspect import SIMILAR_SIZE, SMALL_PART, Notice, judge, percent

# A matte with less subject than this share of the working size has no one filling the frame:
# the people are looked for. (A head-and-shoulders portrait covers 30 to 60 % of its frame; a
# whole figure, or a group seen from further away, less: one person of two whom the matting
# model held alone covered 22 % of theirs.)
FILLS_FRAME = 0.3
# A person whose box is less than this share of the largest person's height may stand far
# behind them (keep); one whose edges are also less than OUT_OF_FOCUS as sharp as theirs is one
# of a crowd out of focus (the stands behind a footballer), not one of a group: a child, or a
# friend further back, is as sharp as the rest of the group.
CROWD_HEIGHT = 0.5
OUT_OF_FOCUS = 0.3
# Two boxes of one person (the detector's, with and without what they hold): the smaller lies
# this much within the larger, from about its top to about its bottom.
SAME_PERSON = 0.9
# Each person's box grown by this share of its size on every side: hair, hands and what they
# hold reach a little beyond the detector's box.
MARGIN = 0.05
# The matting model holds a person when its subject spans this share of the box's height and
# covers this share of the box (a standing person covers 35 to 60 % of theirs).
HOLDS_HEIGHT = 0.9
HOLDS_FILL = 0.25
# ... and covers this share of the top fifth of the box, where a head is, or a head and arms.
HEAD_BAND = 0.2
HEAD_FILL = 0.15
# Pieces of an outline smaller than this share of its largest piece: a chair's edge or the
# ball in someone's hand, not the person.
STRAY = 0.1
# The matte's edge kept around an outline: this share of the person's box height.
EDGE = 0.03
# A part of the matte outside every box, this share of the largest person's box or more, is a
# person the detector missed, and kept with the others.
MISSED = SIMILAR_SIZE * 0.5
# A part of the matte with this share of it or more within the held people's boxes is theirs,
# kept whole; a held person whose box holds less than this share of the subject kept whole
# shares a part of the matte with others standing against them.
SHARED = 0.8
# A person whose matte spans less than this share of their box's height is only a fragment of
# their body.
FRAGMENT_HEIGHT = 0.5

Box = tuple[int, int, int, int]  # x0, y0, x1, y1 at the working size, x1 and y1 past the end


@dataclass(frozen=True)
class Person:
    """Someone found: their box at the working size, the detector's score, and their outline
    (0..1 at the working size) once the segmenter has drawn it."""

    box: Box
    score: float
    outline: np.ndarray | None = None
    focus: float = 1.0  # how sharp their edges are (focus()), against the others'

    @property
    def area(self) -> int:
        return self.width * self.height

    @property
    def width(self) -> int:
        return self.box[2] - self.box[0]

    @property
    def height(self) -> int:
        return self.box[3] - self.box[1]


def needs_people(matte: np.ndarray) -> bool:
    """Whether the matte leaves doubt about who is in the photograph: no one fills the frame, or
    its own reading finds several people, a piece cut off or an unsure matte. A portrait that
    fills the frame is not looked at again, and costs what it cost before."""
    subject = float(np.count_nonzero(matte >= 0.5)) / max(matte.size, 1)
    return subject < FILLS_FRAME or bool(judge(matte, subject, matte.size))


def boxes_at(found: list[tuple[tuple[float, float, float, float], float]], view: np.ndarray,
             work: tuple[int, int]) -> list[Person]:
    """The detector's (box, score) pairs, in the pixels of the image `view` it was given, as
    People at the working size `work`, each with the focus of their part of the view."""
    grey = cv2.cvtColor(view, cv2.COLOR_RGB2GRAY) if view.ndim == 3 else view
    seen = (grey.shape[1], grey.shape[0])
    sx, sy = work[0] / seen[0], work[1] / seen[1]
    people = []
    for (x0, y0, x1, y1), score in found:
        box = (max(0, int(np.floor(x0 * sx))), max(0, int(np.floor(y0 * sy))),
               min(work[0], int(np.ceil(x1 * sx))), min(work[1], int(np.ceil(y1 * sy))))
        if box[2] > box[0] and box[3] > box[1]:
            people.append(Person(box, score, focus=focus(grey, (x0, y0, x1, y1))))
    return people


def focus(grey: np.ndarray, box: tuple[float, float, float, float]) -> float:
    """How sharp the edges within a box of a grey image are: the 99th percentile of the
    Laplacian's magnitude, its strongest edges (a plain coat in focus has sharp edges along its
    outline, where a crowd out of focus has none)."""
    x0, y0 = max(0, int(box[0])), max(0, int(box[1]))
    x1, y1 = min(grey.shape[1], int(np.ceil(box[2]))), min(grey.shape[0], int(np.ceil(box[3])))
    if x1 - x0 < 3 or y1 - y0 < 3:
        return 0.0
    edges = np.abs(cv2.Laplacian(grey[y0:y1, x0:x1], cv2.CV_32F))
    return float(np.percentile(edges, 99))


def _within(smaller: Person, larger: Person) -> float:
    """The share of the smaller box that lies within the larger."""
    ax0, ay0, ax1, ay1 = smaller.box
    bx0, by0, bx1, by1 = larger.box
    inside = max(0, min(ax1, bx1) - max(ax0, bx0)) * max(0, min(ay1, by1) - max(ay0, by0))
    return inside / max(smaller.area, 1)


def _same_person(smaller: Person, larger: Person) -> bool:
    """Whether two boxes are one person's: the smaller within the larger, and either of about its
    height (with and without what they hold) or of its width from its very top (the upper body
    boxed again): a child in front of a parent stands lower, and narrower."""
    if _within(smaller, larger) < SAME_PERSON:
        return False
    if smaller.height >= SAME_PERSON * larger.height:
        return True
    return (abs(smaller.box[1] - larger.box[1]) <= (1 - SAME_PERSON) * larger.height
            and smaller.width >= SAME_PERSON * larger.width)


def keep(people: list[Person], largest: bool, matte: np.ndarray) -> list[Person]:
    """The people a cut-out keeps, left to right: the largest alone, or everyone but the people
    far behind them; a person the detector boxed twice, once.

    Far behind: less than half the largest's height, and either out of focus against them (a
    crowd in the stands behind a footballer), or standing within the box of a largest person
    whom the matting model holds (the crowd seen between a player's arms and legs; someone
    small in front of them is in the matte's part of them). Everyone else is kept: people
    further back, children, passers-by (people="largest" leaves them out)."""
    distinct: list[Person] = []
    for person in sorted(people, key=lambda p: -p.area):
        if not any(_same_person(person, other) for other in distinct):
            distinct.append(person)
    if not distinct:
        return []
    biggest = distinct[0]
    if largest:
        return [biggest]
    subject = holds(matte, biggest)

    def behind(p: Person) -> bool:
        if p is biggest or p.height >= CROWD_HEIGHT * biggest.height:
            return False
        if p.focus < OUT_OF_FOCUS * biggest.focus:
            return True
        return subject and _within(p, biggest) >= SAME_PERSON

    return sorted((p for p in distinct if not behind(p)), key=lambda p: (p.box[0], p.box[1]))


def _grown(box: Box, shape: tuple[int, ...]) -> Box:
    x0, y0, x1, y1 = box
    dx, dy = round(MARGIN * (x1 - x0)), round(MARGIN * (y1 - y0))
    return max(0, x0 - dx), max(0, y0 - dy), min(shape[1], x1 + dx), min(shape[0], y1 + dy)


def holds(matte: np.ndarray, person: Person) -> bool:
    """Whether the matting model's matte holds this person whole: its subject spans their box
    from top to bottom and fills a standing person's share of it."""
    x0, y0, x1, y1 = person.box
    inside = matte[y0:y1, x0:x1] >= 0.5
    if not inside.size:
        return False
    rows = np.flatnonzero(inside.any(axis=1))
    if not rows.size:
        return False
    spans = (int(rows[-1]) + 1 - int(rows[0])) / inside.shape[0]
    # Their head end too: a matte that lost someone's head and arms can still span their box
    # and fill a standing person's share of it with the body alone.
    top = inside[: max(1, round(HEAD_BAND * inside.shape[0]))]
    return spans >= HOLDS_HEIGHT and float(inside.mean()) >= HOLDS_FILL and float(top.mean()) >= HEAD_FILL


def whole(outline: np.ndarray) -> np.ndarray:
    """An outline without its stray pieces: the parts as large as a tenth of its largest."""
    binary = (outline >= 0.5).view(np.uint8)
    count, labels, stats, _ = cv2.connectedComponentsWithStats(binary, connectivity=8)
    if count <= 2:
        return outline
    areas = stats[1:, cv2.CC_STAT_AREA]
    stray = np.flatnonzero(areas < STRAY * areas.max()) + 1
    if not stray.size:
        return outline
    cleaned = outline.copy()
    # The soft rim of a stray piece goes with it: everything within reach of it that no kept
    # piece is nearer to.
    near = cv2.dilate(np.isin(labels, stray).view(np.uint8), np.ones((3, 3), np.uint8))
    keep_near = cv2.dilate(((labels > 0) & ~np.isin(labels, stray)).view(np.uint8), np.ones((3, 3), np.uint8))
    cleaned[(near > 0) & (keep_near == 0)] = 0.0
    return cleaned


def merge(matte: np.ndarray, people: list[Person], largest: bool = False) -> np.ndarray:
    """The photograph's matte with everyone in `people`: for a person the matting model holds,
    the parts of its matte that are mostly theirs, whole (cut at no box's edge) with their soft
    edges; for each of the others, their outline with the matte's soft edge kept along it. What
    the matte has apart from everyone goes, unless it is as large as a person (one the
    detector missed) and not only the largest is wanted."""
    merged = np.zeros_like(matte)
    held = np.zeros(matte.shape, bool)
    anyone = np.zeros(matte.shape, bool)
    for person in people:
        x0, y0, x1, y1 = _grown(person.box, matte.shape)
        anyone[y0:y1, x0:x1] = True
        if person.outline is None:
            held[y0:y1, x0:x1] = True
            continue
        into = merged[y0:y1, x0:x1]
        outline = whole(person.outline)[y0:y1, x0:x1]
        region = matte[y0:y1, x0:x1]
        # The matte's soft edge where it runs along the outline and along its own subject: its
        # faint haze over the background near someone it did not hold is no edge of theirs.
        reach = max(1, round(EDGE * person.height))
        grow = np.ones((2 * reach + 1, 2 * reach + 1), np.uint8)
        near = cv2.dilate((outline >= 0.5).view(np.uint8), grow) & cv2.dilate((region >= 0.5).view(np.uint8), grow)
        own = np.maximum(region * near, outline)
        np.maximum(into, own, out=into)
    if not people:
        return merged
    count, labels, stats, _ = cv2.connectedComponentsWithStats((matte >= 0.5).view(np.uint8), connectivity=8)
    areas = stats[:, cv2.CC_STAT_AREA]
    # A part of the matte is the held people's when nearly all of it lies within their boxes: a
    # helmet on someone's lap goes with them, whole, and a lamp behind them does not.
    theirs = np.bincount(labels[held], minlength=count) >= SHARED * areas
    if not largest:
        apart = np.bincount(labels[anyone], minlength=count) * 2 < areas
        theirs |= apart & (areas >= MISSED * max(p.area for p in people))
    theirs[0] = False
    kept = theirs[labels]
    if theirs.any():
        reach = max(1, round(EDGE * max(matte.shape)))
        near = cv2.dilate(kept.view(np.uint8), np.ones((2 * reach + 1, 2 * reach + 1), np.uint8))
        np.maximum(merged, matte * near, out=merged)
    for person in people:
        # Someone held by a part of the matte that they share with others, who stand against
        # them (and, asked for the largest alone, are not wanted): the matte within their box.
        if person.outline is None:
            x0, y0, x1, y1 = _grown(person.box, matte.shape)
            has = np.count_nonzero(matte[y0:y1, x0:x1] >= 0.5)
            if np.count_nonzero(kept[y0:y1, x0:x1]) < SHARED * has:
                into = merged[y0:y1, x0:x1]
                np.maximum(into, matte[y0:y1, x0:x1], out=into)
    return merged


def notices(merged: np.ndarray, people: list[Person]) -> tuple[Notice, ...]:
    """What the people found say about the cut-out: how many there are (all of them kept), who
    is only a fragment of their body, and who is a small piece cut off by the frame."""
    found = []
    if len(people) >= 2:
        found.append(Notice("several-people", f"{len(people)} people found"))
    h, w = merged.shape
    for number, person in enumerate(people, 1):
        x0, y0, x1, y1 = person.box
        inside = merged[y0:y1, x0:x1] >= 0.5
        rows = np.flatnonzero(inside.any(axis=1))
        spans = (int(rows[-1]) + 1 - int(rows[0])) / inside.shape[0] if rows.size else 0.0
        shown = float(np.count_nonzero(inside)) / merged.size
        at_edge = x0 == 0 or y0 == 0 or x1 == w or y1 == h
        who = f"person {number} of {len(people)} from the left" if len(people) > 1 else "the person"
        if person.area < SMALL_PART * merged.size and at_edge:
            found.append(Notice(
                "small-part", f"only a small part of someone found, cut off by the edge ({percent(shown)} of the photograph)"
                if len(people) == 1 else
                f"{who} is only a small part of someone, cut off by the edge ({percent(shown)} of the photograph)"))
            continue
        if spans < FRAGMENT_HEIGHT:
            found.append(Notice("fragment", f"{who} is only a fragment of their body ({percent(spans)} of their height)"))
    return tuple(found)
