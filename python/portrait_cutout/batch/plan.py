"""What a batch or a watch will do, decided before any work: the command line checked
against the request's rules, the photographs and their results, the pool that runs them.
Everything that can be refused is refused here (UsageError), before anything is written or
any model loaded."""

from __future__ import annotations

import argparse
import os
from dataclasses import dataclass, field

from portrait_cutout import codec, limits, request
from portrait_cutout.codec import is_image_name
from portrait_cutout.backends import installed_backends, not_installed, resolve_backend
from portrait_cutout.errors import install_hint
from portrait_cutout.grammar import show_size
from portrait_cutout.models.catalogue import FACE_MODELS
from portrait_cutout.models.locate import Located, find, find_all
from portrait_cutout.request import Request
from portrait_cutout.runtime.resources import ASSUMED_PHOTO, POOL_PHOTOS, Plan, plan_pool, thread_shares

from .arguments import COMMAND, from_arguments
from .inputs import Found, Job, UsageError, collect, is_image_name, plan_jobs, to_a_file
from .sizing import largest_photo
from .videos import plan_videos, split_videos
from .worker import LIMIT_OPTION, Settings, is_done



@dataclass
class Batch:
    """A command line checked and planned, before any work: what runs, and where."""

    found: Found
    jobs: list[Job]  # what runs
    settings: Settings
    pool: Plan | None  # this machine's workers; None: a cluster's
    skipped: list[Job] = field(default_factory=list)  # --skip-existing: outputs found before anything started
    videos: list[Job] = field(default_factory=list)  # clips, cut out in this process after the photographs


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
    return req.id_photo_format() if req.id_photo is not None else req.format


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


def check_watch(args: argparse.Namespace) -> None:
    """What --watch takes, refused before anything starts (the request's own rules are the
    batch's)."""
    if args.scheduler is not None:
        raise UsageError("--watch runs its own pool of workers on this machine: not with --scheduler")
    for item in args.inputs:
        if not os.path.exists(item):
            raise UsageError(f"--watch watches folders: {item!r} does not exist (create it first)")
        if not os.path.isdir(item):
            raise UsageError(f"--watch watches folders: {item!r} is a file")
        if os.path.realpath(item) == os.path.realpath(args.output):
            raise UsageError(f"the output folder {args.output!r} cannot be a watched folder (a subfolder of it can)")
    if is_image_name(args.output) and not os.path.isdir(args.output):
        raise UsageError(f"-o {args.output!r} names a file: --watch writes into a folder")
    if os.path.exists(args.output) and not os.path.isdir(args.output):
        raise UsageError(f"output {args.output!r} exists and is not a folder")
    try:
        import watchfiles  # noqa: F401
    except ImportError:
        raise UsageError(f"--watch needs the watchfiles package: {install_hint('watch')}") from None


def first_missing(folder: str) -> str | None:
    """The outermost of the folder and its parents that does not exist yet: what makedirs makes."""
    missing = None
    path = os.path.abspath(folder)
    while not os.path.exists(path):
        missing, path = path, os.path.dirname(path)
    return missing


def prepare(args: argparse.Namespace) -> Batch:
    """Everything that can be refused, refused before anything is written or loaded: UsageError.
    With --watch, `prepare_watch`'s plan."""
    if args.scheduler is not None and args.jobs is not None:
        raise UsageError("--jobs and --scheduler exclude each other: local:N gives the number of local workers")
    if args.poll is not None and not args.watch:
        raise UsageError("--poll sets how often --watch looks: it needs --watch")
    req = from_arguments(args)  # each value was parsed by its argument's type
    if args.watch:
        return prepare_watch(args, req)
    found = collect(args.inputs, args.recursive, args.output)
    to_file = to_a_file(found, args.output)
    maybe = [(path, rel) for path, rel in found.photos if not is_image_name(path)]
    photos, videos = split_videos(maybe) if maybe else ([], [])
    if videos:
        taken = {path for path, _ in videos}
        found.photos = [item for item in found.photos if item[0] not in taken]
    video_jobs = plan_videos(videos, args.output, to_file, req) if videos else []
    if to_file and not video_jobs:
        try:
            req.target_format(args.output, COMMAND)
        except ValueError as error:
            raise UsageError(str(error)) from None
    jobs = plan_jobs(found, args.output, None if to_file else result_format(req)) \
        if found.photos or not video_jobs else []
    _check_request(req, args.backend)
    check_formats(req, jobs, to_file)
    # Decided here, before the pool is sized or any model loaded: a rerun over finished outputs
    # starts nothing. (The worker looks again, for outputs that appear meanwhile.)
    # An ID photo is done when its sheet is there too (one asked for): a missing half is made.
    skipped: list[Job] = []
    if args.skip_existing:
        done = [is_done(job.target, req) for job in jobs]
        skipped = [job for job, finished in zip(jobs, done) if finished]
        jobs = [job for job, finished in zip(jobs, done) if not finished]
    _check_backend(args.backend)

    threads = args.threads
    pool: Plan | None = None
    workers: int | None  # the cut-outs that run at once on this machine
    if args.scheduler is None:
        pool = _local_pool(args, req, jobs, len(jobs))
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
    return _planned(args, req, found, jobs, pool, threads=threads, workers=workers,
                    skip_existing=args.skip_existing, skipped=skipped, videos=video_jobs)


def prepare_watch(args: argparse.Namespace, req: Request) -> Batch:
    """A watch's plan: the photographs there now are its jobs (the watch decides which it
    does), and the pool is sized for what is to come."""
    check_watch(args)
    found = collect(args.inputs, args.recursive, args.output)
    named = result_format(req)
    jobs = plan_jobs(found, args.output, named) if found.photos else []  # a watched folder may be empty to begin with
    _check_request(req, args.backend)
    check_arrivals(req, named)
    _check_backend(args.backend)
    pool = _local_pool(args, req, jobs, POOL_PHOTOS, limits.memory_need(req, *ASSUMED_PHOTO))
    # Nothing skipped up front: a watch decides from what its results were made of, and writes
    # a photograph's result again when the photograph has changed.
    return _planned(args, req, found, jobs, pool, threads=pool.threads[0], workers=pool.jobs,
                    skip_existing=False, skipped=[])


def _check_request(req: Request, backend: str) -> None:
    problem = req.refusal(COMMAND, None, backend=backend)
    if problem:
        raise UsageError(problem)


def _check_backend(backend: str) -> None:
    if backend != "auto" and backend not in installed_backends():
        raise UsageError(not_installed(backend))


def _local_pool(args: argparse.Namespace, req: Request, jobs: list[Job], photos: int, need_at_least: int = 0) -> Plan:
    """This machine's workers for `photos` photographs, each cut-out needing what the largest
    of the jobs needs, and at least `need_at_least` bytes."""
    largest = largest_photo([job.source for job in jobs])
    need = limits.memory_need(req, largest.width, largest.height) if largest else limits.box_need(req)
    need = max(need, need_at_least)
    return plan_pool(photos, need, resolve_backend(args.backend), jobs=args.jobs, threads=args.threads)


def _planned(
    args: argparse.Namespace, req: Request, found: Found, jobs: list[Job], pool: Plan | None, *,
    threads: int | None, workers: int | None, skip_existing: bool, skipped: list[Job],
    videos: list[Job] | None = None,
) -> Batch:
    """The batch, once the size of every cut-out has been checked against the limit and the
    memory of the cut-outs that run at once (`workers`; None: not known here)."""
    max_pixels = round(args.max_megapixels * 1e6) or None
    what = f"--size {show_size(req.size)}" + (" with --exact" if req.exact else "")
    refusal = limits.box_refusal(req, what, max_pixels, LIMIT_OPTION, workers if max_pixels else None)
    if refusal is not None:
        raise UsageError(refusal)
    remote = pool is None and workers is None
    model = args.model if (remote and not videos) or not (jobs or videos or args.watch) else locate_models(args, req)
    settings = Settings(model=model, request=req, threads=threads, skip_existing=skip_existing,
                        max_pixels=max_pixels, backend=args.backend, models=args.models)
    return Batch(found, jobs, settings, pool, skipped, videos or [])


def locate_models(args: argparse.Namespace, req: Request) -> Located:
    """The matting model found once, here, for every worker (a download, its progress shown
    unless --quiet, happens once); for ID photos the face models too. ModelError when one
    cannot be had. (A remote cluster's workers find their own.)"""
    located = find(args.model, args.models, progress=not args.quiet)
    if req.id_photo is not None:
        find_all(FACE_MODELS, args.models, progress=not args.quiet)
    return located
