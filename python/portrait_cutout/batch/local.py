"""Running the jobs on this machine: in this process, or in worker processes with their own instances."""

from __future__ import annotations

import multiprocessing.context
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import replace

import cv2

from portrait_cutout.workerstart import worker_context, worker_environ

from .feed import Feed
from .inputs import Job
from .worker import BatchRemover, Outcome, Settings
from .stopping import Stop, checkpoint, shield_this_process, shielded_children, start_resource_tracker

_worker: BatchRemover | None = None
_load_error = ""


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
    shielded_children()), each with the numerical libraries sized for the smallest of `threads`
    before it imports them (see workerstart.worker_context)."""

    def __init__(self, workers: int, settings: Settings, threads: Sequence[int | None]):
        start_resource_tracker()  # which the counter needs
        self._threads = min(filter(None, threads), default=None)
        forked = worker_context(self._threads).get_start_method() == "forkserver"
        context = _ForkServerContext() if forked else _SpawnContext()
        super().__init__(workers, mp_context=context, initializer=_start_worker,
                         initargs=(settings, threads, context.Value("i", 0)))

    def submit(self, fn, /, *args, **kwargs):  # type: ignore[no-untyped-def]
        with worker_environ(self._threads):
            return super().submit(fn, *args, **kwargs)


def _start_worker(settings: Settings, threads: Sequence[int | None], started) -> None:
    global _worker, _load_error
    shield_this_process()  # started inside shielded_children()
    with started.get_lock():  # each worker takes the next thread count
        index = started.value
        started.value += 1
    count = threads[index % len(threads)]
    if count:
        # OpenCV's resizing and blending keep to the worker's share of the cores too.
        cv2.setNumThreads(count)
    try:
        _worker = BatchRemover(replace(settings, threads=count))
    except Exception as error:  # told on the first photograph: the main process loads no model
        _load_error = str(error)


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
) -> None:
    """`jobs`: a list, or a feed that stays open while jobs keep coming; `threads`: each
    worker's inference threads (default: settings.threads for all)."""
    feed = jobs if isinstance(jobs, Feed) else Feed(jobs, closed=True)
    if workers == 1 or (feed.closed and len(feed) <= 1):
        remover = remover or BatchRemover(settings)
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
