"""The service's worker processes (server.worker), each with its own Remover, fed from a
bounded queue.

The event loop only admits requests and hands them on; each worker is driven by one thread of
the service that sends a job down the worker's pipe and waits for the answer or for the
worker's death, whichever comes first.

Admission: a request holds an upload's place while its body arrives, and a place in the queue
only once its body is complete and checked; one address may hold only its share of either.

Memory: each request carries its cut-out's need by the memory model (limits.py), and a worker
takes the next request only once the needs in progress and its own fit in the service's bound;
the requests wait in queue order meanwhile. An answer's bytes count in the bound in their turn,
from the worker's answer until the response has been sent (server.sending): answers waiting for
clients that read slowly, or not at all, hold back the next requests rather than pass the
bound. A worker whose resident size after a request stays more than its margin above its size
at start is replaced, so that what it kept is freed.

Each worker's temporary files (the exact path's copy of the upload, OpenVINO's note of its
session) go to a folder of its own that the service empties whenever the worker ends, however
it ends, and removes when it stops, at once too (kill()).
"""

from __future__ import annotations

import asyncio
import logging
import math
import os
import pickle
import shutil
import tempfile
import threading
import time
from collections.abc import Awaitable, Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from multiprocessing.connection import Connection, wait
from typing import Any

from ..runtime.resources import available_memory, bound_the_heap, resident
from ..runtime.signals import checkpoint, shielded_children
from ..runtime.workerstart import worker_context, worker_environ
from . import sending
from .settings import Settings
from .worker import WorkerSettings, receive, receive_reply, worker_main

log = logging.getLogger("portrait_cutout.server")


class WorkerDied(Exception):
    """The worker process ended while it had the request."""


class WorkerTimeout(Exception):
    """The worker took longer than the service allows for one request; it was stopped."""


class WorkerStartError(RuntimeError):
    """A worker could not load the model."""


class ClientGone(Exception):
    """The client went away while its request waited for a worker; it was never worked on."""


class Worker:
    """One worker process and the pipe to it; used from one thread at a time."""

    main = staticmethod(worker_main)  # what the process runs: main(conn, settings, scratch)

    def __init__(self, context: Any, settings: WorkerSettings, index: int, scratch: str | None = None,
                 start_timeout: float = Settings.start_timeout):
        self._context = context
        self._settings = settings
        self._start_timeout = start_timeout
        self.index = index
        self.scratch = scratch  # the worker's temporary folder, set by the pool before start
        self.process: Any = None
        self._conn: Connection | None = None
        # The process while it starts, for end(); the lock keeps end() and a start's steps apart.
        self._starting: Any = None
        self._lock = threading.Lock()
        self.ended = False  # by end(): it starts no more
        self.busy = False
        self.restarts = 0
        self.baseline: int | None = None  # its resident size once ready

    @property
    def pid(self) -> int | None:
        return self.process.pid if self.process is not None else None

    @property
    def alive(self) -> bool:
        return self.process is not None and self.process.is_alive()

    def start(self) -> None:
        assert self.scratch is not None
        parent, child = self._context.Pipe()
        process = self._context.Process(
            target=self.main, args=(child, self._settings, self.scratch), name=f"portrait-worker-{self.index}",
            daemon=True,
        )
        with self._lock:  # its folder made before end(), which the pool's removal follows, or not at all
            if self.ended:
                parent.close()
                child.close()
                raise WorkerStartError(f"worker {self.index} was not started: the service is stopping")
            self._empty_scratch()
            os.makedirs(self.scratch, mode=0o700)
        # Not holding the lock: the first start waits for the fork server's imports, and end() must not.
        with shielded_children(), worker_environ(self._settings.threads):
            process.start()
        with self._lock:
            self._starting = process
            ended = self.ended
        checkpoint("workers-starting")
        child.close()
        ready = [] if ended else wait([parent, process.sentinel], self._start_timeout)
        reply = None
        if parent in ready:
            try:
                reply = receive(parent)
            except EOFError:
                pass
        with self._lock:
            self._starting = None
            started = bool(reply) and reply[0] == "ready" and not self.ended
            if started:
                self.process, self._conn = process, parent
        if not started:
            process.kill()
            process.join()
            parent.close()
            self._empty_scratch()
            reason = "the service is stopping" if self.ended else reply[1] if reply else \
                f"exit status {process.exitcode}"
            raise WorkerStartError(f"worker {self.index} could not start: {reason}")
        self.baseline = resident(process.pid)

    def restart(self) -> None:
        self.kill()
        self.restarts += 1
        self.start()

    def kill(self) -> None:
        if self.process is not None:
            self.process.kill()
            self.process.join()
        if self._conn is not None:
            self._conn.close()
        self.process = self._conn = None
        self._empty_scratch()

    def end(self) -> None:
        """Kills the process at once, the one starting too, and starts no other: for a stop
        that does not wait (Pool.kill), from any thread. Its pipe is left to the thread that
        may be reading it."""
        with self._lock:
            self.ended = True
            processes = [process for process in (self.process, self._starting) if process is not None]
        for process in processes:
            process.kill()
        for process in processes:
            process.join()

    def _empty_scratch(self) -> None:
        """Removes what the worker left in its folder; only once it has ended."""
        if self.scratch is not None and (self.process is None or not self.process.is_alive()):
            shutil.rmtree(self.scratch, ignore_errors=True)

    def ask_to_stop(self) -> None:
        if self._conn is not None and self.alive:
            try:
                self._conn.send(None)
            except OSError:
                pass

    def stop(self, timeout: float = 10.0) -> None:
        """Waits for the worker to end after ask_to_stop; kills it if it does not."""
        if self.process is not None:
            self.process.join(timeout)
        self.kill()

    def call(self, data: bytes, options: Any, timeout: float) -> tuple[str, Any]:
        """Sends one job and waits for its answer. Raises WorkerDied or WorkerTimeout; after
        either, the worker must be restarted."""
        assert self._conn is not None and self.process is not None
        # Pickled to bytes here, not by Connection.send, whose pickle is a view of a BytesIO
        # (see worker.receive).
        message = pickle.dumps((data, options), protocol=pickle.HIGHEST_PROTOCOL)
        try:
            self._conn.send_bytes(message)
        except OSError as error:
            raise WorkerDied(f"the worker's pipe broke ({error})") from None
        finally:
            del message
        ready = wait([self._conn, self.process.sentinel], timeout)
        if self._conn in ready:
            try:
                return receive_reply(self._conn)
            except (EOFError, OSError):
                pass
        elif not ready:
            self.kill()
            raise WorkerTimeout(f"the worker took longer than {timeout:g} s")
        self.process.join()
        self._empty_scratch()
        raise WorkerDied(f"the worker ended with exit status {self.process.exitcode}")


@dataclass
class Pending:
    data: bytes
    options: Any
    future: asyncio.Future[tuple[str, Any]]
    need: int = 0  # bytes reserved for it while a worker has it
    started: bool = False  # a worker has it
    unsent: int = 0  # bytes of its answer, reserved from the worker's answer until the response is sent


@dataclass
class _Share:
    """What one address holds: bodies being received, their bytes, and places in the queue."""

    uploads: int = 0
    upload_bytes: int = 0
    pending: int = 0


@dataclass
class Stats:
    done: int = 0
    failed: int = 0
    worker_deaths: int = 0
    timeouts: int = 0
    refused: int = 0  # requests refused a place (503 busy, 429 client_busy)
    abandoned: int = 0  # requests whose client went away before a worker took them
    out_of_memory: int = 0
    recycled: int = 0  # workers replaced for the memory they kept after a request
    seconds: float = 0.5  # a running mean of the time per job, for Retry-After
    started: float = field(default_factory=time.monotonic)


class Pool:
    """The settings' worker processes (resolved settings: Settings.resolved) and room for their
    `queue` more requests waiting for one."""

    def __init__(self, settings: Settings, context: Any = None):
        assert settings.workers is not None, "resolved settings"
        self.settings = settings
        workers, worker = settings.workers, settings.worker
        self._context = context or worker_context(worker.threads)
        self.workers = [Worker(self._context, worker, i, start_timeout=settings.start_timeout) for i in range(workers)]
        self.capacity = workers + settings.queue
        self.timeout = settings.timeout
        self.pending = 0  # admitted requests: queued, or in a worker
        self.queued = 0  # of those, the ones waiting for a worker
        admission = settings.admission
        self.max_uploads = admission.uploads
        self.upload_memory = settings.upload_memory
        self.uploads = 0  # bodies being received
        self.upload_bytes = 0  # the bytes their lengths announce
        self._upload_share = admission.share(self.max_uploads)
        self._upload_bytes_share = admission.share(self.upload_memory, settings.limits.max_bytes)
        self._pending_share = admission.share(self.capacity)
        self._clients: dict[str, _Share] = {}  # what each address holds
        self.stats = Stats()
        self._queue: asyncio.Queue[Pending] = asyncio.Queue()
        self._executor = ThreadPoolExecutor(workers + 1, thread_name_prefix="portrait-worker-io")
        self._drivers: list[asyncio.Task[None]] = []
        self._scratch: str | None = None
        # Set at start, once the workers are up (Settings.memory_bound, Settings.worker_margin).
        self.memory_bound: int | None = None
        self.worker_margin: int | None = None
        self.reserved = 0  # the needs of the requests that workers have, and the answers not yet sent
        self.unsent = 0  # of those, the answers
        self.waiting_for_memory = 0
        self._freed = asyncio.Event()
        self._gate = asyncio.Lock()  # one driver at a time takes the queue's head and waits for its memory

    async def start(self) -> None:
        bound_the_heap()  # the answers come through this process, from several threads
        self._scratch = tempfile.mkdtemp(prefix="portrait-serve-")
        for worker in self.workers:
            worker.scratch = os.path.join(self._scratch, f"worker-{worker.index}")
        loop = asyncio.get_running_loop()
        started = await asyncio.gather(*(loop.run_in_executor(self._executor, w.start) for w in self.workers),
                                       return_exceptions=True)
        failures = [error for error in started if isinstance(error, BaseException)]
        if failures:
            self.kill()
            raise failures[0]
        self.memory_bound = self.settings.memory_bound(available_memory())
        self.worker_margin = self.settings.worker_margin(self.memory_bound)
        log.info("memory: the cut-outs may need %s at once; a worker may keep %s over its size at start",
                 f"{self.memory_bound / 2**30:.1f} GiB" if self.memory_bound else "any amount",
                 f"{self.worker_margin / 2**30:.1f} GiB")
        self._drivers = [asyncio.create_task(self._drive(w)) for w in self.workers]

    def kill(self) -> None:
        """Ends the worker processes at once where stop() is not called (a failed start, a
        forced stop), those starting too, and removes their temporary folders: left alone, the
        workers, which ignore the signals and wait on their pipes, would keep the service from
        ending. Only their processes: their drivers may still be reading their pipes. From
        any thread; no worker starts after it."""
        for worker in self.workers:
            worker.end()
        if self._scratch is not None:
            shutil.rmtree(self._scratch, ignore_errors=True)

    async def stop(self) -> None:
        for task in self._drivers:
            task.cancel()
        await asyncio.gather(*self._drivers, return_exceptions=True)
        # A cancelled driver may have left a restart running in its thread: let it finish, so
        # that no worker is started after the others were stopped.
        await asyncio.to_thread(self._executor.shutdown)
        await asyncio.to_thread(self._stop_workers)
        if self._scratch is not None:
            shutil.rmtree(self._scratch, ignore_errors=True)

    def _stop_workers(self) -> None:
        for worker in self.workers:
            worker.ask_to_stop()
        for worker in self.workers:
            worker.stop()

    # -- admission ---------------------------------------------------------------------------
    # A request passes two gates. While its body is received it holds an upload's place and
    # the bytes its length announces; once its body is complete and checked, a place in the
    # queue, until it is answered. Each gate has its bound, and one address may hold only its
    # share of each (Admission.share): a client that sends its body slowly, or many clients
    # from one address, keep neither the workers nor the other addresses waiting.

    def admit_upload(self, client: str, length: int) -> str | None:
        """A place for `client` to send a body of `length` bytes at most: None once it has
        one (release_upload gives it back), else the kind of the refusal (errors.KINDS)."""
        share = self._clients.get(client) or _Share()
        if share.uploads >= self._upload_share or share.upload_bytes + length > self._upload_bytes_share:
            return self._refuse("client_busy")
        if self.uploads >= self.max_uploads or self.upload_bytes + length > self.upload_memory:
            return self._refuse("busy")
        self._clients[client] = share
        share.uploads += 1
        share.upload_bytes += length
        self.uploads += 1
        self.upload_bytes += length
        return None

    def release_upload(self, client: str, length: int) -> None:
        self.uploads -= 1
        self.upload_bytes -= length
        share = self._clients[client]
        share.uploads -= 1
        share.upload_bytes -= length
        self._forget(client, share)

    def admit(self, client: str) -> str | None:
        """A place in the queue for `client`'s request, whose body has arrived: None once it
        has one (release gives it back), else the kind of the refusal (errors.KINDS)."""
        share = self._clients.get(client) or _Share()
        if share.pending >= self._pending_share:
            return self._refuse("client_busy")
        if self.pending >= self.capacity:
            return self._refuse("busy")
        self._clients[client] = share
        share.pending += 1
        self.pending += 1
        return None

    def release(self, client: str) -> None:
        self.pending -= 1
        share = self._clients[client]
        share.pending -= 1
        self._forget(client, share)

    def _refuse(self, kind: str) -> str:
        self.stats.refused += 1
        return kind

    def _forget(self, client: str, share: _Share) -> None:
        if not (share.uploads or share.pending):
            del self._clients[client]

    def retry_after(self) -> int:
        """Seconds until a place is likely to be free: the queue ahead, worked off by all workers."""
        waiting = max(1, self.pending - len(self.workers) + 1)
        return max(1, min(60, math.ceil(waiting * self.stats.seconds / len(self.workers))))

    async def run(self, data: bytes, options: Any, gone: Awaitable[object] | None = None) -> tuple[str, Any]:
        """The worker's reply for one admitted request: ("ok", bytes) or (kind, message).
        Raises WorkerDied or WorkerTimeout; ClientGone if `gone` (the client's going away)
        completes while the request still waits for a worker, which then never sees it."""
        job = Pending(data, options, asyncio.get_running_loop().create_future(), getattr(options, "need", 0))
        self._queue.put_nowait(job)
        self.queued += 1
        watcher = asyncio.ensure_future(gone) if gone is not None else None
        try:
            await asyncio.wait([job.future] + ([watcher] if watcher else []), return_when=asyncio.FIRST_COMPLETED)
            if not job.started and not job.future.done():  # the client went
                self._abandon(job)
                raise ClientGone
            reply = await job.future
        except BaseException:
            if not job.future.done():  # this task was cancelled
                if job.started:
                    job.future.cancel()  # the answer, when it comes, is dropped
                else:
                    self._abandon(job)
            self._sent(job)()  # an answer that came meanwhile will not be sent
            raise
        finally:
            if watcher is not None:
                watcher.cancel()
        # The answer stays reserved until the response that carries it has been sent.
        sent = self._sent(job)
        if not sending.hold(sent):
            sent()
        return reply

    def _abandon(self, job: Pending) -> None:
        job.future.cancel()
        job.data = b""  # the job stays in the queue until a driver passes over it
        self.queued -= 1
        self.stats.abandoned += 1
        self._freed.set()  # a driver may be holding it while it waits for memory

    # -- the drivers -------------------------------------------------------------------------

    async def _in_thread(self, function: Callable[..., Any], *args: Any) -> Any:
        return await asyncio.get_running_loop().run_in_executor(self._executor, function, *args)

    async def _replace(self, worker: Worker) -> None:
        while True:
            try:
                await self._in_thread(worker.restart)
                log.warning("worker %d replaced (pid %s)", worker.index, worker.pid)
                return
            except WorkerStartError as error:
                log.error("%s; trying again", error)
                await asyncio.sleep(1.0)

    def _fits(self, job: Pending) -> bool:
        bound = self.memory_bound
        # Alone, a request always goes: admission has refused those that can never fit.
        return bound is None or self.reserved == 0 or self.reserved + job.need <= bound

    async def _next(self) -> Pending | None:
        """The queue's head once its memory is free, reserved; None after a second without one."""
        async with self._gate:
            try:
                job = await asyncio.wait_for(self._queue.get(), 1.0)
            except TimeoutError:
                return None
            if not self._fits(job):
                self.waiting_for_memory += 1
                try:
                    while not (job.future.done() or self._fits(job)):
                        self._freed.clear()
                        await self._freed.wait()
                finally:
                    self.waiting_for_memory -= 1
            if job.future.done():  # the client went away while it waited
                return None
            self.reserved += job.need
            return job

    def _release(self, job: Pending) -> None:
        self.reserved -= job.need
        self._freed.set()

    def _sent(self, job: Pending) -> Callable[[], None]:
        """What to call once the job's answer has been sent, or will never be: its bytes leave
        the bound, once however often it is called. It keeps the size alone, not the job,
        whose future holds the answer itself."""
        unsent, job.unsent = job.unsent, 0

        def sent() -> None:
            nonlocal unsent
            if unsent:
                self.reserved -= unsent
                self.unsent -= unsent
                unsent = 0
                self._freed.set()

        return sent

    async def _drive(self, worker: Worker) -> None:
        while True:
            job = await self._next()
            if job is None:
                if not worker.alive:  # died while idle: replace it before it gets a job
                    self.stats.worker_deaths += 1
                    await self._replace(worker)
                continue
            try:
                await self._work(worker, job)
            finally:
                self._release(job)
                # Until the next job, which may be a second away: the answer (the future's
                # result) is the request's, freed once its response is sent.
                job = None

    async def _work(self, worker: Worker, job: Pending) -> None:
        job.started = True
        self.queued -= 1
        if not worker.alive:
            self.stats.worker_deaths += 1
            await self._replace(worker)
        worker.busy = True
        began = time.monotonic()
        try:
            reply = await self._in_thread(worker.call, job.data, job.options, self.timeout)
        except (WorkerDied, WorkerTimeout) as error:
            worker.busy = False
            if isinstance(error, WorkerTimeout):
                self.stats.timeouts += 1
            else:
                self.stats.worker_deaths += 1
            self.stats.failed += 1
            log.error("worker %d: %s", worker.index, error)
            if not job.future.done():
                job.future.set_exception(error)
            job.data = b""
            await self._replace(worker)
            return
        worker.busy = False
        self.stats.seconds += (time.monotonic() - began - self.stats.seconds) * 0.1
        self.stats.done += 1
        if not job.future.done():
            if reply[0] == "ok":
                job.unsent = _answer_size(reply[1])
                self.reserved += job.unsent
                self.unsent += job.unsent
            job.future.set_result(reply)
        out_of_memory = reply[0] == "memory"
        job.data = b""
        del reply
        if out_of_memory:
            # What the failed allocation left behind (a grown heap, an arena) goes with the process.
            self.stats.out_of_memory += 1
            log.warning("worker %d ran out of memory; replacing it", worker.index)
            await self._replace(worker)
            return
        size = resident(worker.pid)
        if size is not None and worker.baseline is not None and self.worker_margin is not None \
                and size > worker.baseline + self.worker_margin:
            # Its request is answered; it keeps its memory (an arena grown for a large box)
            # until it goes, and its next request's reservation would not count it.
            self.stats.recycled += 1
            log.warning("worker %d kept %d MiB after its request, more than %d MiB over its %d MiB at start; "
                        "replacing it", worker.index, size >> 20, self.worker_margin >> 20, worker.baseline >> 20)
            await self._replace(worker)

    def health(self) -> dict[str, Any]:
        return {
            "workers": [{"pid": w.pid, "alive": w.alive, "busy": w.busy, "restarts": w.restarts} for w in self.workers],
            "pending": self.pending,
            "queued": self.queued,
            "capacity": self.capacity,
            "uploads": {"receiving": self.uploads, "bytes": self.upload_bytes, "bound": self.max_uploads,
                        "memory_bound": self.upload_memory},
            "done": self.stats.done,
            "failed": self.stats.failed,
            "worker_deaths": self.stats.worker_deaths,
            "timeouts": self.stats.timeouts,
            "refused": self.stats.refused,
            "abandoned": self.stats.abandoned,
            "out_of_memory": self.stats.out_of_memory,
            "recycled": self.stats.recycled,
            "memory": {"bound": self.memory_bound, "reserved": self.reserved, "unsent": self.unsent,
                       "waiting": self.waiting_for_memory, "worker_margin": self.worker_margin},
            "uptime_s": round(time.monotonic() - self.stats.started, 1),
        }


def _answer_size(answer: Any) -> int:
    """The bytes of a worker's answer: the cut-out, or the ID photo and its sheet."""
    if isinstance(answer, bytes):
        return len(answer)
    if isinstance(answer, tuple):
        return sum(len(part) for part in answer if isinstance(part, bytes))
    return 0
