"""A print sheet: as many copies of the ID photo as fit on the paper at the DPI, a printer-safe
margin clear all round, gaps between the copies with cut lines on each copy's own edges, and a
line under them that says to print at 100 % and what size each copy is."""

from __future__ import annotations

from dataclasses import dataclass

import cv2
import numpy as np

from ..errors import OptionError
from .standards import MM_PER_INCH, mm_to_px

# Printers leave 3 to 5 mm at the paper's edges unprinted, and a driver's "fit to page" shrinks
# a page that runs into them: nothing but white paper lies in this margin by default.
MARGIN_MM = 5.0
MAX_MARGIN_MM = 30.0
# Gaps tried between the copies, widest first: the widest that still lets the most copies fit
# is used. Each copy has its own cut lines, so the copies never touch: the strip between two
# copies' lines is cut away.
GAPS_MM = (2.0, 1.0)
LINE_MM = 0.1  # a cut line's width, drawn on the paper just outside the copy's edge
LINE_GREY = 160
PAPER = (255, 255, 255)
# The "print at 100 %" line under the copies: its capitals this tall, in a band this high
# (the space between it and the copies included).
TEXT_MM = 2.0
LABEL_MM = 4.5
TEXT_GREY = 60
MAX_SHEET_PIXELS = 100_000_000


@dataclass(frozen=True)
class SheetLayout:
    size_px: tuple[int, int]  # the sheet, width x height
    columns: int
    rows: int
    gap_px: int
    margin_px: int  # kept clear at every edge of the paper
    label_px: int  # the band under the copies that holds the "print at 100 %" line
    landscape: bool  # the paper turned from the way it was given

    @property
    def copies(self) -> int:
        return self.columns * self.rows


def _px(mm: float, dpi: float) -> int:
    return round(mm * dpi / MM_PER_INCH)


def _grid(room: tuple[int, int], photo_px: tuple[int, int], gap: int) -> tuple[int, int]:
    # n copies need n photos and n - 1 gaps between them; the margin lies outside the room.
    cols = (room[0] + gap) // (photo_px[0] + gap)
    rows = (room[1] + gap) // (photo_px[1] + gap)
    return max(0, cols), max(0, rows)


def check_margin(margin_mm: float) -> float:
    if not 0 <= margin_mm <= MAX_MARGIN_MM:
        raise ValueError(f"the sheet's margin must be 0 to {MAX_MARGIN_MM:g} mm, got {margin_mm:g}")
    return margin_mm


def layout(photo_px: tuple[int, int], paper_mm: tuple[float, float], dpi: float,
           margin_mm: float = MARGIN_MM) -> SheetLayout:
    """The layout with the most copies (the paper either way round), then the widest gap; the
    copies and the label keep `margin_mm` from every edge of the paper."""
    upright = (mm_to_px(paper_mm[0], dpi), mm_to_px(paper_mm[1], dpi))
    if upright[0] * upright[1] > MAX_SHEET_PIXELS:
        raise OptionError(
            f"a {paper_mm[0]:g} x {paper_mm[1]:g} mm sheet at {dpi:g} dpi is {upright[0]}x{upright[1]} pixels: use a lower DPI"
        )
    margin = _px(check_margin(margin_mm), dpi)
    label = _px(LABEL_MM, dpi)
    best: SheetLayout | None = None
    for gap_mm in GAPS_MM:
        # Room for both copies' lines with paper between them, whatever the DPI.
        gap = max(2 * _line_px(dpi) + 1, _px(gap_mm, dpi))
        for landscape in (False, True):
            paper = (upright[1], upright[0]) if landscape else upright
            room = (paper[0] - 2 * margin, paper[1] - 2 * margin - label)
            cols, rows = _grid(room, photo_px, gap)
            candidate = SheetLayout(paper, cols, rows, gap, margin, label, landscape)
            if best is None or candidate.copies > best.copies:
                best = candidate
    assert best is not None
    if best.copies == 0:
        raise OptionError(f"the ID photo ({photo_px[0]}x{photo_px[1]} pixels) does not fit on a "
                          f"{paper_mm[0]:g} x {paper_mm[1]:g} mm sheet inside its {margin_mm:g} mm margin: use a "
                          "larger sheet or a smaller sheet_margin")
    return best


def _line_px(dpi: float) -> int:
    return max(1, _px(LINE_MM, dpi))


def positions(plan: SheetLayout, photo_px: tuple[int, int]) -> tuple[list[int], list[int]]:
    """The copies' left columns and top rows: the grid centred in the room inside the margin,
    above the label."""
    (sheet_w, sheet_h), (w, h), gap, margin = plan.size_px, photo_px, plan.gap_px, plan.margin_px
    grid_w = plan.columns * w + (plan.columns - 1) * gap
    grid_h = plan.rows * h + (plan.rows - 1) * gap
    x0 = margin + (sheet_w - 2 * margin - grid_w) // 2
    y0 = margin + (sheet_h - 2 * margin - plan.label_px - grid_h) // 2
    return [x0 + c * (w + gap) for c in range(plan.columns)], [y0 + r * (h + gap) for r in range(plan.rows)]


def label_lines(photo_mm: tuple[float, float], copies: int) -> tuple[str, ...]:
    """What the sheet says under its copies, longest first: the first that fits is drawn."""
    size = f"{_mm(photo_mm[0])} x {_mm(photo_mm[1])} mm"
    return (
        f"PRINT AT 100 % (ACTUAL SIZE, NOT FIT TO PAGE): {copies} PHOTOS OF {size}. CUT ON THE GREY LINES.",
        f"PRINT AT 100 % (NOT FIT TO PAGE): PHOTOS {size}. CUT ON THE LINES.",
        f"PRINT AT 100 %: PHOTOS {size}",
        f"PRINT AT 100 %: {size}",
    )


def _mm(value: float) -> str:
    return f"{value:.1f}".rstrip("0").rstrip(".")


FONT = cv2.FONT_HERSHEY_SIMPLEX


def _draw_label(sheet: np.ndarray, lines: tuple[str, ...], left: int, right: int, baseline: int, dpi: float) -> None:
    """The longest of `lines` that fits between `left` and `right`, centred between them."""
    cap = cv2.getTextSize("H", FONT, 1.0, 1)[0][1]  # capital height at scale 1
    scale = TEXT_MM * dpi / MM_PER_INCH / cap
    thickness = max(1, round(scale * 1.6))
    for text in lines:
        width = cv2.getTextSize(text, FONT, scale, thickness)[0][0]
        if width <= right - left or text is lines[-1]:
            while width > right - left and scale > 0.2:  # the shortest, squeezed to fit
                scale *= 0.9
                width = cv2.getTextSize(text, FONT, scale, thickness)[0][0]
            grey = (TEXT_GREY, TEXT_GREY, TEXT_GREY)
            x = left + (right - left - width) // 2
            cv2.putText(sheet, text, (x, baseline), FONT, scale, grey, thickness, cv2.LINE_AA)
            return


def make_sheet(photo: np.ndarray, paper_mm: tuple[float, float], dpi: float,
               margin_mm: float = MARGIN_MM) -> tuple[np.ndarray, SheetLayout]:
    """The sheet (BGR, on white paper) and its layout. A transparent photo is put on the paper."""
    if photo.ndim == 3 and photo.shape[2] == 4:
        alpha = photo[..., 3:].astype(np.float32) / 255
        photo = np.round(photo[..., :3] * alpha + np.array(PAPER, np.float32) * (1 - alpha)).astype(np.uint8)
    h, w = photo.shape[:2]
    plan = layout((w, h), paper_mm, dpi, margin_mm)
    sheet_w, sheet_h = plan.size_px
    sheet = np.full((sheet_h, sheet_w, 3), PAPER, np.uint8)
    xs, ys = positions(plan, (w, h))
    margin, line = plan.margin_px, _line_px(dpi)
    # Cut lines on every copy's edges, on the paper just outside it: cutting on a line's inner
    # side gives the photo's own size. They run across the printable area, through the gaps,
    # so that a guillotine or a ruler can follow them; never over a copy, nor into the margin.
    grid_bottom = ys[-1] + h + line
    grey = LINE_GREY
    for x in xs:
        sheet[margin:grid_bottom, x - line : x] = grey
        sheet[margin:grid_bottom, x + w : x + w + line] = grey
    for y in ys:
        sheet[y - line : y, margin : sheet_w - margin] = grey
        sheet[y + h : y + h + line, margin : sheet_w - margin] = grey
    for y in ys:
        for x in xs:
            sheet[y : y + h, x : x + w] = photo
    photo_mm = (w * MM_PER_INCH / dpi, h * MM_PER_INCH / dpi)
    baseline = min(sheet_h - margin - 1, grid_bottom + plan.label_px)
    _draw_label(sheet, label_lines(photo_mm, plan.copies), margin, sheet_w - margin, baseline, dpi)
    return sheet, plan
