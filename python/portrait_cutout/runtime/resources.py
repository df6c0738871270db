"""What this process has to work with: its cores, the threads each worker gets, the memory
available, a process's resident size; and the pool of worker processes planned from them, for
the command's batch, its watch and the service alike.

- Cores: those this process may run on (its affinity), not all of the machine's.
- Memory: the kernel's MemAvailable and, where this process's cgroup (v1 or v2) allows less,
  what it allows; read from /proc and the cgroup's files here and nowhere else.
- The pool: the machine's best throughput for this model is one single-threaded worker per
  core, for both backends (bench/throughput.py measures it). Workers beyond the cores were no
  faster: reading and writing photographs is work for the processor too, from the page cache,
  so no core waits for the disk, and each extra worker costs its start-up and memory. Starting
  a worker costs about as much as three photographs of 512x512 (importing, loading and
  compiling the model), so a small batch gets fewer workers, at least `PHOTOS_PER_WORKER`
  photographs each, with the cores shared among them. The pool is also sized by memory: a
  worker holds its model and, while it works, what one cut-out of the largest photograph needs
  (portrait_cutout.limits' memory model, which the caller applies).

Imports nothing of the package: the limits, the backends and both front-ends ask here.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

MIB = 1 << 20
# Of the memory available: what a pool's cut-outs may take (the command's pool when it is
# planned, the service's requests in progress once its workers are up); the rest for the main
# process and the others.
MEMORY_SHARE = 0.85
# Resident size of an idle worker with its model loaded, measured after its first photograph:
# OpenVINO keeps a compiled model per working size (up to two, then one for any shape).
WORKER_BASE = {"onnxruntime": 320 * MIB, "openvino": 640 * MIB}
EXTRA_WORKERS = 0  # workers beyond the cores (say, for photographs on a slow network share)
PHOTOS_PER_WORKER = 4
# A pool for photographs that keep coming (the service's requests) is planned as for a batch of
# this many, of this size before any has been seen: a few workers with several threads each,
# so that one photograph alone comes out quickly and a burst still keeps the cores busy.
POOL_PHOTOS = 16
ASSUMED_PHOTO = (4000, 3000)


# -- cores and threads ----------------------------------------------------------------------------


def available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def thread_shares(workers: int, cores: int | None = None) -> tuple[int, ...]:
    """The inference threads of each of `workers` processes, so that together they use each core
    once: the cores divided among them and the leftover ones handed out, one each to the first
    (at least one thread each). Where every worker must give the same bytes (the service, a
    cluster), take the last, the smallest share, for all."""
    base, left = divmod(cores or available_cores(), workers)
    return tuple(max(1, base + (1 if i < left else 0)) for i in range(workers))


# -- memory ---------------------------------------------------------------------------------------


def _read(path: str) -> str | None:
    try:
        with open(path) as file:
            return file.read().strip()
    except OSError:
        return None


def _kib_field(path: str, key: str) -> int | None:
    """A field given in kB in a /proc file of `key: value kB` lines, in bytes."""
    for line in (_read(path) or "").splitlines():
        name, _, value = line.partition(":")
        if name == key:
            try:
                return int(value.split()[0]) * 1024
            except (ValueError, IndexError):
                return None
    return None


def _meminfo_available() -> int | None:
    return _kib_field("/proc/meminfo", "MemAvailable")


def resident(pid: int | None) -> int | None:
    """A process's resident size in bytes, or None when it cannot be read."""
    return _kib_field(f"/proc/{pid}/status", "VmRSS")


# glibc's thresholds for a process that handles large buffers from several threads (the
# service's main process: every answer, read by the thread that drives its worker, then sent
# from the event loop's). Left to themselves they grow with the largest block freed, up to
# 32 MiB for a block of its own and 64 MiB for the free top of an arena, which stays resident:
# after six answers of 100 MiB at once the main process kept 60 to 100 MiB more, in the free
# tops of its threads' arenas, which malloc_trim does not reach.
MAP_ABOVE = 1 << 20  # a block this large or larger gets a mapping of its own, unmapped as it is freed
TRIM_ABOVE = 8 << 20  # an arena's free top past this is given back


def bound_the_heap(map_above: int = MAP_ABOVE, trim_above: int = TRIM_ABOVE) -> None:
    """Fixes the C heap's thresholds (glibc's mallopt) at these, rather than let them grow with
    the largest block freed; for this whole process. Elsewhere (another C library), nothing."""
    try:
        import ctypes

        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    mallopt(_M_MMAP_THRESHOLD, map_above)
    mallopt(_M_TRIM_THRESHOLD, trim_above)


_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3  # malloc.h


def trim_heap() -> None:
    """Gives the C heap's free pages back to the system, where the allocator can (glibc's
    malloc_trim, in every arena): after a large buffer is freed, the pieces of it that were
    taken from the heap rather than mapped on their own stay resident otherwise, and a process
    keeps the size of its largest moment. Elsewhere (another C library), nothing."""
    try:
        import ctypes

        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _stat(path: str, key: str) -> int:
    text = _read(path) or ""
    for line in text.splitlines():
        name, _, value = line.partition(" ")
        if name == key and value.isdigit():
            return int(value)
    return 0


def _cgroup_folders() -> list[tuple[str, bool]]:
    """(folder, is v2) of this process's memory cgroup and each of its parents, up to its mount."""
    groups: dict[str, str] = {}  # "v1" / "v2": the path in its hierarchy
    for line in (_read("/proc/self/cgroup") or "").splitlines():
        number, _, entry = line.partition(":")
        controllers, _, path = entry.partition(":")
        if number == "0" and controllers == "":
            groups.setdefault("v2", path)
        elif "memory" in controllers.split(","):
            groups["v1"] = path
    folders = []
    for line in (_read("/proc/self/mountinfo") or "").splitlines():
        parts = line.split()
        if " - " not in line or len(parts) < 5:
            continue
        kind, *rest = line.split(" - ", 1)[1].split()
        options = rest[-1].split(",") if rest else []
        version = "v2" if kind == "cgroup2" else "v1" if kind == "cgroup" and "memory" in options else None
        if version is None or version not in groups:
            continue
        root, mount = parts[3], parts[4]
        relative = os.path.relpath(groups[version], root) if groups[version].startswith(root) else "."
        folder = os.path.normpath(os.path.join(mount, relative))
        while True:
            folders.append((folder, version == "v2"))
            if folder == mount or len(folder) <= len(mount):
                break
            folder = os.path.dirname(folder)
    return folders


def _cgroup_available() -> int | None:
    """What the tightest memory cgroup above this process still allows: its limit less its
    usage, with its inactive file cache counted as free (the kernel reclaims it first)."""
    allowed = []
    for folder, v2 in _cgroup_folders():
        limit = _read(os.path.join(folder, "memory.max" if v2 else "memory.limit_in_bytes"))
        usage = _read(os.path.join(folder, "memory.current" if v2 else "memory.usage_in_bytes"))
        if not limit or not limit.isdigit() or not usage or not usage.isdigit():
            continue  # "max", or no limit set at this level
        if int(limit) >= 1 << 60:  # cgroup v1's "no limit"
            continue
        cache = _stat(os.path.join(folder, "memory.stat"), "inactive_file" if v2 else "total_inactive_file")
        allowed.append(max(0, int(limit) - int(usage) + cache))
    return min(allowed) if allowed else None


def available_memory() -> int | None:
    """Bytes this process can still take without swapping or meeting its cgroup's limit;
    None when neither can be told."""
    found = [value for value in (_meminfo_available(), _cgroup_available()) if value is not None]
    return min(found) if found else None


# -- the pool -------------------------------------------------------------------------------------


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
    """Workers and threads for `photos` photographs whose cut-outs need up to `need` bytes each
    (by limits.memory_need) on `backend` (a resolved name).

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


__all__ = ["ASSUMED_PHOTO", "MEMORY_SHARE", "POOL_PHOTOS", "Plan", "available_cores", "available_memory", "bound_the_heap",
           "plan_pool", "resident", "thread_shares", "trim_heap", "worker_memory"]
