"""Running the jobs on this machine: in this process, or in worker processes with their own instances."""

from __future__ import annotations

import multiprocessing
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from concurrent.futures.process import BrokenProcessPool
from dataclasses import replace

import cv2

from portrait_cutout.backends import BACKEND_MODULES, resolve_backend

from .inputs import Job
from .remover import BatchRemover, Outcome, Settings, available_cores

_worker: BatchRemover | None = None
_load_error = ""


class ModelUnusable(Exception):
    """A worker process could not load the model."""


def thread_budget(jobs: int) -> int:
    """ONNX Runtime threads per worker, so that the workers together use each core once."""
    return max(1, available_cores() // jobs)


def _start_worker(settings: Settings, threads: Sequence[int | None], started) -> None:
    global _worker, _load_error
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
    jobs: Iterable[Job],
    workers: int,
    settings: Settings,
    on_outcome: Callable[[Outcome], None],
    threads: Sequence[int | None] | None = None,
) -> None:
    """`threads`: each worker's inference threads (default: settings.threads for all)."""
    jobs = list(jobs)
    if workers == 1 or len(jobs) <= 1:
        remover = remover or BatchRemover(settings)
        for job in jobs:
            on_outcome(remover.process(job.source, job.target))
        return
    # Forked from a server process that has imported the worker's modules but run nothing:
    # each worker skips the imports, and no thread pool of a backend is copied mid-use.
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload([__name__, BACKEND_MODULES[resolve_backend(settings.backend)]])
    started = context.Value("i", 0)
    initargs = (settings, threads or [settings.threads], started)
    with ProcessPoolExecutor(workers, mp_context=context, initializer=_start_worker, initargs=initargs) as pool:
        futures = {pool.submit(_run, job): job for job in jobs}
        for future in as_completed(futures):
            job = futures[future]
            try:
                on_outcome(future.result())
            except ModelUnusable:
                pool.shutdown(wait=False, cancel_futures=True)
                raise
            except BrokenProcessPool:
                on_outcome(Outcome("failed", job.source, job.target, "a worker process died"))
