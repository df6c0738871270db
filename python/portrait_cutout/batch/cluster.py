"""Running the jobs on a Dask distributed cluster: one task per photograph, one instance per
worker thread, kept for the worker's life."""

from __future__ import annotations

import logging
import math
import threading
import time
from collections import deque
from collections.abc import Callable, Iterable

from portrait_cutout.errors import install_hint
from portrait_cutout.runtime.signals import checkpoint, shielded_children
from portrait_cutout.runtime.stopping import Stop
from portrait_cutout.runtime.workerstart import worker_environment
from portrait_cutout.worker import enter_worker_process

from .inputs import Job
from .worker import BatchRemover, Outcome, Settings



class ClusterUnavailable(Exception):
    """The cluster cannot be used: distributed is missing, or the scheduler cannot be reached."""


# On a worker: the instance of each thread, made on its first task and reused after it, so
# that the model is loaded once per worker and no instance is shared between threads. A Dask
# worker's tasks run on its threads, not its main one: the start-up of portrait_cutout.worker is
# done in two, the process's part as the worker starts, the model on each thread's first task.
_local = threading.local()


def process_on_worker(source: str, target: str, settings: Settings) -> Outcome:
    remover = getattr(_local, "remover", None)
    if remover is None or getattr(_local, "settings", None) != settings:
        remover = _local.remover = BatchRemover(settings)
        _local.settings = settings
    return remover.process(source, target)


def dask_setup(worker) -> None:
    """Run by each worker of a local:N cluster as it starts (the module is its preload). Its
    numerical libraries were sized by the nanny's environment for it (connect)."""
    enter_worker_process(None)


def local_workers(address: str) -> int | None:
    """N for an address local:N, None for the address of a scheduler."""
    if not address.startswith("local:"):
        return None
    try:
        workers = int(address.removeprefix("local:"))
    except ValueError:
        raise ClusterUnavailable(f"expected local:N with a number of workers, got {address!r}") from None
    if workers < 1:
        raise ClusterUnavailable(f"local:N needs at least one worker, got {address!r}")
    return workers


def connect(address: str, threads: int | None = None):
    """`threads`: each worker's inference threads, for which a local:N cluster's workers size
    the numerical libraries."""
    try:
        import dask
        from distributed import Client, LocalCluster
    except ImportError:
        raise ClusterUnavailable(f"--scheduler needs Dask's distributed package: {install_hint('dask')}") from None
    workers = local_workers(address)
    if workers is not None:
        # Set by each nanny (in this process) just before it spawns its worker, and so before
        # the worker imports numpy; Dask's own values (one thread) where there is no count.
        key = "distributed.nanny.pre-spawn-environ"
        environ = {**dask.config.get(key, {}), **worker_environment(threads)}
        with dask.config.set({key: environ}):
            cluster = LocalCluster(
                # The scheduler's HTTP server (there is one even without a dashboard) on a free
                # loopback port: on Dask's own, taken by another cluster, it warns and moves.
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
                silence_logs=logging.ERROR, preload=[__name__],
            )
        return Client(cluster), cluster
    try:
        return Client(address, timeout="20s"), None
    except (OSError, TimeoutError, ValueError) as error:
        raise ClusterUnavailable(f"cannot reach the scheduler at {address}: {error}") from None


def run_cluster(
    address: str, jobs: Iterable[Job], settings: Settings, on_outcome: Callable[[Outcome], None], stop: Stop
) -> None:
    waiting = deque(jobs)
    # local:N starts its worker processes here, from the cluster's own threads, which keep the
    # starting thread's mask for good: so do the workers its nannies start again later.
    with shielded_children():
        client, cluster = connect(address, settings.threads)
        checkpoint("workers-starting")
    try:
        from distributed import as_completed

        running: dict[object, Job] = {}
        pending = as_completed()
        threads = Threads(client)

        def hand_out() -> None:
            # As many tasks as the cluster has threads: after a Ctrl-C, no more than one
            # photograph per thread is left to finish.
            limit = threads.count()
            while waiting and len(running) < limit and stop.hand_out():
                job = waiting.popleft()
                future = client.submit(process_on_worker, job.source, job.target, settings, pure=False)
                running[future] = job
                pending.add(future)
                checkpoint("first-handed-out")

        hand_out()
        # A lost worker's tasks are run again elsewhere by the scheduler; each future still
        # ends exactly once, as a result or, after repeated worker deaths, as an error.
        for future in pending:
            if not waiting:
                checkpoint("waiting-for-last")
            job = running.pop(future)
            try:
                on_outcome(future.result())
            except Exception as error:
                on_outcome(Outcome("failed", job.source, job.target, f"{type(error).__name__}: {error}"))
            hand_out()
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


class Threads:
    """The cluster's worker threads, asked of the scheduler at most once a second (workers
    may join and leave during the batch)."""

    def __init__(self, client) -> None:
        self._client = client
        self._count = 1
        self._asked = -math.inf

    def count(self) -> int:
        now = time.monotonic()
        if now - self._asked >= 1.0:
            self._count = max(1, sum(self._client.nthreads().values()))
            self._asked = now
        return self._count
