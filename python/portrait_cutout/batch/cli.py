"""The portrait-main command line: arguments, the batch, and the exit status."""

from __future__ import annotations

import argparse
import glob
import os
import sys
import tempfile
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import TextIO

from portrait_cutout import codec, limits, request, version
from portrait_cutout.backends import BACKEND_CHOICES, BACKEND_HELP, installed_backends, resolve_backend
from portrait_cutout.request import COMMAND, Request
from portrait_cutout.runtime.resources import Plan, plan_pool, thread_shares
from portrait_cutout.runtime.stopping import Stop, checkpoint, kill_children

from .inputs import Found, Job, UsageError, collect, plan_jobs, to_a_file
from .local import ModelUnusable, run_local
from .progress import Progress
from .sizing import largest_photo
from .worker import LIMIT_OPTION, BatchRemover, Outcome, Settings, partial_pattern

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2
DEFAULT_MAX_MEGAPIXELS = limits.DEFAULT_MAX_MEGAPIXELS


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def megapixels(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of megapixels, got {text!r}") from None
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {text!r}")
    return value


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, got {text!r}") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be more than 0, got {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="portrait-main",
        description="Takes the background out of portrait photographs: the subject on pure white.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="image files, folders or glob patterns")
    parser.add_argument(
        "-o", "--output", required=True, metavar="OUTPUT",
        help="output folder (created if missing); with one input file, may be a file name",
    )
    request.add_arguments(parser.add_argument_group("the result"))
    parser.add_argument("--model", metavar="PATH", help="ONNX model file (default: the bundled modnet.onnx)")
    parser.add_argument(
        "--backend", choices=BACKEND_CHOICES, default="auto", help=BACKEND_HELP,
    )
    parser.add_argument(
        "--jobs", type=positive_int, metavar="N",
        help="worker processes (default: chosen from the cores, the memory and the photographs' size)",
    )
    parser.add_argument(
        "--threads", type=positive_int, metavar="T",
        help="inference threads per worker (default: the cores divided among the workers)",
    )
    parser.add_argument(
        "--scheduler", metavar="ADDRESS",
        help="run on the Dask cluster at ADDRESS (tcp://host:8786), or local:N for N local worker processes",
    )
    parser.add_argument("--recursive", action="store_true", help="search folders and ** patterns recursively")
    parser.add_argument("--skip-existing", action="store_true", help="leave outputs that already exist alone")
    parser.add_argument("--quiet", action="store_true", help="no progress bar and no notices")
    parser.add_argument(
        LIMIT_OPTION, type=megapixels, default=DEFAULT_MAX_MEGAPIXELS, metavar="MP",
        help=f"refuse photographs and results of more megapixels, and those that need more memory than "
        f"is available (default {DEFAULT_MAX_MEGAPIXELS:.0f}; 0: no limit and no memory check)",
    )
    parser.add_argument(
        "--watch", action="store_true",
        help="a hot folder: the photographs in the INPUT folders whose results are missing, then each new "
        "one as it arrives, until Ctrl-C (needs the watch extra)",
    )
    parser.add_argument(
        "--poll", type=seconds, metavar="SECONDS",
        help="with --watch, look for new files every SECONDS instead of being told (for network shares)",
    )
    return parser


@dataclass
class Batch:
    """A command line checked and planned, before any work: what runs, and where."""

    found: Found
    jobs: list[Job]  # what runs
    settings: Settings
    pool: Plan | None  # this machine's workers; None: a cluster's
    skipped: list[Job] = field(default_factory=list)  # --skip-existing: outputs found before anything started


def check_formats(req: Request, jobs: list[Job], to_file: bool) -> None:
    """The request's rules, for the format of each result (refused once per format)."""
    if to_file:
        choose = request.extensions_as("name the output {}")
    else:
        choose = request.formats_as("give --format {}")
    seen: set[str] = set()
    for job in jobs:
        extension = os.path.splitext(job.target)[1].lower()
        if extension in seen:
            continue
        seen.add(extension)
        found = codec.format_named(extension)
        if found is None:
            raise UsageError(f"results cannot be written as {extension or 'files without an extension'} "
                             f"({job.target!r}): {request.formats_as('give --format {}')(list(codec.FORMATS.values()))}")
        problem = req.refusal(COMMAND, found.name, choose, backend="auto")
        if problem:
            raise UsageError(problem)


def result_format(req: Request) -> str | None:
    """The format a folder's results are written in; None: each keeps its photograph's.
    An ID photo is a JPEG (or a PNG, when transparent), whatever the photograph's format."""
    return req.id_photo_format(None) if req.id_photo is not None else req.format


def check_arrivals(req: Request, named: str | None) -> None:
    """The request's rules for a watch's results, whose photographs are not known in advance:
    in the format named, or else in any photograph's (which each result keeps). A photograph
    in another format (PGM, say), there now or arriving, fails alone, as a result of its
    format is refused."""
    choose = request.formats_as("give --format {}")
    if named is None:
        formats = [f for f in codec.FORMATS.values() if "colour" in f.holds]
    else:
        formats = [codec.format_named(named)]
    for found in formats:
        assert found is not None  # --format's value was checked as parsed
        problem = req.refusal(COMMAND, found.name, choose, backend="auto")
        if problem and named is None:
            raise UsageError(f"with --watch, a photograph of any format may arrive, and its result keeps that "
                             f"format: {problem}")
        if problem:
            raise UsageError(problem)


def prepare(args: argparse.Namespace) -> Batch:
    """Everything that can be refused, refused before anything is written or loaded: UsageError.
    With --watch, the photographs there now are the batch's jobs (the watch decides which it
    does), and the pool is sized for what is to come."""
    if args.scheduler is not None and args.jobs is not None:
        raise UsageError("--jobs and --scheduler exclude each other: local:N gives the number of local workers")
    if args.poll is not None and not args.watch:
        raise UsageError("--poll sets how often --watch looks: it needs --watch")
    req = Request.from_arguments(args)  # each value was parsed by its argument's type
    if args.watch:
        from .watch import check_watch

        check_watch(args)
    found = collect(args.inputs, args.recursive, args.output)
    to_file = not args.watch and to_a_file(found, args.output)
    if to_file:
        try:
            req.target_format(args.output, COMMAND)
        except ValueError as error:
            raise UsageError(str(error)) from None
    named = result_format(req)
    # A watched folder may be empty to begin with.
    jobs = plan_jobs(found, args.output, None if to_file else named) if found.photos or not args.watch else []
    problem = req.refusal(COMMAND, None, backend=args.backend)
    if problem:
        raise UsageError(problem)
    if args.watch:
        check_arrivals(req, named)
    else:
        check_formats(req, jobs, to_file)
    # Decided here, before the pool is sized or any model loaded: a rerun over finished outputs
    # starts nothing. (The worker looks again, for outputs that appear meanwhile.) A watch
    # decides from what its results were made of.
    # A watch writes a photograph's result again when the photograph has changed.
    skip_existing = args.skip_existing and not args.watch
    skipped = [job for job in jobs if os.path.exists(job.target)] if skip_existing else []
    if skipped:
        jobs = [job for job in jobs if not os.path.exists(job.target)]
    if args.backend != "auto" and args.backend not in installed_backends():
        raise UsageError(f"the {args.backend} backend is not installed (pip install {args.backend})")

    threads = args.threads
    max_pixels = round(args.max_megapixels * 1e6) or None
    pool: Plan | None = None
    workers: int | None  # the cut-outs that run at once on this machine
    if args.scheduler is None:
        largest = largest_photo([job.source for job in jobs])
        need = limits.memory_need(req, largest.width, largest.height) if largest else limits.box_need(req)
        photos = len(jobs)
        if args.watch:
            from .watch import ASSUMED_PHOTO, POOL_PHOTOS

            need, photos = max(need, limits.memory_need(req, *ASSUMED_PHOTO)), POOL_PHOTOS
        pool = plan_pool(photos, need, resolve_backend(args.backend), jobs=args.jobs, threads=args.threads)
        threads, workers = pool.threads[0], pool.jobs
    else:
        from .cluster import ClusterUnavailable, local_workers

        try:
            workers = local_workers(args.scheduler)  # None: a remote cluster, whose memory is not known here
        except ClusterUnavailable as error:
            raise UsageError(str(error)) from None
        # A remote cluster's machines are not this one: ONNX Runtime's default there. Local
        # workers all get the same count, so that they give the same bytes.
        if workers is not None:
            threads = threads or thread_shares(workers)[-1]
    what = f"--size {request.show_size(req.size)}" + (" with --exact" if req.exact else "")
    refusal = limits.box_refusal(req, what, max_pixels, LIMIT_OPTION, workers if max_pixels else None)
    if refusal is not None:
        raise UsageError(refusal)
    settings = Settings(model=args.model, request=req, threads=threads, skip_existing=skip_existing,
                        max_pixels=max_pixels, backend=args.backend)
    return Batch(found, jobs, settings, pool, skipped)


def remove_leftovers(jobs: Iterable[Job]) -> None:
    """Partial files of workers that died or were killed while writing (a retried task wrote
    the result)."""
    for job in jobs:
        for path in glob.glob(partial_pattern(job.target)):
            try:
                os.remove(path)
            except OSError:
                pass


def first_missing(folder: str) -> str | None:
    """The outermost of the folder and its parents that does not exist yet: what makedirs makes."""
    missing = None
    path = os.path.abspath(folder)
    while not os.path.exists(path):
        missing, path = path, os.path.dirname(path)
    return missing


def remove_empty_folders(folder: str) -> None:
    """The folder and the folders in it that hold nothing, deepest first (nothing was written)."""
    for path, _, _ in sorted(os.walk(folder), key=lambda entry: -len(entry[0])):
        try:
            os.rmdir(path)
        except OSError:  # not empty
            pass


def prepare_output(folder: str) -> str | None:
    """Creates the output folder and tries writing in it, before any photograph is processed;
    why it cannot be used, or None."""
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        return f"cannot create the output folder {folder!r}: {error.strerror}"
    try:
        descriptor, probe = tempfile.mkstemp(prefix=".portrait-main-", dir=folder)
    except OSError as error:
        return f"cannot write in the output folder {folder!r}: {error.strerror}"
    os.close(descriptor)
    os.remove(probe)
    return None


def message_stream() -> TextIO:
    """stderr for the command's own lines, on a descriptor of its own: the workers' decoders
    write to descriptor 2, which is silenced while they run in this process."""
    try:
        descriptor = os.dup(sys.stderr.fileno())
    except (AttributeError, OSError, ValueError):  # not a file (an in-process caller's capture)
        return sys.stderr
    return os.fdopen(descriptor, "w", buffering=1, encoding=sys.stderr.encoding, errors="backslashreplace")


def main(argv: list[str] | None = None) -> int:
    stop = Stop()
    with stop.watching():  # first: from here on no signal is lost (portrait_cutout.runtime.signals)
        parser = build_parser()
        args = parser.parse_args(argv)
        checkpoint("parsed")
        status = run(parser, args, stop)
    return stop.status(status)


def usage_error(parser: argparse.ArgumentParser, message: str) -> int:
    parser.print_usage(sys.stderr)
    print(f"portrait-main: error: {message}", file=sys.stderr)
    return EXIT_USAGE


def run(parser: argparse.ArgumentParser, args: argparse.Namespace, stop: Stop) -> int:
    try:
        batch = prepare(args)
    except UsageError as error:
        return usage_error(parser, str(error))
    if args.watch:
        from .watch import run_watch

        return run_watch(args, batch, stop)
    found, jobs, settings, pool = batch.found, batch.jobs, batch.settings, batch.pool
    try:
        # Several workers load their own models, at once: none is needed here; nor when
        # everything is skipped.
        remover = BatchRemover(settings) if jobs and (pool is None or pool.jobs == 1) else None
    except Exception as error:
        print(f"portrait-main: error: cannot use the model: {error}", file=sys.stderr)
        return EXIT_USAGE

    progress = Progress(len(jobs) + len(batch.skipped), quiet=args.quiet, stream=message_stream())
    if not args.quiet:
        for path in found.ignored:
            progress.report(f"ignored: {path} (not an image file name)")
        if found.left_out is not None:
            progress.report(f"ignored: {found.left_out} (the output folder, inside the inputs)")

    def on_outcome(outcome: Outcome) -> None:
        with stop.reporting:
            if outcome.status == "failed":
                progress.report(f"failed: {outcome.source}: {outcome.reason}")
            elif outcome.notice and not args.quiet:
                progress.report(f"notice: {outcome.source}: {outcome.notice}")
            progress.update(outcome.status)

    def abort(signum: int) -> None:  # holding stop.reporting
        kill_children()
        remove_leftovers(jobs)
        progress.summary(not_started=len(jobs) - stop.started, abandoned=stop.started - progress.done)
        os._exit(128 + signum)

    stop.abort = abort
    for job in batch.skipped:
        on_outcome(Outcome("skipped", job.source, job.target))
    folder = (os.path.dirname(args.output) or os.curdir) if to_a_file(found, args.output) else args.output
    made = first_missing(folder)  # and so taken away again if nothing is written in it
    refusal = prepare_output(folder)
    if refusal is not None:
        print(f"portrait-main: error: {refusal}", file=sys.stderr)
        return EXIT_USAGE
    if jobs and pool is None:
        from .cluster import ClusterUnavailable, run_cluster

        try:
            run_cluster(args.scheduler, jobs, settings, on_outcome, stop)
        except ClusterUnavailable as error:
            print(f"portrait-main: error: {error}", file=sys.stderr)
            if made:
                remove_empty_folders(made)
            return EXIT_USAGE
    elif jobs:
        assert pool is not None
        try:
            run_local(remover, jobs, pool.jobs, settings, on_outcome, stop, pool.threads)
        except ModelUnusable as error:
            print(f"portrait-main: error: cannot use the model: {error}", file=sys.stderr)
            if made:
                remove_empty_folders(made)
            return EXIT_USAGE
    with stop.reporting:
        remove_leftovers(jobs)
        if made and not progress.counts["written"]:
            remove_empty_folders(made)
        if stop.decide():
            progress.summary(not_started=len(jobs) - stop.started)
            return stop.exit_status
        progress.summary()
    checkpoint("ended")
    return EXIT_FAILED if progress.counts["failed"] else EXIT_OK
