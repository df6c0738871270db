"""A print sheet: as many copies of the ID photo as fit on the paper at the DPI, with thin cut lines."""

from __future__ import annotations

from dataclasses import dataclass

import cv2
import numpy as np

from ..errors import OptionError
from .standards import MM_PER_INCH, mm_to_px

# Gaps tried between the copies (and kept at the paper's edges), widest first: the widest that
# still lets the most copies fit is used. With no gap, the cut lines lie on the copies' edges.
GAPS_MM = (2.0, 1.0, 0.5, 0.0)
LINE_GREY = 160
PAPER = (255, 255, 255)
MAX_SHEET_PIXELS = 100_000_000


@dataclass(frozen=True)
class SheetLayout:
    size_px: tuple[int, int]  # the sheet, width x height
    columns: int
    rows: int
    gap_px: int
    landscape: bool  # the paper turned from the way it was given

    @property
    def copies(self) -> int:
        return self.columns * self.rows


def _grid(paper_px: tuple[int, int], photo_px: tuple[int, int], gap: int) -> tuple[int, int]:
    # n copies need n photos, n - 1 gaps between them and a gap at each end.
    cols = (paper_px[0] - gap) // (photo_px[0] + gap)
    rows = (paper_px[1] - gap) // (photo_px[1] + gap)
    return max(0, cols), max(0, rows)


def layout(photo_px: tuple[int, int], paper_mm: tuple[float, float], dpi: float) -> SheetLayout:
    """The layout with the most copies (the paper either way round), then the widest gap."""
    upright = (mm_to_px(paper_mm[0], dpi), mm_to_px(paper_mm[1], dpi))
    if upright[0] * upright[1] > MAX_SHEET_PIXELS:
        raise OptionError(
            f"a {paper_mm[0]:g} x {paper_mm[1]:g} mm sheet at {dpi:g} dpi is {upright[0]}x{upright[1]} pixels: use a lower DPI"
        )
    best: SheetLayout | None = None
    for gap_mm in GAPS_MM:
        gap = round(gap_mm * dpi / MM_PER_INCH)
        for landscape in (False, True):
            paper = (upright[1], upright[0]) if landscape else upright
            cols, rows = _grid(paper, photo_px, gap)
            candidate = SheetLayout(paper, cols, rows, gap, landscape)
            if best is None or candidate.copies > best.copies:
                best = candidate
    assert best is not None
    if best.copies == 0:
        raise OptionError(f"the ID photo ({photo_px[0]}x{photo_px[1]} pixels) does not fit on a "
                         f"{paper_mm[0]:g} x {paper_mm[1]:g} mm sheet: use a larger sheet")
    return best


def make_sheet(photo: np.ndarray, paper_mm: tuple[float, float], dpi: float) -> tuple[np.ndarray, SheetLayout]:
    """The sheet (BGR, on white paper) and its layout. A transparent photo is put on the paper."""
    if photo.ndim == 3 and photo.shape[2] == 4:
        alpha = photo[..., 3:].astype(np.float32) / 255
        photo = np.round(photo[..., :3] * alpha + np.array(PAPER, np.float32) * (1 - alpha)).astype(np.uint8)
    h, w = photo.shape[:2]
    plan = layout((w, h), paper_mm, dpi)
    sheet_w, sheet_h = plan.size_px
    sheet = np.full((sheet_h, sheet_w, 3), PAPER, np.uint8)
    gap = plan.gap_px
    grid_w = plan.columns * w + (plan.columns + 1) * gap
    grid_h = plan.rows * h + (plan.rows + 1) * gap
    x0 = (sheet_w - grid_w) // 2 + gap
    y0 = (sheet_h - grid_h) // 2 + gap
    xs = [x0 + c * (w + gap) for c in range(plan.columns)]
    ys = [y0 + r * (h + gap) for r in range(plan.rows)]
    for y in ys:
        for x in xs:
            sheet[y : y + h, x : x + w] = photo
    # Cut lines across the whole sheet, in the middle of each gap (on the copies' edges when
    # there is no gap), so that a guillotine can follow them.
    grey = (LINE_GREY, LINE_GREY, LINE_GREY)
    for x in sorted({*(x - (gap + 1) // 2 for x in xs), xs[-1] + w + gap // 2}):
        cv2.line(sheet, (min(max(x, 0), sheet_w - 1), 0), (min(max(x, 0), sheet_w - 1), sheet_h - 1), grey, 1)
    for y in sorted({*(y - (gap + 1) // 2 for y in ys), ys[-1] + h + gap // 2}):
        cv2.line(sheet, (0, min(max(y, 0), sheet_h - 1)), (sheet_w - 1, min(max(y, 0), sheet_h - 1)), grey, 1)
    return sheet, plan
