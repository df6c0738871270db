"""The one error tree: every refusal is a CutoutError with a kind, and one table says what each
kind is to the command (its exit status) and to the service (its HTTP status and code).

Anything that is not a CutoutError is a fault (or a failed allocation, or a file that could not
be written): `describe` tells them apart, so that a stray ValueError from a library is reported
as the fault it is, never as a bad option.
"""

from __future__ import annotations

import uuid
from dataclasses import dataclass

import cv2

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


@dataclass(frozen=True)
class ErrorKind:
    exit_code: int  # the command's status when a photograph fails so (EXIT_USAGE: before any is read)
    status: int  # the service's HTTP status
    code: str  # the service's "error" field
    meaning: str  # one line, for the reference


KINDS: dict[str, ErrorKind] = {
    # What a cut-out, an ID photo or its options can be refused for: the API raises them, the
    # command reports them beside the file, the service answers with them.
    "option": ErrorKind(EXIT_USAGE, 422, "invalid_option", "options that cannot be honoured, or not together"),
    "image": ErrorKind(EXIT_FAILED, 400, "bad_image", "the input is no image, or a damaged or truncated one"),
    "video": ErrorKind(EXIT_FAILED, 400, "bad_video", "the input is no video, or a damaged or truncated one"),
    "too_large": ErrorKind(EXIT_FAILED, 413, "too_many_pixels",
                           "the photograph is over the pixel limit, or needs more memory than is available"),
    "too_much_memory": ErrorKind(EXIT_FAILED, 413, "too_much_memory",
                                 "the request needs more memory than the service may use at all"),
    "suspect": ErrorKind(EXIT_FAILED, 422, "suspect_cutout", "strict, and the result has notices"),
    "face": ErrorKind(EXIT_FAILED, 422, "face_refused", "no face, or several, for an ID photo"),
    "id_photo": ErrorKind(EXIT_FAILED, 422, "id_photo_refused",
                          "an ID photo over max_kb, or with a notice under strict"),
    # What went wrong that is not the request's fault.
    "model": ErrorKind(EXIT_USAGE, 500, "model_unavailable",
                       "a model that cannot be found, differs from the catalogue's file, or is no matting model"),
    "memory": ErrorKind(EXIT_FAILED, 503, "out_of_memory", "an allocation failed; the same request may fit later"),
    "write": ErrorKind(EXIT_FAILED, 500, "internal", "the result could not be written"),
    "internal": ErrorKind(EXIT_FAILED, 500, "internal", "a fault: logged with an id that the answer gives"),
    # The service's own: the HTTP request around the photograph.
    "bad_request": ErrorKind(EXIT_USAGE, 400, "bad_request", "a request that HTTP itself refuses"),
    "no_image": ErrorKind(EXIT_USAGE, 400, "no_image", "the request has no image"),
    "disconnected": ErrorKind(EXIT_FAILED, 400, "disconnected", "the client went away before the answer"),
    "host": ErrorKind(EXIT_USAGE, 400, "host_not_allowed", "the Host header names a host that --allowed-hosts does not allow"),
    "unauthorized": ErrorKind(EXIT_USAGE, 401, "unauthorized", "a bearer token is needed, and this one is not it"),
    "origin": ErrorKind(EXIT_USAGE, 403, "origin_not_allowed",
                        "a request from another origin's page that --cors-origins does not allow"),
    "not_found": ErrorKind(EXIT_USAGE, 404, "not_found", "no such route"),
    "method_not_allowed": ErrorKind(EXIT_USAGE, 405, "method_not_allowed", "the route takes another method"),
    "timeout": ErrorKind(EXIT_FAILED, 408, "timeout",
                         "the body took longer than --read-timeout to arrive, or the headers --header-timeout"),
    "too_many_bytes": ErrorKind(EXIT_FAILED, 413, "too_large", "the body is over --max-bytes"),
    "media_type": ErrorKind(EXIT_FAILED, 415, "unsupported_media_type", "the body is not an image"),
    "worker_died": ErrorKind(EXIT_FAILED, 502, "worker_died", "the worker died with the request; it is replaced"),
    "client_connections": ErrorKind(EXIT_FAILED, 429, "too_many_connections",
                                    "the address has --max-connections-per-client open already; see Retry-After"),
    "client_busy": ErrorKind(EXIT_FAILED, 429, "too_many_requests",
                             "the address holds its share (--client-share) of the uploads or of the queue; see Retry-After"),
    "busy": ErrorKind(EXIT_FAILED, 503, "busy", "the queue is full, or the uploads being received are; see Retry-After"),
    "connections": ErrorKind(EXIT_FAILED, 503, "too_many_connections",
                             "the service has --max-connections open; see Retry-After"),
    "worker_timeout": ErrorKind(EXIT_FAILED, 504, "worker_timeout", "the worker took longer than --timeout"),
}


class CutoutError(ValueError):
    """A refusal: the request, or its photograph, cannot give a result. `kind` is a key of
    KINDS; `message` says what to do instead. (A ValueError, as the API's refusals always were.)"""

    kind = "option"

    def __init__(self, message: str, kind: str | None = None):
        super().__init__(message)
        self.message = message
        if kind is not None:
            if kind not in KINDS:
                raise KeyError(f"no error kind {kind!r}")
            self.kind = kind


class OptionError(CutoutError):
    """Options that cannot be honoured, or not together; raised before the photograph is read."""

    kind = "option"


class TooLarge(CutoutError):
    """A photograph or a result over the pixel limit, or one that needs more memory than there is."""

    kind = "too_large"


# How ONNX Runtime, OpenVINO and OpenCV word an allocation that failed (NumPy raises
# MemoryError): their own error types, which must not pass for a bug.
_ALLOCATION_MESSAGES = (
    "failed to allocate",  # ONNX Runtime's arena, OpenCV's cv::OutOfMemoryError
    "bad_alloc",  # std::bad_alloc passed on by C++ libraries
    "bad allocation",
    "insufficient memory",  # OpenCV's StsNoMem
    "cannot allocate memory",  # ENOMEM
    "out of memory",
)


def is_allocation_failure(error: BaseException) -> bool:
    if isinstance(error, MemoryError):
        return True
    if isinstance(error, CutoutError):  # a refusal, whose message may quote the caller's input
        return False
    text = str(error).lower()
    return any(message in text for message in _ALLOCATION_MESSAGES)


def describe(error: BaseException, target: str | None = None) -> tuple[str, str]:
    """(kind, message) for an exception raised by a cut-out: a refusal's own kind, "memory" (an
    allocation failed, whatever the library calls it), "write" (the result could not be written
    to `target`), "image" (OpenCV found nothing to read) or "internal" (anything else: a fault)."""
    if isinstance(error, CutoutError):
        return error.kind, error.message
    if is_allocation_failure(error):
        return "memory", str(error) or "out of memory"
    if isinstance(error, OSError) and error.strerror:  # its file names may be a temporary file's
        return "write", f"cannot write {target or error.filename}: {error.strerror}"
    message = str(error).strip()
    if isinstance(error, cv2.error) and "!_src.empty()" in message:
        return "image", "not an image that OpenCV can read"
    lines = [line for line in message.splitlines() if line.strip()]
    text = lines[-1] if lines else ""
    return "internal", f"{type(error).__name__}: {text}" if text else type(error).__name__


def incident() -> str:
    """A fresh id for a fault, given in the answer and written in the log beside its traceback."""
    return uuid.uuid4().hex[:12]


# The optional extras, and what each brings; a missing one is named by install_hint alone.
EXTRAS = {
    "server": "fastapi",
    "edges": "pymatting",
    "dask": "distributed",
    "openvino": "openvino",
    "jpeg": "simplejpeg",
    "watch": "watchfiles",
    "video": "av",
    "people": "transformers",
}


def install_hint(extra: str) -> str:
    """How to install an optional extra: the one spelling for every message that needs it, the
    README's: for the installed package, and for a source checkout (which no registry holds)."""
    if extra not in EXTRAS:
        raise KeyError(extra)
    return f'pip install "portrait-main[{extra}]" (from a source checkout: pip install ".[{extra}]")'


__all__ = ["EXIT_FAILED", "EXIT_OK", "EXIT_USAGE", "EXTRAS", "KINDS", "CutoutError", "ErrorKind", "OptionError", "TooLarge",
           "describe", "incident", "install_hint", "is_allocation_failure"]
