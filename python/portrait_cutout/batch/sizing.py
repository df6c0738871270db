"""The photographs' sizes, from their headers, before any is decoded: what the command's pool
is planned for (portrait_cutout.runtime.resources plans it: its workers and their threads)."""

from __future__ import annotations

import math
import os

from portrait_cutout.headers import Header, header

# Enough of a file for its header: a JPEG's frame header follows its EXIF block (64 KiB at most)
# and other application segments.
HEADER_BYTES = 512 * 1024


def image_header(path: str) -> Header | None:
    """What an image file's header says of its size, or None for a format without a header
    reader, or a header not found."""
    try:
        with open(path, "rb") as file:
            return header(file.read(HEADER_BYTES))
    except OSError:
        return None


def largest_photo(paths: list[str], probe: int = 16) -> Header | None:
    """The header of the largest photograph, in pixels, among the `probe` largest files; a file
    whose header cannot be read counts as a square of as many pixels as it has bytes, an upper
    bound for the uncompressed formats."""
    sizes = []
    for path in paths:
        try:
            sizes.append((os.path.getsize(path), path))
        except OSError:
            pass
    sizes.sort(reverse=True)
    largest: Header | None = None
    for length, path in sizes[:probe]:
        side = math.isqrt(max(0, length - 1)) + 1  # the smallest square of at least `length` pixels
        found = image_header(path) or Header(side, side)
        if largest is None or found.pixels > largest.pixels:
            largest = found
    return largest
