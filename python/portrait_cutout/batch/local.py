"""Running the jobs on this machine: in this process, or in worker processes with their own instances."""

from __future__ import annotations

import multiprocessing.context
import time
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import replace
from typing import Any

from portrait_cutout.runtime.signals import checkpoint, shielded_children
from portrait_cutout.runtime.stopping import Stop
from portrait_cutout.runtime.workerstart import start_resource_tracker, worker_context, worker_environ
from portrait_cutout.worker import start

from .feed import Feed
from .inputs import Job
from .worker import BatchRemover, Outcome, Settings

_worker: BatchRemover | None = None
_load_error = ""
_ready: Any = None  # the pool's count of its workers that have started, loaded or not


WORKER_DIED = "a worker process died"


class ModelUnusable(Exception):
    """A worker process could not load the model."""


# The workers ignore SIGTERM (shielded_children): when one has died, the pool ends the others
# with terminate(), which must kill them, or it waits for them for ever. One class for each way
# a worker starts (see workerstart.worker_context), named here so that they can be pickled.


class _SpawnedWorker(multiprocessing.context.SpawnProcess):
    def terminate(self) -> None:
        self.kill()


class _ForkedWorker(multiprocessing.context.ForkServerProcess):
    def terminate(self) -> None:
        self.kill()


class _SpawnContext(multiprocessing.context.SpawnContext):
    Process = _SpawnedWorker


class _ForkServerContext(multiprocessing.context.ForkServerContext):
    Process = _ForkedWorker


class WorkerPool(ProcessPoolExecutor):
    """The batch's worker processes, started as jobs are submitted (call submit inside
    shielded_children()), or all at once (start_all), each with the numerical libraries sized
    for the smallest of `threads` before it imports them (see workerstart.worker_context)."""

    def __init__(self, workers: int, settings: Settings, threads: Sequence[int | None]):
        start_resource_tracker()  # which the counters need
        self._threads = min(filter(None, threads), default=None)
        forked = worker_context(self._threads).get_start_method() == "forkserver"
        context = _ForkServerContext() if forked else _SpawnContext()
        self._workers = workers
        super().__init__(workers, mp_context=context, initializer=_start_worker,
                         initargs=(settings, threads, context.Value("i", 0), context.Value("i", 0)))

    def submit(self, fn, /, *args, **kwargs):  # type: ignore[no-untyped-def]
        with worker_environ(self._threads):
            return super().submit(fn, *args, **kwargs)

    def start_all(self) -> None:
        """Every worker started now rather than with the jobs, each one's model loaded (and
        warmed up, as the settings say) before this returns. Raises ModelUnusable where a
        worker could not load it, BrokenProcessPool where one died."""
        with shielded_children():
            # Each submission starts a worker while none is idle: all of them, whichever then
            # runs which of these.
            started = [self.submit(_started, self._workers) for _ in range(self._workers)]
            checkpoint("workers-starting")
        for future in started:
            future.result()


def _start_worker(settings: Settings, threads: Sequence[int | None], taken, ready) -> None:
    global _worker, _load_error, _ready
    _ready = ready
    with taken.get_lock():  # each worker takes the next thread count
        index = taken.value
        taken.value += 1
    settings = replace(settings, threads=threads[index % len(threads)])
    try:
        _worker = BatchRemover(settings, start(settings.worker))
    except Exception as error:  # told on the first photograph: the main process loads no model
        _load_error = str(error)
    finally:
        with ready.get_lock():
            ready.value += 1


def _started(workers: int) -> None:
    """Returns once each of the pool's `workers` has started (this one has)."""
    if _worker is None:
        raise ModelUnusable(_load_error)
    while _ready.value < workers:
        time.sleep(0.01)


def _run(job: Job) -> Outcome:
    if _worker is None:
        raise ModelUnusable(_load_error)
    return _worker.process(job.source, job.target)


def run_local(
    remover: BatchRemover | None,
    jobs: Iterable[Job] | Feed,
    workers: int,
    settings: Settings,
    on_outcome: Callable[[Outcome], None],
    stop: Stop,
    threads: Sequence[int | None] | None = None,
    on_ready: Callable[[], None] | None = None,
) -> None:
    """`jobs`: a list, or a feed that stays open while jobs keep coming; `threads`: each
    worker's inference threads (default: settings.threads for all); `on_ready`: where given,
    every worker is started first, and this is called once they all have, before any job."""
    feed = jobs if isinstance(jobs, Feed) else Feed(jobs, closed=True)
    if workers == 1 or (feed.closed and len(feed) <= 1):
        remover = remover or BatchRemover(settings)
        if on_ready is not None:
            on_ready()
        for job in feed:
            if not stop.hand_out():
                return
            checkpoint("first-handed-out")
            if feed.finished:
                checkpoint("waiting-for-last")
            on_outcome(remover.process(job.source, job.target))
        return
    def start_pool(broken: WorkerPool | None = None) -> WorkerPool:
        """A new pool, in place of `broken` (whose workers are ended) when one is given."""
        if broken is not None:
            broken.shutdown(wait=False, cancel_futures=True)
        return WorkerPool(workers, settings, threads or [settings.threads])

    pool = start_pool()
    try:
        if on_ready is not None:
            try:
                pool.start_all()
            except BrokenProcessPool:  # a worker died as it started: the jobs go to a new pool
                pool = start_pool(pool)
            on_ready()
        # One photograph per worker at a time: after a Ctrl-C, no more than that is left to finish.
        running: dict[Future[Outcome], Job] = {}
        while True:
            while feed and len(running) < workers and stop.hand_out():
                job = feed.popleft()
                for attempt in range(2):
                    try:
                        with shielded_children():  # the pool starts its workers in submit
                            running[pool.submit(_run, job)] = job
                            checkpoint("workers-starting")
                        break
                    except BrokenProcessPool:
                        # A worker died since the last photograph: this one never ran.
                        if attempt or stop.requested:
                            on_outcome(Outcome("failed", job.source, job.target, WORKER_DIED))
                            break
                        pool = start_pool(pool)
                checkpoint("first-handed-out")
            if not running and (feed.finished or stop.requested):
                return
            if feed.finished:
                checkpoint("waiting-for-last")
            waiting_on: list[Future] = list(running)
            if len(running) < workers and not stop.requested and not feed.closed:
                waiting_on.append(feed.arrival())  # a photograph put in wakes the pool too
            done, _ = wait(waiting_on, return_when=FIRST_COMPLETED)
            broken = False
            for future in done:
                if future not in running:  # the feed's arrival
                    continue
                job = running.pop(future)
                try:
                    on_outcome(future.result())
                except BrokenProcessPool:
                    broken = True
                    on_outcome(Outcome("failed", job.source, job.target, WORKER_DIED))
            if broken and not stop.requested:
                # A dead worker breaks the whole pool, and its other photographs fail with it
                # (reported as they come): the next ones go to a new pool.
                pool = start_pool(pool)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
