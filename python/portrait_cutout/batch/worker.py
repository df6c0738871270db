"""One photograph at a time: the command's worker over portrait_cutout.worker, and its atomic writes."""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass
from typing import Any

from portrait_cutout import codec, limits
from portrait_cutout.errors import KINDS, describe
from portrait_cutout.headers import Header, native_stderr_silenced
from portrait_cutout.limits import LIMIT_OPTION
from portrait_cutout.models.locate import Located
from portrait_cutout.request import Request
from portrait_cutout.runtime.signals import checkpoint
from portrait_cutout.suspect import Notice
from portrait_cutout.worker import Failed, Worker, WorkerSettings

__all__ = ["BatchRemover", "LIMIT_OPTION", "Outcome", "Settings", "is_done", "partial_pattern"]


@dataclass(frozen=True)
class Settings:
    model: Located | str | None  # found by the command, or as asked for a remote cluster's workers
    request: Request
    threads: int | None  # inference threads per worker; None: the backend's default
    skip_existing: bool
    max_pixels: int | None = None  # larger photographs and results are refused; None: no limit, no memory check
    backend: str = "auto"
    warm_up: bool = False  # each worker runs its model once before its first photograph (the watch)
    models: str | None = None  # the folder to look in first (--models)

    @property
    def worker(self) -> WorkerSettings:
        """What the workers load: the model as asked, under the command's own pixel limit (ID
        photos too are made by the worker's Remover); for --exact, the class's session alone."""
        return WorkerSettings(model=self.model, models=self.models, backend=self.backend, threads=self.threads, max_pixels=self.max_pixels,
                              exact=self.request.exact, warm_up=self.warm_up)


@dataclass(frozen=True)
class Outcome:
    """What became of one input: the line the command prints for it, and its --json object."""

    status: str  # "written", "skipped" or "failed"
    source: str
    target: str
    reason: str = ""
    # For a result to look at: several people, its depth or transparency lost, a face turned, ...
    notices: tuple[Notice, ...] = ()
    kind: str = ""  # a failure's kind, a key of errors.KINDS, where it is known
    id_photo: dict[str, Any] | None = None  # the ID photo's report (IdPhotoReport.as_dict)
    sheet: str | None = None  # the ID photo's print sheet, when one was asked for
    video: dict[str, Any] | None = None  # a clip's report

    @property
    def notice(self) -> str:
        return "; ".join(n.message for n in self.notices)

    def as_dict(self) -> dict[str, Any]:
        """The --json object: plain JSON values, the same keys for every input."""
        return {
            "input": self.source,
            "output": self.target,
            "outcome": self.status,
            "error": KINDS[self.kind].code if self.kind in KINDS else None,
            "reason": self.reason or None,
            "notices": [n.as_dict() for n in self.notices],
            "id_photo": self.id_photo,
            "sheet": self.sheet,
            "video": self.video,
        }


def lost(found: Header | None) -> tuple[Notice, ...]:
    """What the 8-bit opaque result loses of the photograph."""
    notices = []
    if found is not None and found.bits > 8:
        notices.append(Notice("depth", f"{found.bits} bits per channel, written with 8"))
    if found is not None and found.alpha:
        notices.append(Notice("transparency", "transparent parts, written opaque"))
    return tuple(notices)


class BatchRemover:
    """The worker's model, loaded once (portrait_cutout.worker), and the batch's files: each
    photograph read once, its result written beside its target under a hidden name, then
    renamed. The options were checked by the command before any worker started. worker: one
    started already (a worker process's start-up); else loaded here."""

    def __init__(self, settings: Settings, worker: Worker | None = None):
        self._settings = settings
        self._worker = worker if worker is not None else Worker(settings.worker)
        if self._worker.exact is not None:
            self._worker.exact.working_size(settings.request.size)  # a box the model cannot run at: refused now

    def process(self, source: str, target: str) -> Outcome:
        s = self._settings
        if s.skip_existing and is_done(target, s.request):
            return Outcome("skipped", source, target)
        try:
            photo = codec.Photo.read(source)  # the one read of the file
        except OSError as error:
            return Outcome("failed", source, target, f"cannot read it: {error.strerror}")
        if photo.header is not None:
            refusal = limits.photo_refusal(photo.header, s.request, s.max_pixels, LIMIT_OPTION,
                                           memory=s.max_pixels is not None)
            if refusal is not None:
                return Outcome("failed", source, target, refusal.message, kind="too_large")
        folder = os.path.dirname(target)
        # Written beside the target under a hidden name with the same extension (which picks
        # the format), then renamed: the final name only ever holds a complete file.
        partial = partial_name(target, str(os.getpid()))
        sheet = sheet_name(target, s.request.sheet_format)
        sheet_partial = partial_name(sheet, str(os.getpid()))
        fmt = codec.format_of_path(partial)
        assert fmt is not None  # every target's format was checked before the batch
        try:
            os.makedirs(folder or os.curdir, exist_ok=True)
            with native_stderr_silenced():
                made = self._worker.run(s.request, photo, fmt.name, partial)
            if isinstance(made, Failed):
                return Outcome("failed", source, target, made.message.replace(partial, target), kind=made.kind)
            # --skip-existing over an ID photo whose sheet is missing (or a sheet whose ID photo
            # is): what is there stays, the rest is written.
            keep = s.skip_existing and s.request.id_photo is not None
            if made.image is not None and not (keep and os.path.exists(target)):
                with open(partial, "wb") as file:
                    file.write(made.image)
            if made.sheet is not None and not (keep and os.path.exists(sheet)):
                with open(sheet_partial, "wb") as file:
                    file.write(made.sheet)
            if s.request.id_photo is not None:
                if os.path.exists(sheet_partial):
                    os.replace(sheet_partial, sheet)
                if os.path.exists(partial):
                    os.replace(partial, target)
                return Outcome("written", source, target, notices=made.notices,
                               id_photo=None if made.report is None else made.report.as_dict(),
                               sheet=sheet if s.request.sheet is not None else None)
            # Without a subject the cut-out is a blank picture: a failure, but for exact, which
            # promises the class's result whatever it is (the class writes one). (Strict: every
            # notice has failed it already.)
            failing = [n for n in made.notices if n.kind == "no-subject" and not s.request.exact]
            if failing:
                return Outcome("failed", source, target, "; ".join(map(str, failing)), notices=tuple(failing),
                               kind="suspect")
            checkpoint("partial-written")
            os.replace(partial, target)
        except Exception as error:  # each file's failure is reported, the batch goes on
            kind, message = describe(error, target)
            return Outcome("failed", source, target, message.replace(partial, target), kind=kind)
        finally:
            for path in (partial, sheet_partial):
                if os.path.exists(path):
                    os.remove(path)
        return Outcome("written", source, target, notices=(*made.notices, *lost(photo.header)))


def is_done(target: str, request: Request) -> bool:
    """Whether --skip-existing leaves the photograph whose result is `target` alone: its result
    is there and, for an ID photo with a sheet, its sheet too."""
    if not os.path.exists(target):
        return False
    return (request.id_photo is None or request.sheet is None
            or os.path.exists(sheet_name(target, request.sheet_format)))


def partial_name(target: str, tag: str) -> str:
    folder, name = os.path.split(target)
    stem, extension = os.path.splitext(name)
    return os.path.join(folder, f".{stem}.partial-{tag}{extension}")


def sheet_name(target: str, sheet_format: str | None = None) -> str:
    """Where an ID photo's print sheet goes: beside it, named ...-sheet, with the extension of
    --sheet-format (None: the ID photo's)."""
    stem, extension = os.path.splitext(target)
    return f"{stem}-sheet{'.' + sheet_format if sheet_format else extension}"


def partial_pattern(target: str) -> str:
    return glob.escape(partial_name(target, "\0")).replace("\0", "*")
