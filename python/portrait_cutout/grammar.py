"""The text and the Python values of a cut-out's options, one at a time: sizes, colours, flags,
formats, ID-photo standards, DPI, KB, paper and quality; each with its check (a Python value,
as the API takes it), its parse (text, as the command, the service's fields and the page give
it) and its show (the text that parse reads back). `Option` bundles the three for one field of
portrait_cutout.request.Request. Every failure is a ValueError that says what was expected;
the Request names the option in front of it."""

from __future__ import annotations

import re
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, Literal, Union, cast

import numpy as np

from . import codec
from .compose import NAMED_COLOURS, Align, Background, Size, parse_background

ALIGNS: tuple[Align, ...] = ("auto", "center", "bottom", "top")
People = Literal["all", "largest"]
PEOPLE: tuple[People, ...] = ("all", "largest")  # who a cut-out of several people keeps
QUALITY_CHOICES = ("lossless", "100", "95", "90", "80", "70", "50")  # the page's list; any 1 to 100 is taken
WHITE = Background((255, 255, 255))
Kind = Literal["colour", "alpha", "grey"]  # what a result is: an opaque picture, a transparent one, a mask


def check_size(value: object) -> Size:
    if value is None:
        return None
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        if value < 1:
            raise ValueError(f"size must be positive, got {value!r}")
        return int(value)
    if isinstance(value, (tuple, list)) and len(value) == 2:
        if all(isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_)) and v >= 1 for v in value):
            return (int(value[0]), int(value[1]))
    raise ValueError(f"size must be (width, height) or a longer side in whole pixels, or None, got {value!r}")


# ASCII digits only: str.isdigit and \d also take other scripts' digits (Arabic-Indic, ...).
_SIZE = re.compile(r"\s*([0-9]{1,9})\s*(?:[xX]\s*([0-9]{1,9})\s*)?", re.ASCII)
SIZE_PATTERN = _SIZE.pattern  # for a form's own check of what parse_size takes


def parse_size(text: str) -> Size:
    if not text.strip():
        return None
    match = _SIZE.fullmatch(text)
    if not match:
        raise ValueError(f"expected WxH or N in whole pixels, such as 600x800 or 1024, got {text!r}")
    values = [int(v) for v in match.groups() if v is not None]
    if min(values) < 1:
        raise ValueError(f"sizes must be positive, got {text!r}")
    return (values[0], values[1]) if len(values) == 2 else values[0]


def show_size(size: Size) -> str:
    if size is None:
        return ""
    return str(size) if isinstance(size, int) else f"{size[0]}x{size[1]}"


def check_background(value: object) -> Background | None:
    """A background given, or None: not given (a cut-out on white, an ID photo on its
    standard's own)."""
    return None if value is None else parse_background(cast(Any, value))


def parse_colour(text: str) -> Background | None:
    return parse_background(text) if text.strip() else None


def show_background(background: Background | None) -> str:
    if background is None:
        return ""
    if background.colour is None:
        return "transparent"
    for name, colour in NAMED_COLOURS.items():
        if colour == background.colour:
            return name
    return "#{:02x}{:02x}{:02x}".format(*background.colour)


def one_of(name: str, choices: tuple[str, ...]) -> tuple[Callable[[object], Any], Callable[[str], Any]]:
    """The check and the parse of an option that takes one of `choices`; empty text is the
    first, its default."""

    def check(value: object) -> Any:
        if value not in choices:
            raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))}, got {value!r}")
        return value

    def parse(text: str) -> Any:
        text = text.strip().lower() or choices[0]
        if text not in choices:
            raise ValueError(f"expected one of {', '.join(choices)}, got {text!r}")
        return text

    return check, parse


check_align, parse_align = one_of("align", ALIGNS)
check_people, parse_people = one_of("people", PEOPLE)


def check_flag(value: object) -> bool:
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise ValueError(f"expected True or False, got {value!r}")


_TRUE = {"1", "true", "yes", "on"}
_FALSE = {"0", "false", "no", "off", ""}


def parse_flag(text: str) -> bool:
    word = text.strip().lower()
    if word in _TRUE | _FALSE:
        return word in _TRUE
    raise ValueError(f"expected true or false, got {text!r}")


def output_formats() -> tuple[str, ...]:
    return tuple(codec.FORMATS)


def check_format(value: object) -> str | None:
    """A format's name or extension (any case, with or without its dot), as given in lower case:
    the command names its files with it."""
    if value is None:
        return None
    if isinstance(value, str):
        if not value.strip():
            return None
        if codec.format_named(value) is not None:
            return value.strip().lower().lstrip(".")
    raise ValueError(f"unknown output format {value!r}; the formats are {', '.join(codec.FORMATS)}")


def _named_size(value: object, option: str, expected: str, parser: str) -> str | None:
    """A name or size that idphoto.standards' `parser` reads (imported only when one is given),
    kept as given in lower case; None or "": not given."""
    if value is None or (isinstance(value, str) and not value.strip()):
        return None
    if not isinstance(value, str):
        raise ValueError(f"{option} must be {expected}, got {value!r}")
    from .idphoto import standards

    getattr(standards, parser)(value)
    return value.strip().lower()


def check_standard(value: object) -> Any:
    """An ID-photo standard: a preset's name or alias, or a size such as 35x45mm or 2x2in, kept
    as given (lower case), or a Standard of the caller's own; None or "": no ID photo."""
    if value is not None and not isinstance(value, str):
        from .idphoto.standards import Standard

        if isinstance(value, Standard):
            return value
    return _named_size(value, "id_photo", "a preset's name, WxHmm or WxHin", "parse_standard")


def show_standard(value: Any) -> str:
    if value is None:
        return ""
    return value if isinstance(value, str) else value.name


def standard_names() -> tuple[str, ...]:
    from .idphoto.standards import PRESETS

    return tuple(PRESETS)


MAX_DPI = 1200  # past this a print sheet is of gigapixels; no printer needs it


def check_dpi(value: object) -> int:
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)) and 72 <= value <= MAX_DPI:
        return int(value)
    raise ValueError(f"dpi must be a whole number from 72 to {MAX_DPI}, got {value!r}")


def parse_dpi(text: str) -> int:
    if not text.strip():
        return 300
    if not re.fullmatch(r"\s*[0-9]{1,5}\s*", text, re.ASCII):
        raise ValueError(f"expected a whole number of dots per inch, such as 300, got {text!r}")
    return check_dpi(int(text))


def check_kb(value: object) -> float | None:
    if value is None:
        return None
    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_)):
        if 1 <= value < float("inf"):
            return float(value)
    raise ValueError(f"max_kb must be a number of KB, 1 or more, got {value!r}")


def parse_kb(text: str) -> float | None:
    if not text.strip():
        return None
    if not re.fullmatch(r"\s*[0-9]{1,9}(?:\.[0-9]+)?\s*", text, re.ASCII):
        raise ValueError(f"expected a number of KB, such as 240, got {text!r}")
    return check_kb(float(text))


def show_kb(value: float | None) -> str:
    return "" if value is None else f"{value:g}"


def check_sheet(value: object) -> str | tuple[float, float] | None:
    """A print sheet's paper: A4, A5, A6, letter, or a size such as 4x6in or 10x15cm; or
    (width, height) in mm, as parse_paper reads "WxHmm"."""
    if isinstance(value, (tuple, list)) and len(value) == 2:
        if all(isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))
               for v in value):
            width, height = float(value[0]), float(value[1])
            if all(10 <= v <= 1000 for v in (width, height)):
                return (width, height)
        raise ValueError(f"sheet must be (width, height) in mm, each 10 to 1000, got {value!r}")
    return _named_size(value, "sheet", "a paper's name or a size such as 4x6in", "parse_paper")


def show_sheet(value: str | tuple[float, float] | None) -> str:
    if value is None:
        return ""
    return value if isinstance(value, str) else f"{value[0]:g}x{value[1]:g}mm"


SHEET_MARGIN = 5.0  # mm; portrait_cutout.idphoto.sheet.MARGIN_MM, kept here so that no option needs the ID-photo code
MAX_SHEET_MARGIN = 30.0


def check_sheet_margin(value: object) -> float:
    """The print sheet's margin in mm: 0 to 30, kept clear of copies at every edge of the paper."""
    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_)):
        if 0 <= value <= MAX_SHEET_MARGIN:
            return float(value)
    raise ValueError(f"sheet_margin must be a number of mm from 0 to {MAX_SHEET_MARGIN:g}, got {value!r}")


def parse_sheet_margin(text: str) -> float:
    if not text.strip():
        return SHEET_MARGIN
    match = re.fullmatch(r"\s*([0-9]{1,3}(?:\.[0-9]+)?)\s*(?:mm)?\s*", text, re.ASCII | re.IGNORECASE)
    if not match:
        raise ValueError(f"expected a number of mm, such as 5, got {text!r}")
    return check_sheet_margin(float(match.group(1)))


def show_sheet_margin(value: float) -> str:
    return f"{value:g}"


SHEET_FORMATS = ("jpg", "png", "pdf")


def check_sheet_format(value: object) -> str | None:
    """The print sheet's format: jpg, png or pdf (the page exactly the paper's size); None or
    "": the ID photo's own."""
    if value is None or (isinstance(value, str) and not value.strip()):
        return None
    if isinstance(value, str):
        name = value.strip().lower().lstrip(".")
        name = {"jpeg": "jpg"}.get(name, name)
        if name in SHEET_FORMATS:
            return name
    raise ValueError(f"sheet_format must be one of {', '.join(SHEET_FORMATS)}, got {value!r}")


Quality = Union[int, Literal["lossless"], None]


def check_quality(value: object) -> Quality:
    """A lossy format's quality, 1 to 100, or "lossless" (WebP); None: the format's default."""
    if value is None:
        return None
    if isinstance(value, str) and value.strip().lower() == "lossless":
        return "lossless"
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)) and 1 <= value <= 100:
        return int(value)
    raise ValueError(f"quality must be a whole number from 1 to 100, or 'lossless', got {value!r}")


def parse_quality(text: str) -> Quality:
    word = text.strip().lower()
    if not word:
        return None
    if word == "lossless":
        return "lossless"
    if re.fullmatch(r"[0-9]{1,3}", word, re.ASCII):
        return check_quality(int(word))
    raise ValueError(f"expected a whole number from 1 to 100, or lossless, got {text!r}")


def show_quality(value: Quality) -> str:
    return "" if value is None else str(value)


# -- the options ------------------------------------------------------------------------------


@dataclass(frozen=True)
class Option:
    """How one field of Request is given, checked and shown."""

    help: str  # what it does, for the command's --help, the OpenAPI description and the page
    check: Callable[[Any], Any]  # a Python value, checked and normalised (ValueError)
    parse: Callable[[str], Any]  # its text: "" is the default (ValueError)
    show: Callable[[Any], str]  # the value as text that parse reads back
    control: Literal["size", "colour", "choice", "flag", "text"]  # how a form offers it
    label: str
    choices: Callable[[], Sequence[str]] = tuple
    metavar: str | None = None
    empty: str = "as the photograph"  # what a choice's empty value means, for a form


def option(default: Any, **described: Any) -> Any:
    return field(default=default, metadata={"option": Option(**described)})
