"""From the command's INPUT arguments to the list of photographs and where each result goes."""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass, field

from portrait_cutout.codec import INPUT_EXTENSIONS, is_image_name
from portrait_cutout.errors import OptionError
from portrait_cutout.video.clip import is_video
from portrait_cutout.video.formats import VIDEO_EXTENSIONS

# Folders and patterns take the files whose extension is one that photographs are read in
# (codec.INPUT_EXTENSIONS), each result keeps its input's extension unless --format is given,
# and a file named on the command line is tried whatever its name.
MOST_CLASHES = 10  # listed in one refusal; the rest are counted


class UsageError(OptionError):
    """A mistake in the command line: reported before anything is written, with the exit
    status of a refused option (errors.KINDS)."""


@dataclass(frozen=True)
class Job:
    source: str  # the photograph
    target: str  # its result


@dataclass
class Found:
    photos: list[tuple[str, str]] = field(default_factory=list)  # (path, relative to its folder or pattern)
    ignored: list[str] = field(default_factory=list)  # files in folders without an image extension
    single_file: bool = False  # exactly one INPUT, and it names a file
    left_out: str | None = None  # the output folder, where it lies inside an input folder
    subfolders: bool = False  # a folder searched without --recursive has some


def _glob_base(pattern: str) -> str:
    """The folder part of a pattern before its first wildcard."""
    parts = pattern.split(os.sep)
    fixed = []
    for part in parts[:-1]:
        if glob.has_magic(part):
            break
        fixed.append(part)
    return os.sep.join(fixed) or (os.sep if pattern.startswith(os.sep) else os.curdir)


def _walk(folder: str, recursive: bool, found: Found, base: str, output: str | None) -> None:
    if recursive:
        for root, dirs, files in os.walk(folder):
            # Earlier results in an output folder inside the input are not inputs of this run.
            kept = [name for name in dirs if output is None or not _same(os.path.join(root, name), output)]
            if len(kept) < len(dirs):
                found.left_out = os.path.join(root, next(name for name in dirs if name not in kept))
            dirs[:] = sorted(kept)
            for name in sorted(files):
                _add_from_folder(os.path.join(root, name), base, found)
    else:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                _add_from_folder(path, base, found)
            elif os.path.isdir(path):
                found.subfolders = True


def _same(path: str, other: str) -> bool:
    return os.path.realpath(path) == os.path.realpath(other)


def _inside(path: str, folder: str) -> bool:
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path != folder and os.path.commonpath([path, folder]) == folder


def _add_from_folder(path: str, base: str, found: Found) -> None:
    # A video is taken by its name or by its content (the plan tells it from a photograph).
    if is_image_name(path) or os.path.splitext(path)[1].lower() in VIDEO_EXTENSIONS or is_video(path):
        found.photos.append((path, os.path.relpath(path, base)))
    else:
        found.ignored.append(path)


def _any_case(pattern: str) -> str:
    """The pattern with its image extension in either case: '*.jpg' also matches 'UPPER.JPG',
    as folders take image files whatever the case of their extension."""
    head, tail = os.path.split(pattern)
    stem, extension = os.path.splitext(tail)
    if extension.lower() not in INPUT_EXTENSIONS:
        return pattern
    either = "".join(f"[{c.lower()}{c.upper()}]" if c.isalpha() else c for c in extension)
    return os.path.join(head, stem + either)


def collect(inputs: list[str], recursive: bool, output: str | None = None) -> Found:
    """The photographs named by files, folders and glob patterns, each once, in order;
    output: the output folder, left out where it lies inside an input folder."""
    found = Found()
    for item in inputs:
        if glob.has_magic(item):
            base = _glob_base(item)
            matches = sorted(glob.glob(_any_case(item), recursive=recursive))
            if not matches:
                # Without --recursive, glob takes ** for a single folder level.
                hint = " (** searches subfolders with --recursive)" if "**" in item and not recursive else ""
                raise UsageError(f"no files match {item!r}{hint}")
            for match in matches:
                if output is not None and (_same(match, output) or _inside(match, output)):
                    found.left_out = output
                elif os.path.isdir(match):
                    _walk(match, recursive, found, base, output)
                else:
                    _add_from_folder(match, base, found)
        elif os.path.isdir(item):
            _walk(item, recursive, found, item, output)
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


def _refusal(one: str, several: str, lines: list[str]) -> str:
    """One case on a line; several listed under a heading, up to MOST_CLASHES of them."""
    if len(lines) == 1:
        return one + lines[0]
    shown = [several, *(f"  {line}" for line in lines[:MOST_CLASHES])]
    if len(lines) > MOST_CLASHES:
        shown.append(f"  and {len(lines) - MOST_CLASHES} more")
    return "\n".join(shown)


def _names(paths: list[str]) -> str:
    quoted = [repr(path) for path in paths]
    return ", ".join(quoted[:-1]) + " and " + quoted[-1]


def plan_jobs(found: Found, output: str, extension: str | None) -> list[Job]:
    """Where each photograph's result goes (extension: --format's, for a folder); refuses
    collisions and overwriting an input. The formats are checked by the request's rules."""
    if not found.photos:
        hint = " (their folders have subfolders: --recursive searches those too)" if found.subfolders else ""
        raise UsageError(f"no photographs found in the inputs{hint}")
    to_file = to_a_file(found, output)
    if not to_file and is_image_name(output) and not os.path.isdir(output):
        raise UsageError(f"-o {output!r} names a file, which needs exactly one input file; for several, name a folder")
    if not to_file and os.path.exists(output) and not os.path.isdir(output):
        raise UsageError(f"output {output!r} exists and is not a folder")
    jobs = []
    for source, relative in found.photos:
        if to_file:
            target = output
        else:
            target = os.path.join(output, relative)
            if extension is not None:
                target = os.path.splitext(target)[0] + "." + extension
        jobs.append(Job(source, target))

    sources = {os.path.realpath(job.source) for job in jobs}
    targets: dict[str, list[Job]] = {}
    for job in jobs:
        targets.setdefault(os.path.realpath(job.target), []).append(job)
    overwrites = [repr(same[0].target) for key, same in targets.items() if key in sources]
    clashes = [
        f"{_names([job.source for job in same])} would {'both' if len(same) == 2 else 'all'} be written to "
        f"{same[0].target!r}"
        for same in targets.values()
        if len(same) > 1
    ]
    if overwrites:
        several = f"refusing to overwrite {len(overwrites)} inputs:"
        raise UsageError(_refusal("refusing to overwrite the input ", several, overwrites))
    if clashes:
        several = f"{len(clashes)} outputs would each be written more than once:"
        raise UsageError(_refusal("", several, clashes))
    return jobs


def to_a_file(found: Found, output: str) -> bool:
    """Whether OUTPUT is the result's file name rather than a folder: with one input file, a
    name with an extension, unless it is a folder or ends like one. (A name such as c7.txt is
    a file then, whose format is refused, not a folder made under that name.)"""
    if not found.single_file or os.path.isdir(output) or output.endswith((os.sep, "/")):
        return False
    return bool(os.path.splitext(output)[1])
