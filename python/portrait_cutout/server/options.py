"""A request's fields and photograph, checked before the image is queued: the options with the
one request model, the photograph's header and memory with the one limits module."""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass, fields
from typing import Any

from .. import codec, limits
from ..codec import FORMATS, format_named, sniff_format
from ..compose import NAMED_COLOURS
from ..errors import KINDS, CutoutError, OptionError
from ..grammar import SIZE_PATTERN
from ..headers import HeaderError, read_header
from ..request import CUT_OUT_ONLY, ID_PHOTO_ONLY, UNSET, Dialect, Request, formats_as, missing_standard, option_of
from ..video.formats import looks_like_video
from .settings import Limits


def _spell(name: str, value: Any = UNSET) -> str:
    return name if value is UNSET else f"{name}={option_of(name).show(value)}"


SERVICE = Dialect(_spell, "this service was started with --backend openvino; ask without exact=true",
                  id_photo_elsewhere="POST the photograph to /v1/id-photo for one")

LIMIT_OPTION = limits.LIMIT_OPTION  # the command's option, name and unit (--max-pixels is its alias)
MEMORY_OPTION = "--max-memory"


class ServiceError(CutoutError):
    """A request refused by the service: its kind (errors.KINDS) gives the HTTP status and the
    short code of the JSON answer; headers go with it (Retry-After, WWW-Authenticate)."""

    def __init__(self, kind: str, message: str, headers: dict[str, str] | None = None):
        super().__init__(message, kind)
        self.headers = headers or {}

    @property
    def status(self) -> int:
        return KINDS[self.kind].status

    @property
    def code(self) -> str:
        return KINDS[self.kind].code


def invalid(message: str) -> ServiceError:
    return ServiceError("option", message)


def parse_request(fields: Iterable[tuple[str, str]]) -> Request:
    """Query or form fields as a Request; unknown names, repeated names and values that cannot
    be parsed are refused (422)."""
    try:
        return Request.parse(fields)
    except OptionError as error:
        raise invalid(error.message) from None


def check_fields(fields: Iterable[tuple[str, str]], id_photo: bool = False) -> Request:
    """The options of a request as far as its fields alone tell, before its photograph is
    known: parse_request's checks, and an ID photo's standard given."""
    request = parse_request(fields)
    if id_photo and request.id_photo is None:
        raise invalid(missing_standard(lambda standard: SERVICE.spell("id_photo", standard)))
    return request


@dataclass(frozen=True)
class Admitted:
    """What a worker is handed: the options and the format to answer in."""

    request: Request
    format: str
    need: int = 0  # the bytes its cut-out needs, by the memory model: what the pool reserves for it

    @property
    def media_type(self) -> str:
        found = format_named(self.format)
        assert found is not None
        return found.media_type

    @property
    def sheet_extension(self) -> str:
        """An ID photo's print sheet's file extension: pdf, or its image format's."""
        return self.request.sheet_format_for(self.format)

    @property
    def sheet_media_type(self) -> str:
        """An ID photo's print sheet's: a PDF's, or its image format's."""
        fmt = self.request.sheet_format_for(self.format)
        if fmt == "pdf":
            return "application/pdf"
        found = format_named(fmt)
        assert found is not None
        return found.media_type


def admit(data: bytes, fields: Iterable[tuple[str, str]], limits_: Limits, backend: str = "auto",
          id_photo: bool = False, memory_bound: int | None = None) -> Admitted:
    """The request's options and photograph checked, before any decoding: ServiceError for
    what is refused. id_photo: the request is for an ID photo (/v1/id-photo). memory_bound:
    the bytes the service's cut-outs may use at once, which a request's need may not pass
    (None: the memory available now, as the API checks)."""
    request = check_fields(fields, id_photo)
    if not data:
        raise ServiceError("no_image", "the request has no image")
    fmt = sniff_format(data)
    if fmt is None:
        if looks_like_video(data):
            raise ServiceError("media_type", "a video: the service takes photographs only for now; cut out a video "
                                             "with the command (portrait-main clip.mp4 -o clip.webm) or the API "
                                             "(Remover.remove_video)")
        raise ServiceError("media_type", "not an image: send PNG, JPEG, WebP, TIFF or BMP")
    out = request.id_photo_format() if request.id_photo is not None else request.format or fmt
    problem = request.refusal(SERVICE, out, formats_as("give format={}"), backend=backend, id_photos=id_photo)
    if problem:
        raise invalid(problem)
    try:
        found = read_header(data)
    except HeaderError as error:  # a header its decoder would read otherwise: refused, never decoded
        raise ServiceError("image", str(error)) from None
    if found is not None:
        refusal = limits.photo_refusal(found, request, limits_.max_pixels, LIMIT_OPTION, memory=memory_bound is None)
        if refusal is not None:
            kind = {"photo": "too_large", "result": "option", "memory": "too_much_memory"}[refusal.reason]
            raise ServiceError(kind, refusal.message)
    # Without a header the photograph's size is not known before it is decoded: the box's part.
    need = limits.memory_need(request, found.width, found.height) if found is not None else limits.box_need(request)
    if memory_bound is not None and need > memory_bound:
        what = f"{found.width} x {found.height}" if found is not None else "this request"
        raise ServiceError("too_much_memory", limits.over_bound(what, need, memory_bound, MEMORY_OPTION))
    return Admitted(request, (format_named(out) or FORMATS["png"]).name, need)


# What a form shows in an empty text field: the forms a value takes.
EXAMPLES = {"size": "600x800 or 1024", "max_kb": "e.g. 240", "sheet": "A4 or 4x6in"}


def describe() -> dict[str, Any]:
    """The options for a page or a client to build its form from: each option's control,
    label, default and choices, an example for a text field, and what it is for (a cut-out, an
    ID photo or both); the colours by name; each output format's media type, and those that
    keep transparency."""
    default = Request()
    options = []
    for f in fields(Request):
        o = option_of(f.name)
        entry: dict[str, Any] = {"name": f.name, "control": o.control, "label": o.label, "help": o.help,
                                 "default": o.show(getattr(default, f.name))}
        if o.control == "choice":
            entry["choices"] = list(o.choices())
        if o.control in ("choice", "colour"):
            entry["empty"] = o.empty
        if f.name == "format":
            entry["labels"] = {name: fmt.label for name, fmt in codec.FORMATS.items()}
        if o.control == "size":
            entry["pattern"] = SIZE_PATTERN
        if f.name in EXAMPLES:
            entry["example"] = EXAMPLES[f.name]
        # What the option means something for: a form shows it for that alone.
        entry["for"] = "id_photo" if f.name in ID_PHOTO_ONLY else "cut-out" if f.name in CUT_OUT_ONLY else "both"
        options.append(entry)
    return {"options": options,
            "colours": {name: "#{:02x}{:02x}{:02x}".format(*rgb) for name, rgb in NAMED_COLOURS.items()},
            "media_types": {**{fmt.media_type: fmt.name for fmt in codec.FORMATS.values()}, "application/pdf": "pdf"},
            "transparent_media_types": [fmt.media_type for fmt in codec.FORMATS.values() if "alpha" in fmt.holds]}
