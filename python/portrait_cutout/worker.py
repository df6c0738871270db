"""A worker, the same for every front-end: its settings, its start-up and its one way of running
a request. The command's pool (batch.local), its Dask workers (batch.cluster), its watch and the
service's workers (server.worker) all start and run through here; what stays theirs is how a
request comes to them (a file, an upload) and where its result goes.

The start-up of a worker process (`start`), started inside runtime.signals.shielded_children()
with the numerical libraries' pools sized by its environment (runtime.workerstart): SIGINT and
SIGTERM ignored from then on (its front-end decides when it stops), OpenCV's own threads at the
worker's share of the cores, the model loaded as a Remover with the front-end's settings, and,
for a worker that waits for work, a first run of the model so that its first photograph does not
wait for the session's set-up (ONNX Runtime's buffers; OpenVINO compiles its model then).

Above the API and below the front-ends: the process itself (signals, threads, memory) is
runtime's, which the layers below import too.
"""

from __future__ import annotations

import traceback
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple

import cv2

from .backends import TRAINED_SIZE, WORKING_PIXELS
from .codec import Photo
from .errors import describe
from .remover import Remover
from .models.locate import Located
from .request import Request
from .runtime.signals import checkpoint, shield_this_process
from .suspect import Notice, check_strict

if TYPE_CHECKING:
    from .idphoto import IdPhotoReport


@dataclass(frozen=True, kw_only=True)
class WorkerSettings:
    """The model a worker loads and how it runs, as its front-end resolved them."""

    # Larger photographs and results are refused, and so are those that need more memory than
    # is available; None: neither. The front-end's own limit, which its refusals name first:
    # each front-end gives it (the Remover's default is the API's).
    max_pixels: int | None
    # The model as the front-end found it (portrait_cutout.models.find), or as asked (a path,
    # hf:..., a catalogued name; None: the default) where it is found by each worker (a remote
    # cluster's); `models`: the folder to look in first, for the face models too.
    model: Located | str | None = None
    models: str | None = None
    backend: str = "auto"
    threads: int | None = None  # inference threads, and OpenCV's in a worker process; None: the libraries' own
    working_pixels: int = WORKING_PIXELS  # about the model input's area
    # Every request is for the class's own result (the command's --exact): the class's session
    # is all that is loaded.
    exact: bool = False
    warm_up: bool = False  # a first run of the model before the first request


class Made(NamedTuple):
    """What a request made: the result's bytes (None: the class wrote it to the target itself),
    its notices and, for an ID photo, its print sheet and its report."""

    image: bytes | None
    notices: tuple[Notice, ...] = ()
    sheet: bytes | None = None
    report: IdPhotoReport | None = None


class Failed(NamedTuple):
    """Why a request made nothing: errors.describe's kind and message, and for a fault (not a
    refusal) its traceback, for a log rather than for the user."""

    kind: str  # a key of errors.KINDS
    message: str
    trace: str = ""


class Worker:
    """A worker's model, loaded once as its settings say, and the one way it runs a request.
    In this process as it is (the command's one process, a Dask worker's thread); a worker
    process starts with `start`."""

    def __init__(self, settings: WorkerSettings):
        checkpoint("loading")  # held there by the signal tests, in the command's own process
        self.settings = settings
        self.remover: Remover | None = None
        self.exact: Any = None  # the class's own (exact.ExactRemover), where it is all there is
        if settings.exact:
            # Imported here: the class's module loads ONNX Runtime, which starts threads, and the
            # fork server imports this module (portrait_cutout.preload).
            from .exact import ExactRemover

            self.exact = ExactRemover(settings.model, settings.threads, settings.models)
        else:
            self.remover = Remover(settings.model, models=settings.models, backend=settings.backend, threads=settings.threads,
                                   working_pixels=settings.working_pixels, max_pixels=settings.max_pixels)
        if settings.warm_up:
            self.warm_up()

    def warm_up(self) -> None:
        """A first run of the model at its trained size: about the size a cut-out works at, and
        the class's own where no box is asked for (the matting model's alone: Remover.warm_up)."""
        if self.remover is not None:
            self.remover.warm_up()
        else:
            self.exact.working_size(TRAINED_SIZE)  # which runs its session there once

    def run(self, request: Request, photo: Photo, fmt: str, target: str | None = None) -> Made | Failed:
        """One request: the cut-out of `photo` encoded as `fmt`, or its ID photo; or why it
        failed. Strict (request.strict): a result with notices fails. The request's rules and
        the photograph's size against the front-end's limit were checked by the front-end (each
        names its own option), once, for an ID photo as for a cut-out. target: the file
        that the class's own result (exact) is to go to: the class then reads the photograph's
        file (photo.name) and writes it itself, as it does; without one, by way of temporary
        files. A target's errors are told by its name."""
        try:
            if request.id_photo is not None:
                made = self._remover().render_id_photo(photo, request, fmt)
                return Made(made.image, tuple(made.report.notices), made.sheet, made.report)
            image: bytes | None
            if self.exact is not None and target is not None and photo.name is not None:
                photo.check_damage()  # which OpenCV would read without a word
                image, notices = None, self.exact.write(photo.name, target, request.size)
            elif self.exact is not None:
                image, notices = self.exact.convert(photo, fmt, request.size)
            else:
                image, notices = self._remover().render(photo, request, fmt)
            check_strict(notices, request.strict)
            return Made(image, notices)
        except Exception as error:
            kind, message = describe(error, target)
            return Failed(kind, message, traceback.format_exc() if kind == "internal" else "")

    def _remover(self) -> Remover:
        assert self.remover is not None, "a worker for the class's own results has no Remover"
        return self.remover


def enter_worker_process(threads: int | None) -> None:
    """The first step of every worker process: the signals ignored (see runtime.signals) and
    OpenCV's resizing and blending kept to the worker's share of the cores."""
    shield_this_process()  # started inside shielded_children()
    if threads:
        cv2.setNumThreads(threads)


def start(settings: WorkerSettings) -> Worker:
    """The start-up of a worker process: raises what loading the model raises, for its
    front-end to report (the signals are kept away from it by then)."""
    enter_worker_process(settings.threads)
    return Worker(settings)


__all__ = ["Failed", "Made", "Worker", "WorkerSettings", "enter_worker_process", "start"]
