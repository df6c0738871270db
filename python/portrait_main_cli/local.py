"""Running the jobs on this machine: in this process, or in worker processes with their own instances."""

from __future__ import annotations

import multiprocessing
from collections import deque
from collections.abc import Callable, Iterable
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool

from .inputs import Job
from .remover import BatchRemover, Outcome, Settings, available_cores
from .stopping import Stop, shielded_children

_worker: BatchRemover | None = None


def thread_budget(jobs: int) -> int:
    """ONNX Runtime threads per worker, so that the workers together use each core once."""
    return max(1, available_cores() // jobs)


def _start_worker(settings: Settings) -> None:
    global _worker
    _worker = BatchRemover(settings)


def _run(job: Job) -> Outcome:
    assert _worker is not None
    return _worker.process(job.source, job.target)


def run_local(
    remover: BatchRemover,
    jobs: Iterable[Job],
    workers: int,
    settings: Settings,
    on_outcome: Callable[[Outcome], None],
    stop: Stop,
) -> None:
    jobs = list(jobs)
    if workers == 1 or len(jobs) <= 1:
        for job in jobs:
            if not stop.hand_out():
                return
            on_outcome(remover.process(job.source, job.target))
        return
    # Spawned, not forked: a fork would copy ONNX Runtime's thread pools in an unknown state.
    context = multiprocessing.get_context("spawn")
    with shielded_children():
        pool = ProcessPoolExecutor(workers, mp_context=context, initializer=_start_worker, initargs=(settings,))
    with pool:
        waiting = deque(jobs)
        # One photograph per worker at a time: after a Ctrl-C, no more than that is left to finish.
        running: dict[Future[Outcome], Job] = {}
        while True:
            while waiting and len(running) < workers and stop.hand_out():
                job = waiting.popleft()
                try:
                    with shielded_children():  # the pool starts its workers in submit
                        running[pool.submit(_run, job)] = job
                except BrokenProcessPool:
                    on_outcome(Outcome("failed", job.source, job.target, "a worker process died"))
            if not running:
                return
            done, _ = wait(running, return_when=FIRST_COMPLETED)
            for future in done:
                job = running.pop(future)
                try:
                    on_outcome(future.result())
                except BrokenProcessPool:
                    on_outcome(Outcome("failed", job.source, job.target, "a worker process died"))
