"""What a cut-out is asked to be: one request for the API, the command and the service.

Each option is a field of `Request`, declared once below with what every front-end needs to
offer it: the check of a Python value (the API's keywords), the text grammar (the command's
arguments, the service's query and form fields, and so the page), how the command spells it
and a line on what it does. `Request.refusal` holds the rules that join options, checked
before anything is decoded or run; each refusal says what to do instead, in the words of the
front-end that asked (its `Dialect`).

Adding an option: a field of `Request` with its `option(...)`, the same name in
`RemoveOptions` for type checkers (a test checks that the two agree), and its rules, if it
brings any, in `Request.refusal`. The command's argument, the service's field, its OpenAPI
entry and the page's control follow from the field.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import re
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field, fields, replace
from typing import Any, Literal, TypedDict, Union, cast

import numpy as np

from . import codec
from .compose import NAMED_COLOURS, Align, Background, BackgroundSpec, Size, parse_background

ALIGNS: tuple[Align, ...] = ("auto", "center", "bottom", "top")
QUALITY_CHOICES = ("lossless", "100", "95", "90", "80", "70", "50")  # the page's list; any 1 to 100 is taken
WHITE = Background((255, 255, 255))
Kind = Literal["colour", "alpha", "grey"]  # what a result is: an opaque picture, a transparent one, a mask


# -- the values of single options: Python values and their text -------------------------------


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


def check_background(value: object) -> Background:
    return parse_background(cast(Any, value))


def parse_colour(text: str) -> Background:
    return parse_background(text) if text.strip() else WHITE


def show_background(background: Background) -> str:
    if background.colour is None:
        return "transparent"
    for name, colour in NAMED_COLOURS.items():
        if colour == background.colour:
            return name
    return "#{:02x}{:02x}{:02x}".format(*background.colour)


def check_align(value: object) -> Align:
    if value not in ALIGNS:
        raise ValueError(f"align must be one of {', '.join(map(repr, ALIGNS))}, got {value!r}")
    return cast(Align, value)


def parse_align(text: str) -> Align:
    text = text.strip().lower() or "auto"
    if text not in ALIGNS:
        raise ValueError(f"expected one of {', '.join(ALIGNS)}, got {text!r}")
    return cast(Align, text)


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


def check_standard(value: object) -> str | None:
    """An ID-photo standard: a preset's name or alias, or a size such as 35x45mm or 2x2in, kept
    as given (lower case); None or "": no ID photo."""
    return _named_size(value, "id_photo", "a preset's name, WxHmm or WxHin", "parse_standard")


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


def check_sheet(value: object) -> str | None:
    """A print sheet's paper: A4, A5, A6, letter, or a size such as 4x6in or 10x15cm."""
    return _named_size(value, "sheet", "a paper's name or a size such as 4x6in", "parse_paper")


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


@dataclass(frozen=True, kw_only=True)
class Request:
    """One cut-out's options, each checked and normalised on construction (ValueError)."""

    size: Size = option(
        None, check=check_size, parse=parse_size, show=show_size, control="size", label="Size", metavar="WxH|N",
        help="fit into a WxH box, padded with the background, or scale the longer side to N "
        "(default: the photograph's size)",
    )
    background: Background = option(
        WHITE, check=check_background, parse=parse_colour, show=show_background, control="colour",
        label="Background", metavar="COLOUR",
        help="white (default), a colour name, #RRGGBB, or transparent (PNG, WebP or TIFF output)",
    )
    align: Align = option(
        "auto", check=check_align, parse=parse_align, show=str, control="choice", label="Align",
        choices=lambda: ALIGNS, metavar="WHERE",
        help="where the photograph sits in a WxH box: auto (default: on the bottom when the subject runs off "
        "the photograph's bottom edge, else centred), center, bottom or top",
    )
    mask: bool = option(
        False, check=check_flag, parse=parse_flag, show=lambda v: "true" if v else "false", control="flag",
        label="mask only", help="the matte alone, as an 8-bit grey image",
    )
    format: str | None = option(
        None, check=check_format, parse=check_format, show=lambda v: v or "", control="choice", label="Format",
        choices=output_formats, metavar="EXT",
        help="the output's format, such as png, jpg or webp (default: the input's)",
    )
    exact: bool = option(
        False, check=check_flag, parse=parse_flag, show=lambda v: "true" if v else "false", control="flag",
        label="the class's own result",
        help="the class's own result (VantelPortraitMain._image), byte for byte: on white, no mask, "
        "no edge refinement, the class's fit",
    )
    refine_edges: bool = option(
        False, check=check_flag, parse=parse_flag, show=lambda v: "true" if v else "false", control="flag",
        label="refine edges",
        help="estimate the old background's colour out of hair and edges (slower; needs the edges extra)",
    )
    quality: Quality = option(
        None, check=check_quality, parse=parse_quality, show=show_quality, control="choice", label="Quality",
        choices=lambda: QUALITY_CHOICES, metavar="Q", empty="the format's default",
        help=f"JPEG and WebP quality, 1 to 100, or lossless for WebP (default: JPEG {codec.JPEG_QUALITY}, "
        f"WebP {codec.WEBP_QUALITY}, lossy); PNG and the other lossless formats do not use it",
    )
    strict: bool = option(
        False, check=check_flag, parse=parse_flag, show=lambda v: "true" if v else "false", control="flag",
        label="refuse doubtful results",
        help="refuse a result that has a notice about its subject (several people, a piece cut off by the edge, "
        "an unsure matte) instead of giving it back; for an ID photo, one that has a notice (the crown cut "
        "off, the face turned, ...)",
    )
    id_photo: str | None = option(
        None, check=check_standard, parse=check_standard, show=lambda v: v or "", control="choice",
        label="ID photo", choices=standard_names, metavar="PRESET|WxHmm|WxHin",
        help="an ID photo to a standard instead of a cut-out: a preset (eu, us, uk, ...) or a size such as "
        "35x45mm or 2x2in; the head placed by the face, on the standard's background (or the one given)",
    )
    dpi: int = option(
        300, check=check_dpi, parse=parse_dpi, show=str, control="text", label="DPI", metavar="N",
        help="the ID photo's dots per inch, written in the file (default 300)",
    )
    max_kb: float | None = option(
        None, check=check_kb, parse=parse_kb, show=show_kb, control="text", label="at most KB", metavar="KB",
        help="the ID photo's file at most this many KB (1 KB = 1000 bytes; JPEG quality lowered to fit)",
    )
    sheet: str | None = option(
        None, check=check_sheet, parse=check_sheet, show=lambda v: v or "", control="text",
        label="print sheet", metavar="PAPER",
        help="also a print sheet of copies of the ID photo: A4, A5, A6, letter, or a size such as 4x6in",
    )

    def __post_init__(self) -> None:
        for f in fields(self):
            try:
                value = option_of(f.name).check(getattr(self, f.name))
            except ValueError as error:
                message = str(error)
                raise ValueError(message if message.startswith(f.name) else f"{f.name}: {message}") from None
            object.__setattr__(self, f.name, value)

    # -- building one -----------------------------------------------------------------------

    @classmethod
    def of(cls, request: Request | None = None, /, **options: Any) -> Request:
        """From the API's keyword options (on top of `request`, when given)."""
        return replace(request, **options) if request is not None else cls(**options)

    @classmethod
    def parse(cls, items: Iterable[tuple[str, str]]) -> Request:
        """From text fields (the service's query or form): unknown names, repeated names and
        values that do not parse are refused with ValueError."""
        values: dict[str, Any] = {}
        names = [f.name for f in fields(cls)]
        for name, text in items:
            if name not in names:
                raise ValueError(f"unknown option {name!r}; the options are {', '.join(names)}")
            if name in values:
                raise ValueError(f"option {name!r} given more than once")
            try:
                values[name] = option_of(name).parse(text)
            except ValueError as error:
                raise ValueError(f"{name}: {error}") from None
        return cls(**values)

    @classmethod
    def from_arguments(cls, args: argparse.Namespace) -> Request:
        """From the command's arguments, as add_arguments made them."""
        return cls(**{f.name: getattr(args, f.name) for f in fields(cls)})

    def fields(self) -> list[tuple[str, str]]:
        """The options that differ from the defaults, as text fields that `parse` reads back."""
        default = Request()
        return [(f.name, option_of(f.name).show(getattr(self, f.name))) for f in fields(self)
                if getattr(self, f.name) != getattr(default, f.name)]

    # -- what it asks for -------------------------------------------------------------------

    @property
    def kind(self) -> Kind:
        """What the result is: a mask is grey, a transparent cut-out has alpha."""
        if self.mask:
            return "grey"
        return "alpha" if self.background.transparent else "colour"

    def refusal(
        self,
        dialect: Dialect,
        output_format: str | None,
        choose_format: Callable[[Sequence[codec.Format]], str] | None = None,
        *,
        encoded: bool = True,
        backend: str = "auto",
        id_photos: bool = True,
    ) -> str | None:
        """Why the options cannot go together, or None: the one set of rules, for every front-end.

        output_format: what the result is written in (None: not encoded, an array);
        choose_format: how this front-end's user asks for another (given the formats that
        would do); encoded: the photograph comes as bytes or a file (exact needs one);
        backend: the backend asked for by name ("auto" when chosen automatically); id_photos:
        this front-end makes ID photos (the API's remove does not)."""
        say = dialect.spell
        default = Request()
        if self.id_photo is None:
            given = [name for name in ID_PHOTO_ONLY if getattr(self, name) != getattr(default, name)]
            if given:
                return (f"{_and([say(n, getattr(self, n)) for n in given])} "
                        f"{'applies' if len(given) == 1 else 'apply'} to ID photos: give {say('id_photo', 'eu')} "
                        f"(or another standard), or leave {'it' if len(given) == 1 else 'them'} out")
        else:
            if not id_photos:
                return f"{say('id_photo', self.id_photo)} makes an ID photo: {dialect.id_photo_elsewhere}"
            kept = [name for name in ("size", "align", "mask", "exact", "refine_edges")
                    if getattr(self, name) != getattr(default, name)]
            if kept:
                these = _and([say(name, getattr(self, name)) for name in kept])
                return (f"{say('id_photo', self.id_photo)} gives the standard's size, with the head placed by the "
                        f"face: leave out {these}")
            if output_format is not None and codec.normalise_format(output_format) not in ("jpg", "png"):
                return (f"an ID photo is written as JPEG or PNG (they carry the DPI), not {output_format.upper()}"
                        + (f": {choose_format([codec.FORMATS['jpg'], codec.FORMATS['png']])}" if choose_format else ""))
            if self.max_kb is not None and output_format is not None and codec.normalise_format(output_format) == "png":
                return f"{say('max_kb', self.max_kb)} lowers a JPEG's quality to fit: ask for a JPEG"
        if self.exact:
            kept = [name for name in ("background", "mask", "align", "refine_edges", "quality")
                    if getattr(self, name) != getattr(Request(), name)]
            if kept:
                these = _and([say(name, getattr(self, name)) for name in kept])
                return (f"{say('exact', True)} gives the class's own result, on white, fitted as the class fits "
                        f"it, with no mask or edge refinement: leave out {these}, or leave out "
                        f"{say('exact', True)} to have {'it' if len(kept) == 1 else 'them'}")
            if not encoded:
                return (f"{say('exact', True)} works on encoded bytes or a file: pass the photograph's bytes, or "
                        "use remove_file")
            if backend == "openvino":
                return (f"{say('exact', True)} runs the class's own ONNX Runtime session, not OpenVINO: "
                        f"{dialect.without_openvino}")
        if self.refine_edges:
            if self.mask:
                return (f"{say('refine_edges', True)} corrects the colours of a cut-out, and a mask has none: "
                        f"leave out {say('refine_edges', True)} or {say('mask', True)}")
            if importlib.util.find_spec("pymatting") is None:
                return f"{say('refine_edges', True)} needs pymatting: pip install 'portrait-main[edges]'"
        if output_format is not None:
            found = codec.format_named(output_format)
            if found is None:
                return f"unknown output format {output_format!r}; the formats are {', '.join(codec.FORMATS)}"
            if self.kind not in found.holds:
                able = [f for f in codec.FORMATS.values() if self.kind in f.holds]
                what = {"alpha": "a transparent background", "grey": "a mask", "colour": "a cut-out in colour"}
                names = _or([f.label for f in able[:3]])
                fix = choose_format(able) if choose_format else ""
                return f"{what[self.kind]} needs {names} output, not {found.label}" + (f": {fix}" if fix else "")
            if self.quality == "lossless" and found.name in codec.LOSSY_ONLY:
                able = [f for f in codec.FORMATS.values() if f.name in ("png", "webp") and self.kind in f.holds]
                fix = choose_format(able) if choose_format else ""
                return (f"{found.label} has no lossless mode: give {say('quality')} a number from 1 to 100"
                        + (f", or for a lossless result {fix}" if fix else ""))
        return None

    def id_photo_format(self, given: str | None) -> str:
        """An ID photo's format: the one asked for, else PNG for a transparent background and
        JPEG for any other."""
        if self.format is not None:
            return codec.normalise_format(self.format)
        if given is not None:
            return codec.normalise_format(given)
        return "png" if self.background.transparent else "jpg"

    def id_photo_options(self) -> dict[str, Any]:
        """Remover.id_photo's keywords (but the format); the standard's own background unless
        another than the default was given."""
        return {"dpi": self.dpi, "max_kb": self.max_kb, "sheet": self.sheet, "strict": self.strict,
                "background": None if self.background == WHITE else self.background}

    def target_format(self, target: str | os.PathLike[str], dialect: Dialect) -> str:
        """The format that a result's file name gives; ValueError when it names none, or
        another than the format option."""
        path = os.fspath(target)
        extension = os.path.splitext(path)[1]
        found = codec.format_of_path(path)
        if found is None:
            what = f"unknown output format {extension!r}" if extension else "no extension to tell its format"
            raise ValueError(f"{path!r} has {what}: name it .png, .jpg or another image format "
                             f"({', '.join(codec.FORMATS)}){dialect.folder_hint}")
        if self.format is not None and codec.format_named(self.format) != found:
            raise ValueError(f"{dialect.spell('format', self.format)} disagrees with the name {path!r}: end the "
                             f"name with .{self.format}, or leave out {dialect.spell('format')}")
        return found.name


ID_PHOTO_ONLY = ("dpi", "max_kb", "sheet")


def option_of(name: str) -> Option:
    """The Option that describes the request's field `name`."""
    for f in fields(Request):
        if f.name == name:
            return cast(Option, f.metadata["option"])
    raise KeyError(name)


class RemoveOptions(TypedDict, total=False):
    """Remover.remove's keyword options: Request's fields, for type checkers."""

    size: Size
    background: BackgroundSpec | Background
    align: Align
    mask: bool
    format: str | None
    exact: bool
    refine_edges: bool
    quality: int | Literal["lossless"] | None
    strict: bool
    id_photo: str | None
    dpi: int
    max_kb: float | None
    sheet: str | None


def _and(items: Sequence[str]) -> str:
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def _or(items: Sequence[str]) -> str:
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " or " + items[-1]


# -- how each front-end spells its options -----------------------------------------------------

_UNSET: Any = object()


@dataclass(frozen=True)
class Dialect:
    """The words of one front-end, for its refusals."""

    spell: Callable[..., str]  # (name) or (name, value): how its user writes that option
    without_openvino: str  # how to get exact when OpenVINO was asked for
    folder_hint: str = ""  # after "name it .png": how to mean a folder instead, where a name may be either
    id_photo_elsewhere: str = ""  # where its user asks for an ID photo, if not where a cut-out is asked for


def _spell_api(name: str, value: Any = _UNSET) -> str:
    if value is _UNSET:
        return name
    shown = show_background(value) if isinstance(value, Background) else value
    return f"{name}={shown!r}"


def _spell_command(name: str, value: Any = _UNSET) -> str:
    flag = "--" + name.replace("_", "-")
    if value is _UNSET or option_of(name).control == "flag":
        return flag
    return f"{flag} {option_of(name).show(value)}"


def _spell_service(name: str, value: Any = _UNSET) -> str:
    return name if value is _UNSET else f"{name}={option_of(name).show(value)}"


API = Dialect(_spell_api, "use a Remover with backend='onnxruntime' or 'auto' for it, or leave out exact=True",
              id_photo_elsewhere="call Remover.id_photo(image, standard) for one")
COMMAND = Dialect(_spell_command, "leave out --backend openvino (or --exact)",
                  " (or, for a folder of that name, create it first or end the name with /)")
SERVICE = Dialect(_spell_service, "this service was started with --backend openvino; ask without exact=true",
                  id_photo_elsewhere="POST the photograph to /v1/id-photo for one")


def formats_as(template: str) -> Callable[[Sequence[codec.Format]], str]:
    """choose_format for a front-end that takes a format's name: 'give --format {}' and the
    like, with the first format that would do and the next two as alternatives."""

    def choose(able: Sequence[codec.Format]) -> str:
        first, *others = [f.name for f in able[:3]]
        return template.format(first) + (f" (or {', '.join(others)})" if others else "")

    return choose


def extensions_as(template: str) -> Callable[[Sequence[codec.Format]], str]:
    """choose_format for a front-end that takes the format from a file name."""

    def choose(able: Sequence[codec.Format]) -> str:
        return template.format(_or(["." + f.name for f in able[:3]]))

    return choose


# -- the command's arguments and the page's controls, from the fields -------------------------


def _argument_type(parse: Callable[[str], Any]) -> Callable[[str], Any]:
    def convert(text: str) -> Any:
        try:
            return parse(text)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None

    return convert


def add_arguments(parser: argparse.ArgumentParser | argparse._ArgumentGroup) -> None:
    """The request's options as the command's arguments (--size, --background, ..., --refine-edges)."""
    for f in fields(Request):
        o = option_of(f.name)
        flag = "--" + f.name.replace("_", "-")
        if o.control == "flag":
            parser.add_argument(flag, dest=f.name, action="store_true", help=o.help)
        else:
            parser.add_argument(flag, dest=f.name, type=_argument_type(o.parse), default=f.default,
                                metavar=o.metavar, help=o.help)


def describe() -> dict[str, Any]:
    """The options for a page or a client to build its form from: each option's control,
    label, default and choices; the colours by name; each output format's media type, and
    those that keep transparency."""
    default = Request()
    options = []
    for f in fields(Request):
        o = option_of(f.name)
        entry: dict[str, Any] = {"name": f.name, "control": o.control, "label": o.label, "help": o.help,
                                 "default": o.show(getattr(default, f.name))}
        if o.control == "choice":
            entry["choices"] = list(o.choices())
            entry["empty"] = o.empty
        if f.name == "format":
            entry["labels"] = {name: fmt.label for name, fmt in codec.FORMATS.items()}
        if o.control == "size":
            entry["pattern"] = _SIZE.pattern
        options.append(entry)
    return {"options": options,
            "colours": {name: "#{:02x}{:02x}{:02x}".format(*rgb) for name, rgb in NAMED_COLOURS.items()},
            "media_types": {fmt.media_type: fmt.name for fmt in codec.FORMATS.values()},
            "transparent_media_types": [fmt.media_type for fmt in codec.FORMATS.values() if "alpha" in fmt.holds]}


__all__ = ["ALIGNS", "API", "COMMAND", "SERVICE", "Dialect", "Request", "RemoveOptions", "add_arguments",
           "describe", "extensions_as", "formats_as"]
