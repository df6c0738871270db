"""ID photos as files: the DPI written in them (JPEG's JFIF density, PNG's pHYs chunk), the
photograph's ICC profile beside it, and a JPEG quality searched so that the file, profile and
all, keeps under a size in KB."""

from __future__ import annotations

import struct
import zlib

import cv2
import numpy as np

from ..codec import DPI_FORMATS
from ..metadata import jpeg_with, png_with
from .errors import IdPhotoError

DEFAULT_QUALITY = 95  # OpenCV's own default, kept where there is no limit
LOWEST_QUALITY = 1
KB = 1000  # bytes: a file under N x 1000 bytes is under N KB whichever way the reader counts


def jfif_dpi(data: bytes, dpi: int) -> bytes:
    """The JPEG with its JFIF segment saying `dpi` dots per inch (one is added if it has none)."""
    if data[:2] != b"\xff\xd8":
        raise ValueError("not a JPEG")
    density = struct.pack(">BHH", 1, dpi, dpi)  # units 1: dots per inch
    if data[2:4] == b"\xff\xe0" and data[6:11] == b"JFIF\x00":
        # APP0: marker, length, "JFIF\0", version (2 bytes), then units and the two densities.
        return data[:13] + density + data[18:]
    segment = b"JFIF\x00\x01\x02" + density + b"\x00\x00"
    return data[:2] + b"\xff\xe0" + struct.pack(">H", len(segment) + 2) + segment + data[2:]


def _chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def png_dpi(data: bytes, dpi: int) -> bytes:
    """The PNG with a pHYs chunk of `dpi` (in pixels per metre, as PNG keeps it) before its image
    data, in place of any it had."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    per_metre = round(dpi / 0.0254)
    phys = _chunk(b"pHYs", struct.pack(">IIB", per_metre, per_metre, 1))
    out = [data[:8]]
    pos = 8
    written = False
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        end = pos + 12 + length
        if kind == b"IDAT" and not written:
            out.append(phys)
            written = True
        if kind != b"pHYs":
            out.append(data[pos:end])
        pos = end
    return b"".join(out)


def with_dpi(data: bytes, fmt: str, dpi: int) -> bytes:
    if fmt == "jpg":
        return jfif_dpi(data, dpi)
    if fmt == "png":
        return png_dpi(data, dpi)
    raise ValueError(f"an ID photo is written as JPEG or PNG (they carry the DPI), not {fmt.upper()}")


def _jpeg(image: np.ndarray, quality: int, dpi: int, icc_profile: bytes | None = None) -> bytes:
    ok, buffer = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, quality])
    if not ok:
        raise ValueError("could not encode the ID photo as JPEG")
    data = jfif_dpi(buffer.tobytes(), dpi)
    return data if icc_profile is None else jpeg_with(data, icc_profile, None)


def encode(image: np.ndarray, fmt: str, dpi: int, max_kb: float | None = None,
           icc_profile: bytes | None = None, quality: int = DEFAULT_QUALITY) -> tuple[bytes, int | None]:
    """The image encoded with its DPI and `icc_profile` (the photograph's; None: none), and
    the JPEG quality used (None for PNG): `quality`, or with `max_kb` the highest JPEG quality
    up to it whose file, the profile in it, is at most that many KB."""
    if fmt not in DPI_FORMATS:
        raise ValueError(f"an ID photo is written as JPEG or PNG (they carry the DPI), not {fmt.upper()}")
    if fmt == "png":
        if max_kb is not None:
            raise ValueError("max_kb sets a JPEG's quality: write the ID photo as JPEG (.jpg)")
        ok, buffer = cv2.imencode(".png", image)
        if not ok:
            raise ValueError("could not encode the ID photo as PNG")
        data = png_dpi(buffer.tobytes(), dpi)
        return (data if icc_profile is None or image.ndim != 3 else png_with(data, icc_profile, None)), None
    if max_kb is None:
        return _jpeg(image, quality, dpi, icc_profile), quality
    limit = max_kb * KB
    best = _jpeg(image, quality, dpi, icc_profile)
    if len(best) <= limit:
        return best, quality
    # The file's size grows with the quality (nearly always strictly): bisect for the highest
    # quality under the limit.
    lo, hi = LOWEST_QUALITY, quality - 1
    found: tuple[bytes, int] | None = None
    while lo <= hi:
        mid = (lo + hi) // 2
        data = _jpeg(image, mid, dpi, icc_profile)
        if len(data) <= limit:
            found = (data, mid)
            lo = mid + 1
        else:
            hi = mid - 1
    if found is None:
        smallest = len(_jpeg(image, LOWEST_QUALITY, dpi, icc_profile))
        raise IdPhotoError(
            "max-kb",
            f"the ID photo cannot be made {max_kb:g} KB at {image.shape[1]}x{image.shape[0]} pixels: even at the lowest "
            f"JPEG quality it takes {smallest / KB:.1f} KB; allow more KB or use a lower DPI",
        )
    return found


# -- print sheets as PDF ---------------------------------------------------------------------------

POINTS_PER_INCH = 72.0
SHEET_QUALITY = 95


def _number(value: float) -> str:
    return f"{value:.4f}".rstrip("0").rstrip(".")


def pdf_page(jpeg: bytes, size_px: tuple[int, int], dpi: float, page_mm: tuple[float, float]) -> bytes:
    """A one-page PDF of exactly `page_mm` with the JPEG drawn at `dpi` from its top left corner
    (so that a print at 100 % gives every pixel its 1/dpi inch, as the sheet was laid out), and
    the viewer told not to scale it when printing (PrintScaling /None)."""
    page = [mm / 25.4 * POINTS_PER_INCH for mm in page_mm]
    drawn = [px / dpi * POINTS_PER_INCH for px in size_px]
    content = (f"q {_number(drawn[0])} 0 0 {_number(drawn[1])} 0 {_number(page[1] - drawn[1])} cm /Sheet Do Q\n"
               ).encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R /ViewerPreferences << /PrintScaling /None >> >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        (f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {_number(page[0])} {_number(page[1])}] "
         "/Resources << /XObject << /Sheet 4 0 R >> /ProcSet [/PDF /ImageC] >> /Contents 5 0 R >>").encode(),
        (f"<< /Type /XObject /Subtype /Image /Width {size_px[0]} /Height {size_px[1]} /ColorSpace /DeviceRGB "
         f"/BitsPerComponent 8 /Filter /DCTDecode /Length {len(jpeg)} >>\nstream\n").encode() + jpeg + b"\nendstream",
        f"<< /Length {len(content)} >>\nstream\n".encode() + content + b"endstream",
        b"<< /Producer (portrait_main) /Title (ID photo print sheet) >>",
    ]
    out = bytearray(b"%PDF-1.6\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    out += b"".join(f"{offset:010d} 00000 n \n".encode() for offset in offsets)
    out += (f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R /Info {len(objects)} 0 R >>\n"
            f"startxref\n{xref}\n%%EOF\n").encode()
    return bytes(out)


def encode_sheet(sheet: np.ndarray, fmt: str, dpi: int, page_mm: tuple[float, float],
                 icc_profile: bytes | None = None) -> bytes:
    """The print sheet as `fmt`: JPEG or PNG with its DPI (and the photograph's ICC profile), or
    a PDF whose page is `page_mm` (the paper as the sheet lies, width x height)."""
    if fmt == "pdf":
        ok, buffer = cv2.imencode(".jpg", sheet, [cv2.IMWRITE_JPEG_QUALITY, SHEET_QUALITY])
        if not ok:
            raise ValueError("could not encode the print sheet as JPEG")
        return pdf_page(buffer.tobytes(), (sheet.shape[1], sheet.shape[0]), dpi, page_mm)
    return encode(sheet, fmt, dpi, None, icc_profile)[0]
