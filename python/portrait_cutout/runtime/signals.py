"""SIGINT and SIGTERM in the command and the service: caught from the command's first line to
its end, and kept from the worker processes.

Caught. `catch()`, on the command's first line, points the interpreter's wake-up descriptor
at a socket and gives both signals a Python handler that does nothing: from then on every
signal that reaches any thread of the process is written there as one byte (its number), in
order, until whoever runs the command reads it: the batch's watcher thread, or the service's
event loop. Nothing is dropped while nobody reads yet (the bytes wait in the socket), and the
bytes are the only record, so nothing is counted twice either. Python runs its own handlers
only between bytecodes of the main thread; the byte is written by the C-level handler at
once, whatever the main thread is doing (inside the model, starting processes). The first
line is the package's, in the command's own process: before its libraries load (a second or
more on a busy machine), during which Python's own Ctrl-C can be lost (raised inside a
weakref callback, the KeyboardInterrupt is discarded).

Kept from the workers. Worker processes are started inside `shielded_children()`, which blocks
the two signals in the starting thread: a process started then begins with them blocked (the
mask is inherited across fork and exec), and `shield_this_process()`, its first step, ignores
them (which discards one pending) and unblocks them. The worker thus finishes its photograph
or request whatever the terminal sends to the whole process group; this process decides what
stops. Blocked, not ignored, in the starting thread: a signal sent to this process meanwhile is
taken by another of its threads, or delivered when the block ends, and so never lost (ignored
there, it would be dropped). Threads started inside keep the mask for good, and so do the
processes that they start later (a Dask nanny's workers). The pools' fork server
(workerstart.worker_context) is started inside too and shields itself the same way once its
imports are done; the workers it forks take its handlers of that moment, so they begin with
both signals ignored, and call shield_this_process() all the same.
"""

from __future__ import annotations

import os
import select
import signal
import socket
import sys
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager

SIGNALS = (signal.SIGINT, signal.SIGTERM)

# For the signal tests (see checkpoint): the points to stop at, and the file that lets a
# worker process go on.
CHECKPOINT_VARIABLE = "PORTRAIT_MAIN_TEST_CHECKPOINT"
GO_VARIABLE = "PORTRAIT_MAIN_TEST_GO"
CHECKPOINT_BOUND = 60.0  # seconds: a safety bound only, for a signal or a go that never comes


def _handler(signum, frame) -> None:
    """The Python-level handler: the signal is already recorded by the wake-up byte."""


class Caught:
    """SIGINT and SIGTERM from its creation on, as bytes on a socket (see the module's text)."""

    def __init__(self, *, for_the_process: bool) -> None:
        self.for_the_process = for_the_process
        self._acted = threading.Event()  # a signal has been read and acted on
        self._read = False  # whether anyone reads the signals yet
        self._reader, self._writer = socket.socketpair()
        self._writer.setblocking(False)
        try:  # checkpoints write here: descriptor 2 is at times on /dev/null
            self._marks = os.dup(2)
        except OSError:  # no stderr at all
            self._marks = -1
        self._checked: set[str] = set()
        self._checking = threading.Lock()
        # The wake-up descriptor before the handlers: a signal in between is written and, if
        # its handler is still the old one, also acted on the old way (the interpreter's own
        # start), but never lost.
        self._old_fd = signal.set_wakeup_fd(self._writer.fileno(), warn_on_full_buffer=False)
        self._previous = {signum: signal.signal(signum, _handler) for signum in SIGNALS}

    def follow(self, act: Callable[[int], None], name: str) -> threading.Thread:
        """A thread of its own that calls act(signum) for each signal as it comes, until
        close(), then ends; started here."""

        def run() -> None:
            while data := self._reader.recv(64):
                for signum in data:
                    if signum in SIGNALS:
                        act(signum)
                        self._acted.set()

        self._read = True
        thread = threading.Thread(target=run, name=name, daemon=True)
        thread.start()
        return thread

    def fileno(self) -> int:
        """For an event loop's reader, which calls read_pending."""
        self._read = True
        return self._reader.fileno()

    def read_pending(self, act: Callable[[int], None]) -> None:
        """Calls act(signum) for each signal that came and was not read yet; does not block."""
        self._reader.setblocking(False)
        try:
            while data := self._reader.recv(64):
                for signum in data:
                    if signum in SIGNALS:
                        act(signum)
                        self._acted.set()
        except BlockingIOError:
            pass
        finally:
            self._reader.setblocking(True)

    def close(self) -> None:
        """Hands the signals back; the bytes written so far stay readable, then the reader
        sees the end. In the command's own process they get their default action, not the
        handlers of before: from the end of the command on, a signal ends the process at once
        (without a traceback, with the status a shell shows as 130 or 143)."""
        if self._writer.fileno() == -1:
            return
        for signum, previous in self._previous.items():
            signal.signal(signum, signal.SIG_DFL if self.for_the_process else previous)
        signal.set_wakeup_fd(self._old_fd)
        self._writer.close()
        if self._marks >= 0:
            os.close(self._marks)

    def checkpoint(self, name: str, wait: bool) -> None:
        with self._checking:  # the service's workers start in several threads at once
            if name in self._checked:
                return
            self._checked.add(name)
        if self._marks >= 0:
            os.write(self._marks, f"checkpoint: {name}\n".encode())
        # Until the signal has been acted on; before anyone reads them, until it has come.
        deadline = time.monotonic() + CHECKPOINT_BOUND
        while wait and not self._acted.wait(0.01) and time.monotonic() < deadline:
            if not self._read and select.select([self._reader], [], [], 0)[0]:
                return


_process: Caught | None = None  # caught on the command's first line, not yet taken
_current: list[Caught] = []  # the signals of the commands running in this process
_worker_checked: set[str] = set()
_worker_checking = threading.Lock()


def catch() -> None:
    """The first line of the command in its own process (portrait-main, python -m portrait_cutout)."""
    global _process
    if _process is None:
        _process = Caught(for_the_process=True)


def the_command() -> bool:
    """Whether this process was started as the command: `portrait-main ...` or `python -m
    portrait_cutout ...` (not a worker process, whose sys.argv multiprocessing sets to its
    parent's)."""
    args = sys.orig_argv[1:]
    while args:
        arg = args.pop(0)
        if arg == "-m":
            return args[:1] == ["portrait_cutout"]
        if arg in ("-X", "-W", "--check-hash-based-pycs"):
            args = args[1:]  # the option's value
        elif arg == "-c" or not arg.startswith("-"):
            return os.path.basename(arg) == "portrait-main"
    return False


@contextmanager
def caught() -> Iterator[Caught]:
    """The signals for a command: those caught on the process's first line, or, called in a
    process of another's (a test, a program), caught from here on and handed back after."""
    global _process
    mine = _process if _process is not None else Caught(for_the_process=False)
    _process = None
    _current.append(mine)
    try:
        yield mine
    finally:
        _current.remove(mine)
        mine.close()
        mine._reader.close()  # its readers are done by now


def checkpoint(name: str, *, wait: bool = True) -> None:
    """For the signal tests, which name points in PORTRAIT_MAIN_TEST_CHECKPOINT (a comma-
    separated list): at each, once, the command writes `checkpoint: NAME` on stderr and, in the
    process that catches the signals, waits for a signal to be received and acted on, so that a
    test sends its signal at that point whatever the machine's load; a worker process waits
    until the file PORTRAIT_MAIN_TEST_GO exists (a photograph or request held in progress)."""
    names = os.environ.get(CHECKPOINT_VARIABLE)
    if not names or name not in names.split(","):
        return
    caught = _current[-1] if _current else _process
    if caught is not None:
        caught.checkpoint(name, wait)
        return
    with _worker_checking:
        if name in _worker_checked:
            return
        _worker_checked.add(name)
    os.write(2, f"checkpoint: {name}\n".encode())
    go = os.environ.get(GO_VARIABLE)
    deadline = time.monotonic() + CHECKPOINT_BOUND
    while wait and not (go and os.path.exists(go)) and time.monotonic() < deadline:
        time.sleep(0.01)


@contextmanager
def shielded_children() -> Iterator[None]:
    """Processes started inside, by this thread or by threads it starts inside (which keep the
    mask), begin with SIGINT and SIGTERM blocked; see the module's text."""
    # multiprocessing starts its resource tracker with the first process, and unblocks both
    # signals in the starting thread after it (whatever they were): started first.
    from multiprocessing import resource_tracker

    resource_tracker.ensure_running()
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def shield_this_process() -> None:
    """The first step of a worker process started inside shielded_children()."""
    for signum in SIGNALS:
        signal.signal(signum, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)
