"""The calling thread's alternate signal stack, kept as it was across calls into OpenVINO.

OpenVINO's CPU plugin gives a thread that runs inference an alternate signal stack of its own
(big enough for the processor's whole register state) and, when the model goes, puts back the
stack it found, if its own is still the thread's. Two models whose lives overlap without
nesting (A, then B, then A freed before B) leave the thread's stack pointing at A's freed
memory: the next signal handled on that thread (Python's handlers run on the alternate stack)
writes its frame there, which crashes the process or corrupts whatever was put in its place.

`kept()` wraps each call into OpenVINO: afterwards the thread has the stack it had before
(OpenVINO then never finds its own in place, and so never puts back a stale one). Where the
stack from before would be too small for what OpenVINO asked for, the thread gets one of that
size that belongs to this module instead, freed with the thread.
"""

from __future__ import annotations

import ctypes
import mmap
import sys
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

SS_DISABLE = 2  # <signal.h>: no alternate stack


class _Stack(ctypes.Structure):
    _fields_ = [("ss_sp", ctypes.c_void_p), ("ss_flags", ctypes.c_int), ("ss_size", ctypes.c_size_t)]


def _sigaltstack() -> Any:
    if not sys.platform.startswith("linux"):
        return None
    try:
        function = ctypes.CDLL(None, use_errno=True).sigaltstack
    except (OSError, AttributeError):
        return None
    function.argtypes = [ctypes.POINTER(_Stack), ctypes.POINTER(_Stack)]
    function.restype = ctypes.c_int
    return function


_call = _sigaltstack()
_owned = threading.local()  # the stack this module gave the thread, kept alive with it


def current() -> tuple[int, int, int]:
    """The calling thread's alternate signal stack: (address, flags, size)."""
    stack = _Stack()
    if _call is None or _call(None, ctypes.byref(stack)) != 0:
        return (0, SS_DISABLE, 0)
    return (stack.ss_sp or 0, stack.ss_flags, stack.ss_size)


def _set(address: int, flags: int, size: int) -> None:
    stack = _Stack(address, flags, size)
    _call(ctypes.byref(stack), None)


@contextmanager
def kept() -> Iterator[None]:
    """Runs the body, then gives the thread back the alternate signal stack it had before."""
    if _call is None:
        yield
        return
    before = current()
    try:
        yield
    finally:
        after = current()
        if after != before:
            _restore(before, after)


def _restore(before: tuple[int, int, int], after: tuple[int, int, int]) -> None:
    address, flags, size = before
    needed = after[2]
    if flags & SS_DISABLE or size >= needed:
        # Without an alternate stack, signals are handled on the thread's own, which is large.
        _set(address, flags & SS_DISABLE, size)
        return
    room = getattr(_owned, "room", None)
    if room is None or len(room) < needed:
        room = mmap.mmap(-1, needed)
        _owned.room = room  # the previous one, if any, is no longer the thread's: freed now
    _set(ctypes.addressof(ctypes.c_char.from_buffer(room)), 0, len(room))
