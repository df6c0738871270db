"""Run inside the pools' worker processes by the tests: what their numerical libraries were told."""

import ctypes
import os

import cv2
import numpy  # noqa: F401  (loaded on import, as in a worker: OpenBLAS sizes its pool then)

from portrait_cutout.runtime.signals import shield_this_process
from portrait_cutout.runtime.workerstart import THREAD_VARIABLES


def openblas_threads() -> int | None:
    """The threads of the OpenBLAS that numpy loaded, None if it loaded another library."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "openblas" in line.lower()}
    for path in paths:
        library = ctypes.CDLL(path)
        for name in ("scipy_openblas_get_num_threads64_", "openblas_get_num_threads64_", "openblas_get_num_threads"):
            if hasattr(library, name):
                return getattr(library, name)()
    return None


def library_threads() -> dict:
    return {
        "environment": {name: os.environ.get(name) for name in THREAD_VARIABLES},
        "openblas": openblas_threads(),
        "opencv": cv2.getNumThreads(),
    }


def serve_library_threads(conn, settings, scratch) -> None:
    """In place of the service's worker: ready at once, then answers its first job with library_threads()."""
    shield_this_process()
    conn.send(("ready", os.getpid()))
    conn.recv()
    conn.send(("ok", library_threads()))
