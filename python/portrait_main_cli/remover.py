"""One photograph at a time: the command's worker over portrait_cutout, and its atomic writes."""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass
from typing import Union

import cv2

from portrait_cutout import ImageError, Remover
from portrait_cutout.backends import available_cores
from portrait_cutout.exact import ExactRemover

Box = Union[tuple[int, int], int, None]  # (width, height), a longest side, or no fit

__all__ = ["BatchRemover", "Box", "Outcome", "Settings", "available_cores", "partial_pattern"]


@dataclass(frozen=True)
class Settings:
    model: str | None
    box: Box
    threads: int | None  # inference threads per worker; None: the backend's default
    skip_existing: bool
    background: str = "white"
    align: str = "auto"
    mask: bool = False
    exact: bool = False  # the class's own _image result
    backend: str = "auto"


@dataclass(frozen=True)
class Outcome:
    status: str  # "written", "skipped" or "failed"
    source: str
    target: str
    reason: str = ""


class BatchRemover:
    """The worker's model, loaded once: the result-first pipeline, or the class with exact."""

    def __init__(self, settings: Settings):
        self._settings = settings
        if settings.exact:
            self._exact = ExactRemover(settings.model, settings.threads)
            self._exact.working_size(settings.box)  # a box the model cannot run at: refused now
        else:
            self._remover = Remover(settings.model, backend=settings.backend, threads=settings.threads)

    def _write(self, source: str, target: str) -> None:
        s = self._settings
        if s.exact:
            self._exact.write(source, target, s.box)
        else:
            self._remover.remove_file(source, target, size=s.box, background=s.background, align=s.align, mask=s.mask)

    def process(self, source: str, target: str) -> Outcome:
        if self._settings.skip_existing and os.path.exists(target):
            return Outcome("skipped", source, target)
        folder = os.path.dirname(target)
        # Written beside the target under a hidden name with the same extension (which picks
        # the format), then renamed: the final name only ever holds a complete file.
        partial = partial_name(target, str(os.getpid()))
        try:
            os.makedirs(folder or os.curdir, exist_ok=True)
            self._write(source, partial)
            os.replace(partial, target)
        except Exception as error:  # each file's failure is reported, the batch goes on
            return Outcome("failed", source, target, describe(error))
        finally:
            if os.path.exists(partial):
                os.remove(partial)
        return Outcome("written", source, target)


def partial_name(target: str, tag: str) -> str:
    folder, name = os.path.split(target)
    stem, extension = os.path.splitext(name)
    return os.path.join(folder, f".{stem}.partial-{tag}{extension}")


def partial_pattern(target: str) -> str:
    return glob.escape(partial_name(target, "\0")).replace("\0", "*")


def describe(error: BaseException) -> str:
    if isinstance(error, ImageError):
        return error.reason
    message = str(error).strip()
    if isinstance(error, cv2.error) and "!_src.empty()" in message:
        return "not an image that OpenCV can read"
    lines = [line for line in message.splitlines() if line.strip()]
    text = lines[-1] if lines else ""
    return f"{type(error).__name__}: {text}" if text else type(error).__name__
