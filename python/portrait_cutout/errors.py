"""One mapping from what went wrong in a cut-out to what its user is told: the command prints
the message beside the file's name, the service answers with the kind's status."""

from __future__ import annotations

from typing import Literal

import cv2

from .runtime.allocation import is_allocation_failure
from .codec import ImageError
from .idphoto.errors import IdPhotoError
from .limits import TooLarge
from .suspect import SuspectCutout

Kind = Literal["image", "too_large", "suspect", "face", "id_photo", "option", "memory", "write", "internal"]


def describe(error: BaseException, target: str | None = None) -> tuple[Kind, str]:
    """(kind, message) for an exception raised by a cut-out. kind: "image" (the input is no
    image, or a damaged one), "too_large" (over the pixel limit or the memory available),
    "suspect" (strict, and the result has notices), "face" (no face, or several, for an ID
    photo), "id_photo" (an ID photo refused otherwise: its size in KB, or a notice under strict), "option" (options that cannot be honoured),
    "memory" (an allocation failed, whatever the library calls it), "write" (the result could not
    be written to `target`) or "internal" (anything else: a fault)."""
    if isinstance(error, ImageError):
        return "image", error.reason
    if isinstance(error, TooLarge):
        return "too_large", str(error)
    if isinstance(error, IdPhotoError):
        return ("face" if error.kind in ("no-face", "several-faces") else "id_photo"), error.message
    if isinstance(error, SuspectCutout):
        return "suspect", str(error)
    if is_allocation_failure(error):
        return "memory", str(error) or "out of memory"
    if isinstance(error, OSError) and error.strerror:  # its file names may be a temporary file's
        return "write", f"cannot write {target or error.filename}: {error.strerror}"
    message = str(error).strip()
    if isinstance(error, cv2.error) and "!_src.empty()" in message:
        return "image", "not an image that OpenCV can read"
    if isinstance(error, ValueError):
        return "option", message
    lines = [line for line in message.splitlines() if line.strip()]
    text = lines[-1] if lines else ""
    return "internal", f"{type(error).__name__}: {text}" if text else type(error).__name__


__all__ = ["Kind", "describe"]
