"""When a file in a watched folder has arrived complete.

Camera software writes a photograph in pieces, or under a temporary name that it then
renames. A file is complete once no process has it open for writing any more: Linux tells
that to whoever may take a read lease on the file (its owner, or root), which fails while a
writer has it open. The file-watching library reports writes but not the closing of a file,
so the files that have changed are looked at again every `TICK` until they are complete.
Where the lease cannot be had (a network share, another user's files), a file is taken once
its size and modification time have stayed the same for `STABLE` seconds.
"""

from __future__ import annotations

import errno
import fcntl
import os
import signal
import stat
import time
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
