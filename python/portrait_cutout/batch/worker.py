"""One photograph at a time: the command's worker over portrait_cutout, and its atomic writes."""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass

from portrait_cutout import Remover, codec, limits
from portrait_cutout.errors import describe
from portrait_cutout.headers import Header, native_stderr_silenced
from portrait_cutout.signals import checkpoint
from portrait_cutout.request import Request
from portrait_cutout.suspect import Notice

LIMIT_OPTION = "--max-megapixels"

__all__ = ["BatchRemover", "LIMIT_OPTION", "Outcome", "Settings", "partial_pattern"]


@dataclass(frozen=True)
class Settings:
    model: str | None
    request: Request
    threads: int | None  # inference threads per worker; None: the backend's default
    skip_existing: bool
    max_pixels: int | None = None  # larger photographs and results are refused; None: no limit, no memory check
    backend: str = "auto"


@dataclass(frozen=True)
class Outcome:
    status: str  # "written", "skipped" or "failed"
    source: str
    target: str
    reason: str = ""
    notice: str = ""  # for a result to look at: its depth or transparency lost, several people, ...


def notice(found: Header | None) -> str:
    """What the 8-bit opaque result loses of the photograph, or ""."""
    lost = []
    if found is not None and found.bits > 8:
        lost.append(f"{found.bits} bits per channel, written with 8")
    if found is not None and found.alpha:
        lost.append("transparent parts, written opaque")
    return "; ".join(lost)


class BatchRemover:
    """The worker's model, loaded once: the result-first pipeline, or the class with exact.
    The options were checked by the command before any worker started."""

    def __init__(self, settings: Settings):
        checkpoint("loading")  # in the command's own process only
        self._settings = settings
        if settings.request.exact:
            # Imported here: the class's module loads ONNX Runtime, which starts threads, and the
            # fork server imports this module (portrait_cutout.preload).
            from portrait_cutout.exact import ExactRemover

            self._exact = ExactRemover(settings.model, settings.threads)
            self._exact.working_size(settings.request.size)  # a box the model cannot run at: refused now
        else:
            self._remover = Remover(settings.model, backend=settings.backend, threads=settings.threads)

    def _write_id_photo(self, photo: codec.Photo, partial: str, sheet_partial: str) -> list[str]:
        """Writes the ID photo to partial and its sheet, if asked for, to sheet_partial; returns
        its notices (under strict, a notice refuses it: IdPhotoError)."""
        req = self._settings.request
        fmt = codec.format_of_path(partial)
        assert fmt is not None and req.id_photo is not None
        with native_stderr_silenced():
            made = self._remover.id_photo(photo.data, req.id_photo, format=fmt.name, **req.id_photo_options())
        with open(partial, "wb") as file:
            file.write(made.image)
        if made.sheet is not None:
            with open(sheet_partial, "wb") as file:
                file.write(made.sheet)
        return [n.message for n in made.report.notices]

    def _write(self, photo: codec.Photo, source: str, partial: str) -> tuple[Notice, ...]:
        """Writes the result to partial; returns the notices about its subject."""
        s = self._settings
        with native_stderr_silenced():
            if s.request.exact:
                photo.check_damage()
                notices: tuple[Notice, ...] = self._exact.write(source, partial, s.request.size)
                return notices
            fmt = codec.format_of_path(partial)
            assert fmt is not None  # every target's format was checked before the batch
            encoded, notices = self._remover.render(photo, s.request, fmt.name)
        with open(partial, "wb") as file:
            file.write(encoded)
        return notices

    def process(self, source: str, target: str) -> Outcome:
        s = self._settings
        if s.skip_existing and os.path.exists(target):
            return Outcome("skipped", source, target)
        try:
            photo = codec.Photo.read(source)  # the one read of the file
        except OSError as error:
            return Outcome("failed", source, target, f"cannot read it: {error.strerror}")
        if photo.header is not None:
            refusal = limits.photo_refusal(photo.header, s.request, s.max_pixels, LIMIT_OPTION,
                                           memory=s.max_pixels is not None)
            if refusal is not None:
                return Outcome("failed", source, target, refusal.message)
        folder = os.path.dirname(target)
        # Written beside the target under a hidden name with the same extension (which picks
        # the format), then renamed: the final name only ever holds a complete file.
        partial = partial_name(target, str(os.getpid()))
        sheet = sheet_name(target)
        sheet_partial = partial_name(sheet, str(os.getpid()))
        try:
            os.makedirs(folder or os.curdir, exist_ok=True)
            if s.request.id_photo is not None:
                noted = self._write_id_photo(photo, partial, sheet_partial)
                if os.path.exists(sheet_partial):
                    os.replace(sheet_partial, sheet)
                os.replace(partial, target)
                return Outcome("written", source, target, notice="; ".join(noted))
            judged = self._write(photo, source, partial)
            # Without a subject the cut-out is a blank picture: a failure, but for exact, which
            # promises the class's result whatever it is (the class writes one). Strict: every
            # notice about the subject fails.
            exact, strict = s.request.exact, s.request.strict
            failing = judged if strict else [n for n in judged if n.kind == "no-subject" and not exact]
            if failing:
                return Outcome("failed", source, target, "; ".join(map(str, failing)))
            checkpoint("partial-written")
            os.replace(partial, target)
        except Exception as error:  # each file's failure is reported, the batch goes on
            return Outcome("failed", source, target, describe(error, target)[1].replace(partial, target))
        finally:
            for path in (partial, sheet_partial):
                if os.path.exists(path):
                    os.remove(path)
        return Outcome("written", source, target,
                       notice="; ".join(filter(None, [*map(str, judged), notice(photo.header)])))


def partial_name(target: str, tag: str) -> str:
    folder, name = os.path.split(target)
    stem, extension = os.path.splitext(name)
    return os.path.join(folder, f".{stem}.partial-{tag}{extension}")


def sheet_name(target: str) -> str:
    """Where an ID photo's print sheet goes: beside it, named ...-sheet."""
    stem, extension = os.path.splitext(target)
    return f"{stem}-sheet{extension}"


def partial_pattern(target: str) -> str:
    return glob.escape(partial_name(target, "\0")).replace("\0", "*")
