"""The service's settings, in one object with each default written here once. `portrait-main
serve` takes its defaults from them and builds them from its command line; a program builds
them itself. `resolved()` fills in what is left to be chosen, once (create_app calls it): the
workers and their threads, planned as the command plans its pool. The pool and the connections
read them as they are; what is measured once the workers are up (the memory available) is
given to the rules here (`memory_bound`, `worker_margin`).
"""

from __future__ import annotations

import ipaddress
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field, replace

from ..backends import resolve_backend
from ..limits import DEFAULT_MAX_PIXELS, memory_need
from ..request import Request
from ..runtime.resources import ASSUMED_PHOTO, MEMORY_SHARE, POOL_PHOTOS, plan_pool
from ..models.locate import Located, find
from ..worker import WorkerSettings

MIB = 1 << 20
MAX_WORKER_MARGIN = 1 << 30  # the most a worker may keep above its size at start, by default


@dataclass(frozen=True)
class Limits:
    """What one request may be."""

    max_bytes: int = 25 * MIB  # of its body
    max_pixels: int | None = DEFAULT_MAX_PIXELS  # of its image and its result; None: no limit, as for the API


Network = ipaddress.IPv4Network | ipaddress.IPv6Network


def networks(entries: str | Iterable[str]) -> tuple[str, ...]:
    """Addresses and networks (`127.0.0.1`, `10.0.0.0/8`, `::1`; in a list, or one string with
    commas) as networks, written out (`127.0.0.1/32`); ValueError for anything else, a host name
    or `*` included: the trusted proxies are the addresses their connections come from."""
    if isinstance(entries, str):
        entries = entries.split(",")
    found = []
    for entry in (entry for entry in entries if entry.strip()):
        try:
            found.append(str(ipaddress.ip_network(entry.strip(), strict=False)))
        except ValueError:
            raise ValueError(f"not an address or a network: {entry.strip()!r}") from None
    return tuple(found)


@dataclass(frozen=True)
class ConnectionLimits:
    """The connections' deadlines and bounds (see server.connections)."""

    header_timeout: float = 5.0  # seconds for a request's headers, and for an idle connection
    # Connections in all. At the bound, the oldest without a request in progress is closed for a
    # new one; only when every one has a request in progress is the new one refused.
    max_connections: int = 512
    # Requests in progress from one address (a connection counts from its opening or its next
    # request's first byte until its answer is sent; one idle between requests does not); 0: no bound.
    per_client: int = 32
    linger: float = 2.0  # seconds a closed connection's late bytes are read and dropped
    send_timeout: float = 30.0  # seconds a client may read nothing of its answer before it is dropped
    # The reverse proxies whose X-Forwarded-For names the client (addresses or networks, as
    # networks()); (): none, every client is the address its connection comes from.
    forwarded_allow_ips: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        object.__setattr__(self, "forwarded_allow_ips", networks(self.forwarded_allow_ips))

    @property
    def proxies(self) -> tuple[Network, ...]:
        return tuple(ipaddress.ip_network(entry) for entry in self.forwarded_allow_ips)


@dataclass(frozen=True)
class Admission:
    """How many requests are let in at each step (see server.pool): the bodies being received
    are bounded apart from the requests that wait for a worker or have one (the queue), so that
    a client that sends its body slowly holds an upload's place and no worker's."""

    uploads: int = 64  # bodies being received at once
    # Bytes those bodies may hold at once, each counted by its Content-Length (by --max-bytes
    # when it is sent in chunks); never less than one body of max_bytes.
    upload_memory: int = 256 * MIB
    # The most of the uploads, of their bytes and of the queue that one address may hold at
    # once (at least one request); 1: no bound.
    client_share: float = 0.5

    def share(self, bound: int, least: int = 1) -> int:
        """One address's part of `bound`: client_share of it, at least `least`, at most all."""
        if self.client_share >= 1:
            return bound
        return min(bound, max(least, int(bound * self.client_share)))


@dataclass(frozen=True)
class Browsers:
    """What a browser may do with the service (see server.browsers)."""

    # The names a request's Host header may give; None: the address listened on, localhost,
    # 127.0.0.1 and [::1] (and any address, when it listens on all of them). "*" allows any,
    # "*.example.com" the names under example.com.
    allowed_hosts: tuple[str, ...] | None = None
    # The other origins whose pages may POST to the service ("https://shop.example"); "*": any.
    cors_origins: tuple[str, ...] = ()


@dataclass(frozen=True)
class Settings:
    """Everything the service is started with."""

    host: str = "127.0.0.1"
    port: int = 8000  # 0: a free one
    # The worker processes, each with its own model; None: planned (resolved). One thread count
    # for all, so that each request's answer is the same bytes whichever worker has it; None:
    # the cores divided among the workers.
    workers: int | None = None
    threads: int | None = None
    # The matting model: a path, hf:..., a catalogued name, None for the default; found once,
    # by resolved() (portrait_cutout.models.find), for every worker. `models`: the folder to
    # look in first, for the face models too.
    model: Located | str | None = None
    models: str | None = None
    backend: str = "auto"
    queue: int = 32  # requests that may wait for a worker
    timeout: float = 60.0  # seconds a worker may spend on one request
    read_timeout: float = 30.0  # seconds a client may take to send its body
    start_timeout: float = 300.0  # seconds for a worker to import its libraries and load the model
    token: str | None = None  # the bearer token asked of every request; None: none
    limits: Limits = field(default_factory=Limits)
    connections: ConnectionLimits = field(default_factory=ConnectionLimits)
    admission: Admission = field(default_factory=Admission)
    browsers: Browsers = field(default_factory=Browsers)
    # Bytes the cut-outs in progress may need at once; None: MEMORY_SHARE of what is available
    # once the workers are up (memory_bound).
    max_memory: int | None = None
    # Bytes a worker may keep above its size at start after a request; None: from the bound
    # (worker_margin).
    worker_memory: int | None = None
    log_level: str = "info"
    access_log: bool = True  # a line per request
    on_ready: Callable[[], None] | None = None  # called once the workers are up

    @property
    def is_resolved(self) -> bool:
        return self.workers is not None and self.threads is not None

    def resolved(self) -> Settings:
        """These settings with the model found (ModelError when it cannot be had) and the workers
        and their threads chosen where they were left open:
        the pool the command would plan for a stream of photographs (runtime.resources), each
        worker given the smallest of its shares."""
        if not isinstance(self.model, Located):
            # No progress bar: the service's output is its log.
            return replace(self, model=find(self.model, self.models)).resolved()
        if self.is_resolved:
            return self
        need = memory_need(Request(), *ASSUMED_PHOTO)
        try:
            backend = resolve_backend(self.backend)
        except ValueError:  # none installed: the workers say so as they start
            backend = self.backend
        # An explicit number of workers is kept whatever the planner's stream.
        plan = plan_pool(self.workers or POOL_PHOTOS, need, backend, jobs=self.workers, threads=self.threads)
        return replace(self, workers=plan.jobs, threads=min(plan.threads))

    @property
    def worker(self) -> WorkerSettings:
        """What each worker loads: the model as asked, under the service's pixel limit, warmed
        up before it takes its first request."""
        return WorkerSettings(model=self.model, models=self.models, backend=self.backend, threads=self.threads,
                              max_pixels=self.limits.max_pixels, warm_up=True)

    @property
    def upload_memory(self) -> int:
        """The bytes the bodies being received may hold at once: room for one of max_bytes at least."""
        return max(self.admission.upload_memory, self.limits.max_bytes)

    def memory_bound(self, available: int | None) -> int | None:
        """The bytes the cut-outs in progress may need at once: max_memory, or a share of
        `available` (the memory available once the workers are up); None: no bound known."""
        if self.max_memory is not None:
            return self.max_memory
        return int(available * MEMORY_SHARE) if available is not None else None

    def worker_margin(self, bound: int | None) -> int:
        """How far above its size at start a worker may stay after a request: worker_memory, or
        the bound divided among the workers, at most MAX_WORKER_MARGIN."""
        if self.worker_memory is not None:
            return self.worker_memory
        assert self.workers is not None, "resolved settings"
        return min(MAX_WORKER_MARGIN, bound // self.workers) if bound else MAX_WORKER_MARGIN


__all__ = ["Admission", "Browsers", "ConnectionLimits", "Limits", "Settings", "networks"]
