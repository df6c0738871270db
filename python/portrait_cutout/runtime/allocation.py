"""Telling an allocation failure from the other errors of a run.

NumPy raises MemoryError, but ONNX Runtime, OpenVINO and OpenCV report an allocation that failed
as their own error type with a message; those must not pass for a bad option or a bug.
"""

from __future__ import annotations

_MESSAGES = (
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
    if isinstance(error, ValueError):  # this package's own refusals, which may quote the caller's input
        return False
    text = str(error).lower()
    return any(message in text for message in _MESSAGES)
