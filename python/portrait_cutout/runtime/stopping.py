"""Ctrl-C and SIGTERM during a batch.

The first signal stops handing out photographs: those in progress finish, and the command
ends with its summary. The second ends the command at once: the photographs in progress are
abandoned, the worker processes killed and their partial files removed. A signal that comes
once the summary is written still gives the command its status (130 or 143). How no signal is
lost on the way is told in portrait_cutout.runtime.signals.
"""

from __future__ import annotations

import multiprocessing
import os
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager

from . import signals
from .signals import checkpoint, shield_this_process, shielded_children
from .workerstart import start_resource_tracker

__all__ = ["Stop", "checkpoint", "kill_children", "shield_this_process", "shielded_children", "start_resource_tracker"]


class Stop:
    def __init__(self) -> None:
        self.signum: int | None = None
        self.started = 0  # photographs handed out so far
        # Called from the signal thread on the second signal, holding `reporting`; must not return.
        self.abort: Callable[[int], None] = lambda signum: os._exit(128 + signum)
        # Held by whatever reports outcomes, and by the abort for good: once it has begun,
        # the main thread reports nothing more.
        self.reporting = threading.Lock()
        self._lock = threading.Lock()
        self._decided = False

    @property
    def requested(self) -> bool:
        return self.signum is not None

    @property
    def exit_status(self) -> int:
        assert self.signum is not None
        return 128 + self.signum

    def hand_out(self) -> bool:
        """Whether another photograph may be started; counts it if so."""
        with self._lock:
            if self.signum is not None:
                return False
            self.started += 1
            return True

    def decide(self) -> bool:
        """Whether the batch was stopped by a signal; called holding `reporting`, before the
        summary. A second signal no longer aborts after this: the command is ending."""
        with self._lock:
            self._decided = True
            return self.signum is not None

    def status(self, status: int) -> int:
        """The command's exit status: a signal's whenever one was received, also after the
        summary or with a usage error."""
        return 128 + self.signum if self.signum is not None else status

    def _received(self, signum: int) -> None:
        with self._lock:
            first = self.signum is None
            if first:
                self.signum = signum
        if first:
            checkpoint("stopping", wait=False)
            return
        self.reporting.acquire()
        if self._decided:
            self.reporting.release()
            return
        self.abort(signum)

    @contextmanager
    def watching(self) -> Iterator[Stop]:
        """Signals are read by a thread of their own, so that the second one acts at once
        even while the main thread is inside the model or starting workers. Entered first
        thing: the signals that came since the process's first line are read then."""
        with signals.caught() as caught:
            watcher = caught.follow(self._received, name="signals")
            try:
                yield self
            finally:
                caught.close()  # the watcher reads what was written so far, then the end
                watcher.join()


def kill_children() -> None:
    """The worker processes of this command, at once."""
    children = multiprocessing.active_children()
    for child in children:
        child.kill()
    for child in children:
        child.join(1)
