"""How many worker processes, with how many inference threads each, a batch runs on.

The machine's best throughput for this model is one single-threaded worker per core, for both
backends (bench/throughput.py measures it). Workers beyond the cores were no faster: reading and
writing photographs is work for the processor too, from the page cache, so no core waits for
the disk, and each extra worker costs its start-up and memory. Starting a worker costs about as much
as three photographs of 512x512 (importing, loading and compiling the model), so a small batch
gets fewer workers, at least `PHOTOS_PER_WORKER` photographs each, with the cores shared among
them. The pool is also sized by memory: a worker holds its model and, while it works, what
one cut-out of the largest photograph needs (portrait_cutout.limits' memory model).
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass

from portrait_cutout.backends import available_cores, thread_shares
from portrait_cutout.headers import Header, header
from portrait_cutout.limits import available_memory

MIB = 1 << 20
# Resident size of an idle worker with its model loaded, measured after its first photograph:
# OpenVINO keeps a compiled model per working size (up to two, then one for any shape).
WORKER_BASE = {"onnxruntime": 320 * MIB, "openvino": 640 * MIB}
MEMORY_SHARE = 0.85  # of the memory available now: the rest for the main process and the others
EXTRA_WORKERS = 0  # workers beyond the cores (say, for photographs on a slow network share)
PHOTOS_PER_WORKER = 4
# The pool of a watch is sized as for a batch of this many photographs: a few workers with
# several threads each, so that one photograph alone comes out quickly and a burst still
# keeps the cores busy.
POOL_PHOTOS = 16
ASSUMED_PHOTO = (4000, 3000)  # for a watch's workers' memory, before any photograph has been seen


@dataclass(frozen=True)
class Plan:
    jobs: int  # worker processes (1: the photographs are done in the main process)
    threads: tuple[int, ...]  # inference threads of each worker

    def __post_init__(self) -> None:
        assert len(self.threads) == self.jobs


def worker_memory(need: int, backend: str) -> int:
    """The peak resident size of one worker whose cut-outs need `need` bytes each."""
    return WORKER_BASE.get(backend, max(WORKER_BASE.values())) + need


def plan_pool(
    photos: int,
    need: int,
    backend: str,
    *,
    jobs: int | None = None,
    threads: int | None = None,
    cores: int | None = None,
    memory: int | None = None,
) -> Plan:
    """Workers and threads for `photos` photographs whose cut-outs need up to `need` bytes each.

    An explicit `jobs` or `threads` is kept as it is; what is left open is chosen. `memory`
    (default: what is available now) bounds only the automatic number of workers.
    """
    cores = cores or available_cores()
    photos = max(1, photos)
    if jobs is None:
        if threads is not None:
            jobs = max(1, cores // threads)
        else:
            jobs = min(cores + EXTRA_WORKERS, -(-photos // PHOTOS_PER_WORKER))
        if memory is None:
            memory = available_memory()
        if memory is not None:
            jobs = min(jobs, max(1, int(memory * MEMORY_SHARE) // worker_memory(need, backend)))
    wanted = jobs
    jobs = min(jobs, photos)  # workers beyond the photographs would have nothing to do
    if threads is not None:
        return Plan(jobs, (threads,) * jobs)
    # Threads follow the workers asked for, not the ones kept: --jobs 15 on a few photographs
    # still means a thread each.
    return Plan(jobs, thread_shares(min(wanted, cores), cores)[:jobs] if wanted <= cores else (1,) * jobs)


# -- the photographs' sizes, from their headers -------------------------------------------------


# Enough of a file for its header: a JPEG's frame header follows its EXIF block (64 KiB at most)
# and other application segments.
HEADER_BYTES = 512 * 1024


def image_header(path: str) -> Header | None:
    """What an image file's header says of its size, or None for a format without a header
    reader, or a header not found."""
    try:
        with open(path, "rb") as file:
            return header(file.read(HEADER_BYTES))
    except OSError:
        return None


def largest_photo(paths: list[str], probe: int = 16) -> Header | None:
    """The header of the largest photograph, in pixels, among the `probe` largest files; a file
    whose header cannot be read counts as a square of as many pixels as it has bytes, an upper
    bound for the uncompressed formats."""
    sizes = []
    for path in paths:
        try:
            sizes.append((os.path.getsize(path), path))
        except OSError:
            pass
    sizes.sort(reverse=True)
    largest: Header | None = None
    for length, path in sizes[:probe]:
        side = math.isqrt(max(0, length - 1)) + 1  # the smallest square of at least `length` pixels
        found = image_header(path) or Header(side, side)
        if largest is None or found.pixels > largest.pixels:
            largest = found
    return largest
