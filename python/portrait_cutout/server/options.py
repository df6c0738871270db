"""The request's options, checked before the image is queued, and the input's limits."""

from __future__ import annotations

import io
import re
import warnings
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

from ..compose import ALIGNS, parse_background

OPTIONS = ("size", "background", "format", "mask", "align", "exact")
OUTPUT_FORMATS = {"png": "png", "jpg": "jpg", "jpeg": "jpg", "webp": "webp"}
CONTENT_TYPES = {"png": "image/png", "jpg": "image/jpeg", "webp": "image/webp", "tiff": "image/tiff", "bmp": "image/bmp"}
_TRUE = {"1", "true", "yes", "on"}
_FALSE = {"0", "false", "no", "off", ""}


class ServiceError(Exception):
    """A request refused with an HTTP status, a short code and a message for people."""

    def __init__(self, status: int, code: str, message: str, headers: dict[str, str] | None = None):
        super().__init__(message)
        self.status, self.code, self.message, self.headers = status, code, message, headers or {}


def invalid(message: str) -> ServiceError:
    return ServiceError(422, "invalid_option", message)


def _flag(name: str, value: str) -> bool:
    text = value.strip().lower()
    if text in _TRUE:
        return True
    if text in _FALSE:
        return False
    raise invalid(f"{name} must be true or false, got {value!r}")


def _size(value: str) -> tuple[int, int] | int:
    match = re.fullmatch(r"\s*(\d{1,6})\s*(?:[xX]\s*(\d{1,6})\s*)?", value)
    if not match:
        raise invalid(f"size must be WxH or N (whole pixels), got {value!r}")
    numbers = [int(v) for v in match.groups() if v is not None]
    if min(numbers) < 1:
        raise invalid(f"size must be positive, got {value!r}")
    return (numbers[0], numbers[1]) if len(numbers) == 2 else numbers[0]


def parse_options(fields: Iterable[tuple[str, str]]) -> dict[str, Any]:
    """Query or form fields as keyword arguments of Remover.remove. Unknown names, repeated
    names and values that cannot be parsed are refused (422)."""
    options: dict[str, Any] = {}
    seen: set[str] = set()
    for name, value in fields:
        if name not in OPTIONS:
            raise invalid(f"unknown option {name!r}; the options are {', '.join(OPTIONS)}")
        if name in seen:
            raise invalid(f"option {name!r} given more than once")
        seen.add(name)
        if name == "size":
            if value.strip():
                options["size"] = _size(value)
        elif name == "background":
            try:
                parse_background(value)
            except ValueError as error:
                raise invalid(str(error)) from None
            options["background"] = value
        elif name == "format":
            fmt = OUTPUT_FORMATS.get(value.strip().lower())
            if fmt is None and value.strip():
                raise invalid(f"format must be png, jpg or webp, got {value!r}")
            if fmt:
                options["format"] = fmt
        elif name == "align":
            if value not in ALIGNS:
                raise invalid(f"align must be one of {', '.join(ALIGNS)}, got {value!r}")
            options["align"] = value
        else:
            options[name] = _flag(name, value)
    return options


@dataclass(frozen=True)
class Limits:
    max_bytes: int = 25 * 1024 * 1024
    max_pixels: int = 40_000_000


def header_size(data: bytes) -> tuple[int, int] | None:
    """Width and height from the file's header, without decoding it (None: unreadable header)."""
    from PIL import Image

    try:
        with warnings.catch_warnings():
            # Pillow's own bomb check is looser than the service's limit, which applies below.
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            with Image.open(io.BytesIO(data)) as image:
                return image.size
    except Image.DecompressionBombError as error:
        raise ServiceError(413, "too_many_pixels", str(error)) from None
    except Exception:  # not Pillow's to judge: the decoder gives the real answer
        return None


def output_pixels(width: int, height: int, size: tuple[int, int] | int | None) -> int:
    if size is None:
        return width * height
    if isinstance(size, int):
        longer, shorter = max(width, height), min(width, height)
        return size * max(1, round(shorter * size / longer))
    return size[0] * size[1]


def check_pixels(data: bytes, options: dict[str, Any], limits: Limits) -> None:
    """413 for a photograph over the pixel limit, 422 for a size option that asks for an output over it."""
    dims = header_size(data)
    if dims is None:
        return
    width, height = dims
    if width * height > limits.max_pixels:
        raise ServiceError(
            413, "too_many_pixels", f"the image has {width}x{height} pixels, over the limit of {limits.max_pixels}"
        )
    out = output_pixels(width, height, options.get("size"))
    if out > limits.max_pixels:
        raise invalid(f"the size asked for gives {out} pixels, over the limit of {limits.max_pixels}")
