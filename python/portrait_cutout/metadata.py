"""A photograph's ICC profile and EXIF written into its result's encoded bytes, and a transparent
TIFF's ExtraSamples.

Each format's encoder has written the pixels already (OpenCV, or Pillow's libwebp for WebP);
what is added here goes beside them, as the format keeps such things, so that the image data
stays byte for byte what its encoder wrote: JPEG's APP1 and APP2 segments after its JFIF
segment, PNG's iCCP and eXIf chunks after IHDR, WebP's ICCP and EXIF chunks with the VP8X
header that announces them, and a TIFF's directory written again at its end with the tags
added (its strips do not move).

The EXIF is written for the result: its orientation 1 (the rotation it asked for is in the
pixels already), its pixel dimensions the result's, and without the thumbnail (the photograph
with its old background, and turned the old way).
"""

from __future__ import annotations

import struct
import zlib

import numpy as np

from .headers import (
    EXIF_IFD, ICC_TAG, IMAGE_TAGS, ORIENTATION, PNG_SIGNATURE, Exif, ExifEntry, Ifd, Metadata, _png_chunks,
    _TIFF_SIZES, _webp, parse_exif, riff_chunks,
)

PIXEL_X, PIXEL_Y = 0xA002, 0xA003  # the Exif IFD's PixelXDimension and PixelYDimension
EXTRA_SAMPLES = 338
UNASSOCIATED_ALPHA = 2  # ExtraSamples: alpha not multiplied into the colours, as results are written
CARRIERS = frozenset({"jpg", "png", "webp", "tiff"})  # the formats that keep a profile and EXIF
_JPEG_SEGMENT = 65535 - 2  # a segment's payload, after its length
_ICC_PIECE = _JPEG_SEGMENT - 14  # after "ICC_PROFILE\0", its number and the count


def embed(data: bytes, fmt: str, result: np.ndarray, metadata: Metadata | None) -> bytes:
    """`data`, the result encoded as `fmt` by its encoder, with the photograph's profile (for
    a result in colour: a mask has no colours for it to describe) and EXIF; a transparent
    TIFF's ExtraSamples whatever the metadata. Formats that keep neither come back as they are."""
    if fmt not in CARRIERS:
        return data
    height, width = result.shape[:2]
    colour = result.ndim == 3
    icc = metadata.icc_profile if metadata is not None and colour else None
    exif = for_result(metadata.exif, width, height) if metadata is not None and metadata.exif else None
    alpha = colour and result.shape[2] == 4
    if fmt == "tiff":
        return tiff_with(data, icc, exif, alpha)
    if icc is None and exif is None:
        return data
    if fmt == "jpg":
        return jpeg_with(data, icc, exif)
    if fmt == "png":
        return png_with(data, icc, exif)
    return webp_with(data, icc, exif)


# -- EXIF --------------------------------------------------------------------------------------


def for_result(exif: Exif, width: int, height: int) -> Exif | None:
    """The photograph's EXIF as its result's: upright, of the result's size (where it says
    one); None when nothing is left of it."""
    ifd0 = dict(exif.ifd0)
    if ORIENTATION in ifd0:
        ifd0[ORIENTATION] = ExifEntry(3, 1, struct.pack(exif.order + "H", 1))
    sub = exif.ifd(EXIF_IFD)
    if PIXEL_X in sub or PIXEL_Y in sub:
        sub = dict(sub)
        for tag, value in ((PIXEL_X, width), (PIXEL_Y, height)):
            if tag in sub:
                sub[tag] = ExifEntry(4, 1, struct.pack(exif.order + "I", value))
        ifd0[EXIF_IFD] = sub
    return Exif(exif.order, ifd0) if ifd0 else None


def exif_bytes(exif: Exif) -> bytes:
    """EXIF's TIFF structure, as JPEG's APP1 (after "Exif\\0\\0"), PNG's eXIf and WebP's EXIF
    hold it: IFD0 at offset 8, its values and sub-IFDs after it, in the EXIF's own byte order."""
    mark = b"II*\x00" if exif.order == "<" else b"MM\x00*"
    return mark + struct.pack(exif.order + "I", 8) + layout(exif.ifd0, exif.order, 8)


def layout(ifd: Ifd, order: str, start: int) -> bytes:
    """An IFD written at offset `start` of its TIFF structure: its entries in the order of
    their tags, no next IFD, then the values that do not fit in an entry, then its sub-IFDs
    (an empty one left out); each on a word boundary."""
    tags = sorted(tag for tag, value in ifd.items() if not isinstance(value, dict) or value)
    values_at = start + 2 + 12 * len(tags) + 4
    area = bytearray()
    fields: dict[int, tuple[int, int, bytes]] = {}
    for tag in tags:
        value = ifd[tag]
        if isinstance(value, ExifEntry):
            if len(value.value) <= 4:
                fields[tag] = (value.type, value.count, value.value.ljust(4, b"\x00"))
            else:
                fields[tag] = (value.type, value.count, struct.pack(order + "I", values_at + len(area)))
                area += value.value + b"\x00" * (len(value.value) & 1)
    for tag in tags:
        value = ifd[tag]
        if isinstance(value, dict):
            where = values_at + len(area)
            fields[tag] = (4, 1, struct.pack(order + "I", where))
            area += layout(value, order, where)
    entries = b"".join(struct.pack(order + "HHI", tag, *fields[tag][:2]) + fields[tag][2] for tag in tags)
    return struct.pack(order + "H", len(tags)) + entries + b"\x00\x00\x00\x00" + bytes(area)


# Each type's values as units of this many bytes, each turned round with the byte order: a
# RATIONAL is two LONGs; bytes, ASCII and UNDEFINED (a maker's notes) stay as they are.
_UNITS = {3: 2, 4: 4, 5: 4, 8: 2, 9: 4, 10: 4, 11: 4, 12: 8, 13: 4, 16: 8, 17: 8, 18: 8}


def in_order(ifd: Ifd, order: str, wanted: str) -> Ifd:
    """The IFD's values in the byte order `wanted`."""
    if order == wanted:
        return ifd
    turned: Ifd = {}
    for tag, value in ifd.items():
        if isinstance(value, dict):
            turned[tag] = in_order(value, order, wanted)
            continue
        unit = _UNITS.get(value.type, 1)
        raw = value.value
        if unit > 1:
            raw = b"".join(raw[i : i + unit][::-1] for i in range(0, len(raw), unit))
        turned[tag] = ExifEntry(value.type, value.count, raw)
    return turned


# -- the formats -------------------------------------------------------------------------------


def jpeg_with(data: bytes, icc: bytes | None, exif: Exif | None) -> bytes:
    """APP1 (EXIF) and APP2 (the profile, in pieces) after SOI and the JFIF segment, where
    readers look for them. An EXIF too large for one segment is left out, and so is a profile
    of more than 255 pieces."""
    segments = []
    if exif is not None:
        payload = b"Exif\x00\x00" + exif_bytes(exif)
        if len(payload) <= _JPEG_SEGMENT:
            segments.append(_segment(0xE1, payload))
    if icc is not None:
        pieces = [icc[i : i + _ICC_PIECE] for i in range(0, len(icc), _ICC_PIECE)]
        if len(pieces) <= 255:
            segments += [_segment(0xE2, b"ICC_PROFILE\x00" + bytes([number, len(pieces)]) + piece)
                         for number, piece in enumerate(pieces, 1)]
    at = 2
    if data[2:4] == b"\xff\xe0" and data[6:11] == b"JFIF\x00":
        at = 4 + int.from_bytes(data[4:6], "big")
    return data[:at] + b"".join(segments) + data[at:]


def _segment(marker: int, payload: bytes) -> bytes:
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def png_chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def png_with(data: bytes, icc: bytes | None, exif: Exif | None) -> bytes:
    """iCCP and eXIf right after IHDR: before the image data, as both must be."""
    if not data.startswith(PNG_SIGNATURE):
        return data
    chunks = []
    if icc is not None:
        chunks.append(png_chunk(b"iCCP", b"ICC Profile\x00\x00" + zlib.compress(icc)))
    if exif is not None:
        chunks.append(png_chunk(b"eXIf", exif_bytes(exif)))
    first = next(_png_chunks(data), None)
    if first is None or first[0] != b"IHDR":
        return data
    end = first[1] + first[2] + 4  # after IHDR's CRC
    return data[:end] + b"".join(chunks) + data[end:]


_VP8X_ICC, _VP8X_ALPHA, _VP8X_EXIF = 0x20, 0x10, 0x08


def webp_with(data: bytes, icc: bytes | None, exif: Exif | None) -> bytes:
    """ICCP after VP8X, EXIF after the image; a simple file (VP8 or VP8L alone) gets the VP8X
    header that says they are there, with its canvas and alpha as the bitstream has them."""
    chunks = [(kind, data[offset : offset + length]) for kind, offset, length in riff_chunks(data)]
    if not chunks or chunks[0][0] not in (b"VP8X", b"VP8 ", b"VP8L"):
        return data
    if chunks[0][0] != b"VP8X":
        found = _webp(data)
        if found is None:
            return data
        flags = _VP8X_ALPHA if found.alpha else 0
        size = (found.width - 1).to_bytes(3, "little") + (found.height - 1).to_bytes(3, "little")
        chunks.insert(0, (b"VP8X", bytes([flags, 0, 0, 0]) + size))
    header = bytearray(chunks[0][1])
    header[0] |= (_VP8X_ICC if icc is not None else 0) | (_VP8X_EXIF if exif is not None else 0)
    chunks[0] = (b"VP8X", bytes(header))
    if icc is not None:
        chunks.insert(1, (b"ICCP", icc))
    if exif is not None:
        chunks.append((b"EXIF", exif_bytes(exif)))
    body = b"WEBP" + b"".join(kind + struct.pack("<I", len(payload)) + payload + b"\x00" * (len(payload) & 1)
                              for kind, payload in chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def tiff_with(data: bytes, icc: bytes | None, exif: Exif | None, alpha: bool) -> bytes:
    """The TIFF with its first directory written again at the end: ExtraSamples for its alpha
    (libtiff and others take a fourth sample without it for a colour and warn), the profile,
    and EXIF's tags (those of IFD0 that are not the image's own, and the Exif and GPS IFDs).
    The old directory goes where it was the file's tail; the strips stay where they are."""
    if not (alpha or icc or exif):
        return data
    found = parse_exif(data, image=True)
    if found is None:
        return data
    order = found.order
    ifd = dict(found.ifd0)
    if alpha and EXTRA_SAMPLES not in ifd:
        ifd[EXTRA_SAMPLES] = ExifEntry(3, 1, struct.pack(order + "H", UNASSOCIATED_ALPHA))
    if icc is not None:
        ifd[ICC_TAG] = ExifEntry(7, len(icc), icc)
    if exif is not None:
        for tag, value in in_order(exif.ifd0, exif.order, order).items():
            if tag not in ifd and tag not in IMAGE_TAGS:
                ifd[tag] = value
    base = data[: _directory_tail(data, order)]
    base += b"\x00" * (len(base) & 1)
    written = bytearray(base + layout(ifd, order, len(base)))
    struct.pack_into(order + "I", written, 4, len(base))
    return bytes(written)


def _directory_tail(data: bytes, order: str) -> int:
    """Where the first directory and its values begin, when they are all that follows the
    image data and no other directory follows; else the file's end (they stay, unread)."""
    (first,) = struct.unpack_from(order + "I", data, 4)
    (count,) = struct.unpack_from(order + "H", data, first)
    (following,) = struct.unpack_from(order + "I", data, first + 2 + 12 * count)
    if following:
        return len(data)
    begins = [first]
    offsets: list[int] = []
    counts: list[int] = []
    for index in range(count):
        tag, kind, values, field = struct.unpack_from(order + "HHI4s", data, first + 2 + 12 * index)
        size = _TIFF_SIZES.get(kind, 1) * values
        if size > 4:
            begins.append(struct.unpack(order + "I", field)[0])
        if tag in (273, 279, 324, 325):  # StripOffsets, StripByteCounts, TileOffsets, TileByteCounts
            where = first + 2 + 12 * index + 8 if size <= 4 else struct.unpack(order + "I", field)[0]
            unit = "H" if kind == 3 else "I"
            read = list(struct.unpack_from(order + unit * values, data, where))
            (offsets if tag in (273, 324) else counts).extend(read)
    if not offsets or len(offsets) != len(counts):
        return len(data)
    image_end = max(offset + size for offset, size in zip(offsets, counts))
    tail = min(begins)
    return tail if tail >= image_end else len(data)
