"""What callers hand in and get back: paths, encoded bytes, NumPy arrays and Pillow images."""

from __future__ import annotations

import functools
import io
import os
from dataclasses import dataclass
from typing import Any, Union

import cv2
import numpy as np

from .errors import CutoutError, TooLarge, is_allocation_failure
from .headers import (DECODER_LIMIT_VARIABLE, Header, HeaderError, Metadata, damaged_reason, decoder_pixel_limit,
                      jpeg_layout, megapixels, read_header, read_metadata)
from .metadata import embed

try:  # libjpeg-turbo's own API (the jpeg extra): the same pixels as OpenCV's, in half the time
    import simplejpeg  # type: ignore[import-untyped,unused-ignore]
except ImportError:  # pragma: no cover - depends on the installation
    simplejpeg = None


Buffer = Union[bytes, bytearray, memoryview]


class ImageError(CutoutError):
    """The input is not an image that can be read, or it is truncated or damaged."""

    kind = "image"

    def __init__(self, reason: str, name: str | None = None):
        super().__init__(f"{name}: {reason}" if name else reason)
        self.message = self.reason = reason
        self.name = name


# The leading bytes of the formats that OpenCV reads, and the extension each is written as.
_SIGNATURES = [
    (b"\xff\xd8\xff", "jpg"),
    (b"\x89PNG\r\n\x1a\n", "png"),
    (b"RIFF", "webp"),  # with WEBP at offset 8, checked below
    (b"II*\x00", "tiff"),
    (b"MM\x00*", "tiff"),
    (b"II+\x00", "tiff"),  # BigTIFF
    (b"MM\x00+", "tiff"),
    (b"BM", "bmp"),
]



@dataclass(frozen=True)
class Format:
    """An image format that results can be written in."""

    name: str  # the usual extension, without its dot
    label: str
    media_type: str
    holds: frozenset[str]  # the kinds of result it keeps: "colour", "alpha" (transparent), "grey" (a mask)
    aliases: tuple[str, ...] = ()

    @property
    def extensions(self) -> tuple[str, ...]:
        return (self.name, *self.aliases)


_ALL = frozenset({"colour", "alpha", "grey"})
_OPAQUE = frozenset({"colour", "grey"})
# What each format keeps of an 8-bit result as this OpenCV writes it (tests/test_formats.py
# checks each entry). Transparency only where viewers show it; JPEG, Sun raster and PNM drop
# the alpha channel, GIF cannot take a grey image, PGM takes nothing but one.
_KNOWN = (
    Format("png", "PNG", "image/png", _ALL),
    Format("jpg", "JPEG", "image/jpeg", _OPAQUE, ("jpeg", "jpe")),
    Format("webp", "WebP", "image/webp", _ALL),
    Format("tiff", "TIFF", "image/tiff", _ALL, ("tif",)),
    Format("avif", "AVIF", "image/avif", _OPAQUE),
    Format("bmp", "BMP", "image/bmp", _OPAQUE, ("dib",)),
    Format("gif", "GIF", "image/gif", frozenset({"colour"})),
    Format("jp2", "JPEG 2000", "image/jp2", _OPAQUE),
    Format("apng", "APNG", "image/apng", _OPAQUE),
    Format("ppm", "PPM", "image/x-portable-pixmap", frozenset({"colour"})),
    Format("pgm", "PGM", "image/x-portable-graymap", frozenset({"grey"})),
    Format("pnm", "PNM", "image/x-portable-anymap", _OPAQUE),
    Format("ras", "Sun raster", "image/x-sun-raster", _OPAQUE, ("sr",)),
)
# The output formats: those this OpenCV can write.
FORMATS: dict[str, Format] = {f.name: f for f in _KNOWN if cv2.haveImageWriter("x." + f.name)}
_BY_EXTENSION = {extension: f for f in FORMATS.values() for extension in f.extensions}
# Photographs are read in these, and in the formats that hold more than an 8-bit result (read
# into 8 bits): the extensions that this OpenCV writes, and so reads.
INPUT_EXTENSIONS = frozenset(
    "." + extension
    for extension in (*_BY_EXTENSION, "pbm", "pxm", "pfm", "hdr", "pic", "exr")
    if cv2.haveImageWriter("x." + extension)
)


def format_named(text: str) -> Format | None:
    """The output format of an extension or a format's name ("JPEG", ".jpg", "tif"), or None."""
    return _BY_EXTENSION.get(text.strip().lower().lstrip("."))


def normalise_format(text: str) -> str:
    """A format's usual name ("jpeg" -> "jpg"), or the text in lower case when it names none."""
    found = format_named(text)
    return found.name if found else text.strip().lower().lstrip(".")


def is_image_name(path: str) -> bool:
    """Whether the file's extension is one that photographs are read in."""
    return os.path.splitext(path)[1].lower() in INPUT_EXTENSIONS


def sniff_format(data: Buffer) -> str | None:
    head = bytes(data[:12])
    for signature, fmt in _SIGNATURES:
        if head.startswith(signature):
            if fmt == "webp" and head[8:12] != b"WEBP":
                continue
            return fmt
    return None


def damage(data: Buffer) -> str | None:
    """Why the bytes are a cut-off or damaged JPEG, PNG or WebP file, or None: OpenCV decodes
    those without an error (and leaves the missing rows grey)."""
    return damaged_reason(bytes(data) if not isinstance(data, bytes) else data)


# OpenCV's flags for a JPEG decoded at a half and a quarter of its size. An eighth (only the
# blocks' mean values) loses detail that a later area shrink keeps: 1 to 4 % of the pixels of a
# box's cut-out moved by more than 8 levels, against 0.3 % at most for a quarter.
REDUCED_FLAGS = {1: cv2.IMREAD_COLOR, 2: cv2.IMREAD_REDUCED_COLOR_2, 4: cv2.IMREAD_REDUCED_COLOR_4}


def decode(data: Buffer, name: str | None = None, *, reduce: int = 1) -> tuple[np.ndarray, str | None]:
    """Encoded bytes to an 8-bit BGR array (the orientation of EXIF applied) and their format;
    `reduce` as imdecode's."""
    reason = damage(data)
    if reason:
        raise ImageError(reason, name)
    return imdecode(data, name, reduce=reduce), sniff_format(data)


def imdecode(data: Buffer, name: str | None = None, *, reduce: int = 1) -> np.ndarray:
    """The decoding alone, for bytes whose damage check has been made.

    `reduce` (2 or 4) decodes a JPEG at that fraction of its size, each side rounded up (the
    decoder's scaled transform, far less work than decoding it whole); other formats come
    whole whatever it says.
    """
    if reduce not in REDUCED_FLAGS:
        raise ValueError(f"reduce must be 1, 2 or 4, got {reduce!r}")
    raw = data if isinstance(data, bytes) else bytes(data)
    fmt = sniff_format(raw)
    image = _decode_jpeg(raw, reduce) if fmt == "jpg" else None
    if image is None and raw:
        flag = REDUCED_FLAGS[reduce] if fmt == "jpg" else cv2.IMREAD_COLOR
        try:
            image = cv2.imdecode(np.frombuffer(raw, np.uint8), flag)
        except cv2.error as error:  # its checks of what the file says, before it allocates
            if is_allocation_failure(error):
                raise
            raise _decoder_refusal(str(error), name) from None
    if image is None:
        raise ImageError("not an image that can be read", name)
    return image


def _decoder_refusal(message: str, name: str | None) -> CutoutError:
    """What OpenCV's refusal of a file means: over its pixel cap (TooLarge), else a file it
    cannot read."""
    if "CV_IO_MAX_IMAGE_PIXELS" in message:

        return TooLarge(f"{name + ': ' if name else ''}the image is larger than the {megapixels(decoder_pixel_limit())} "
                        f"that OpenCV decodes in this process ({DECODER_LIMIT_VARIABLE})")
    return ImageError("damaged or unsupported image: OpenCV's decoder refused it", name)


def _decode_jpeg(data: bytes, reduce: int) -> np.ndarray | None:
    """The JPEG through simplejpeg, with OpenCV's result: both are libjpeg-turbo asked for BGR
    with its default transform and upsampling, and the orientation is applied as OpenCV does.
    None for what is left to OpenCV: no simplejpeg, four channels (CMYK), other depths, an
    unusual EXIF segment, or anything the stricter decoder refuses (OpenCV reads on)."""
    if simplejpeg is None:
        return None
    layout = jpeg_layout(data)
    if layout is None or layout.bits != 8 or layout.components not in (1, 3):
        return None
    if layout.width * layout.height > decoder_pixel_limit():  # simplejpeg has no cap: OpenCV's refusal
        return None
    try:
        if reduce == 1:
            image = simplejpeg.decode_jpeg(data, colorspace="BGR")
        else:
            # The largest reduction that keeps these sizes: exactly 1 / reduce.
            image = simplejpeg.decode_jpeg(
                data, colorspace="BGR", min_height=-(-layout.height // reduce), min_width=-(-layout.width // reduce)
            )
    except ValueError:
        return None
    return orient(image, layout.orientation)


# EXIF's orientations as OpenCV applies them: transposed first for 5 to 8, then flipped.
_FLIPS = {2: 1, 3: -1, 4: 0, 6: 1, 7: -1, 8: 0}


def orient(image: np.ndarray, orientation: int) -> np.ndarray:
    """The image as stored turned upright by EXIF's orientation (1 to 8)."""
    if orientation >= 5:
        image = cv2.transpose(image)
    flip = _FLIPS.get(orientation)
    return image if flip is None else cv2.flip(image, flip)


def upright_size(data: Buffer) -> tuple[int, int] | None:
    """(width, height) of a JPEG as it is shown (its orientation applied), from its header;
    None for anything else, or a JPEG whose header is out of the ordinary."""
    layout = jpeg_layout(data if isinstance(data, bytes) else bytes(data))
    return None if layout is None else layout.upright


class Photo:
    """A photograph's bytes, read once, with what its header says; checked for damage once
    and decoded once, whatever asks.

    A header that its decoder would read otherwise (headers.HeaderError) leaves `header` None
    and is refused by check_damage, before anything is decoded: making a Photo never raises,
    so that the command reports it beside the file as it does any other refusal.
    """

    def __init__(self, data: Buffer, name: str | None = None):
        self.data = data if isinstance(data, bytes) else bytes(data)
        self.name = name
        self.refused: str | None = None  # why the header is refused
        try:
            self.header: Header | None = read_header(self.data)
        except HeaderError as error:
            self.header, self.refused = None, str(error)
        self.format = sniff_format(self.data)  # None: not one of the formats told by their first bytes
        self._checked = False
        self._metadata: Metadata | None = None

    @property
    def metadata(self) -> Metadata:
        """Its ICC profile and EXIF, which its results keep (read when first asked for)."""
        if self._metadata is None:
            self._metadata = read_metadata(self.data)
        return self._metadata

    @classmethod
    def read(cls, path: str | os.PathLike[str]) -> Photo:
        with open(path, "rb") as file:
            return cls(file.read(), os.fspath(path))

    def check_damage(self) -> None:
        """ImageError when the header is refused, or the file stops before its end (see
        headers.damaged_reason)."""
        if not self._checked:
            reason = self.refused or damaged_reason(self.data)
            if reason:
                raise ImageError(reason, self.name)
            self._checked = True

    def decode(self, reduce: int = 1, max_pixels: int | None = None) -> np.ndarray:
        """8-bit BGR; `reduce` as imdecode's. What was decoded is held at once to what the
        header said, which the limits were checked against (a decoder that reads more is a
        file made to pass them: ImageError), and, for a format without a header reader, to
        max_pixels (limits.TooLarge; None: no limit)."""
        self.check_damage()
        image = imdecode(self.data, self.name, reduce=reduce)
        height, width = image.shape[:2]
        if self.header is not None:
            scale = reduce if self.format == "jpg" else 1
            said = -(-self.header.width // scale) * -(-self.header.height // scale)
            if width * height > said:
                at = f" at 1/{scale} of its size" if scale > 1 else ""
                raise ImageError(f"damaged or unsupported image: its header says {self.header.width} x "
                                 f"{self.header.height} pixels, and it decodes as {width} x {height}{at}", self.name)
        elif max_pixels is not None and width * height > max_pixels:
    
            raise TooLarge(f"{self.name + ': ' if self.name else ''}it decodes as {width} x {height}, "
                           f"{megapixels(width * height)}, more than the limit of {megapixels(max_pixels)}")
        return image


def from_array(array: np.ndarray) -> np.ndarray:
    """An array in OpenCV's order (BGR, or grey, or BGRA whose alpha is dropped) as 8-bit BGR."""
    if not isinstance(array, np.ndarray) or array.ndim not in (2, 3) or array.size == 0:
        raise ImageError("expected an image array of shape (height, width) or (height, width, channels)")
    if array.dtype == np.uint16:
        array = (array >> 8).astype(np.uint8)
    elif array.dtype != np.uint8:
        raise ImageError(f"expected an 8-bit or 16-bit image array, got {array.dtype}")
    channels = 1 if array.ndim == 2 else array.shape[2]
    if channels == 1:
        return cv2.cvtColor(array, cv2.COLOR_GRAY2BGR)
    if channels == 4:
        return cv2.cvtColor(array, cv2.COLOR_BGRA2BGR)
    if channels != 3:
        raise ImageError(f"expected 1, 3 or 4 channels, got {channels}")
    return array


def is_pillow_image(value: Any) -> bool:
    try:
        from PIL import Image
    except ImportError:
        return False
    return isinstance(value, Image.Image)


def from_pillow(image: Any) -> np.ndarray:
    """A Pillow image as 8-bit BGR, turned upright by its EXIF orientation as Pillow's own
    ImageOps.exif_transpose does (and as decoding its file's bytes does)."""
    from PIL import ImageOps

    if image.width < 1 or image.height < 1:
        raise ImageError(f"an empty image ({image.width} x {image.height})")

    rgb = np.asarray(ImageOps.exif_transpose(image).convert("RGB"))
    return cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR)


def to_pillow(result: np.ndarray) -> Any:
    from PIL import Image

    if result.ndim == 2:
        return Image.fromarray(result, "L")
    if result.shape[2] == 4:
        return Image.fromarray(cv2.cvtColor(result, cv2.COLOR_BGRA2RGBA), "RGBA")
    return Image.fromarray(cv2.cvtColor(result, cv2.COLOR_BGR2RGB), "RGB")


# PNG at zlib's fastest level with the Up filter: at 12 to 24 MP it writes in 0.8 to 0.9 of the
# time of OpenCV's default (level 1, run-length strategy, filters per row) and a smaller file.
# (Level 1 alone is slower than the default: it also drops the default's strategy. OpenCV
# without the filter option keeps its default.)
PNG_PARAMS: list[int] = []
if hasattr(cv2, "IMWRITE_PNG_FILTER"):  # OpenCV 4.11 on
    PNG_PARAMS = [cv2.IMWRITE_PNG_COMPRESSION, 1, cv2.IMWRITE_PNG_FILTER, cv2.IMWRITE_PNG_FILTER_UP]
ENCODE_PARAMS: dict[str, list[int]] = {"png": PNG_PARAMS}


# Lossy formats' defaults: JPEG as photographs are usually saved; WebP lossy, as a 24-megapixel
# transparent cut-out written lossless takes three times as long and six times the bytes.
JPEG_QUALITY = 95
WEBP_QUALITY = 90
LOSSY_ONLY = frozenset({"jpg"})  # the formats with a quality that cannot be "lossless"
DPI_FORMATS = ("jpg", "png")  # the formats that carry a DPI: an ID photo's

# WebP is written by Pillow's libwebp, which takes the encoder's effort ("method", 0 to 6);
# OpenCV's runs at 4. At 0 a 24-megapixel transparent cut-out at quality 90 is written in a PNG's
# time instead of three times it, its pixels as close to the photograph, the file a third
# larger (bench/quality.py). Lossless stays as libwebp's simple API writes it (OpenCV's
# bytes): quality 70 at method 4.
WEBP_METHOD = 0
WEBP_LOSSLESS = {"lossless": True, "quality": 70, "method": 4}


def quality_parameters(fmt: str, quality: int | str | None = None) -> list[int]:
    """OpenCV's parameters for a quality (None: the format's default) in `fmt`; formats without
    a quality take their fixed settings (PNG's compression)."""
    found = format_named(fmt)
    name = found.name if found else fmt
    if name == "jpg":
        if quality == "lossless":
            raise ValueError("JPEG has no lossless mode")
        return [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY if quality is None else int(quality)]
    if name == "webp":
        # OpenCV writes WebP lossless for a quality above 100.
        return [cv2.IMWRITE_WEBP_QUALITY, 101 if quality == "lossless" else WEBP_QUALITY if quality is None
                else int(quality)]
    return ENCODE_PARAMS.get(name, [])


def webp_options(quality: int | str | None = None) -> dict[str, Any]:
    """Pillow's WebP options for a quality (None: the default, lossy)."""
    if quality == "lossless":
        return dict(WEBP_LOSSLESS)
    # Alpha at 100: the matte is kept exactly (libwebp's lossless alpha plane), as OpenCV did.
    return {"quality": WEBP_QUALITY if quality is None else int(quality), "method": WEBP_METHOD,
            "alpha_quality": 100}


@functools.cache
def pillow_writes_webp() -> bool:
    """Whether Pillow is there with its WebP encoder (its wheels bring libwebp; a build of
    Pillow without it leaves WebP to OpenCV, at OpenCV's fixed effort)."""
    try:
        from PIL import features
    except ImportError:  # pragma: no cover - Pillow is a dependency
        return False
    return bool(features.check_module("webp"))


def _encode_webp(result: np.ndarray, quality: int | str | None) -> bytes:
    from PIL import Image

    if result.ndim == 2:  # a mask: grey as RGB, which is what WebP keeps of it (and OpenCV wrote)
        rgb = cv2.cvtColor(result, cv2.COLOR_GRAY2RGB)
    elif result.shape[2] == 4:
        rgb = cv2.cvtColor(result, cv2.COLOR_BGRA2RGBA)
    else:
        rgb = cv2.cvtColor(result, cv2.COLOR_BGR2RGB)
    buffer = io.BytesIO()
    try:
        Image.fromarray(rgb).save(buffer, "WEBP", **webp_options(quality))
    except (OSError, ValueError) as error:  # libwebp's limits: 16383 pixels a side
        raise ValueError(f"could not encode the result as webp: {error}") from error
    return buffer.getvalue()


def encode(result: np.ndarray, fmt: str, quality: int | str | None = None, metadata: Metadata | None = None) -> bytes:
    """The result as `fmt`, with the photograph's ICC profile and EXIF (metadata; None: none)
    where the format keeps them: JPEG, PNG, WebP and TIFF (metadata.embed). A transparent
    TIFF says that its fourth sample is alpha (ExtraSamples)."""
    found = format_named(fmt)
    name = found.name if found is not None else fmt
    if name == "webp" and pillow_writes_webp():
        return embed(_encode_webp(result, quality), name, result, metadata)
    ok, buffer = cv2.imencode("." + fmt, result, quality_parameters(fmt, quality))
    if not ok:
        raise ValueError(f"could not encode the result as {fmt}")
    return embed(buffer.tobytes(), name, result, metadata)


def format_of_path(path: str | os.PathLike[str]) -> Format | None:
    """The output format that a file name's extension names, or None."""
    extension = os.path.splitext(os.fspath(path))[1]
    return format_named(extension) if extension else None
