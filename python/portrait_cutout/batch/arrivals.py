"""When a file in a watched folder has arrived complete, and --poll's looks at the folders.

Camera software writes a photograph in pieces, or under a temporary name that it then
renames. A file is complete once no process has it open for writing any more: Linux tells
that to whoever may take a read lease on the file (its owner, or root), which fails while a
writer has it open. The file-watching library reports writes but not the closing of a file,
so the files that have changed are looked at again every `TICK` until they are complete.
Where the lease cannot be had (a network share, another user's files), a file is taken once
its size and modification time have stayed the same for `STABLE` seconds. With --poll, the
changes themselves are found by looking at the folders (polled_changes).
"""

from __future__ import annotations

import errno
import fcntl
import os
import signal
import stat
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass

TICK = 0.1  # seconds between looks at the files still being written
STABLE = 2.0  # unchanged this long, where the writer cannot be asked about
PATIENCE = 30.0  # open for writing but unchanged this long: taken all the same


def writer_open(path: str) -> bool | None:
    """Whether some process has the file open for writing; None when that cannot be told."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    except OSError:
        return None
    try:
        fcntl.fcntl(descriptor, fcntl.F_SETLEASE, fcntl.F_RDLCK)
    except OSError as error:
        if error.errno in (errno.EAGAIN, errno.EBUSY):
            return True
        return None  # not the owner, or leases not supported by this file system
    else:
        fcntl.fcntl(descriptor, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        return False
    finally:
        os.close(descriptor)


def ignore_lease_breaks() -> None:
    """A writer that opens the file in the moment the lease is held makes the kernel send the
    holder SIGIO, which would end the process: the lease is let go at once anyway.
    (From the main thread, before the watch starts.)"""
    signal.signal(signal.SIGIO, signal.SIG_IGN)


@dataclass
class _Pending:
    state: tuple[int, int, int] | None  # size, modification time, inode
    since: float  # when it last changed


def file_state(path: str) -> tuple[int, int, int] | None:
    try:
        info = os.stat(path)
    except OSError:
        return None
    if not stat.S_ISREG(info.st_mode):
        return None
    return info.st_size, info.st_mtime_ns, info.st_ino


class Settling:
    """The files that have changed and are not complete yet."""

    def __init__(self, stable: float = STABLE, patience: float = PATIENCE) -> None:
        self.stable = stable
        self.patience = patience
        self._pending: dict[str, _Pending] = {}

    def __len__(self) -> int:
        return len(self._pending)

    def changed(self, path: str, now: float | None = None) -> None:
        now = time.monotonic() if now is None else now
        self._pending[path] = _Pending(file_state(path), now)

    def gone(self, path: str) -> None:
        self._pending.pop(path, None)

    def complete(self, now: float | None = None) -> list[str]:
        """The files that are complete now, each once (taken off the list)."""
        now = time.monotonic() if now is None else now
        done = []
        for path, pending in list(self._pending.items()):
            state = file_state(path)
            if state is None:
                del self._pending[path]
                continue
            if state != pending.state:
                pending.state, pending.since = state, now
            quiet = now - pending.since
            writing = writer_open(path)
            if writing is None:
                ready = quiet >= self.stable
            else:
                ready = not writing or quiet >= self.patience
            if ready:
                del self._pending[path]
                done.append(path)
        return done


def states(roots: Iterable[str], recursive: bool, takes_folder: Callable[[str], bool]) -> dict[str, tuple[int, int, int]]:
    """file_state of each file in the folders `roots` (and in their subfolders that
    `takes_folder`, when `recursive`), by path."""
    found: dict[str, tuple[int, int, int]] = {}
    for root in roots:
        for folder, folders, files in os.walk(root):
            folders[:] = [name for name in folders if recursive and takes_folder(os.path.join(folder, name))]
            for name in files:
                path = os.path.join(folder, name)
                state = file_state(path)
                if state is not None:
                    found[path] = state
    return found


def polled_changes(roots: Sequence[str], recursive: bool, takes_folder: Callable[[str], bool], interval: float,
                   halt: threading.Event) -> Iterator[set[tuple[str, str]]]:
    """The files' changes, found by looking at the folders every `interval` seconds, as sets of
    ("added" | "modified" | "deleted", path); an empty set at least every TICK, and the first
    once the folders' present state is known. A file changes when its size, modification time
    (to the nanosecond) or inode does: watchfiles' own polling compares times to the second,
    and so misses a photograph written again within the second of its last write."""
    seen = states(roots, recursive, takes_folder)
    yield set()
    due = time.monotonic() + interval
    while not halt.wait(max(0.0, min(TICK, due - time.monotonic()))):
        if time.monotonic() < due:
            yield set()
            continue
        due = time.monotonic() + interval
        now = states(roots, recursive, takes_folder)
        changes = {("deleted", path) for path in seen.keys() - now.keys()}
        changes |= {("added" if path not in seen else "modified", path) for path, state in now.items()
                    if seen.get(path) != state}
        seen = now
        yield changes
