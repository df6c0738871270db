"""Backgrounds, the box fit and the composite of the photograph over its new background."""

from __future__ import annotations

import os
import re
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Literal, Union

import cv2
import numpy as np

Colour = tuple[int, int, int]  # red, green, blue, 0..255
BackgroundSpec = Union[str, Colour]
Size = Union[tuple[int, int], int, None]  # a (width, height) box, a longer side, or the photograph's size
Align = Literal["auto", "center", "bottom", "top"]

NAMED_COLOURS: dict[str, Colour] = {
    "white": (255, 255, 255),
    "black": (0, 0, 0),
    "grey": (128, 128, 128),
    "gray": (128, 128, 128),
    "lightgrey": (211, 211, 211),
    "lightgray": (211, 211, 211),
    "red": (255, 0, 0),
    "green": (0, 128, 0),
    "blue": (0, 0, 255),
    "lightblue": (173, 216, 230),
    "skyblue": (135, 206, 235),
    "navy": (0, 0, 128),
    "yellow": (255, 255, 0),
    "orange": (255, 165, 0),
    "pink": (255, 192, 203),
    "purple": (128, 0, 128),
}


@dataclass(frozen=True)
class Background:
    """The colour behind the subject, or None for a transparent background."""

    colour: Colour | None

    @property
    def transparent(self) -> bool:
        return self.colour is None

    @property
    def bgr(self) -> tuple[int, int, int]:
        assert self.colour is not None
        r, g, b = self.colour
        return (b, g, r)


def parse_background(value: BackgroundSpec | Background) -> Background:
    """"white", a colour name, "#RRGGBB" or "#RGB", "transparent", or an (r, g, b) tuple."""
    if isinstance(value, Background):
        return value
    if isinstance(value, str):
        text = value.strip().lower()
        if text in ("transparent", "none"):
            return Background(None)
        if text in NAMED_COLOURS:
            return Background(NAMED_COLOURS[text])
        match = re.fullmatch(r"#?([0-9a-f]{6}|[0-9a-f]{3})", text)
        if match:
            digits = match.group(1)
            if len(digits) == 3:
                digits = "".join(d * 2 for d in digits)
            r, g, b = (int(digits[i : i + 2], 16) for i in (0, 2, 4))
            return Background((r, g, b))
        names = ", ".join(sorted(NAMED_COLOURS))
        raise ValueError(f"unknown background {value!r}: use transparent, #RRGGBB or a colour name ({names})")
    if isinstance(value, (tuple, list)) and len(value) == 3:
        if all(isinstance(v, (int, np.integer)) and 0 <= v <= 255 for v in value):
            r, g, b = (int(v) for v in value)
            return Background((r, g, b))
    raise ValueError(f"background must be a colour name, #RRGGBB, 'transparent' or (r, g, b) in 0..255, got {value!r}")


@dataclass(frozen=True)
class Fit:
    """Where the scaled photograph lies in the output: its size and the bands around it."""

    width: int
    height: int
    top: int = 0
    bottom: int = 0
    left: int = 0
    right: int = 0

    @property
    def padded(self) -> bool:
        return bool(self.top or self.bottom or self.left or self.right)


def plan_fit(w: int, h: int, size: Size, align: Align, stands_on_bottom: bool) -> Fit:
    """The scaled size and the padding for a photograph w by h fitted to `size`."""
    if size is None:
        return Fit(w, h)
    if isinstance(size, int):
        scale = size / max(w, h)
        return Fit(max(1, round(w * scale)), max(1, round(h * scale)))
    box_w, box_h = size
    scale = min(box_w / w, box_h / h)
    new_w = min(box_w, max(1, round(w * scale)))
    new_h = min(box_h, max(1, round(h * scale)))
    pad_w, pad_h = box_w - new_w, box_h - new_h
    left = pad_w - pad_w // 2  # the odd pixel on the left
    if align == "auto":
        align = "bottom" if stands_on_bottom else "center"
    if align == "bottom":
        top = pad_h
    elif align == "top":
        top = 0
    else:
        top = pad_h - pad_h // 2
    return Fit(new_w, new_h, top, pad_h - top, left, pad_w - left)


def touches_bottom(matte: np.ndarray) -> bool:
    """Whether the subject runs off the photograph's bottom edge (a half-length portrait)."""
    bottom = matte[-max(1, matte.shape[0] // 64) :]
    return float(np.mean(bottom > 0.5)) >= 0.05


def resize(image: np.ndarray, width: int, height: int) -> np.ndarray:
    if image.shape[1] == width and image.shape[0] == height:
        return image
    if width * height >= image.shape[0] * image.shape[1]:
        return cv2.resize(image, (width, height), interpolation=cv2.INTER_CUBIC)
    return shrink(image, width, height)


def shrink(image: np.ndarray, width: int, height: int) -> np.ndarray:
    """An area average of the image at width by height.

    A large shrink is halved first while at least 1.5 times the target remains: OpenCV
    averages 2 by 2 blocks several times faster than it resizes by any other factor, and the
    last area step, at 1.5 to 3 times, keeps the geometry of a direct one (its scale is given,
    not taken from the rounded sizes). The pixels differ from a direct area resize by about
    half a level on average (bench/kernels.py).
    """
    h, w = image.shape[:2]
    factor = 1
    small = image
    while small.shape[1] >= 3 * width and small.shape[0] >= 3 * height:
        small = cv2.resize(small, (0, 0), fx=0.5, fy=0.5, interpolation=cv2.INTER_AREA)
        factor *= 2
    if factor > 1:
        out = cv2.resize(small, (0, 0), fx=width * factor / w, fy=height * factor / h, interpolation=cv2.INTER_AREA)
        if out.shape[1] == width and out.shape[0] == height:
            return out
    return cv2.resize(image, (width, height), interpolation=cv2.INTER_AREA)


def alpha8(alpha: np.ndarray) -> np.ndarray:
    """The matte (float, already within 0..1) as rounded 8-bit values."""
    return cv2.convertScaleAbs(alpha, alpha=255.0)


STRIP_ROWS = 64  # rows composited at a time: small temporaries, and solid columns found per strip
# Shared among threads, a strip's Python bookkeeping holds the interpreter's lock while the
# other threads wait: larger strips keep them busy (a 12 MP composite on 15 threads takes 29 ms
# in strips of 256 rows, 80 in strips of 64, 85 on one thread).
PARALLEL_STRIP_ROWS = 256
# blendLinear rounds to exactly the photograph (the background) wherever alpha is within this of
# 1 (of 0), for every pair of 8-bit values: 255 / 1024 of a level is far from the half that
# would move the rounding. Such pixels are copied instead of blended.
SOLID = 1 / 1024
MIN_RUN = 16  # solid columns in a shorter run are blended with their neighbours


def composite(
    image: np.ndarray,
    alpha: np.ndarray,
    background: Background,
    *,
    out: np.ndarray | None = None,
) -> np.ndarray:
    """The photograph over the background, rounded: exactly the background where alpha is 0 and
    exactly the photograph where it is 1. Transparent: BGRA with the matte as alpha.

    Only the columns of each strip where the matte is partly transparent are blended; the rest
    are copied from the photograph or filled with the background, with the very bytes a blend
    gives. `out` may be `image` itself, which is then composited in place. With OpenCV given
    several threads, the strips of a large photograph are shared among them.
    """
    if background.transparent:
        return cv2.merge([*cv2.split(image), alpha8(alpha)])
    h, w = image.shape[:2]
    threads = cv2.getNumThreads()
    parallel = threads > 1 and h * w >= PARALLEL_PIXELS
    rows = min(PARALLEL_STRIP_ROWS if parallel else STRIP_ROWS, h)
    # Filled from one row: broadcasting the three values over every pixel is ten times slower.
    behind = np.empty((rows, *image.shape[1:]), np.uint8)
    behind[...] = np.tile(np.array(background.bgr, np.uint8), (w, 1))
    if out is None:
        out = np.empty_like(image)
    target = out
    in_place = out is image

    def strip(top: int) -> None:
        end = min(top + rows, h)
        n = end - top
        part = alpha[top:end]
        for start, stop, what in _runs(_strip_kinds(part)):
            if what == BACKGROUND:
                target[top:end, start:stop] = behind[:n, start:stop]
            elif what == PHOTOGRAPH:
                if not in_place:
                    target[top:end, start:stop] = image[top:end, start:stop]
            else:
                weights = part[:, start:stop]
                inverse = np.subtract(1.0, weights, out=_scratch(n, stop - start))
                # blendLinear rounds; with weights alpha and 1 - alpha the ends are exact.
                cv2.blendLinear(image[top:end, start:stop], behind[:n, start:stop], weights, inverse,
                                dst=target[top:end, start:stop])

    if parallel:
        # Each strip's small blends and copies are too little for OpenCV's own threads to share.
        for _ in _strip_pool(threads).map(strip, range(0, h, rows)):
            pass
    else:
        for top in range(0, h, rows):
            strip(top)
    return out


PARALLEL_PIXELS = 1 << 18  # from a quarter of a megapixel on, the strips are composited in parallel
_local = threading.local()
_pool: tuple[int, int, ThreadPoolExecutor] | None = None
_pool_lock = threading.Lock()


def _scratch(rows: int, columns: int) -> np.ndarray:
    """A float32 rows x columns array of the thread's, for the inverse weights."""
    room = getattr(_local, "room", None)
    if room is None or room.size < rows * columns:
        room = _local.room = np.empty(rows * columns, np.float32)
    return room[: rows * columns].reshape(rows, columns)


def _strip_pool(threads: int) -> ThreadPoolExecutor:
    """Threads for the strips, made again in a forked child (whose parent's threads are gone)
    or for another thread count."""
    global _pool
    with _pool_lock:
        if _pool is None or _pool[:2] != (os.getpid(), threads):
            if _pool is not None and _pool[0] == os.getpid():
                _pool[2].shutdown(wait=False)
            _pool = (os.getpid(), threads, ThreadPoolExecutor(threads, thread_name_prefix="composite"))
        return _pool[2]


BACKGROUND, PHOTOGRAPH, BLEND = 0, 1, 2


def _strip_kinds(strip: np.ndarray) -> np.ndarray:
    """Per column of a strip of alpha: all background, all photograph, or to blend."""
    kind = np.full(strip.shape[1], BLEND, np.int8)
    kind[strip.min(axis=0) >= 1 - SOLID] = PHOTOGRAPH
    kind[strip.max(axis=0) <= SOLID] = BACKGROUND
    return kind


def _runs(kind: np.ndarray) -> list[tuple[int, int, int]]:
    """(start, stop, kind) of the runs of equal kinds; solid runs shorter than MIN_RUN become
    BLEND (blending is right for any alpha), so that a ragged matte makes few short copies."""
    for merge in (True, False):
        edges = np.flatnonzero(kind[1:] != kind[:-1]) + 1
        starts = np.concatenate(([0], edges))
        stops = np.concatenate((edges, [kind.size]))
        kinds = kind[starts]
        short = (stops - starts < MIN_RUN) & (kinds != BLEND)
        if not (merge and short.any()):
            break
        kind = np.repeat(np.where(short, BLEND, kinds).astype(np.int8), stops - starts)
    return list(zip(starts.tolist(), stops.tolist(), kinds.tolist()))


def pad(image: np.ndarray, fit: Fit, background: Background | None) -> np.ndarray:
    """The bands of a box fit, in the background colour (transparent, or black for a mask)."""
    if not fit.padded:
        return image
    if image.ndim == 2:
        value: list[int] = [0]
    elif background is None or background.transparent:
        value = [0, 0, 0, 0]
    else:
        value = list(background.bgr)
    return cv2.copyMakeBorder(image, fit.top, fit.bottom, fit.left, fit.right, cv2.BORDER_CONSTANT, value=value)
