"""The portrait-main command line: its arguments, the run of the batch (or of the watch) that
plan.py planned, and the exit status."""

from __future__ import annotations

import argparse
import os
import sys

from portrait_cutout import limits, version
from portrait_cutout.commandline import CommandParser
from portrait_cutout.backends import BACKEND_CHOICES, BACKEND_HELP
from portrait_cutout.errors import EXIT_FAILED, EXIT_OK, EXIT_USAGE
from portrait_cutout.models.contract import ModelError
from portrait_cutout.models.locate import MODEL_HELP, MODELS_HELP
from portrait_cutout.runtime.stopping import Stop, checkpoint, kill_children
from portrait_cutout.runtime.workerstart import remove_temporary_folder

from .arguments import add_arguments
from .inputs import UsageError, to_a_file
from .local import ModelUnusable, run_local
from .outputs import message_stream, prepare_output, print_json, remove_empty_folders, remove_leftovers
from .plan import first_missing, prepare
from .progress import Progress
from .videos import DURATION_OPTION
from .worker import LIMIT_OPTION, BatchRemover, Outcome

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


# Each way to run the command, one line each, at the top of --help: a new user finds the service,
# the models and video here rather than in the README. (Within 100 columns: shown as written.)
DESCRIPTION = """\
Takes the background out of portrait photographs: the subject on pure white.

modes:
  photographs  the default: image files, folders and glob patterns cut out on this machine's cores
  hot folder   --watch: the photographs of the INPUT folders, then each new one as it arrives
  cluster      --scheduler ADDRESS: the same batch on the workers of a Dask cluster
  video        a clip as INPUT (clip.mp4 -o clip.webm): cut out frame by frame, its sound kept
  service      portrait-main serve: an HTTP API with a web page (portrait-main serve --help)
  models       portrait-main models: the models, where each is found, fetching them ahead of time
  completion   portrait-main completion bash|zsh: a script that completes these options in a shell"""


def build_parser() -> CommandParser:
    parser = CommandParser(
        prog="portrait-main",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        version=version(),
    )
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="image files, folders or glob patterns")
    parser.add_argument(
        "-o", "--output", required=True, metavar="OUTPUT",
        help="output folder (created if missing); with one input file, may be a file name",
    )
    add_arguments(parser.add_argument_group("the result"))
    parser.add_argument("--model", metavar="MODEL", help=MODEL_HELP)
    parser.add_argument("--models", metavar="DIR", help=MODELS_HELP)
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
        "--json", action="store_true",
        help="a JSON object per input on standard output as it is done: its output, outcome, reason, notices "
             "and an ID photo's report (the progress and messages stay on standard error)",
    )
    parser.add_argument(
        LIMIT_OPTION, type=megapixels, default=DEFAULT_MAX_MEGAPIXELS, metavar="MP",
        help=f"refuse photographs and results of more megapixels, and those that need more memory than "
        f"is available (default {DEFAULT_MAX_MEGAPIXELS:.0f}; 0: no limit and no memory check)",
    )
    parser.add_argument(
        DURATION_OPTION, type=seconds, metavar="SECONDS",
        help="refuse videos longer than SECONDS (default: no limit; each frame is held to the pixel limit)",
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


def main(argv: list[str] | None = None) -> int:
    stop = Stop()
    with stop.watching():  # first: from here on no signal is lost (portrait_cutout.runtime.signals)
        parser = build_parser()
        args = parser.parse_args(argv)
        checkpoint("parsed")
        status = run(parser, args, stop)
    return stop.status(status)


def run(parser: CommandParser, args: argparse.Namespace, stop: Stop) -> int:
    try:
        batch = prepare(args)
    except UsageError as error:
        return parser.refuse(str(error))
    except ModelError as error:
        print(f"portrait-main: error: cannot use the model: {error}", file=sys.stderr)
        return EXIT_USAGE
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

    progress = Progress(len(jobs) + len(batch.skipped) + len(batch.videos), quiet=args.quiet, stream=message_stream())
    if not args.quiet:
        for path in found.ignored:
            progress.report(f"ignored: {path} (not an image file name)")
        if found.left_out is not None:
            progress.report(f"ignored: {found.left_out} (the output folder, inside the inputs)")

    def on_outcome(outcome: Outcome) -> None:
        with stop.reporting:
            if args.json:
                print_json(outcome)
            if outcome.status == "failed":
                progress.report(f"failed: {outcome.source}: {outcome.reason}")
            elif outcome.notice and not args.quiet:
                progress.report(f"notice: {outcome.source}: {outcome.notice}")
            progress.update(outcome.status)

    def abort(signum: int) -> None:  # holding stop.reporting
        kill_children()
        remove_leftovers([*jobs, *batch.videos])
        progress.summary(not_started=len(jobs) - stop.started, abandoned=stop.started - progress.done)
        remove_temporary_folder()  # os._exit skips multiprocessing's own clean-up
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
    if batch.videos and not stop.requested:
        from .videos import run_videos

        run_videos(batch.videos, settings, args, on_outcome, lambda: stop.requested, progress.stream)
    with stop.reporting:
        remove_leftovers([*jobs, *batch.videos])
        if made and not progress.counts["written"]:
            remove_empty_folders(made)
        if stop.decide():
            progress.summary(not_started=len(jobs) - stop.started)
            return stop.exit_status
        progress.summary()
    checkpoint("ended")
    return EXIT_FAILED if progress.counts["failed"] else EXIT_OK
