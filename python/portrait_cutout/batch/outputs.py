"""What a batch or a watch writes besides its results, and what it takes away again: the
output folder made and tried before any photograph is processed, the partial files of
workers that died, the folders in which nothing was written, the stream of the
command's own lines, and --json's lines on standard output."""

from __future__ import annotations

import glob
import json
import os
import sys
import tempfile
from collections.abc import Iterable
from typing import TextIO

from .inputs import Job
from .worker import Outcome, partial_pattern


def prepare_output(folder: str) -> str | None:
    """Creates the output folder and tries writing in it, before any photograph is processed;
    why it cannot be used, or None."""
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        return f"cannot create the output folder {folder!r}: {error.strerror}"
    try:
        descriptor, probe = tempfile.mkstemp(prefix=".portrait-main-", dir=folder)
    except OSError as error:
        return f"cannot write in the output folder {folder!r}: {error.strerror}"
    os.close(descriptor)
    os.remove(probe)
    return None


def remove_leftovers(jobs: Iterable[Job]) -> None:
    """Partial files of workers that died or were killed while writing (a retried task wrote
    the result)."""
    for job in jobs:
        for path in glob.glob(partial_pattern(job.target)):
            try:
                os.remove(path)
            except OSError:
                pass


def remove_empty_folders(folder: str) -> None:
    """The folder and the folders in it that hold nothing, deepest first (nothing was written)."""
    for path, _, _ in sorted(os.walk(folder), key=lambda entry: -len(entry[0])):
        try:
            os.rmdir(path)
        except OSError:  # not empty
            pass


def message_stream() -> TextIO:
    """stderr for the command's own lines, on a descriptor of its own: the workers' decoders
    write to descriptor 2, which is silenced while they run in this process."""
    try:
        descriptor = os.dup(sys.stderr.fileno())
    except (AttributeError, OSError, ValueError):  # not a file (an in-process caller's capture)
        return sys.stderr
    return os.fdopen(descriptor, "w", buffering=1, encoding=sys.stderr.encoding, errors="backslashreplace")


def print_json(outcome: Outcome) -> None:
    """--json: the input's object on one line of standard output, sent at once, so that a
    program reading the lines sees each input as it is done (the progress is on stderr)."""
    sys.stdout.write(json.dumps(outcome.as_dict(), ensure_ascii=False) + "\n")
    sys.stdout.flush()
