"""What an image file says about itself, read from its bytes without decoding it: its size,
depth and transparency, and whether it ends where its format says it must.

Decoders read what they can of a damaged file and fill the rest: a truncated JPEG comes back
with a grey lower half and only a warning on stderr. The structural check here finds that
before any decoding, in the time it takes to search the bytes once.

The size read here is what the limits are checked against before anything is decoded, so it
must be the size the decoder will allocate: each reader reads the header as that decoder reads
it (libjpeg, libpng, libtiff, libwebp and OpenCV's own readers), and refuses (HeaderError) a
header that the decoder would read otherwise, or not at all: a side of 0 or beyond what OpenCV
decodes, a TIFF tag given twice, a second JPEG frame header, a VP8 frame without its start
code. Codec.Photo also holds what was decoded to this size, and OpenCV's own cap on a decoded
image (`bound_decoder`) is set before OpenCV loads.
"""

from __future__ import annotations

import os
import re
import struct
import sys
import threading
import zlib
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass

DAMAGED = "truncated or damaged image"
UNREADABLE = "damaged or unsupported image"

# The one default pixel limit for the API, the command and the service (limits.py), and OpenCV's
# cap on a decoded image in this package's processes: a decompression bomb's header claims far
# more, and what a photograph really costs is decided by the memory check. 200 megapixels is the
# largest a phone camera writes (16320 x 12240).
DEFAULT_MAX_PIXELS = 200_000_000
# OpenCV refuses an image with a side longer than this (OPENCV_IO_MAX_IMAGE_WIDTH and _HEIGHT's
# default), before its pixel cap; no format's decoder here reads one either (JPEG stops at 65535,
# WebP at 16383, libpng at a million).
MAX_SIDE = 1 << 20
# OpenCV's own cap on a decoded image's pixels, and its default: an environment variable that it
# reads once, as its library loads (setting it later changes nothing).
DECODER_LIMIT_VARIABLE = "OPENCV_IO_MAX_IMAGE_PIXELS"
OPENCV_DEFAULT_LIMIT = 1 << 30
# What the package sets that cap to, unless the environment says otherwise: not the pixel limit,
# which the API, the command and the service may lift or raise after OpenCV has loaded, but a
# ceiling five times its default, past any camera's photograph and most panoramas, so that a
# header that lies about its size (a format read otherwise than its decoder reads it) still
# cannot make OpenCV allocate more.
DECODER_CEILING = 1_000_000_000

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Start-of-frame markers: every C0 to CF but DHT (C4), JPG (C8) and DAC (CC).
JPEG_FRAMES = frozenset(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}
# Markers that stand alone, without a length: TEM and the restart markers.
JPEG_STANDALONE = frozenset({0x01, *range(0xD0, 0xD8)})


@dataclass(frozen=True)
class Header:
    width: int
    height: int
    bits: int = 8  # per channel
    alpha: bool = False

    @property
    def pixels(self) -> int:
        return self.width * self.height


class HeaderError(ValueError):
    """A header that its decoder would read otherwise than it says, or not at all: the file is
    refused as damaged or unsupported (codec.ImageError, the service's 400), never decoded."""


def read_header(data: bytes) -> Header | None:
    """The size, depth and transparency of a JPEG, PNG, GIF, BMP, WebP, TIFF (BigTIFF too),
    PNM, PAM, Sun raster, PFM or Radiance HDR file, as its decoder will read them; None for
    another format or a header too short to tell; HeaderError for a header that its decoder
    would read otherwise, or refuse."""
    for reader in _READERS:
        try:
            found = reader(data)
        except HeaderError:
            raise
        except (struct.error, IndexError, ValueError):
            return None
        if found is not None:
            return _sane(found)
    return None


def header(data: bytes) -> Header | None:
    """read_header's Header, or None for a file it does not know or refuses: for estimates
    (the size of a batch's pool); what decodes a file refuses what read_header refuses."""
    try:
        return read_header(data)
    except HeaderError:
        return None


def megapixels(pixels: int) -> str:
    """A count of pixels as people read it: 12 megapixels, 0.3 megapixels, 640 pixels."""
    if pixels >= 10**7:
        return f"{pixels / 1e6:.0f} megapixels"
    return f"{pixels / 1e6:.1f} megapixels" if pixels >= 10**5 else f"{pixels} pixels"


def _sane(found: Header) -> Header:
    if found.width < 1 or found.height < 1:
        raise HeaderError(f"{UNREADABLE}: its header gives a size of {found.width} x {found.height} pixels")
    if max(found.width, found.height) > MAX_SIDE:
        raise HeaderError(f"{UNREADABLE}: its header gives a size of {found.width} x {found.height} pixels, a side "
                          f"longer than the {MAX_SIDE} pixels that OpenCV decodes")
    return found


_decoder_limit: int | None = None


def bound_decoder(pixels: int = DECODER_CEILING) -> None:
    """OpenCV's cap on a decoded image's pixels set to `pixels`, unless the environment sets
    it: the decoder then refuses, before allocating anything, an image larger than the header
    read here said. Only before OpenCV loads (the package calls this first of all); once it
    has, the cap is what it read then, which decoder_pixel_limit tells."""
    global _decoder_limit
    if "cv2" not in sys.modules:
        os.environ.setdefault(DECODER_LIMIT_VARIABLE, str(pixels))
    _decoder_limit = _limit_in(os.environ.get(DECODER_LIMIT_VARIABLE))


def _limit_in(value: str | None) -> int:
    # OpenCV reads a plain number, or one with a KB, MB or GB suffix (powers of 1024).
    if value:
        match = re.fullmatch(r"\s*(\d+)\s*(KB|MB|GB)?\s*", value, re.IGNORECASE)
        if match:
            scale = {None: 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[match.group(2) and match.group(2).upper()]
            return int(match.group(1)) * scale
    return OPENCV_DEFAULT_LIMIT


def decoder_pixel_limit() -> int:
    """The most pixels OpenCV decodes in this process (OPENCV_IO_MAX_IMAGE_PIXELS as it was
    when OpenCV loaded, as far as can be told)."""
    if _decoder_limit is None:
        bound_decoder()
    assert _decoder_limit is not None
    return _decoder_limit


def dimensions(data: bytes) -> tuple[int, int] | None:
    """(width, height) from the header alone."""
    found = header(data)
    return None if found is None else (found.width, found.height)


def damaged_reason(data: bytes) -> str | None:
    """DAMAGED when a JPEG, PNG or WebP file stops before its end: no end-of-image marker
    after the scan, no IEND chunk, or fewer bytes than the RIFF header announces."""
    if data.startswith(b"\xff\xd8"):
        scan = _jpeg_scan(data)
        # The scan's data stuffs every 0xFF with a 0x00, so the first FF D9 after its start
        # is the end of the image; a file may carry more after it (a motion photo's video).
        return None if scan is not None and data.find(b"\xff\xd9", scan) >= 0 else DAMAGED
    if data.startswith(PNG_SIGNATURE):
        return None if any(kind == b"IEND" for kind, _, _ in _png_chunks(data)) else DAMAGED
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return None if len(data) >= 8 + int.from_bytes(data[4:8], "little") else DAMAGED
    return None


def _jpeg_segments(data: bytes) -> Iterator[tuple[int, int, int]]:
    """(marker, offset of its payload, payload length) up to and with the first scan. It stops
    wherever libjpeg would read the bytes otherwise than as the next segment (bytes between
    segments, which libjpeg skips, FF 00, a second SOI, a length below 2), and so finds no scan:
    damaged_reason refuses such a file."""
    position = 2
    while position + 4 <= len(data):
        if data[position] != 0xFF:
            return
        marker = data[position + 1]
        if marker == 0xFF:  # fill byte
            position += 1
            continue
        if marker in JPEG_STANDALONE:
            position += 2
            continue
        if marker in (0x00, 0xD8, 0xD9):
            return
        length = int.from_bytes(data[position + 2 : position + 4], "big")
        if length < 2:
            return
        yield marker, position + 4, length - 2
        if marker == 0xDA:
            return
        position += 2 + length


def _jpeg_frame(data: bytes) -> int | None:
    """Where the payload of the frame header (SOF) is: the one before the first scan, which
    libjpeg takes. HeaderError for a second one, which libjpeg refuses."""
    frame = None
    for marker, offset, _ in _jpeg_segments(data):
        if marker in JPEG_FRAMES:
            if frame is not None:
                raise HeaderError(f"{UNREADABLE}: a JPEG with two frame headers")
            frame = offset
    return frame


def _jpeg_scan(data: bytes) -> int | None:
    """Where the entropy-coded data of the first scan begins."""
    for marker, offset, length in _jpeg_segments(data):
        if marker == 0xDA:
            return offset + length
    return None


def _jpeg(data: bytes) -> Header | None:
    if not data.startswith(b"\xff\xd8"):
        return None
    frame = _jpeg_frame(data)
    if frame is None:
        return None
    # A height of 0 is the form whose height comes after the scan (DNL), which libjpeg refuses.
    bits, height, width = struct.unpack_from(">BHH", data, frame)
    return Header(width, height, bits)


@dataclass(frozen=True)
class JpegLayout:
    """What a decoder other than OpenCV's needs to know of a JPEG file to give OpenCV's pixels."""

    width: int  # as stored, before the orientation
    height: int
    bits: int
    components: int
    orientation: int  # EXIF's 1 to 8 (1: as stored, also when there is no EXIF)

    @property
    def upright(self) -> tuple[int, int]:
        """(width, height) as shown, the orientation applied."""
        return (self.height, self.width) if self.orientation >= 5 else (self.width, self.height)


def jpeg_layout(data: bytes) -> JpegLayout | None:
    """The frame and the EXIF orientation of a JPEG file; None when it is not a JPEG file or
    anything in them is out of the ordinary (several EXIF segments, an orientation that cannot
    be read): such files are left to OpenCV."""
    if not data.startswith(b"\xff\xd8"):
        return None
    frame: tuple[int, int, int, int] | None = None
    orientation: int | None = 1
    exif_seen = False
    try:
        for marker, offset, length in _jpeg_segments(data):
            if marker == 0xE1 and data[offset : offset + 6] == b"Exif\x00\x00":
                if exif_seen:
                    return None
                exif_seen = True
                orientation = _exif_orientation(data[offset + 6 : offset + length])
            elif marker in JPEG_FRAMES:
                if frame is not None:
                    return None
                bits, height, width, components = struct.unpack_from(">BHHB", data, offset)
                _sane(Header(width, height))
                frame = (width, height, bits, components)
    except (struct.error, IndexError, ValueError):  # HeaderError too
        return None
    if frame is None or orientation is None:
        return None
    return JpegLayout(*frame, orientation=orientation)


def _exif_orientation(tiff: bytes) -> int | None:
    """The Orientation entry of IFD0 in EXIF's TIFF structure: 1 when absent, None when the
    structure is broken or the value is not one of the eight."""
    if tiff[:4] == b"II*\x00":
        order = "<"
    elif tiff[:4] == b"MM\x00*":
        order = ">"
    else:
        return None
    (ifd,) = struct.unpack_from(order + "I", tiff, 4)
    (count,) = struct.unpack_from(order + "H", tiff, ifd)
    for entry in range(ifd + 2, ifd + 2 + 12 * count, 12):
        tag, kind, values = struct.unpack_from(order + "HHI", tiff, entry)
        if tag == 0x0112:
            if kind != 3 or values != 1:  # one SHORT
                return None
            (value,) = struct.unpack_from(order + "H", tiff, entry + 8)
            return value if 1 <= value <= 8 else None
    return 1


def _png_chunks(data: bytes) -> Iterator[tuple[bytes, int, int]]:
    """(type, offset of its data, length) of each complete chunk."""
    position = len(PNG_SIGNATURE)
    while position + 12 <= len(data):
        length = int.from_bytes(data[position : position + 4], "big")
        if position + 12 + length > len(data):
            return
        yield data[position + 4 : position + 8], position + 8, length
        position += 12 + length


def _png(data: bytes) -> Header | None:
    if not data.startswith(PNG_SIGNATURE) or data[12:16] != b"IHDR":
        return None  # libpng refuses a PNG whose first chunk is not IHDR
    width, height, bits, colour = struct.unpack_from(">IIBB", data, 16)
    alpha = colour in (4, 6)
    transparency = False
    for index, (kind, _, _) in enumerate(_png_chunks(data)):
        if kind == b"IHDR" and index:
            raise HeaderError(f"{UNREADABLE}: a PNG with two IHDR chunks")
        if kind == b"tRNS":  # a palette or a single colour made transparent
            transparency = True
        if kind == b"IDAT":
            break
    return Header(width, height, bits, alpha or transparency)


def _gif(data: bytes) -> Header | None:
    if data[:6] not in (b"GIF87a", b"GIF89a"):
        return None
    width, height = struct.unpack_from("<HH", data, 6)  # the logical screen, which OpenCV fills
    return Header(width, height)


def _bmp(data: bytes) -> Header | None:
    if data[:2] != b"BM":
        return None
    size = int.from_bytes(data[14:18], "little")
    if size == 12:  # the old OS/2 header
        width, height = struct.unpack_from("<HH", data, 18)
        return Header(width, height)
    if size < 36:  # OpenCV reads no other
        raise HeaderError(f"{UNREADABLE}: a BMP header of {size} bytes")
    # A negative height is a picture stored top down; a negative width is nothing.
    width, height, _, depth = struct.unpack_from("<iiHH", data, 18)
    return Header(width, abs(height), alpha=depth == 32)


def _webp(data: bytes) -> Header | None:
    """The first chunk's size, as libwebp reads it: the canvas of an extended file (whose
    image libwebp holds to it), else the VP8 or VP8L bitstream's own."""
    if data[:4] != b"RIFF" or data[8:12] != b"WEBP":
        return None
    kind = data[12:16]
    if kind == b"VP8 ":
        # A key frame (bit 0 clear), a known profile, shown, then the start code.
        tag = int.from_bytes(data[20:23], "little")
        if len(data) < 30:
            return None
        if tag & 1 or (tag >> 1 & 7) > 3 or not tag >> 4 & 1 or data[23:26] != b"\x9d\x01\x2a":
            raise HeaderError(f"{UNREADABLE}: a WebP whose VP8 frame header is broken")
        width, height = struct.unpack_from("<HH", data, 26)
        return Header(width & 0x3FFF, height & 0x3FFF)
    if kind == b"VP8L":
        if len(data) < 25:
            return None
        bits = int.from_bytes(data[21:25], "little")
        if data[20] != 0x2F or bits >> 29:
            raise HeaderError(f"{UNREADABLE}: a WebP whose VP8L header is broken")
        return Header((bits & 0x3FFF) + 1, (bits >> 14 & 0x3FFF) + 1, alpha=bool(bits >> 28 & 1))
    if kind == b"VP8X":
        if len(data) < 30:
            return None
        width = int.from_bytes(data[24:27], "little") + 1
        height = int.from_bytes(data[27:30], "little") + 1
        return Header(width, height, alpha=bool(data[20] & 0x10))
    return None


# The TIFF tags that decide the size and the layout: libtiff keeps the first of a tag given
# twice, other readers the last, so a second one is refused rather than guessed at.
_TIFF_NAMES = {256: "ImageWidth", 257: "ImageLength", 258: "BitsPerSample", 262: "PhotometricInterpretation",
               274: "Orientation", 277: "SamplesPerPixel", 278: "RowsPerStrip", 322: "TileWidth",
               323: "TileLength", 338: "ExtraSamples"}
# Each TIFF type's size, and how a single integer of it is read; libtiff takes any of these for a
# count or a size (and refuses a negative value, or more than one).
_TIFF_INTEGERS = {1: "B", 3: "H", 4: "I", 6: "b", 8: "h", 9: "i", 16: "Q", 17: "q", 18: "Q"}
_TIFF_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 13: 4, 16: 8, 17: 8, 18: 8}


def _tiff(data: bytes) -> Header | None:
    """IFD0's size: the first page, which OpenCV decodes (later pages, and SubIFDs, are not
    read). Classic TIFF and BigTIFF."""
    order = {b"II": "<", b"MM": ">"}.get(data[:2])
    if order is None:
        return None
    (version,) = struct.unpack_from(order + "H", data, 2)
    if version == 42:
        (ifd,) = struct.unpack_from(order + "I", data, 4)
        (count,) = struct.unpack_from(order + "H", data, ifd)
        first, step, entry_format, inline = ifd + 2, 12, "HHI", 4
    elif version == 43:
        offset_size, _, ifd = struct.unpack_from(order + "HHQ", data, 4)
        if offset_size != 8:
            return None
        (count,) = struct.unpack_from(order + "Q", data, ifd)
        first, step, entry_format, inline = ifd + 8, 20, "HHQ", 8
    else:
        return None
    pointer = "I" if inline == 4 else "Q"
    entries: dict[int, tuple[int, int, int]] = {}  # tag: (type, count, where its values are)
    for index in range(count):
        entry = first + step * index
        tag, kind, values = struct.unpack_from(order + entry_format, data, entry)
        if tag in entries:
            if tag in _TIFF_NAMES:
                raise HeaderError(f"{UNREADABLE}: a TIFF that gives {_TIFF_NAMES[tag]} twice")
            continue  # as libtiff: the first one
        where = entry + 4 + inline
        if _TIFF_SIZES.get(kind, 1) * values > inline:
            (where,) = struct.unpack_from(order + pointer, data, where)
        entries[tag] = (kind, values, where)

    def integer(tag: int, default: int | None = None, *, single: bool = True) -> int | None:
        """The tag's (first) value; libtiff refuses a size of another type, several, or negative."""
        if tag not in entries:
            return default
        kind, values, where = entries[tag]
        if kind not in _TIFF_INTEGERS or values < 1 or (single and values != 1):
            raise HeaderError(f"{UNREADABLE}: a TIFF whose {_TIFF_NAMES[tag]} is not one whole number")
        (value,) = struct.unpack_from(order + _TIFF_INTEGERS[kind], data, where)
        if value < 0:
            raise HeaderError(f"{UNREADABLE}: a TIFF whose {_TIFF_NAMES[tag]} is {value}")
        return int(value)

    width, height = integer(256), integer(257)
    if width is None or height is None:
        return None  # libtiff refuses it
    bits = integer(258, 1, single=False)
    samples, photometric = integer(277, 1), integer(262, 2)
    assert bits is not None and samples is not None
    # OpenCV reads a tiled TIFF tile by tile into a buffer of a whole tile, filled whole: a
    # tile far larger than the image is memory the size does not tell.
    tile = (integer(322) or 0) * (integer(323) or 0)
    if tile > max(width * height, 1 << 20):
        raise HeaderError(f"{UNREADABLE}: a TIFF of {width} x {height} pixels whose tiles are larger")
    # A sample beyond the colours (ExtraSamples, or one more than grey or RGB has) is alpha.
    alpha = 338 in entries or (photometric, samples) in ((0, 2), (1, 2), (2, 4))
    return Header(width, height, bits, alpha)


_PNM = re.compile(rb"P([1-6])(?:\s+|#[^\n]*\n)*(\d+)(?:\s+|#[^\n]*\n)+(\d+)(?:(?:\s+|#[^\n]*\n)+(\d+))?")


def _pnm(data: bytes) -> Header | None:
    match = _PNM.match(data[:512])
    if match is None:
        return None
    maximum = int(match.group(4) or 1)
    return Header(int(match.group(2)), int(match.group(3)), 16 if maximum > 255 else 8)


_PAM_LINE = re.compile(rb"[ \t]*([A-Z]+)[ \t]*([^\n]*)\n")


def _pam(data: bytes) -> Header | None:
    """PAM (P7): its WIDTH and HEIGHT lines, up to ENDHDR."""
    if not data.startswith(b"P7\n"):
        return None
    fields: dict[bytes, bytes] = {}
    position = 3
    while position < min(len(data), 4096):
        if data[position : position + 1] == b"#":
            position = data.index(b"\n", position) + 1
            continue
        match = _PAM_LINE.match(data, position)
        if match is None:
            return None
        name, value = match.groups()
        if name == b"ENDHDR":
            break
        if name in fields and name in (b"WIDTH", b"HEIGHT", b"DEPTH", b"MAXVAL"):
            raise HeaderError(f"{UNREADABLE}: a PAM that gives {name.decode()} twice")
        fields[name] = value.strip()
        position = match.end()
    else:
        return None
    if b"WIDTH" not in fields or b"HEIGHT" not in fields:
        return None
    maximum = int(fields.get(b"MAXVAL", b"255"))
    return Header(int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), 16 if maximum > 255 else 8,
                  alpha=fields.get(b"TUPLTYPE", b"").endswith(b"_ALPHA"))


def _sun_raster(data: bytes) -> Header | None:
    if data[:4] != b"\x59\xa6\x6a\x95":
        return None
    width, height = struct.unpack_from(">ii", data, 4)  # OpenCV reads them signed
    return Header(width, height)


_PFM = re.compile(rb"P[Ff]\s+(\d+)\s+(\d+)\s")


def _pfm(data: bytes) -> Header | None:
    match = _PFM.match(data[:256])
    return None if match is None else Header(int(match.group(1)), int(match.group(2)), 32)


_HDR_SIZE = re.compile(rb"\n\n-Y (\d+) \+X (\d+)\n")


def _hdr(data: bytes) -> Header | None:
    """Radiance HDR: the resolution line after the header's blank line (OpenCV reads only
    this orientation)."""
    if not data.startswith((b"#?RADIANCE", b"#?RGBE")):
        return None
    end = data.find(b"\n\n", 0, 8192)
    match = _HDR_SIZE.match(data, end) if end >= 0 else None
    return None if match is None else Header(int(match.group(2)), int(match.group(1)), 32)


_READERS: tuple[Callable[[bytes], Header | None], ...] = (
    _jpeg, _png, _gif, _bmp, _webp, _tiff, _pnm, _pam, _sun_raster, _pfm, _hdr)


_silenced = 0
_saved_stderr: int | None = None
_silence_lock = threading.Lock()


@contextmanager
def native_stderr_silenced() -> Iterator[None]:
    """Descriptor 2 on /dev/null: libjpeg, libpng and OpenCV's logger write their own lines
    there ("Premature end of JPEG file", "libpng warning: ..."), unattributed, and what they
    say is found out and reported per file by other means. Nested and concurrent uses share
    one redirection."""
    global _silenced, _saved_stderr
    with _silence_lock:
        if _silenced == 0:
            _saved_stderr = os.dup(2)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 2)
            os.close(devnull)
        _silenced += 1
    try:
        yield
    finally:
        with _silence_lock:
            _silenced -= 1
            if _silenced == 0 and _saved_stderr is not None:
                os.dup2(_saved_stderr, 2)
                os.close(_saved_stderr)
                _saved_stderr = None


# -- what a photograph carries besides its pixels ----------------------------------------------
#
# The colour profile (ICC) and the EXIF that its result keeps (metadata.py writes them). Read
# from the encoded bytes as the headers are, never raising: metadata that cannot be read is
# metadata that is not kept, and the photograph is cut out all the same.

# EXIF's tags that point at an IFD of their own: the Exif IFD and the GPS IFD in IFD0, the
# interoperability IFD in the Exif IFD.
EXIF_IFD, GPS_IFD, INTEROP_IFD = 0x8769, 0x8825, 0xA005
_SUB_IFDS = {0: (EXIF_IFD, GPS_IFD), EXIF_IFD: (INTEROP_IFD,), GPS_IFD: (), INTEROP_IFD: ()}
ORIENTATION = 0x0112
ICC_TAG = 34675  # a TIFF's InterColorProfile
# IFD0's tags that describe how a TIFF's own pixels are stored, or point at data by offset: a
# TIFF's IFD0 is its image's directory as well as EXIF's, and these are the image's alone (and
# in a JPEG's EXIF, its thumbnail's); what remains (the camera, the date, the author, ...) is
# EXIF's.
IMAGE_TAGS = frozenset({
    254, 255, 256, 257, 258, 259, 262, 263, 264, 265, 266, 269, 273, 277, 278, 279, 280, 281, 284, 285, 286, 287,
    290, 291, 292, 293, 297, 317, 320, 321, 322, 323, 324, 325, 330, 332, 338, 339, 340, 341, 347, 512, 513, 514,
    515, 517, 518, 519, 520, 521, 530, 700, 32932, 33421, 33422, 33723, 34377, 34675, 37724, 50341,
})
_MAX_PROFILE = 64 << 20  # bytes: a PNG's compressed profile is not inflated past this


@dataclass(frozen=True)
class ExifEntry:
    type: int  # TIFF's field type (3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED, ...)
    count: int
    value: bytes  # count values of the type, in the EXIF's byte order


# An IFD: its tags in the order read, a sub-IFD (EXIF_IFD, GPS_IFD, INTEROP_IFD) in place of
# its pointer.
Ifd = dict[int, "ExifEntry | Ifd"]


@dataclass(frozen=True)
class Exif:
    """EXIF's IFD0 and its sub-IFDs, without the thumbnail's IFD1, read out of the TIFF
    structure that holds them so that they can be written into another at other offsets."""

    order: str  # "<" or ">", as the photograph wrote it
    ifd0: Ifd

    def ifd(self, tag: int) -> Ifd:
        found = self.ifd0.get(tag)
        return found if isinstance(found, dict) else {}


@dataclass(frozen=True)
class Metadata:
    """A photograph's ICC profile (bytes as the profile is stored) and EXIF; None: it has none,
    or none that can be read."""

    icc_profile: bytes | None = None
    exif: Exif | None = None


def read_metadata(data: bytes) -> Metadata:
    """The ICC profile and the EXIF of a JPEG, PNG, WebP or TIFF file; none for other
    formats."""
    for reader in (_jpeg_metadata, _png_metadata, _webp_metadata, _tiff_metadata):
        try:
            found = reader(data)
        except (struct.error, IndexError, ValueError, zlib.error):
            return Metadata()
        if found is not None:
            return found
    return Metadata()


def _jpeg_metadata(data: bytes) -> Metadata | None:
    """The first EXIF segment (APP1) and the ICC profile, which APP2 segments carry in numbered
    pieces (one is missing: no profile)."""
    if not data.startswith(b"\xff\xd8"):
        return None
    exif: Exif | None = None
    seen_exif = False
    pieces: dict[int, bytes] = {}
    total = 0
    for marker, offset, length in _jpeg_segments(data):
        payload = data[offset : offset + length]
        if marker == 0xE1 and payload.startswith(b"Exif\x00\x00") and not seen_exif:
            seen_exif = True
            exif = parse_exif(payload[6:])
        elif marker == 0xE2 and payload.startswith(b"ICC_PROFILE\x00") and len(payload) > 14:
            number, total = payload[12], payload[13]
            pieces.setdefault(number, payload[14:])
    profile = None
    if total and sorted(pieces) == list(range(1, total + 1)):
        profile = b"".join(pieces[number] for number in range(1, total + 1))
    return Metadata(_profile(profile), exif)


def _png_metadata(data: bytes) -> Metadata | None:
    if not data.startswith(PNG_SIGNATURE):
        return None
    profile: bytes | None = None
    exif: Exif | None = None
    for kind, offset, length in _png_chunks(data):
        if kind == b"iCCP" and profile is None:
            body = data[offset : offset + length]
            name_end = body.index(b"\x00")  # a name of 1 to 79 bytes, then the method (0: zlib)
            if body[name_end + 1] == 0:
                inflater = zlib.decompressobj()
                profile = inflater.decompress(body[name_end + 2 :], _MAX_PROFILE)
                if inflater.unconsumed_tail:
                    profile = None
        elif kind == b"eXIf" and exif is None:
            exif = parse_exif(_without_exif_prefix(data[offset : offset + length]))
    return Metadata(_profile(profile), exif)


def _webp_metadata(data: bytes) -> Metadata | None:
    if data[:4] != b"RIFF" or data[8:12] != b"WEBP":
        return None
    profile: bytes | None = None
    exif: Exif | None = None
    for kind, offset, length in riff_chunks(data):
        if kind == b"ICCP" and profile is None:
            profile = data[offset : offset + length]
        elif kind == b"EXIF" and exif is None:
            exif = parse_exif(_without_exif_prefix(data[offset : offset + length]))
    return Metadata(_profile(profile), exif)


def riff_chunks(data: bytes) -> Iterator[tuple[bytes, int, int]]:
    """(type, offset of its data, length) of each complete chunk of a RIFF file (WebP)."""
    position = 12
    while position + 8 <= len(data):
        length = int.from_bytes(data[position + 4 : position + 8], "little")
        if position + 8 + length > len(data):
            return
        yield data[position : position + 4], position + 8, length
        position += 8 + length + (length & 1)  # chunks are padded to an even length


def _tiff_metadata(data: bytes) -> Metadata | None:
    """IFD0's profile, and what is EXIF's of IFD0 (classic TIFF; a BigTIFF's are not read)."""
    if data[:4] not in (b"II*\x00", b"MM\x00*"):
        return None
    structure = parse_exif(data, image=True)
    if structure is None:
        return Metadata()
    profile = structure.ifd0.get(ICC_TAG)
    icc = profile.value if isinstance(profile, ExifEntry) and profile.type in (1, 7) else None
    kept = {tag: value for tag, value in structure.ifd0.items() if tag not in IMAGE_TAGS}
    exif = Exif(structure.order, kept) if kept else None
    return Metadata(_profile(icc), exif)


def _without_exif_prefix(body: bytes) -> bytes:
    # Some writers put JPEG's "Exif\0\0" in front of the TIFF structure of PNG's and WebP's too.
    return body[6:] if body.startswith(b"Exif\x00\x00") else body


def _profile(profile: bytes | None) -> bytes | None:
    """The profile if it can describe the result: an RGB device's (a monitor's, a scanner's, a
    camera's colour space). A CMYK or grey photograph is decoded into RGB, which its profile
    does not describe; an abstract or link profile describes no image."""
    if profile is None or len(profile) < 132:
        return None
    if profile[16:20] != b"RGB " or profile[12:16] not in (b"mntr", b"scnr", b"prtr", b"spac"):
        return None
    return profile


def parse_exif(tiff: bytes, *, image: bool = False) -> Exif | None:
    """The TIFF structure of EXIF (as JPEG's APP1 holds it after "Exif\\0\\0"): IFD0 with the
    Exif, GPS and interoperability IFDs in it; IFD1 (the thumbnail) is not read. None when the
    structure is broken; an entry whose values lie outside it is left out. image: `tiff` is a
    TIFF file, whose IFD0 is read whole (the image's tags too)."""
    order = {b"II*\x00": "<", b"MM\x00*": ">"}.get(tiff[:4])
    if order is None:
        return None
    (first,) = struct.unpack_from(order + "I", tiff, 4)

    def read_ifd(offset: int, kind: int) -> Ifd:
        (count,) = struct.unpack_from(order + "H", tiff, offset)
        entries: Ifd = {}
        for index in range(count):
            entry = offset + 2 + 12 * index
            tag, type_, values = struct.unpack_from(order + "HHI", tiff, entry)
            if tag in entries or type_ not in _TIFF_SIZES:
                continue
            size = _TIFF_SIZES[type_] * values
            where = entry + 8
            if size > 4:
                (where,) = struct.unpack_from(order + "I", tiff, where)
            value = tiff[where : where + size]
            if len(value) != size:
                continue
            if tag in _SUB_IFDS.get(kind, ()) and values == 1 and type_ in (4, 13):
                (pointer,) = struct.unpack_from(order + "I", value)
                try:
                    entries[tag] = read_ifd(pointer, tag)
                except (struct.error, IndexError):
                    pass  # a broken sub-IFD is left out, the rest kept
                continue
            if type_ == 13:  # a pointer to an IFD not known here: wrong once written elsewhere
                continue
            entries[tag] = ExifEntry(type_, values, value)
        return entries

    try:
        ifd0 = read_ifd(first, 0)
    except (struct.error, IndexError):
        return None  # the rest of the file's metadata is kept
    if not image:  # a thumbnail's tags, or a writer's mistake: nothing of the result's
        ifd0 = {tag: value for tag, value in ifd0.items() if tag not in IMAGE_TAGS}
    return Exif(order, ifd0)
