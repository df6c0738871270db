"""What a cut-out is asked to be: one request for the API, the command, the service and ID
photos.

Each option is a field of `Request`, declared once below with what every front-end needs to
offer it (its check, its text grammar from portrait_cutout.grammar, how it is shown and a line
on what it does). `Request.refusal` holds the rules that join options, checked before anything
is decoded or run; each refusal says what to do instead, in the words of the front-end that
asked (its `Dialect`, which each front-end defines beside its own adapter: the API in
remover.py, the command in batch/arguments.py, the service in server/options.py).

Adding an option: a field of `Request` with its `option(...)`, the same name in
`RemoveOptions` for type checkers (a test checks that the two agree), and its rules, if it
brings any, in `Request.refusal`. The command's argument, the service's field, its OpenAPI
entry and the page's control follow from the field.
"""

from __future__ import annotations

import importlib.util
import os
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, fields, replace
from typing import Any, Literal, TypedDict, cast

from . import codec
from .compose import Align, Background, BackgroundSpec, Size
from .errors import OptionError, install_hint
from . import people
from .grammar import (
    ALIGNS, MAX_SHEET_MARGIN, PEOPLE, QUALITY_CHOICES, SHEET_FORMATS, SHEET_MARGIN, WHITE, Kind, Option, People,
    Quality, check_align, check_background, check_dpi, check_flag, check_format, check_kb, check_people,
    check_quality, check_sheet, check_sheet_format, check_sheet_margin, check_size, check_standard, option, output_formats, parse_align,
    parse_colour, parse_dpi, parse_flag, parse_kb, parse_people, parse_quality, parse_sheet_margin, parse_size,
    show_background, show_kb, show_quality, show_sheet, show_sheet_margin, show_size, show_standard,
    standard_names,
)

@dataclass(frozen=True, kw_only=True)
class Request:
    """One cut-out's options, each checked and normalised on construction (OptionError)."""

    size: Size = option(
        None, check=check_size, parse=parse_size, show=show_size, control="size", label="Size", metavar="WxH|N",
        help="fit into a WxH box, padded with the background, or scale the longer side to N "
        "(default: the photograph's size)",
    )
    background: Background | None = option(
        None, check=check_background, parse=parse_colour, show=show_background, control="colour",
        label="Background", metavar="COLOUR", empty="white (an ID photo: its standard's)",
        help="white (default; an ID photo: its standard's), a colour name, #RRGGBB, or transparent (PNG, WebP "
        "or TIFF output); for an ID photo a colour given wins over the standard's, with a notice if the "
        "standard does not take it",
    )
    align: Align = option(
        "auto", check=check_align, parse=parse_align, show=str, control="choice", label="Align",
        choices=lambda: ALIGNS, metavar="WHERE",
        help="where the photograph sits in a WxH box: auto (default: on the bottom when the subject runs off "
        "the photograph's bottom edge, else centred), center, bottom or top",
    )
    people: People = option(
        "all", check=check_people, parse=parse_people, show=str, control="choice", label="People",
        choices=lambda: PEOPLE, metavar="WHO",
        help="whom a photograph of several people keeps: all (default) or the largest; everyone is found, "
        "however small, full length or turned away, with the people extra",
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
        label="exact (byte for byte as the C++ class)",
        help="the class's own result (VantelPortraitMain._image), byte for byte: on white, no mask, "
        "no edge refinement, the class's fit",
    )
    refine_edges: bool = option(
        False, check=check_flag, parse=parse_flag, show=lambda v: "true" if v else "false", control="flag",
        label="refine edges",
        help="estimate the old background's colour out of hair and edges (slower; needs the edges extra); an ID "
        "photo does it anyway",
    )
    quality: Quality = option(
        None, check=check_quality, parse=parse_quality, show=show_quality, control="choice", label="Quality",
        choices=lambda: QUALITY_CHOICES, metavar="Q", empty="the format's default",
        help=f"JPEG and WebP quality, 1 to 100, or lossless for WebP (default: JPEG {codec.JPEG_QUALITY}, "
        f"WebP {codec.WEBP_QUALITY}, lossy); PNG and the other lossless formats do not use it",
    )
    strip_metadata: bool = option(
        False, check=check_flag, parse=parse_flag, show=lambda v: "true" if v else "false", control="flag",
        label="strip metadata",
        help="leave out the photograph's colour profile (ICC) and EXIF (camera, date, place), which a result "
        "in JPEG, PNG, WebP or TIFF keeps otherwise (an ID photo keeps the profile alone)",
    )
    strict: bool = option(
        False, check=check_flag, parse=parse_flag, show=lambda v: "true" if v else "false", control="flag",
        label="refuse doubtful results",
        help="refuse a result that has a notice about its subject (several people, a piece cut off by the edge, "
        "an unsure matte) instead of giving it back; for an ID photo, one that has a notice (the crown cut "
        "off, the face turned, ...)",
    )
    id_photo: Any = option(  # a preset's name or a size (text), a Standard of the API's caller, or None
        None, check=check_standard, parse=check_standard, show=show_standard, control="choice",
        label="ID photo", choices=standard_names, metavar="PRESET|WxHmm|WxHin", empty="none: a cut-out",
        help="an ID photo to a standard instead of a cut-out: a preset (eu, us, uk, ...) or a size such as "
        "35x45mm or 2x2in; the head placed by the face, on the standard's background (or the one given)",
    )
    dpi: int = option(
        300, check=check_dpi, parse=parse_dpi, show=str, control="text", label="DPI", metavar="N",
        help="the ID photo's dots per inch, written in the file (default 300)",
    )
    max_kb: float | None = option(
        None, check=check_kb, parse=parse_kb, show=show_kb, control="text", label="File at most (KB)", metavar="KB",
        help="the ID photo's file at most this many KB (1 KB = 1000 bytes; JPEG quality lowered to fit)",
    )
    sheet: str | tuple[float, float] | None = option(
        None, check=check_sheet, parse=check_sheet, show=show_sheet, control="text",
        label="Print sheet", metavar="PAPER",
        help="also a print sheet of copies of the ID photo: A4, A5, A6, letter, or a size such as 4x6in",
    )
    sheet_margin: float = option(
        SHEET_MARGIN, check=check_sheet_margin, parse=parse_sheet_margin, show=show_sheet_margin, control="text",
        label="sheet margin (mm)", metavar="MM",
        help=f"the print sheet's margin in mm, kept clear at every edge of the paper, which printers leave "
        f"unprinted (default {SHEET_MARGIN:g}; 0 to {MAX_SHEET_MARGIN:g})",
    )
    sheet_format: str | None = option(
        None, check=check_sheet_format, parse=check_sheet_format, show=lambda v: v or "", control="choice",
        label="sheet format", choices=lambda: SHEET_FORMATS, metavar="EXT", empty="as the ID photo",
        help="the print sheet's format: jpg, png, or pdf (a page of exactly the paper's size, set to print at "
        "actual size); default: the ID photo's",
    )

    def __post_init__(self) -> None:
        for f in fields(self):
            described = option_of(f.name)
            given = getattr(self, f.name)
            try:
                try:
                    value = described.check(given)
                except ValueError:
                    if not isinstance(given, str):
                        raise
                    # Text, as the command and the service take it ("600x800", "90", "true"):
                    # read by the option's own grammar, whose refusal says what text it takes.
                    value = described.check(described.parse(given))
            except ValueError as error:
                message = str(error)
                raise OptionError(message if message.startswith(f.name) else f"{f.name}: {message}") from None
            object.__setattr__(self, f.name, value)

    # -- building one -----------------------------------------------------------------------

    @classmethod
    def of(cls, request: Request | None = None, /, **options: Any) -> Request:
        """From the API's keyword options (on top of `request`, when given)."""
        return replace(request, **options) if request is not None else cls(**options)

    @classmethod
    def known(cls, called: str, options: Iterable[str], offered: Sequence[str] | None = None) -> None:
        """TypeError, as Python's own for a call, naming the function that was called (not
        this class) for a keyword that is none of the options, and the options there are
        (`offered`; default: every field)."""
        names = [f.name for f in fields(cls)]
        for name in options:
            if name not in names:
                listed = ", ".join(offered if offered is not None else names)
                raise TypeError(f"{called}() got an unexpected keyword argument {name!r}; the options are {listed}")

    @classmethod
    def parse(cls, items: Iterable[tuple[str, str]]) -> Request:
        """From text fields (the service's query or form): unknown names, repeated names and
        values that do not parse are refused with OptionError."""
        values: dict[str, Any] = {}
        names = [f.name for f in fields(cls)]
        for name, text in items:
            if name not in names:
                raise OptionError(f"unknown option {name!r}; the options are {', '.join(names)}")
            if name in values:
                raise OptionError(f"option {name!r} given more than once")
            try:
                values[name] = option_of(name).parse(text)
            except ValueError as error:
                raise OptionError(f"{name}: {error}") from None
        return cls(**values)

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
        return "alpha" if self.background is not None and self.background.transparent else "colour"

    def refusal(
        self,
        dialect: Dialect,
        output_format: str | None,
        choose_format: Callable[[Sequence[codec.Format]], str] | None = None,
        *,
        encoded: bool = True,
        backend: str = "auto",
        id_photos: bool = True,
        video: bool = False,
    ) -> str | None:
        """Why the options cannot go together, or None: the one set of rules, for every front-end.

        output_format: what the result is written in (None: not encoded, an array);
        choose_format: how this front-end's user asks for another (given the formats that
        would do); encoded: the photograph comes as bytes or a file (exact needs one);
        backend: the backend asked for by name ("auto" when chosen automatically); id_photos:
        this front-end makes ID photos (the API's remove does not); video: the input is a
        video, whose container its target's name gives (the format is checked there)."""
        say = dialect.spell
        default = Request()
        if video:
            return self._video_refusal(dialect)
        if self.id_photo is None:
            given = [name for name in ID_PHOTO_ONLY if getattr(self, name) != getattr(default, name)]
            if given:
                return (f"{_and([say(n, getattr(self, n)) for n in given])} "
                        f"{'applies' if len(given) == 1 else 'apply'} to ID photos: give {say('id_photo', 'eu')} "
                        f"(or another standard), or leave {'it' if len(given) == 1 else 'them'} out")
        else:
            if not id_photos:
                return f"{say('id_photo', self.id_photo)} makes an ID photo: {dialect.id_photo_elsewhere}"
            # (refine_edges is what an ID photo does anyway.)
            kept = [name for name in CUT_OUT_ONLY if getattr(self, name) != getattr(default, name)]
            if kept:
                these = _and([say(name, getattr(self, name)) for name in kept])
                return (f"{say('id_photo', self.id_photo)} gives the standard's size, with the head placed by the "
                        f"face: leave out {these}")
            if not encoded:
                given = [name for name in ("max_kb", "format") if getattr(self, name) != getattr(default, name)]
                if given:
                    return (f"{_and([say(n, getattr(self, n)) for n in given])} "
                            f"{'applies' if len(given) == 1 else 'apply'} to a file: pass the photograph as "
                            "encoded bytes, or use id_photo_file")
            if output_format is not None:
                fmt = codec.normalise_format(output_format)
                if fmt not in codec.DPI_FORMATS:
                    return (f"an ID photo is written as JPEG or PNG (they carry the DPI), not {output_format.upper()}"
                            + (f": {choose_format([codec.FORMATS[f] for f in codec.DPI_FORMATS])}" if choose_format
                               else ""))
                if self.max_kb is not None and fmt == "png":
                    return f"{say('max_kb', self.max_kb)} lowers a JPEG's quality to fit: ask for a JPEG"
                if self.kind == "alpha" and fmt == "jpg":
                    return ("a transparent background needs PNG output, not JPEG"
                            + (f": {choose_format([codec.FORMATS['png']])}" if choose_format else ""))
            problem = _upload_refusal(self, dialect, output_format, choose_format)
            if problem:
                return problem
            if self.sheet is not None:
                problem = _sheet_refusal(self)
                if problem:
                    return problem
            else:
                given = [name for name in SHEET_ONLY if getattr(self, name) != getattr(default, name)]
                if given:
                    return (f"{_and([say(n, getattr(self, n)) for n in given])} "
                            f"{'applies' if len(given) == 1 else 'apply'} to a print sheet: give "
                            f"{say('sheet', 'A4')} (or another paper), or leave {'it' if len(given) == 1 else 'them'} out")
        if self.exact:
            # The class's result is on white: white said in so many words is no other background.
            kept = [name for name in ("background", "mask", "align", "refine_edges", "quality", "people")
                    if getattr(self, name) != getattr(Request(), name)
                    and not (name == "background" and self.background == WHITE)]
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
        if self.people != default.people and not people.available():
            return f"{say('people', self.people)} finds the people first, which needs the people extra: {install_hint('people')}"
        if self.refine_edges:
            if self.mask:
                return (f"{say('refine_edges', True)} corrects the colours of a cut-out, and a mask has none: "
                        f"leave out {say('refine_edges', True)} or {say('mask', True)}")
            if importlib.util.find_spec("pymatting") is None:
                return f"{say('refine_edges', True)} needs pymatting: {install_hint('edges')}"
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

    def _video_refusal(self, dialect: Dialect) -> str | None:
        say = dialect.spell
        if self.id_photo is not None:
            return f"{say('id_photo', self.id_photo)}: ID photos are made from photographs, not from a video"
        for name, why in (("exact", "the class's own result is made from a photograph's file"),
                          ("refine_edges", "it takes seconds a frame"),
                          ("people", "finding everyone takes seconds a frame"),
                          ("strip_metadata", "a video keeps no photograph's metadata to strip"),
                          ("strict", "a video's frames are not judged one by one")):
            if getattr(self, name) != getattr(Request(), name):
                return f"{say(name, getattr(self, name))} is for photographs ({why}): leave it out for a video"
        if self.format is not None:
            return (f"{say('format', self.format)} names a photograph's format; a video is written as its target's "
                    "name says: .webm, .mov or .mp4")
        if self.quality == "lossless":
            return f"{say('quality', 'lossless')} is for photographs: give a video a quality from 1 to 100"
        given = [name for name in ID_PHOTO_ONLY if getattr(self, name) != getattr(Request(), name)]
        if given:
            return f"{_and([say(n, getattr(self, n)) for n in given])}: for ID photos, which are made from photographs"
        return None

    def id_photo_format(self) -> str:
        """An ID photo's format: the one asked for, else PNG for a transparent background and
        JPEG for any other, whatever the photograph's own."""
        if self.format is not None:
            return codec.normalise_format(self.format)
        return "png" if self.background is not None and self.background.transparent else "jpg"

    @property
    def id_photo_background(self) -> Background | None:
        """An ID photo's background: the one given, white too, else (None) the standard's own."""
        return self.background

    @property
    def cutout_background(self) -> Background:
        """A cut-out's background: the one given, else white."""
        return WHITE if self.background is None else self.background

    def sheet_format_for(self, photo_format: str) -> str:
        """The print sheet's format: the one asked for, else the ID photo's."""
        return self.sheet_format or photo_format

    def target_format(self, target: str | os.PathLike[str], dialect: Dialect) -> str:
        """The format that a result's file name gives; OptionError when it names none, or
        another than the format option."""
        path = os.fspath(target)
        extension = os.path.splitext(path)[1]
        found = codec.format_of_path(path)
        if found is None:
            what = f"unknown output format {extension!r}" if extension else "no extension to tell its format"
            raise OptionError(f"{path!r} has {what}: name it .png, .jpg or another image format "
                             f"({', '.join(codec.FORMATS)}){dialect.folder_hint}")
        if self.format is not None and codec.format_named(self.format) != found:
            raise OptionError(f"{dialect.spell('format', self.format)} disagrees with the name {path!r}: end the "
                             f"name with .{self.format}, or leave out {dialect.spell('format')}")
        return found.name


ID_PHOTO_ONLY = ("dpi", "max_kb", "sheet", "sheet_margin", "sheet_format")
SHEET_ONLY = ("sheet_margin", "sheet_format")
CUT_OUT_ONLY = ("size", "align", "mask", "exact", "people")  # an ID photo's size and placing are its standard's, its person the face's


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
    people: People
    mask: bool
    format: str | None
    exact: bool
    refine_edges: bool
    quality: int | Literal["lossless"] | None
    strip_metadata: bool
    strict: bool
    id_photo: str | None
    dpi: int
    max_kb: float | None
    sheet: str | None
    sheet_margin: float
    sheet_format: str | None


def missing_standard(shown: Callable[[str], str]) -> str:
    """The refusal of an ID photo asked for without its standard; `shown`: how the front-end
    writes a standard given (the API's argument as it is, the service's id_photo=...)."""
    return (f"an ID photo needs its standard: {shown('eu')} (or us, uk, ...), or a size such as {shown('35x45mm')} "
            f"or {shown('2x2in')}")


def _upload_refusal(request: Request, dialect: Dialect, output_format: str | None,
                    choose_format: Callable[[Sequence[codec.Format]], str] | None) -> str | None:
    """Why a digital upload's standard cannot be made as asked: its pixels and format are its
    rule's, and it is not printed."""
    from .idphoto.standards import parse_standard

    say = dialect.spell
    standard = parse_standard(request.id_photo)
    if standard.upload is None:
        return None
    w, h = standard.size_px(request.dpi)
    named = say("id_photo", request.id_photo)
    if request.dpi != Request().dpi:
        return f"{named} is a digital upload of {w}x{h} pixels, as its rule asks: leave out {say('dpi', request.dpi)}"
    if request.sheet is not None:
        return f"{named} is a digital upload, not printed: leave out {say('sheet', request.sheet)}, or use a printed standard"
    if output_format is not None and codec.normalise_format(output_format) != "jpg":
        fix = choose_format([codec.FORMATS["jpg"]]) if choose_format else "ask for a JPEG"
        return f"{named} is a digital upload, which its rule takes as a JPEG, not {output_format.upper()}: {fix}"
    if request.max_kb is not None and request.max_kb > standard.upload.kb[1]:
        return (f"{named} takes a file of at most {standard.upload.kb[1]:g} KB: leave out "
                f"{say('max_kb', request.max_kb)}, or give less")
    return None


def _sheet_refusal(request: Request) -> str | None:
    """Why the ID photo's print sheet cannot be made at its DPI, known from the options alone."""
    from .idphoto.sheet import layout
    from .idphoto.standards import parse_paper, parse_standard

    try:
        layout(parse_standard(request.id_photo).size_px(request.dpi), parse_paper(request.sheet), request.dpi,
               request.sheet_margin)
    except OptionError as error:
        return error.message
    return None


def _and(items: Sequence[str]) -> str:
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def _or(items: Sequence[str]) -> str:
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " or " + items[-1]


# -- how each front-end spells its options -----------------------------------------------------

UNSET: Any = object()  # a Dialect's spell called without a value: the option's name alone


@dataclass(frozen=True)
class Dialect:
    """The words of one front-end, for its refusals."""

    spell: Callable[..., str]  # (name) or (name, value): how its user writes that option
    without_openvino: str  # how to get exact when OpenVINO was asked for
    folder_hint: str = ""  # after "name it .png": how to mean a folder instead, where a name may be either
    id_photo_elsewhere: str = ""  # where its user asks for an ID photo, if not where a cut-out is asked for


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


__all__ = ["ALIGNS", "CUT_OUT_ONLY", "ID_PHOTO_ONLY", "SHEET_ONLY", "UNSET", "Dialect", "Option", "Request", "RemoveOptions",
           "extensions_as",
           "formats_as", "missing_standard", "option_of"]
