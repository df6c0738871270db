"""The command's videos: told from photographs by their content, where each result goes, and
each clip cut out in this process, one frame on each core, with a line of progress."""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import TextIO

from portrait_cutout.errors import CutoutError, describe
from portrait_cutout.request import Request
from portrait_cutout.suspect import Notice

from .inputs import Job, UsageError
from .progress import _clock
from .worker import LIMIT_OPTION, Outcome, Settings, partial_name

DURATION_OPTION = "--max-duration"


def split_videos(paths: list[tuple[str, str]]) -> tuple[list[tuple[str, str]], list[tuple[str, str]]]:
    """(photographs, videos) of the inputs found that have no photograph's name: a file is a
    video when it has a video's name (and fails as one if it is none) or its content is one
    (FFmpeg finds a moving picture in it); the others are tried as photographs."""
    from portrait_cutout.video.clip import is_video
    from portrait_cutout.video.formats import VIDEO_EXTENSIONS

    photos, videos = [], []
    for path, relative in paths:
        named = os.path.splitext(path)[1].lower() in VIDEO_EXTENSIONS
        (videos if named or is_video(path) else photos).append((path, relative))
    return photos, videos


def plan_videos(videos: list[tuple[str, str]], output: str, to_file: bool, req: Request) -> list[Job]:
    """Where each video's result goes: the file named by -o, or below the output folder in the
    container it came in (when that can hold the result: else WebM when transparent, MP4)."""
    from portrait_cutout.video.formats import choose, default_container

    problem = req.refusal(_command_dialect(), None, video=True)
    if problem:
        raise UsageError(f"{problem} ({len(videos)} video{'s' if len(videos) != 1 else ''} among the inputs)")
    transparent = req.kind == "alpha"
    jobs = []
    for source, relative in videos:
        if to_file:
            target = output
        else:
            stem = os.path.splitext(os.path.join(output, relative))[0]
            target = f"{stem}.{default_container(source, transparent)}"
        try:
            choose(target, transparent)
        except CutoutError as error:
            raise UsageError(str(error)) from None
        jobs.append(Job(source, target))
    return jobs


def _command_dialect():
    from .arguments import COMMAND

    return COMMAND


@dataclass
class VideoLine:
    """One clip's progress on a terminal: frames done, frames a second, time left."""

    name: str
    stream: TextIO
    shown: bool
    last: float = 0.0

    def __call__(self, progress) -> None:
        now = time.monotonic()
        if not self.shown or now - self.last < 0.2:
            return
        self.last = now
        rate = progress.frames / progress.seconds if progress.seconds > 0 else 0.0
        total = f"/{progress.total}" if progress.total else ""
        left = f", {_clock((progress.total - progress.frames) / rate)} left" if progress.total and rate > 0 else ""
        self.stream.write(f"\r\033[K{self.name}: {progress.frames}{total} frames, {rate:.1f} frames/s{left}")
        self.stream.flush()

    def clear(self) -> None:
        if self.shown and self.last:
            self.stream.write("\r\033[K")
            self.stream.flush()


def run_videos(jobs: list[Job], settings: Settings, args: argparse.Namespace,
               on_outcome: Callable[[Outcome], None], stopping: Callable[[], bool], stream: TextIO) -> None:
    """Each clip in turn, in this process: a Remover of one inference thread per frame, as
    many frames in flight as there are cores (ONNX Runtime runs them side by side)."""
    from portrait_cutout.remover import Remover
    from portrait_cutout.video.convert import Stopped, convert

    backend = "onnxruntime" if settings.backend == "auto" else settings.backend
    remover = Remover(settings.model, models=settings.models, backend=backend, threads=1,
                      max_pixels=settings.max_pixels)
    for job in jobs:
        if stopping():
            return
        if settings.skip_existing and os.path.exists(job.target):
            on_outcome(Outcome("skipped", job.source, job.target))
            continue
        line = VideoLine(os.path.basename(job.source), stream, shown=not args.quiet and stream.isatty())
        partial = partial_name(job.target, str(os.getpid()))
        try:
            os.makedirs(os.path.dirname(job.target) or os.curdir, exist_ok=True)
            report = convert(remover, job.source, job.target, settings.request, max_pixels=settings.max_pixels,
                             max_duration=args.max_duration, limit_option=LIMIT_OPTION,
                             duration_option=DURATION_OPTION, on_progress=line, stopping=stopping, partial=partial)
        except Stopped:
            line.clear()
            return
        except Exception as error:  # each clip's failure is reported, the batch goes on
            line.clear()
            kind, reason = describe(error, job.target)
            on_outcome(Outcome("failed", job.source, job.target,
                               reason.replace(partial, job.target).removeprefix(f"{os.path.basename(job.source)}: "),
                               kind=kind))
            continue
        line.clear()
        # A clip's notices have no kinds of their own (a frame's would be one for each frame).
        on_outcome(Outcome("written", job.source, job.target, notices=tuple(Notice("video", n) for n in report.notices),
                           video=report.as_dict()))


__all__ = ["DURATION_OPTION", "VideoLine", "plan_videos", "run_videos", "split_videos"]
