"""Image headers and the structural check of a file's end, on files that OpenCV writes."""

import struct

import cv2
import numpy as np
import pytest

from conftest import photo, png_claiming
from portrait_cutout.headers import DAMAGED, Header, damaged_reason, dimensions, header

WIDTH, HEIGHT = 37, 23  # odd and unequal, so that a swapped or shifted field shows


def encoded(extension, array=None, params=()):
    array = photo(WIDTH, HEIGHT) if array is None else array
    ok, data = cv2.imencode(extension, array, list(params))
    assert ok
    return data.tobytes()


DEEP = (photo(WIDTH, HEIGHT).astype(np.uint16) * 257)
ALPHA = np.dstack([photo(WIDTH, HEIGHT), np.full((HEIGHT, WIDTH), 128, np.uint8)])


@pytest.mark.parametrize(
    "extension, array, params, expected",
    [
        (".jpg", None, (), Header(WIDTH, HEIGHT)),
        (".jpg", None, (cv2.IMWRITE_JPEG_PROGRESSIVE, 1), Header(WIDTH, HEIGHT)),
        (".png", None, (), Header(WIDTH, HEIGHT)),
        (".png", DEEP, (), Header(WIDTH, HEIGHT, 16)),
        (".png", ALPHA, (), Header(WIDTH, HEIGHT, alpha=True)),
        (".png", photo(WIDTH, HEIGHT)[:, :, 0], (), Header(WIDTH, HEIGHT)),
        (".gif", None, (), Header(WIDTH, HEIGHT)),
        (".bmp", None, (), Header(WIDTH, HEIGHT)),
        (".webp", None, (cv2.IMWRITE_WEBP_QUALITY, 80), Header(WIDTH, HEIGHT)),
        (".webp", None, (cv2.IMWRITE_WEBP_QUALITY, 101), Header(WIDTH, HEIGHT)),  # lossless
        (".webp", ALPHA, (cv2.IMWRITE_WEBP_QUALITY, 101), Header(WIDTH, HEIGHT, alpha=True)),
        (".tiff", None, (), Header(WIDTH, HEIGHT)),
        (".tiff", DEEP, (), Header(WIDTH, HEIGHT, 16)),
        (".tiff", ALPHA, (), Header(WIDTH, HEIGHT, alpha=True)),
        (".ppm", None, (), Header(WIDTH, HEIGHT)),
        (".ppm", DEEP, (), Header(WIDTH, HEIGHT, 16)),
    ],
    ids=["jpeg", "jpeg-progressive", "png", "png-16-bit", "png-alpha", "png-grey", "gif", "bmp", "webp-lossy",
         "webp-lossless", "webp-alpha", "tiff", "tiff-16-bit", "tiff-alpha", "ppm", "ppm-16-bit"],
)
def test_header_gives_size_depth_and_transparency(extension, array, params, expected):
    data = encoded(extension, array, params)
    assert header(data) == expected
    assert dimensions(data) == (WIDTH, HEIGHT)
    assert damaged_reason(data) is None


@pytest.mark.parametrize("data", [b"", b"\xff\xd8", b"\x89PNG\r\n\x1a\n", b"RIFF", b"II*\0\xff\xff\xff\xff",
                                  b"plain text, no image"],
                         ids=["empty", "jpeg-start", "png-signature", "riff", "tiff-bad-offset", "text"])
def test_header_of_too_little_is_none(data):
    assert header(data) is None


def test_header_reads_a_claimed_size_without_decoding():
    assert dimensions(png_claiming(30000, 20000)) == (30000, 20000)


@pytest.mark.parametrize("extension", [".jpg", ".png", ".webp"])
@pytest.mark.parametrize("kept", [0.1, 0.5, 0.99], ids=["a-tenth", "half", "all-but-the-end"])
def test_a_cut_file_is_damaged(extension, kept):
    data = encoded(extension, photo(200, 150))
    assert damaged_reason(data) is None
    assert damaged_reason(data[: int(len(data) * kept)]) == DAMAGED


def test_jpeg_end_is_found_after_the_scan_only():
    data = encoded(".jpg", photo(200, 150))
    # An Exif thumbnail ends with its own end-of-image marker, before the photograph's scan.
    thumbnail = encoded(".jpg", photo(16, 16))
    app1 = b"\xff\xe1" + struct.pack(">H", len(thumbnail) + 8) + b"Exif\0\0" + thumbnail
    with_thumbnail = data[:2] + app1 + data[2:]
    assert damaged_reason(with_thumbnail) is None
    assert damaged_reason(with_thumbnail[: len(with_thumbnail) // 2]) == DAMAGED
    # A motion photo carries a video after the end of the image.
    assert damaged_reason(data + b"\0\0\0\x18ftypmp42" + bytes(range(256)) * 8) is None
