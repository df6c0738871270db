"""From the command's INPUT arguments to the list of photographs and where each result goes."""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass

# What cv2.imwrite can write, and what a folder is searched for.
IMAGE_EXTENSIONS = frozenset(
    ".bmp .dib .jpeg .jpg .jpe .jp2 .png .webp .avif .pbm .pgm .ppm .pxm .pnm .pfm .sr .ras .tiff .tif .exr .hdr .pic".split()
)


class UsageError(Exception):
    """A mistake in the command line: reported before anything is written, exit status 2."""


@dataclass(frozen=True)
class Job:
    source: str  # the photograph
    target: str  # its result


@dataclass
class Found:
    photos: list[tuple[str, str]]  # (path, path relative to the folder or pattern it came from)
    ignored: list[str]  # files in folders without an image extension
    single_file: bool  # exactly one INPUT, and it names a file


def is_image_name(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in IMAGE_EXTENSIONS


def _glob_base(pattern: str) -> str:
    """The folder part of a pattern before its first wildcard."""
    parts = pattern.split(os.sep)
    fixed = []
    for part in parts[:-1]:
        if glob.has_magic(part):
            break
        fixed.append(part)
    return os.sep.join(fixed) or (os.sep if pattern.startswith(os.sep) else os.curdir)


def _walk(folder: str, recursive: bool, found: Found, base: str) -> None:
    if recursive:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                _add_from_folder(os.path.join(root, name), base, found)
    else:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                _add_from_folder(path, base, found)


def _add_from_folder(path: str, base: str, found: Found) -> None:
    if is_image_name(path):
        found.photos.append((path, os.path.relpath(path, base)))
    else:
        found.ignored.append(path)


def collect(inputs: list[str], recursive: bool) -> Found:
    """The photographs named by files, folders and glob patterns, each once, in order."""
    found = Found([], [], False)
    for item in inputs:
        if glob.has_magic(item):
            base = _glob_base(item)
            matches = sorted(glob.glob(item, recursive=recursive))
            if not matches:
                raise UsageError(f"no files match {item!r}")
            for match in matches:
                if os.path.isdir(match):
                    _walk(match, recursive, found, base)
                else:
                    _add_from_folder(match, base, found)
        elif os.path.isdir(item):
            _walk(item, recursive, found, item)
        elif os.path.exists(item):
            # A file named on the command line is always tried: if OpenCV cannot read it,
            # that is reported as its failure.
            found.photos.append((item, os.path.basename(item)))
        else:
            raise UsageError(f"no such file or folder: {item!r}")
    seen: set[str] = set()
    unique = []
    for path, relative in found.photos:
        key = os.path.realpath(path)
        if key not in seen:
            seen.add(key)
            unique.append((path, relative))
    found.photos = unique
    found.single_file = len(inputs) == 1 and os.path.isfile(inputs[0]) and not glob.has_magic(inputs[0])
    return found


def plan(found: Found, output: str, fmt: str | None) -> list[Job]:
    """Where each photograph's result goes; refuses collisions and overwriting an input."""
    if not found.photos:
        raise UsageError("no photographs found in the inputs")
    extension = None
    if fmt is not None:
        extension = "." + fmt.lower().lstrip(".")
        if extension not in IMAGE_EXTENSIONS:
            raise UsageError(f"unknown output format {fmt!r}")
    to_file = found.single_file and is_image_name(output) and not os.path.isdir(output)
    if not to_file and os.path.exists(output) and not os.path.isdir(output):
        raise UsageError(f"output {output!r} exists and is not a folder")
    jobs = []
    for source, relative in found.photos:
        if to_file:
            target = output
        else:
            target = os.path.join(output, relative)
            if extension is not None:
                target = os.path.splitext(target)[0] + extension
        jobs.append(Job(source, target))

    sources = {os.path.realpath(job.source) for job in jobs}
    targets: dict[str, str] = {}
    for job in jobs:
        key = os.path.realpath(job.target)
        if key in sources:
            raise UsageError(f"refusing to overwrite the input {job.target!r}")
        if key in targets:
            raise UsageError(f"{targets[key]!r} and {job.source!r} would both be written to {job.target!r}")
        targets[key] = job.source
    return jobs
