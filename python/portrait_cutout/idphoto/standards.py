"""ID-photo standards as data: the built-in presets with their sources, custom sizes with ICAO's
proportions, and paper sizes for print sheets.

A standard gives the photograph's size, the range of the head's height (chin to crown) and what
the crown is (the top of the hair, or the top of the skull where hair is left out), and where
the head goes: a range for the eye line's height above the bottom edge, a range for the margin
between the top of the hair and the top edge, a range for the chin above the bottom edge, any
of them. Some give the head's width too, and the backgrounds they take. A digital upload adds
its pixels and its file's size. The result aims at the middle of each range.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, replace
from typing import Literal

from .appearance import AppearanceLimits

MM_PER_INCH = 25.4

# ICAO's proportions (ISO/IEC 19794-5's full frontal image): chin to crown 70 to 80 % of the
# photograph's height, the eye line 50 to 70 % of it above the bottom edge.
ICAO_HEAD = (0.70, 0.80)
ICAO_EYES = (0.50, 0.70)
# Where a standard says nothing about the space above the head, the top of the hair keeps at
# least this far from the top edge.
MIN_TOP_MM = 2.0

Range = tuple[float, float]
Crown = Literal["hair", "skull"]


# -- backgrounds -----------------------------------------------------------------------------------

# The kinds of background the standards name, each as a test of an (r, g, b) colour. The
# bounds are wide enough for what a photographer's "light grey" or "off-white" is, and keep
# apart what a rule tells apart (France's "not white" against "light grey").
def _spread(rgb: tuple[int, int, int]) -> int:
    return max(rgb) - min(rgb)


BACKGROUND_KINDS = {
    "white": lambda c: min(c) >= 240 and _spread(c) <= 12,
    "light grey": lambda c: 170 <= sum(c) / 3 < 240 and _spread(c) <= 16,
    "light blue": lambda c: sum(c) / 3 >= 160 and c[2] - c[0] >= 15 and c[2] >= c[1] >= c[0] - 5,
    "cream": lambda c: sum(c) / 3 >= 200 and 8 <= c[0] - c[2] <= 45 and c[0] >= c[1] >= c[2],
}
LIGHT = ("white", "light grey", "light blue", "cream")


def background_kinds(rgb: tuple[int, int, int]) -> list[str]:
    """The kinds of background (BACKGROUND_KINDS) that a colour is."""
    return [name for name, test in BACKGROUND_KINDS.items() if test(rgb)]


@dataclass(frozen=True)
class Upload:
    """A digital upload's rule: the pixels, the file's size, the format."""

    dpi: int  # the standard's millimetres at this DPI give the pixels it is made at
    min_px: tuple[int, int]  # width x height, the least the rule takes
    max_px: tuple[int, int] | None  # the most (None: no limit)
    kb: Range  # the file's size in KB of 1000 bytes, least and most


@dataclass(frozen=True)
class Standard:
    """An ID photograph's format. Lengths in millimetres; ranges are (least, most)."""

    name: str
    title: str
    width_mm: float
    height_mm: float
    head_mm: Range  # chin to crown
    eye_mm: Range | None = None  # the eye line above the bottom edge; None: ICAO's 50 to 70 %
    top_mm: Range | None = None  # the top of the hair below the top edge; None: at least MIN_TOP_MM
    background: str = "white"  # the usual background, as the API's background option spells it
    crown: Crown = "hair"  # what head_mm is measured to: the top of the hair, or of the skull
    head_width_mm: Range | None = None  # the face's width, cheek to cheek
    chin_mm: Range | None = None  # the chin above the bottom edge
    backgrounds: tuple[str, ...] = LIGHT  # the kinds of background it takes (BACKGROUND_KINDS)
    upload: Upload | None = None  # a digital upload's pixels and file size
    source: str = ""  # where the values come from, and what could not be confirmed
    checked: str = ""  # when they were last checked against it (YYYY-MM-DD)
    # The appearance checks' limits (expression, pose, light, ...): ICAO's unless the standard relaxes one.
    appearance: AppearanceLimits = AppearanceLimits()

    def __post_init__(self) -> None:
        if not (self.width_mm > 0 and self.height_mm > 0):
            raise ValueError(f"{self.name}: the size must be positive, got {self.width_mm} x {self.height_mm} mm")
        for label, rng in (("head_mm", self.head_mm), ("eye_mm", self.eye_mm), ("top_mm", self.top_mm),
                           ("head_width_mm", self.head_width_mm), ("chin_mm", self.chin_mm)):
            if rng is not None and not (0 <= rng[0] <= rng[1]):
                raise ValueError(f"{self.name}: {label} must be (least, most) with 0 <= least <= most, got {rng}")
        if self.head_mm[1] > self.height_mm or self.head_mm[0] <= 0:
            raise ValueError(f"{self.name}: the head height {self.head_mm} mm must be positive and fit the height")
        if self.crown not in ("hair", "skull"):
            raise ValueError(f"{self.name}: crown must be 'hair' or 'skull', got {self.crown!r}")
        unknown = [kind for kind in self.backgrounds if kind not in BACKGROUND_KINDS]
        if unknown:
            raise ValueError(f"{self.name}: unknown background kinds {unknown}: use {', '.join(BACKGROUND_KINDS)}")

    @property
    def eye_range(self) -> Range:
        if self.eye_mm is not None:
            return self.eye_mm
        return (ICAO_EYES[0] * self.height_mm, ICAO_EYES[1] * self.height_mm)

    @property
    def top_range(self) -> Range:
        return self.top_mm if self.top_mm is not None else (MIN_TOP_MM, math.inf)

    @property
    def chin_range(self) -> Range:
        return self.chin_mm if self.chin_mm is not None else (0.0, math.inf)

    @property
    def head_target(self) -> float:
        return sum(self.head_mm) / 2

    def dpi_for(self, dpi: float) -> float:
        """The DPI it is made at: a digital upload's own, else `dpi`."""
        return self.upload.dpi if self.upload is not None else dpi

    def size_px(self, dpi: float) -> tuple[int, int]:
        dpi = self.dpi_for(dpi)
        return (mm_to_px(self.width_mm, dpi), mm_to_px(self.height_mm, dpi))

    def takes(self, rgb: tuple[int, int, int]) -> bool:
        """Whether a background of this colour is one it takes."""
        return any(kind in self.backgrounds for kind in background_kinds(rgb))

    def describe(self) -> str:
        """One line for listings: the size, the head and the placement."""
        parts = [f"{_mm(self.width_mm)}x{_mm(self.height_mm)} mm",
                 f"head {_range(self.head_mm)} mm to the top of the {self.crown}"]
        if self.eye_mm is not None:
            parts.append(f"eyes {_range(self.eye_mm)} mm from the bottom")
        if self.top_mm is not None:
            parts.append(f"{_range(self.top_mm)} mm above the head")
        if self.head_width_mm is not None:
            parts.append(f"head width {_range(self.head_width_mm)} mm")
        if self.chin_mm is not None:
            parts.append(f"chin {_range(self.chin_mm)} mm above the bottom")
        parts.append(f"background {self.background}")
        if self.upload is not None:
            w, h = self.size_px(0)
            parts.append(f"an upload of {w}x{h} pixels, {_kb(self.upload.kb)}")
        return f"{self.title}: " + ", ".join(parts)


def _mm(value: float) -> str:
    return f"{value:.1f}".rstrip("0").rstrip(".")


def _range(rng: Range) -> str:
    if math.isinf(rng[1]):
        return f"{_mm(rng[0])} or more"
    return f"{_mm(rng[0])}-{_mm(rng[1])}"


def _kb(rng: Range) -> str:
    return f"{rng[0]:g} KB to {rng[1]:g} KB" if rng[0] else f"at most {rng[1]:g} KB"


def mm_to_px(mm: float, dpi: float) -> int:
    return max(1, round(mm * dpi / MM_PER_INCH))


def inches(value: float) -> float:
    return value * MM_PER_INCH


# The built-in standards, each with where its values come from and when they were checked: the
# issuing authorities' published photo rules, read (where the source says so) in copies of their
# pages; check the current rule before relying on one for an application.
CHECKED = "2027-01-03"
_US_HEAD = (inches(1), inches(1 + 3 / 8))
_US_EYES = (inches(1 + 1 / 8), inches(1 + 3 / 8))
_ICAO = ("ICAO Doc 9303 and ISO/IEC 19794-5 (full frontal image): chin to crown 70-80 % of the height, the crown "
         "being where the top of the head would be without hair; plain light background")
PRESETS: dict[str, Standard] = {
    s.name: s
    for s in (
        Standard("eu", "EU / ICAO passport", 35, 45, (32, 36), background="#eeeeee", crown="skull",
                 source=_ICAO + ". Each EU state applies it with its own background rule (see france, germany); "
                 "read in summaries of Doc 9303, not in the document itself", checked=CHECKED),
        Standard("schengen", "Schengen visa", 35, 45, (32, 36), background="#eeeeee", crown="skull",
                 backgrounds=("white", "light grey", "light blue"),
                 source=_ICAO + ". Consulates differ on the background: France's refuses white, Germany's "
                 "prefers neutral grey, Italy's and Switzerland's visa centres ask for white; very light grey is "
                 "the one most take. Use france or germany for those consulates", checked=CHECKED),
        Standard("france", "France passport, ID card and visa", 35, 45, (32, 36), background="#dcdcdc", crown="skull",
                 backgrounds=("light grey", "light blue"),
                 source="ANTS, passeport.ants.gouv.fr, 'La photographie d'identite' (page of 2024-09-30): 35x45 mm, "
                 "face 32-36 mm from the bottom of the chin to the top of the skull, hair left out ('hors "
                 "chevelure'); plain light background (light blue, light grey), white forbidden", checked=CHECKED),
        Standard("germany", "Germany passport and ID card", 35, 45, (32, 36), background="#d3d3d3", crown="skull",
                 backgrounds=("light grey", "white", "light blue"),
                 source="German Foreign Office (the missions' 'Passfotos' page, e.g. dublin.diplo.de) after the "
                 "Bundesdruckerei's template: 35x45 mm, face 32-36 mm, plain light background, ideally neutral "
                 "grey; the Interior Ministry: the hair need not be shown whole", checked=CHECKED),
        Standard("uk", "UK passport", 35, 45, (29, 34), background="#e6e6e6", backgrounds=("light grey", "cream"),
                 source="HM Passport Office, gov.uk 'Photos for passports' (printed photos), as reproduced by "
                 "gov.tc and others: 45x35 mm, crown of the head to the chin 29-34 mm, plain cream or light grey "
                 "background. Whether hair counts to the crown is not said: measured to the top of the hair",
                 checked=CHECKED),
        Standard("uk-online", "UK passport, digital photo upload", 35, 45, (29, 34), background="#e6e6e6",
                 backgrounds=("light grey", "cream"), upload=Upload(450, (600, 750), None, (50, 10_000)),
                 source="HM Passport Office, gov.uk digital photo rules as reproduced: at least 600 pixels wide and "
                 "750 tall, 50 KB to 10 MB; made as the printed uk photo at 450 dpi (620x797 pixels). Not read "
                 "at gov.uk itself", checked=CHECKED),
        Standard("us", "US passport and visa", inches(2), inches(2), _US_HEAD, _US_EYES, backgrounds=("white",),
                 source="US Department of State (travel.state.gov; the embassies' pages, e.g. bg.usembassy.gov): "
                 "2x2 in, head 1 to 1 3/8 in from the bottom of the chin to the top of the head, hair included, "
                 "eyes 1 1/8 to 1 3/8 in above the bottom, plain white or off-white background", checked=CHECKED),
        Standard("us-visa-online", "US visa, DS-160 photo upload", inches(2), inches(2), _US_HEAD, _US_EYES,
                 backgrounds=("white",), upload=Upload(300, (600, 600), (1200, 1200), (0, 240)),
                 source="US Department of State, 'Digital Image Requirements' for the DS-160 (as on "
                 "france.usembassy.gov/niv/photo.html): square, 600x600 to 1200x1200 pixels, JPEG, at most 240 KB; "
                 "the composition of the 2x2 in photo; made at 600x600", checked=CHECKED),
        Standard("india", "India visa, OCI and passport abroad (2 x 2 in)", inches(2), inches(2), _US_HEAD, _US_EYES,
                 backgrounds=("white",),
                 source="Indian missions' photo rules for passports applied for abroad, visas and OCI (e.g. "
                 "indianembassyrabat.gov.in, indianembassycopenhagen.gov.in): 2x2 in, the full head from the top "
                 "of the hair to the bottom of the chin, plain white or off-white; the head and eye ranges are the "
                 "US ones, which the Indian visa instructions quote", checked=CHECKED),
        Standard("india-passport", "India passport applied for in India (35 x 45 mm)", 35, 45, (31.5, 36),
                 backgrounds=("white",),
                 source="Passport Seva (Ministry of External Affairs), as reproduced: 4.5x3.5 cm on a plain white "
                 "background (most applicants are photographed at the Passport Seva Kendra itself). No head size "
                 "in mm could be confirmed: ICAO's 70-80 %, measured to the top of the hair", checked=CHECKED),
        Standard("india-evisa", "India e-Visa photo upload", inches(2), inches(2), _US_HEAD, _US_EYES,
                 backgrounds=("white", "light grey", "light blue"), upload=Upload(300, (350, 350), (1000, 1000), (10, 1000)),
                 source="Indian Visa Online (indianvisaonline.gov.in) photo instructions, as reproduced: JPEG, "
                 "square, 350x350 to 1000x1000 pixels, 10 KB to 1 MB, the full head from the top of the hair to "
                 "the bottom of the chin (1 to 1 3/8 in), plain light or white background; made at 600x600",
                 checked=CHECKED),
        Standard("canada", "Canada passport", 50, 70, (31, 36), crown="skull",
                 backgrounds=("white", "light grey", "light blue", "cream"),
                 source="Government of Canada, passport photo rules (canada.ca), as reproduced: 50x70 mm, face "
                 "31-36 mm from the chin to the crown of the head (the natural top of the head), plain white or "
                 "light-coloured background", checked=CHECKED),
        Standard("canada-visa", "Canada visa and residence (35 x 45 mm)", 35, 45, (31, 36), crown="skull",
                 backgrounds=("white", "light grey", "light blue", "cream"),
                 source="IRCC visa application photograph specifications (Ci51-193/2006E, Guide 5256): a frame of "
                 "at least 35x45 mm, head 31-36 mm from the chin to the crown, the crown being the top of the head "
                 "or, hidden by hair, where the skull would be; plain white or light-coloured", checked=CHECKED),
        Standard("china", "China passport and visa (33 x 48 mm)", 33, 48, (28, 33), top_mm=(3, 5),
                 head_width_mm=(15, 22), chin_mm=(7, math.inf), backgrounds=("white",),
                 source="Ministry of Foreign Affairs consular service (cs.mfa.gov.cn), the overseas electronic "
                 "passport photo rule, as reproduced: 33x48 mm, head width 15-22 mm, head height (chin to the top "
                 "of the head) 28-33 mm, 3-5 mm above the head, at least 7 mm below the chin, white background. "
                 "Older domestic rules give a head width of 21-24 mm", checked=CHECKED),
        Standard("china-1inch", "China 1-inch (25 x 35 mm)", 25, 35, (20, 24), top_mm=(2, 4),
                 backgrounds=("white", "light blue"),
                 source="A print size (一寸) used for many Chinese forms, with no single official head rule: the "
                 "values are studio practice, not confirmed", checked=CHECKED),
        Standard("china-2inch", "China 2-inch (35 x 49 mm)", 35, 49, (0.70 * 49, 0.80 * 49),
                 backgrounds=("white", "light blue"),
                 source="A print size (二寸) with no single official head rule: ICAO's proportions. The head rule "
                 "this preset had (28-33 mm, 3-5 mm above) is the passport and visa photo's: use china",
                 checked=CHECKED),
        Standard("japan", "Japan residence card and immigration (30 x 40 mm)", 30, 40, (22, 28), top_mm=(2, 8),
                 source="Immigration Services Agency of Japan (moj.go.jp/isa, the photo standard for applications), "
                 "as reproduced: 40x30 mm, face 25 ± 3 mm from the top of the head, hair included, to the tip "
                 "of the chin, 2-8 mm above the head, no background colour set. Not read at the source itself",
                 checked=CHECKED),
        Standard("japan-passport", "Japan passport", 35, 45, (32, 36), top_mm=(2, 6), chin_mm=(5, 9),
                 source="Ministry of Foreign Affairs of Japan, passport photo standard, as reproduced by prefectural "
                 "passport offices: 45x35 mm, face 34 ± 2 mm from the top of the head, hair included, to the chin, "
                 "4 ± 2 mm above the head, 5-9 mm below the chin; with much hair the face's size comes first",
                 checked=CHECKED),
    )
}
# The US takes "a natural smile" (the State Department's photo rules): teeth may show and the lips
# part, but not a mouth open as in speech.
SMILE_ALLOWED = AppearanceLimits(teeth=None, mouth_open=0.40)
for _name in ("us", "us-visa-online"):  # the State Department takes a natural smile, for the upload too
    PRESETS[_name] = replace(PRESETS[_name], appearance=SMILE_ALLOWED)

ALIASES = {
    "icao": "eu",
    "eu-passport": "eu",
    "fr": "france",
    "france-passport": "france",
    "de": "germany",
    "germany-passport": "germany",
    "us-passport": "us",
    "us-visa": "us",
    "ds-160": "us-visa-online",
    "india-visa": "india",
    "india-oci": "india",
    "canada-passport": "canada",
    "china-passport": "china",
    "china-visa": "china",
    "cn": "china",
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
        crown="skull", source="a size of one's own, with ICAO's proportions (the crown where the top of the head "
        "would be without hair)",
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
