"""ID-photo standards as data: the built-in presets, custom sizes with ICAO's proportions, and
paper sizes for print sheets.

A standard gives the photograph's size, the range of the head's height (chin to crown, hair
included), and where the head goes: a range for the eye line's height above the bottom edge,
a range for the margin between the crown and the top edge, or both. The result aims at the
middle of each range.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, replace

from .appearance import AppearanceLimits

MM_PER_INCH = 25.4

# ICAO's proportions (ISO/IEC 19794-5's full frontal image): chin to crown 70 to 80 % of the
# photograph's height, the eye line 50 to 70 % of it above the bottom edge.
ICAO_HEAD = (0.70, 0.80)
ICAO_EYES = (0.50, 0.70)
# Where a standard says nothing about the space above the head, the crown keeps at least this
# far from the top edge.
MIN_TOP_MM = 2.0

Range = tuple[float, float]


@dataclass(frozen=True)
class Standard:
    """An ID photograph's format. Lengths in millimetres; ranges are (least, most)."""

    name: str
    title: str
    width_mm: float
    height_mm: float
    head_mm: Range  # chin to crown, hair included
    eye_mm: Range | None = None  # the eye line above the bottom edge; None: ICAO's 50 to 70 %
    top_mm: Range | None = None  # the crown below the top edge; None: at least MIN_TOP_MM
    background: str = "white"  # the usual background, as the API's background option spells it
    # The appearance checks' limits (expression, pose, light, ...): ICAO's unless the standard relaxes one.
    appearance: AppearanceLimits = AppearanceLimits()

    def __post_init__(self) -> None:
        if not (self.width_mm > 0 and self.height_mm > 0):
            raise ValueError(f"{self.name}: the size must be positive, got {self.width_mm} x {self.height_mm} mm")
        for label, rng in (("head_mm", self.head_mm), ("eye_mm", self.eye_mm), ("top_mm", self.top_mm)):
            if rng is not None and not (0 <= rng[0] <= rng[1]):
                raise ValueError(f"{self.name}: {label} must be (least, most) with 0 <= least <= most, got {rng}")
        if self.head_mm[1] > self.height_mm or self.head_mm[0] <= 0:
            raise ValueError(f"{self.name}: the head height {self.head_mm} mm must be positive and fit the height")

    @property
    def eye_range(self) -> Range:
        if self.eye_mm is not None:
            return self.eye_mm
        return (ICAO_EYES[0] * self.height_mm, ICAO_EYES[1] * self.height_mm)

    @property
    def top_range(self) -> Range:
        return self.top_mm if self.top_mm is not None else (MIN_TOP_MM, math.inf)

    @property
    def head_target(self) -> float:
        return sum(self.head_mm) / 2

    def size_px(self, dpi: float) -> tuple[int, int]:
        return (mm_to_px(self.width_mm, dpi), mm_to_px(self.height_mm, dpi))

    def describe(self) -> str:
        """One line for listings: the size, the head and the placement."""
        parts = [f"{_mm(self.width_mm)}x{_mm(self.height_mm)} mm", f"head {_range(self.head_mm)} mm"]
        if self.eye_mm is not None:
            parts.append(f"eyes {_range(self.eye_mm)} mm from the bottom")
        if self.top_mm is not None:
            parts.append(f"crown {_range(self.top_mm)} mm below the top")
        parts.append(f"background {self.background}")
        return f"{self.title}: " + ", ".join(parts)


def _mm(value: float) -> str:
    return f"{value:.1f}".rstrip("0").rstrip(".")


def _range(rng: Range) -> str:
    return f"{_mm(rng[0])}-{_mm(rng[1])}"


def mm_to_px(mm: float, dpi: float) -> int:
    return max(1, round(mm * dpi / MM_PER_INCH))


def inches(value: float) -> float:
    return value * MM_PER_INCH


# The built-in standards. Sources: the issuing authorities' published photo rules as they read
# when this table was written; check them before relying on it for an application.
_US_HEAD = (inches(1), inches(1 + 3 / 8))
_US_EYES = (inches(1 + 1 / 8), inches(1 + 3 / 8))
PRESETS: dict[str, Standard] = {
    s.name: s
    for s in (
        Standard("eu", "EU / ICAO passport", 35, 45, (32, 36), background="#eeeeee"),
        Standard("schengen", "Schengen visa", 35, 45, (32, 36)),
        Standard("uk", "UK passport", 35, 45, (29, 34), background="#e6e6e6"),
        Standard("us", "US passport and visa", inches(2), inches(2), _US_HEAD, _US_EYES),
        Standard("india", "India passport and visa (2 x 2 in)", inches(2), inches(2), _US_HEAD, _US_EYES),
        Standard("canada", "Canada passport", 50, 70, (31, 36)),
        Standard("china-1inch", "China 1-inch", 25, 35, (20, 24), top_mm=(2, 4)),
        Standard("china-2inch", "China 2-inch", 35, 49, (28, 33), top_mm=(3, 5)),
        Standard("japan", "Japan ID (30 x 40 mm)", 30, 40, (25, 29)),
        Standard("japan-passport", "Japan passport", 35, 45, (32, 36), top_mm=(2, 6)),
    )
}
# The US takes "a natural smile" (the State Department's photo rules): teeth may show and the lips
# part, but not a mouth open as in speech.
SMILE_ALLOWED = AppearanceLimits(teeth=None, mouth_open=0.40)
PRESETS["us"] = replace(PRESETS["us"], appearance=SMILE_ALLOWED)

ALIASES = {
    "icao": "eu",
    "eu-passport": "eu",
    "us-passport": "us",
    "us-visa": "us",
    "india-visa": "india",
    "china-1": "china-1inch",
    "china-2": "china-2inch",
    "cn-1inch": "china-1inch",
    "cn-2inch": "china-2inch",
    "jp": "japan",
}

_SIZE = re.compile(r"\s*(\d+(?:\.\d+)?)\s*[x\u00d7*]\s*(\d+(?:\.\d+)?)\s*(mm|cm|in)\s*")
_UNIT_MM = {"mm": 1.0, "cm": 10.0, "in": MM_PER_INCH}
MAX_PHOTO_MM = 300.0  # a custom size beyond this is a poster, not an ID photograph


def parse_size(text: str) -> tuple[float, float] | None:
    """"35x45mm", "2x2in", "3.5x4.5cm" as (width, height) in mm; None if it is not a size."""
    match = _SIZE.fullmatch(text.lower())
    if not match:
        return None
    unit = _UNIT_MM[match.group(3)]
    return (float(match.group(1)) * unit, float(match.group(2)) * unit)


def custom(width_mm: float, height_mm: float, name: str | None = None) -> Standard:
    """A size of one's own with ICAO's proportions."""
    return Standard(
        name or f"{_mm(width_mm)}x{_mm(height_mm)}mm",
        f"{_mm(width_mm)} x {_mm(height_mm)} mm (ICAO proportions)",
        width_mm,
        height_mm,
        (ICAO_HEAD[0] * height_mm, ICAO_HEAD[1] * height_mm),
    )


StandardSpec = str | Standard


def known_names() -> list[str]:
    return list(PRESETS)


def parse_standard(given: StandardSpec) -> Standard:
    """A preset's name ("eu", "us", ...), a size ("35x45mm", "2x2in"), or a Standard."""
    if isinstance(given, Standard):
        return given
    if not isinstance(given, str):
        raise ValueError(f"the ID-photo standard must be a preset name, WxHmm or WxHin, got {given!r}")
    key = given.strip().lower()
    key = ALIASES.get(key, key)
    if key in PRESETS:
        return PRESETS[key]
    size = parse_size(key)
    if size is not None:
        w, h = size
        if not (5 <= w <= MAX_PHOTO_MM and 5 <= h <= MAX_PHOTO_MM):
            raise ValueError(f"an ID photo of {given!r} is not between 5 and {MAX_PHOTO_MM:.0f} mm a side")
        return custom(w, h)
    raise ValueError(
        f"unknown ID-photo standard {given!r}: use one of {', '.join(PRESETS)}, or a size such as 35x45mm or 2x2in"
    )


def with_background(standard: Standard, background: str) -> Standard:
    return replace(standard, background=background)


# -- paper for print sheets ------------------------------------------------------------------------

PAPER: dict[str, tuple[float, float]] = {
    "a4": (210, 297),
    "a5": (148, 210),
    "a6": (105, 148),
    "letter": (inches(8.5), inches(11)),
}


def parse_paper(given: str | tuple[float, float]) -> tuple[float, float]:
    """A print sheet's size in mm: "4x6in", "10x15cm", "A4", "A6", "letter", or (width, height) in mm."""
    if isinstance(given, tuple) and len(given) == 2 and all(isinstance(v, (int, float)) and v > 0 for v in given):
        return (float(given[0]), float(given[1]))
    if isinstance(given, str):
        key = given.strip().lower()
        if key in PAPER:
            return PAPER[key]
        size = parse_size(key)
        if size is not None and all(10 <= v <= 1000 for v in size):
            return size
    raise ValueError(f"unknown sheet {given!r}: use 4x6in, 10x15cm, WxHmm, or one of {', '.join(PAPER)}")
