"""One photograph at a time: the command's subclass of VantelPortraitMain and its atomic writes."""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass
from typing import Union

import cv2
import numpy as np
import onnxruntime as rt

import portrait_main

from .imageinfo import native_stderr_silenced
from .limits import check_photo

Box = Union[tuple[int, int], int, None]  # (width, height), a longest side, or no fit

DEFAULT_WORKING_SIZE = (512, 512)
MODEL_STEP = 32  # the default model runs at multiples of 32 only


@dataclass(frozen=True)
class Settings:
    model: str | None
    box: Box
    threads: int | None  # ONNX Runtime's intra-op threads per session; None: its default
    skip_existing: bool
    working_size: tuple[int, int] | None = None  # known already: no need to probe the model
    max_pixels: int | None = None  # larger photographs are refused; None: no limit


# Less of the matte than this at 0.5 or more: the model found no subject, the result would be white.
NO_SUBJECT_SHARE = 0.001


@dataclass(frozen=True)
class Outcome:
    status: str  # "written", "skipped" or "failed"
    source: str
    target: str
    reason: str = ""
    notice: str = ""  # for a result that is not quite the photograph (its depth or transparency lost)


def available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


class BatchRemover(portrait_main.VantelPortraitMain):
    """Runs the model at a working size it accepts and fits the result to the box asked for."""

    def __init__(self, settings: Settings):
        self._settings = settings
        super().__init__(settings.model)
        self._working_size = settings.working_size or self._choose_working_size()

    def _set_model(self, onnx_path):
        # As the base class, with a thread budget so that worker processes share the machine.
        if not onnx_path:
            onnx_path = os.path.join(os.path.dirname(os.path.abspath(portrait_main.__file__)), "modnet.onnx")
        options = rt.SessionOptions()
        options.log_severity_level = 4  # probing a working size the model rejects is no error
        if self._settings.threads:
            options.intra_op_num_threads = self._settings.threads
            options.inter_op_num_threads = 1
            if self._settings.threads < available_cores():
                # Idle threads that spin for work take the cores from the other workers.
                options.add_session_config_entry("session.intra_op.allow_spinning", "0")
        session = rt.InferenceSession(onnx_path, sess_options=options, providers=["CPUExecutionProvider"])
        self._session = MatteWatch(session)

    def _process_image(self, resize_img):
        # _image ran the model at the working size; the fit is into the box requested.
        self._input_size = self._settings.box
        return super()._process_image(resize_img)

    def _accepts(self, size: tuple[int, int]) -> bool:
        width, height = size
        probe = np.zeros((1, 3, height, width), np.float32)
        try:
            self._session.run(["output"], {"input": probe})
        except Exception:
            return False
        return True

    def _choose_working_size(self) -> tuple[int, int] | None:
        box = self._settings.box
        if box is None:
            return None
        if isinstance(box, int):
            candidates = [DEFAULT_WORKING_SIZE]
        else:
            nearest = tuple(max(MODEL_STEP, round(side / MODEL_STEP) * MODEL_STEP) for side in box)
            candidates = [box, nearest]
        for size in candidates:
            if self._accepts(size):
                return size
        raise ValueError(f"the model runs at none of the working sizes {candidates}")

    @property
    def working_size(self) -> tuple[int, int] | None:
        return self._working_size

    def process(self, source: str, target: str) -> Outcome:
        if self._settings.skip_existing and os.path.exists(target):
            return Outcome("skipped", source, target)
        try:
            with open(source, "rb") as file:
                data = file.read()
        except OSError as error:
            return Outcome("failed", source, target, f"cannot read it: {error.strerror}")
        refusal, notice = check_photo(data, self._settings.max_pixels)
        if refusal is not None:
            return Outcome("failed", source, target, refusal)
        folder = os.path.dirname(target)
        # Written beside the target under a hidden name with the same extension (which picks
        # the format), then renamed: the final name only ever holds a complete file.
        partial = partial_name(target, str(os.getpid()))
        try:
            os.makedirs(folder or os.curdir, exist_ok=True)
            with native_stderr_silenced():
                if self._working_size is None:
                    self._image(source, partial)
                else:
                    self._image(source, partial, self._working_size)
            if self._session.subject_share < NO_SUBJECT_SHARE:
                return Outcome("failed", source, target, "no subject found (the result would be all white)")
            os.replace(partial, target)
        except Exception as error:  # each file's failure is reported, the batch goes on
            return Outcome("failed", source, target, describe(error, target).replace(partial, target))
        finally:
            if os.path.exists(partial):
                os.remove(partial)
        return Outcome("written", source, target, notice=notice)


class MatteWatch:
    """The session, noting how much of the last matte it gave is subject."""

    def __init__(self, session: rt.InferenceSession):
        self._session = session
        self.subject_share = 1.0

    def run(self, *args, **kwargs):
        outputs = self._session.run(*args, **kwargs)
        matte = outputs[0]
        self.subject_share = np.count_nonzero(matte >= 0.5) / max(matte.size, 1)
        return outputs

    def __getattr__(self, name):
        return getattr(self._session, name)


def partial_name(target: str, tag: str) -> str:
    folder, name = os.path.split(target)
    stem, extension = os.path.splitext(name)
    return os.path.join(folder, f".{stem}.partial-{tag}{extension}")


def partial_pattern(target: str) -> str:
    return glob.escape(partial_name(target, "\0")).replace("\0", "*")


def describe(error: BaseException, target: str) -> str:
    if isinstance(error, OSError) and error.strerror:  # its file names may be the partial file's
        return f"cannot write {target}: {error.strerror}"
    message = str(error).strip()
    if isinstance(error, cv2.error) and "!_src.empty()" in message:
        return "not an image that OpenCV can read"
    lines = [line for line in message.splitlines() if line.strip()]
    text = lines[-1] if lines else ""
    return f"{type(error).__name__}: {text}" if text else type(error).__name__
