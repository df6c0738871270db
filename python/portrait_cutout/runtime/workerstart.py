"""How the pools' worker processes start: the numerical libraries' thread counts in their environment, and the fork server they are forked from."""

from __future__ import annotations

import os
import signal
import threading
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

# Imports nothing but the standard library: the command starts the fork server from here on its
# first line, before the libraries load.

# The numerical libraries' own thread pools, which start as numpy and OpenCV load (OpenBLAS's
# threads spin a while for work that never comes): a worker process of a pool uses none of them,
# and with a pool per core of its own, importing cost a single-threaded worker 1.5 CPU seconds
# instead of 0.6.
THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS")


def worker_environment(threads: int | None, environ: Mapping[str, str] = os.environ) -> dict[str, str]:
    """The variables that size those pools at `threads` for a worker process, to set before it
    starts (and so before it imports numpy); a variable already set keeps its value, and no
    thread count (the backend's default) leaves them all as they are."""
    if not threads:
        return {}
    return {name: str(threads) for name in THREAD_VARIABLES if name not in environ}


_starting = threading.Lock()


@contextmanager
def worker_environ(threads: int | None) -> Iterator[None]:
    """Worker processes started inside, which take this process's environment as theirs at
    start, begin with worker_environment(threads): set before their first import. The variables
    are set here only meanwhile, for one start at a time (the service starts its workers from
    several threads); this process's own libraries read them when they load, and it has loaded
    them by then."""
    with _starting, _environment(threads):
        yield


@contextmanager
def _environment(threads: int | None) -> Iterator[None]:
    """worker_environment(threads) in this process's environment meanwhile (hold _starting)."""
    added = worker_environment(threads)
    os.environ.update(added)
    try:
        yield
    finally:
        for name in added:
            os.environ.pop(name, None)


# The pools' worker processes are forked from a server process that has imported numpy, OpenCV,
# this package and the workers' entry points once, with the workers' environment
# (multiprocessing's fork server), rather than each spawned to import them again: 0.4 s of one
# core less for each worker. It imports nothing that starts a thread (ONNX Runtime, OpenVINO and
# the extension module each do, and a fork copies no thread): those load in each worker, as does
# its model. The server ignores SIGINT and SIGTERM, and its children begin so (see
# portrait_cutout.runtime.signals).
PRELOAD = ["portrait_cutout.preload"]


@dataclass
class _Served:
    """The fork server started here."""

    pid: int
    threads: int | None
    environment: dict[str, str]
    used: bool  # a pool's workers have been forked from it


_served: _Served | None = None


def start_resource_tracker() -> None:
    """multiprocessing's resource tracker outlives a command that the second signal ends
    and warns on its stderr about the semaphores it then removes: started in advance
    without one, it removes them quietly. (It keeps itself from the signals.)"""
    from multiprocessing import resource_tracker

    from ..headers import native_stderr_silenced

    with native_stderr_silenced():
        resource_tracker.ensure_running()


def worker_context(threads: int | None) -> Any:
    """The multiprocessing context for a pool's worker processes of `threads` inference threads
    each (start them inside signals.shielded_children() and worker_environ(threads)): the fork
    server's, started here the first time; spawning, where it serves other workers (another
    thread count, this process's environment changed since) or is not this package's. A server
    that start_early started for other workers, and that no pool has used, is replaced."""
    import multiprocessing
    from multiprocessing import forkserver

    global _served
    server: Any = forkserver._forkserver  # the process's one fork server
    with _starting:
        environment = dict(os.environ)
        if server._forkserver_pid is not None and (_served is None or _served.pid != server._forkserver_pid):
            return multiprocessing.get_context("spawn")  # someone else's
        if _served is not None and (_served.threads, _served.environment) != (threads, environment):
            if _served.used:
                return multiprocessing.get_context("spawn")
            _stop(server)
        with _environment(threads):
            _launch(server)
        _served = _Served(server._forkserver_pid, threads, environment, used=True)
        return multiprocessing.get_context("forkserver")


def _launch(server: Any) -> None:
    """The fork server started with this package's preload and the signals kept from it
    (hold _starting); the environment is this process's now."""
    from multiprocessing import forkserver

    from .signals import shielded_children

    forkserver.set_forkserver_preload(PRELOAD)
    with shielded_children():
        server.ensure_running()


def _stop(server: Any) -> None:
    """Ends an unused fork server at once, whatever it is doing (still importing, it would
    finish first)."""
    try:
        os.kill(server._forkserver_pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    server._stop()  # closes its end of the pipe that keeps it alive, and reaps it


def remove_temporary_folder() -> None:
    """Removes multiprocessing's temporary folder of this process (pymp-*, where the fork
    server's listening socket is), for an exit that skips the interpreter's end (os._exit),
    at which multiprocessing removes it itself. For the last moment: a worker started after it
    would find no fork server."""
    import shutil
    from multiprocessing import process

    folder = process.current_process()._config.get("tempdir")  # util.get_temp_dir's, if it made one
    if folder:
        shutil.rmtree(folder, ignore_errors=True)


# What the command's pool gives each worker when there are at least as many photographs as
# cores: the fork server started ahead is started for that.
EARLY_THREADS = 1
# The command's options after which the next argument is a value, not a photograph.
_VALUE_OPTIONS = ("-o", "--output", "--model")
_until_imported: dict[str, str] = {}  # set by start_early for this process's own imports


def start_early(argv: Sequence[str]) -> None:
    """The fork server, started where the command's arguments `argv` may make a pool, on the
    command's first line: it then imports the libraries while this process imports them too
    (0.45 s sooner to the first worker). Not for the help or the version, the service, a
    cluster, one job at a time, or one photograph (the only path named that exists is a file);
    where the pool's workers need other variables, worker_context replaces it."""
    if not _may_make_a_pool(argv):
        return
    from multiprocessing import forkserver

    global _served, _until_imported
    server: Any = forkserver._forkserver
    with _starting:
        if server._forkserver_pid is not None:
            return
        # Kept until this process's own imports are done too: its threads spinning at import
        # would take the cores the server imports on, and a pool's parent does no numerical work.
        _until_imported = worker_environment(EARLY_THREADS)
        os.environ.update(_until_imported)
        start_resource_tracker()  # which the server's start would start otherwise, as it is
        _launch(server)
        _served = _Served(server._forkserver_pid, EARLY_THREADS, dict(os.environ), used=False)


def imports_done() -> None:
    """The package has loaded in this process: the variables set for its imports go, and the
    environment as its libraries left it (OpenCV sets LD_LIBRARY_PATH) is that of a fork server
    started early, which makes the same imports before it forks a worker."""
    with _starting:
        for name in _until_imported:
            os.environ.pop(name, None)
        _until_imported.clear()
        if _served is not None and not _served.used:
            _served.environment = dict(os.environ)


def _may_make_a_pool(argv: Sequence[str]) -> bool:
    if not argv or argv[0] == "serve":
        return False
    if any(arg in ("-h", "--help", "--version", "--jobs=1") or arg.startswith("--scheduler") for arg in argv):
        return False
    if any(arg == "--jobs" and value == "1" for arg, value in zip(argv, argv[1:])):
        return False
    named = [arg for before, arg in zip(["", *argv], argv) if before not in _VALUE_OPTIONS and not arg.startswith("-")]
    existing = [arg for arg in named if os.path.exists(arg)]
    return not (len(existing) == 1 and os.path.isfile(existing[0]))
