"""How many worker processes, with how many inference threads each, a batch runs on.

The machine's best throughput for this model is one single-threaded worker per core, for both
backends (bench/throughput.py measures it). Workers beyond the cores were no faster: reading and
writing photographs is work for the processor too, from the page cache, so no core waits for
the disk, and each extra worker costs its start-up and memory. Starting a worker costs about as much
as three photographs of 512x512 (importing, loading and compiling the model), so a small batch
gets fewer workers, at least `PHOTOS_PER_WORKER` photographs each, with the cores shared among
them. The pool is also sized by memory: a worker holds its model and, while it works, a few
copies of the photograph at full size.
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass

from portrait_cutout.backends import available_cores

MIB = 1 << 20
# Resident size of an idle worker with its model loaded, measured after its first photograph:
# OpenVINO keeps a compiled model per working size (up to two, then one for any shape).
WORKER_BASE = {"onnxruntime": 320 * MIB, "openvino": 640 * MIB}
BYTES_PER_PIXEL = 20  # the photograph, its matte and the composite at full size, at the peak
MEMORY_SHARE = 0.85  # of the memory available now: the rest for the main process and the others
EXTRA_WORKERS = 0  # workers beyond the cores (say, for photographs on a slow network share)
PHOTOS_PER_WORKER = 4


@dataclass(frozen=True)
class Plan:
    jobs: int  # worker processes (1: the photographs are done in the main process)
    threads: tuple[int, ...]  # inference threads of each worker

    def __post_init__(self) -> None:
        assert len(self.threads) == self.jobs


def available_memory() -> int | None:
    """Bytes of memory that can be used without swapping, or None when it cannot be told."""
    try:
        import psutil

        return int(psutil.virtual_memory().available)
    except ImportError:
        pass
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def worker_memory(pixels: int, backend: str) -> int:
    """The peak resident size of one worker on photographs of `pixels` pixels."""
    return WORKER_BASE.get(backend, max(WORKER_BASE.values())) + BYTES_PER_PIXEL * pixels


def spread(cores: int, jobs: int) -> tuple[int, ...]:
    """The cores handed out among `jobs` workers: the leftover ones too, one each to the first."""
    base, left = divmod(cores, jobs)
    return tuple(max(1, base + (1 if i < left else 0)) for i in range(jobs))


def plan(
    photos: int,
    pixels: int,
    backend: str,
    *,
    jobs: int | None = None,
    threads: int | None = None,
    cores: int | None = None,
    memory: int | None = None,
) -> Plan:
    """Workers and threads for `photos` photographs of up to `pixels` pixels each.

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
            jobs = min(jobs, max(1, int(memory * MEMORY_SHARE) // worker_memory(pixels, backend)))
    wanted = jobs
    jobs = min(jobs, photos)  # workers beyond the photographs would have nothing to do
    if threads is not None:
        return Plan(jobs, (threads,) * jobs)
    # Threads follow the workers asked for, not the ones kept: --jobs 15 on a few photographs
    # still means a thread each.
    return Plan(jobs, spread(cores, min(wanted, cores))[:jobs] if wanted <= cores else (1,) * jobs)


# -- the photographs' sizes, from their headers -------------------------------------------------


def _jpeg_size(file) -> tuple[int, int] | None:
    file.seek(2)
    while True:
        head = file.read(4)
        if len(head) < 4 or head[0] != 0xFF:
            return None
        marker, length = head[1], struct.unpack(">H", head[2:])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):  # a start of frame
            frame = file.read(5)
            if len(frame) < 5:
                return None
            height, width = struct.unpack(">HH", frame[1:5])
            return width, height
        file.seek(length - 2, os.SEEK_CUR)


def _tiff_size(file, order: str) -> tuple[int, int] | None:
    file.seek(4)
    (offset,) = struct.unpack(order + "I", file.read(4))
    file.seek(offset)
    (count,) = struct.unpack(order + "H", file.read(2))
    found = {}
    for _ in range(min(count, 512)):
        entry = file.read(12)
        if len(entry) < 12:
            break
        tag, kind = struct.unpack(order + "HH", entry[:4])
        if tag in (256, 257):  # the image's width and length
            found[tag] = struct.unpack(order + ("H" if kind == 3 else "I"), entry[8 : 10 if kind == 3 else 12])[0]
    return (found[256], found[257]) if len(found) == 2 else None


def image_pixels(path: str) -> int:
    """The pixel count of an image file from its header (JPEG, PNG, WebP, TIFF, BMP); for other
    formats or an unreadable header, the file's size in bytes, an upper bound for uncompressed
    formats."""
    try:
        with open(path, "rb") as file:
            head = file.read(30)
            size: tuple[int, int] | None = None
            if head.startswith(b"\x89PNG") and len(head) >= 24:
                size = struct.unpack(">II", head[16:24])
            elif head.startswith(b"\xff\xd8"):
                size = _jpeg_size(file)
            elif head.startswith(b"RIFF") and head[8:12] == b"WEBP" and len(head) >= 30:
                chunk = head[12:16]
                if chunk == b"VP8X":
                    size = (1 + int.from_bytes(head[24:27], "little"), 1 + int.from_bytes(head[27:30], "little"))
                elif chunk == b"VP8 ":
                    width, height = struct.unpack("<HH", head[26:30])
                    size = (width & 0x3FFF, height & 0x3FFF)
                elif chunk == b"VP8L":
                    bits = int.from_bytes(head[21:25], "little")
                    size = (1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF))
            elif head[:4] in (b"II*\x00", b"MM\x00*"):
                size = _tiff_size(file, "<" if head[0] == ord("I") else ">")
            elif head.startswith(b"BM") and len(head) >= 26:
                width, height = struct.unpack("<ii", head[18:26])
                size = (abs(width), abs(height))
            if size:
                return size[0] * size[1]
            return os.fstat(file.fileno()).st_size
    except (OSError, struct.error):
        return 0


def largest_pixels(paths: list[str], probe: int = 16) -> int:
    """The pixel count of the largest photograph, read from the headers of the `probe` largest files."""
    sizes = []
    for path in paths:
        try:
            sizes.append((os.path.getsize(path), path))
        except OSError:
            pass
    sizes.sort(reverse=True)
    return max((image_pixels(path) for _, path in sizes[:probe]), default=0)
