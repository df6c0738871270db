"""--watch: a hot folder. The photographs already in the folders whose results are missing,
then each new one as it arrives complete, on a pool of workers that stays up, until Ctrl-C or
SIGTERM.

Two threads: the watcher (file events, completeness, what to do with each file) puts jobs in a
feed; the main thread runs the pool on the feed and takes the outcomes. A photograph is done
again when its content changes (size, time or inode differ, and then its SHA-256); a file that
is only touched keeps its result.
"""

from __future__ import annotations

import argparse
import errno
import os
import sys
import threading
from collections.abc import Callable, Iterable
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any

from portrait_cutout.errors import EXIT_FAILED, EXIT_USAGE
from portrait_cutout.runtime.stopping import Stop, checkpoint, kill_children
from portrait_cutout.runtime.workerstart import remove_temporary_folder

from . import outputs, plan
from .arrivals import TICK, Settling, file_state, ignore_lease_breaks, polled_changes
from .feed import Feed
from .inputs import Job, UsageError, collect, is_image_name
from .ledger import Done, Ledger, content_hash
from .local import WORKER_DIED, ModelUnusable, run_local
from .progress import Progress
from .worker import BatchRemover, Outcome

if TYPE_CHECKING:
    from portrait_cutout.request import Request

    from .plan import Batch

FULL = {os.strerror(errno.ENOSPC), os.strerror(errno.EDQUOT)}


class Fatal(Exception):
    """The watch cannot go on (the output folder has gone, or is full)."""


@dataclass
class _Arrival:
    job: Job
    result: str  # the result's path in the output folder
    state: tuple[int, int, int]
    sha256: str
    retried: bool = False


@dataclass
class _Root:
    given: str  # as on the command line: the sources are named from it
    path: str  # absolute, as the file events name it


class HotFolder:
    """What the watch knows and decides; its methods run on the watcher thread (`changes`,
    `tick`, `consider`) and on the main thread (`outcome`)."""

    def __init__(
        self, roots: list[str], output: str, *, recursive: bool, fmt: str | None, feed: Feed, stop: Stop,
        progress: Progress, quiet: bool = False, request: Request | None = None,
        on_report: Callable[[Outcome], None] | None = None,
    ) -> None:
        self.roots = [_Root(root, os.path.abspath(root)) for root in roots]
        self.output = output
        self._output_real = os.path.realpath(output)
        self._output_id = identity(output)
        self._root_ids = [identity(root) for root in roots]
        self.recursive = recursive
        self.extension = None if fmt is None else "." + fmt.lower().lstrip(".")
        self.feed = feed
        self.stop = stop
        self.progress = progress
        self.quiet = quiet
        self.request = request  # each result's format checked against it, as a batch's are
        self.on_report = on_report  # each photograph's last outcome (--json), a retried one's once
        self._refusals: dict[str, str | None] = {}  # by the result's extension
        self.ledger = Ledger(output)
        self.settling = Settling()
        self.fatal: str | None = None
        self._lock = threading.Lock()
        self._in_flight: dict[str, _Arrival] = {}  # by source
        self._again: set[str] = set()  # changed while in flight: looked at once it is done
        self._owners: dict[str, str] = {}  # result -> the source it belongs to in this run
        self._failed: dict[str, tuple[tuple[int, int, int], str]] = {}  # reported once per content
        self._at_start: set[str] = set()  # found by the first scan, not yet looked at
        self._ready = False  # the watch is set up and the first scan done
        self._started = False  # the pool's workers have all started
        self.dropped: list[Job] = []  # not started: the watch stopped for good

    # -- the output folder ---------------------------------------------------------------------

    def check_folders(self) -> None:
        """The folders must be the ones the watch began with: an output folder gone (or made
        again, or its disk unmounted) stops the watch rather than writing elsewhere, and a
        watched folder gone would never again tell of an arrival."""
        if identity(self.output) != self._output_id:
            raise Fatal(f"the output folder {self.output!r} has gone (removed, or its disk unmounted): the watch stops")
        for root, known in zip(self.roots, self._root_ids):
            if identity(root.given) != known:
                raise Fatal(f"the watched folder {root.given!r} has gone (removed, or its disk unmounted): "
                            "the watch stops")

    # -- names --------------------------------------------------------------------------------

    def source_of(self, path: str) -> str | None:
        """The photograph a file event names, as the batch would name it; None for a file that
        is not one (another extension, a hidden or temporary name, a result)."""
        for root in self.roots:
            relative = os.path.relpath(path, root.path)
            if relative == os.curdir or relative.startswith(os.pardir + os.sep) or relative == os.pardir:
                continue
            parts = relative.split(os.sep)
            if any(part.startswith(".") for part in parts) or (len(parts) > 1 and not self.recursive):
                return None
            if self._is_output(path):
                return None
            return os.path.join(root.given, relative)
        return None

    def _takes_folder(self, path: str) -> bool:
        return not self._is_output(path) and self.source_of(os.path.join(path, "photo")) is not None

    def _is_output(self, path: str) -> bool:
        real = os.path.realpath(path)
        return real == self._output_real or real.startswith(self._output_real + os.sep)

    def _job(self, source: str) -> Job:
        for root in self.roots:
            relative = os.path.relpath(source, root.given)
            if not relative.startswith(os.pardir):
                break
        target = os.path.join(self.output, relative)
        if self.extension is not None:
            target = os.path.splitext(target)[0] + self.extension
        return Job(source, target)

    # -- the watcher thread -------------------------------------------------------------------

    def scan(self) -> None:
        """The photographs in the folders now: each is looked at as if it had just arrived,
        with its existing result taken as done (--skip-existing)."""
        found = collect([root.given for root in self.roots], self.recursive, self.output)
        for path, _ in found.photos:
            source = self.source_of(os.path.abspath(path))
            if source is not None:
                self._at_start.add(source)
                self.settling.changed(source)

    def changes(self, changes: Iterable[tuple[Any, str]]) -> None:
        """File events: each file named is looked at until it is complete."""
        from watchfiles import Change

        for change, path in changes:
            if change == Change.deleted:
                source = self.source_of(path)
                if source is not None:
                    self.settling.gone(source)
                continue
            if os.path.isdir(path):
                # A folder made or moved in: files written in it before its own watch was set up
                # have no events of their own.
                if self.recursive and self._takes_folder(path):
                    for folder, dirs, files in os.walk(path):
                        dirs[:] = [name for name in dirs if not self._is_output(os.path.join(folder, name))]
                        for name in files:
                            self._changed(os.path.join(folder, name))
                continue
            self._changed(path)

    def _changed(self, path: str) -> None:
        source = self.source_of(path)
        if source is not None and is_image_name(source):
            self.settling.changed(source)

    def tick(self) -> None:
        self.check_folders()
        for source in self.settling.complete():
            self.consider(source)

    def consider(self, source: str) -> None:
        """A complete file: a job for it, unless its result is there from the same content,
        or it failed before as it is."""
        self.check_folders()
        state = file_state(source)
        if state is None:
            return
        job = self._job(source)
        result = os.path.relpath(job.target, self.output)
        with self._lock:
            at_start = source in self._at_start
            self._at_start.discard(source)
            if source in self._in_flight:
                self._again.add(source)
                return
            owner = self._owners.setdefault(result, source)
            done = self.ledger.get(result)
            failed = self._failed.get(source)
        if owner != source:
            self._fail_once(source, state, f"its result {job.target} is already {owner}'s")
            return
        refusal = self._refusal(job)
        if refusal is not None:
            self._fail_once(source, state, refusal)
            return
        exists = os.path.exists(job.target)
        if done is not None and exists and done.state == state:
            return  # nothing new: its attributes changed, or it was opened for writing and left
        if failed is not None and failed[0] == state:
            return
        if done is None and exists and at_start:
            self.ledger.record(result, Done(*state, None), keep=False)
            return
        try:
            sha256 = content_hash(source)
        except OSError:
            return  # gone again, or not readable yet: an event follows a change
        if done is not None and exists and done.sha256 == sha256:
            try:
                self.ledger.record(result, Done(*state, sha256))  # touched only
            except OSError as error:
                raise Fatal(f"cannot write in the output folder {self.output!r}: {error.strerror}: "
                            "the watch stops") from None
            return
        if failed is not None and failed[1] == sha256:
            with self._lock:
                self._failed[source] = (state, sha256)
            return
        with self._lock:
            self._in_flight[source] = _Arrival(job, result, state, sha256)
        if not self.feed.put(job):
            with self._lock:
                del self._in_flight[source]

    def _refusal(self, job: Job) -> str | None:
        """Why the request cannot be written in this result's format, or None."""
        if self.request is None:
            return None
        extension = os.path.splitext(job.target)[1].lower()
        if extension not in self._refusals:
            try:
                plan.check_formats(self.request, [job], to_file=False)
                self._refusals[extension] = None
            except UsageError as error:
                self._refusals[extension] = str(error)
        return self._refusals[extension]

    def _fail_once(self, source: str, state: tuple[int, int, int], reason: str) -> None:
        with self._lock:
            if self._failed.get(source, (None,))[0] == state:
                return
            self._failed[source] = (state, "")
        with self.stop.reporting:
            self.progress.report(f"failed: {source}: {reason}")
            self.progress.update("failed")

    # -- the workers starting -------------------------------------------------------------------

    def workers_started(self) -> None:
        """Each worker has started, its model loaded and run once (portrait_cutout.worker), so
        that the first photograph to arrive does not wait for it."""
        with self._lock:
            self._started = True
        self._announce()

    def ready(self) -> None:
        """The watch is set up and the first scan's photographs are under way."""
        with self._lock:
            self._ready = True
        self._announce()

    def _announce(self) -> None:
        with self._lock:
            if not self._ready or not self._started:
                return
            self._ready = False  # once
        if not self.quiet:
            with self.stop.reporting:
                folders = ", ".join(root.given for root in self.roots)
                self.progress.report(f"watching {folders} for photographs (Ctrl-C stops)")
        checkpoint("watching")

    # -- the main thread ----------------------------------------------------------------------

    def outcome(self, outcome: Outcome) -> None:
        with self._lock:
            arrival = self._in_flight.get(outcome.source)
        if arrival is None:
            return
        if outcome.status == "failed" and outcome.reason == WORKER_DIED:
            outputs.remove_leftovers([arrival.job])
            # A dying worker takes the pool's other photographs with it: each is tried again once.
            if not arrival.retried:
                arrival.retried = True
                if self.feed.put(arrival.job):
                    return
        with self._lock:
            del self._in_flight[outcome.source]
            again = outcome.source in self._again
            self._again.discard(outcome.source)
        if again:
            self.settling.changed(outcome.source)
        lines = []
        if outcome.status == "written":
            try:
                self.ledger.record(arrival.result, Done(*arrival.state, arrival.sha256))
            except OSError as error:
                self.fail(f"cannot write in the output folder {self.output!r}: {error.strerror}: the watch stops")
            if not self.quiet:
                lines.append(f"written: {outcome.source} -> {outcome.target}")
            if outcome.notice and not self.quiet:
                lines.append(f"notice: {outcome.source}: {outcome.notice}")
        else:
            with self._lock:
                self._failed[outcome.source] = (arrival.state, arrival.sha256)
            lines.append(f"failed: {outcome.source}: {outcome.reason}")
        with self.stop.reporting:
            if self.on_report is not None:
                self.on_report(outcome)
            for line in lines:
                self.progress.report(line)
            self.progress.update(outcome.status)
        if outcome.status == "failed" and any(reason in outcome.reason for reason in FULL):
            self.fail(f"the output folder {self.output!r} is full: the watch stops (what arrives meanwhile "
                      "is done when it is started again)")
        try:
            self.check_folders()
        except Fatal as error:
            self.fail(str(error))

    def fail(self, message: str) -> None:
        """Stops the watch for good: the photographs in progress are finished, no more are started."""
        with self._lock:
            if self.fatal is not None:
                return
            self.fatal = message
        self.dropped = self.feed.close(discard=True)

    # -- after a second signal ----------------------------------------------------------------

    def abandon(self, end_workers: Callable[[], None]) -> tuple[int, int]:
        """Ends the workers (end_workers), then removes the partial files of the photographs in
        progress; (not started, abandoned) as they were before: the outcomes of the workers as
        they die (each tried again, or no longer in progress) must not count."""
        with self._lock:
            jobs = [arrival.job for arrival in self._in_flight.values()]
        waiting = self.feed.waiting()
        counts = self.not_started(), sum(job not in waiting for job in jobs)
        end_workers()
        outputs.remove_leftovers(jobs)
        return counts

    def not_started(self) -> int:
        """The photographs put in and not started."""
        return len(self.feed.waiting()) + len(self.dropped)


def identity(folder: str) -> tuple[int, int] | None:
    try:
        info = os.stat(folder)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def watch_thread(hot: HotFolder, poll: float | None, halt: threading.Event) -> None:
    """The watcher: sets up the watch, scans the folders, then follows the events until the
    watch stops; closes the feed when it ends."""
    import watchfiles

    changes: Any = None
    try:
        if poll is None:
            changes = watchfiles.watch(
                *(root.path for root in hot.roots), watch_filter=None, stop_event=halt, rust_timeout=round(TICK * 1000),
                yield_on_timeout=True, raise_interrupt=False, recursive=hot.recursive, ignore_permission_denied=True,
            )
        else:
            polled = polled_changes([root.path for root in hot.roots], hot.recursive, hot._takes_folder, poll, halt)
            changes = ({(watchfiles.Change[kind], path) for kind, path in batch} for batch in polled)
        first = next(changes)  # the watch is set up: from here on no arrival is missed
        hot.scan()
        hot.changes(first)
        hot.tick()
        hot.ready()
        for batch in changes:
            if hot.stop.requested or hot.fatal is not None:
                break
            hot.changes(batch)
            hot.tick()
    except Fatal as error:
        hot.fail(str(error))
    except Exception as error:  # the folders cannot be watched any more: said, and the watch stops
        hot.fail(f"cannot watch {', '.join(root.given for root in hot.roots)}: {error}")
    finally:
        hot.feed.close()
        if changes is not None:
            changes.close()


def run_watch(args: argparse.Namespace, batch: Batch, stop: Stop) -> int:
    """The watch, once the command line has been checked and the pool planned as for a batch."""
    # Each worker starts before the watch says it is watching: its model loaded and run once.
    settings, pool = replace(batch.settings, warm_up=True), batch.pool
    assert pool is not None
    try:
        remover = BatchRemover(settings) if pool.jobs == 1 else None
    except Exception as error:
        print(f"portrait-main: error: cannot use the model: {error}", file=sys.stderr)
        return EXIT_USAGE
    made = plan.first_missing(args.output)  # and so taken away again if nothing is written in it
    refusal = outputs.prepare_output(args.output)
    if refusal is not None:
        print(f"portrait-main: error: {refusal}", file=sys.stderr)
        return EXIT_USAGE

    stream = outputs.message_stream()
    progress = Progress(0, quiet=True, stream=stream)  # no bar: the count to come is not known
    if not args.quiet and batch.found.left_out is not None:
        progress.report(f"ignored: {batch.found.left_out} (the output folder, inside the inputs)")
    feed = Feed()
    hot = HotFolder(args.inputs, args.output, recursive=args.recursive, fmt=plan.result_format(settings.request),
                    feed=feed, stop=stop, progress=progress, quiet=args.quiet, request=settings.request,
                    on_report=outputs.print_json if args.json else None)
    halt = threading.Event()

    def abort(signum: int) -> None:  # holding stop.reporting
        not_started, abandoned = hot.abandon(kill_children)
        progress.summary(not_started=not_started, abandoned=abandoned)
        remove_temporary_folder()  # os._exit skips multiprocessing's own clean-up
        os._exit(128 + signum)

    stop.abort = abort
    ignore_lease_breaks()
    watcher = threading.Thread(target=watch_thread, args=(hot, args.poll, halt), name="watcher", daemon=True)
    watcher.start()
    try:
        run_local(remover, feed, pool.jobs, settings, hot.outcome, stop, pool.threads, on_ready=hot.workers_started)
    except ModelUnusable as error:
        feed.close(discard=True)
        print(f"portrait-main: error: cannot use the model: {error}", file=stream)
        return EXIT_USAGE
    finally:
        halt.set()
        watcher.join()
        if made and not progress.counts["written"]:
            outputs.remove_empty_folders(made)
    with stop.reporting:
        if hot.fatal:
            print(f"portrait-main: error: {hot.fatal}", file=stream, flush=True)
        if stop.decide():
            progress.summary(not_started=hot.not_started())
            return stop.exit_status
        progress.summary(not_started=hot.not_started())
    checkpoint("ended")
    return EXIT_FAILED


__all__ = ["HotFolder", "run_watch"]
