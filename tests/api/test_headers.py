"""Image headers and the structural check of a file's end, on files that OpenCV writes; crafted
headers that a decoder reads otherwise, refused alike by the API, the command and the service."""

import os
import struct

import cv2
import numpy as np
import pytest

from conftest import REFUSED_HEADERS, REFUSED_IDS, big_tiff, bmp_claiming, photo, png_claiming, rgb_tiff
from portrait_cutout import ImageError, Remover
from portrait_cutout.batch.worker import BatchRemover, Settings
from portrait_cutout.headers import (DAMAGED, Header, HeaderError, damaged_reason, dimensions, header,
                                     native_stderr_silenced, read_header)
from portrait_cutout.limits import DEFAULT_MAX_PIXELS
from portrait_cutout.request import Request
from portrait_cutout.server.options import Limits, ServiceError, admit

WIDTH, HEIGHT = 37, 23  # odd and unequal, so that a swapped or shifted field shows


def sun_raster(array):
    """A 24-bit Sun raster file, written here: OpenCV's own encoder reads past the end of a row
    whose length is odd (AddressSanitizer shows it), and no test should lean on that."""
    height, width = array.shape[:2]
    rows = [array[y].tobytes() + b"\0" * ((width * 3) % 2) for y in range(height)]  # rows padded to 16 bits
    body = b"".join(rows)
    return struct.pack(">8I", 0x59A66A95, width, height, 24, len(body), 1, 0, 0) + body


def encoded(extension, array=None, params=()):
    array = photo(WIDTH, HEIGHT) if array is None else array
    if extension == ".sr":
        return sun_raster(array)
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
        (".pam", None, (), Header(WIDTH, HEIGHT)),
        (".sr", None, (), Header(WIDTH, HEIGHT)),
        (".pfm", photo(WIDTH, HEIGHT).astype(np.float32) / 255, (), Header(WIDTH, HEIGHT, 32)),
        (".hdr", photo(WIDTH, HEIGHT).astype(np.float32) / 255, (), Header(WIDTH, HEIGHT, 32)),
    ],
    ids=["jpeg", "jpeg-progressive", "png", "png-16-bit", "png-alpha", "png-grey", "gif", "bmp", "webp-lossy",
         "webp-lossless", "webp-alpha", "tiff", "tiff-16-bit", "tiff-alpha", "ppm", "ppm-16-bit", "pam",
         "sun-raster", "pfm", "radiance-hdr"],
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


# -- headers a decoder reads otherwise ----------------------------------------------------------


def opencv_decodes(data):
    """The (width, height) OpenCV decodes the bytes as, or None when it refuses them."""
    with native_stderr_silenced():
        try:
            image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
        except cv2.error:
            return None
    return None if image is None else (image.shape[1], image.shape[0])


@pytest.mark.parametrize("make, decodable", [case[1:] for case in REFUSED_HEADERS], ids=REFUSED_IDS)
def test_a_header_its_decoder_reads_otherwise_is_refused(make, decodable):
    data = make()
    with pytest.raises(HeaderError, match="^damaged or unsupported image: "):
        read_header(data)
    assert header(data) is None  # for estimates: as a file without a header
    if decodable:  # OpenCV refuses each of them too: refusing them loses no photograph
        assert opencv_decodes(data) is None


@pytest.mark.parametrize(
    "make",
    [
        lambda: rgb_tiff(8, 4, width_type=8),  # libtiff takes a size of any integer type
        lambda: rgb_tiff(8, 4, width_type=9),
        lambda: rgb_tiff(8, 4, width_type=1),
        lambda: rgb_tiff(8, 4, after=[(305, 1, 1, 65), (305, 1, 1, 66)]),  # a tag of no size twice: the first
        lambda: big_tiff(8, 4),
        lambda: bmp_claiming(4, -4),  # stored top down
    ],
    ids=["tiff-width-sshort", "tiff-width-slong", "tiff-width-byte", "tiff-software-twice", "bigtiff",
         "bmp-top-down"],
)
def test_the_header_gives_the_size_its_decoder_decodes(make):
    data = make()
    found = read_header(data)
    assert found is not None and (found.width, found.height) == opencv_decodes(data)


def test_the_probes_tiff_bomb_is_refused_not_read_as_its_last_width():
    # ImageWidth 32000, then 1: libtiff decodes the first, so a megabyte file would be 1,024
    # megapixels at 32000 rows; the reader once kept the last, and let it through the limits.
    bomb = rgb_tiff(1, 32000, before=[(256, 3, 1, 32000)])
    with pytest.raises(HeaderError, match="ImageWidth twice"):
        read_header(bomb)


# -- the three front ends refuse them alike -------------------------------------------------------


@pytest.fixture(scope="module")
def tiny_remover(models):
    return Remover(models["ones"])


@pytest.mark.parametrize("make", [case[1] for case in REFUSED_HEADERS], ids=REFUSED_IDS)
def test_the_api_refuses_them_as_bad_images(tiny_remover, make, tmp_path):
    data = make()
    source, target = tmp_path / "photo", tmp_path / "out.png"
    source.write_bytes(data)
    calls = {
        "remove-bytes": lambda: tiny_remover.remove(data),
        "remove-box": lambda: tiny_remover.remove(data, size=(64, 48)),
        "remove-file": lambda: tiny_remover.remove_file(source, target),
        "remove-path": lambda: tiny_remover.remove(str(source)),
        "matte": lambda: tiny_remover.matte(data),
        "id-photo": lambda: tiny_remover.id_photo(data, "eu"),
    }
    for name, call in calls.items():
        with pytest.raises(ImageError, match="damaged or unsupported image") as raised:
            call()
        assert raised.value.kind == "image", name
    assert not target.exists()


@pytest.mark.parametrize("id_photo", [False, True], ids=["remove", "id-photo"])
@pytest.mark.parametrize("make", [case[1] for case in REFUSED_HEADERS], ids=REFUSED_IDS)
def test_the_service_refuses_them_at_admission(make, id_photo):
    fields = [("id_photo", "eu")] if id_photo else []
    with pytest.raises(ServiceError, match="damaged or unsupported image") as raised:
        admit(make(), fields, Limits(), id_photo=id_photo)
    assert (raised.value.status, raised.value.code) == (400, "bad_image")


@pytest.mark.parametrize("request_, extension", [(Request(), ".png"), (Request(id_photo="eu"), ".jpg"),
                                                 (Request(size=(64, 48)), ".png")],
                         ids=["cutout", "id-photo", "box"])
@pytest.mark.parametrize("make", [case[1] for case in REFUSED_HEADERS], ids=REFUSED_IDS)
def test_the_commands_worker_reports_them_as_failed(models, tmp_path, make, request_, extension):
    source, target = tmp_path / "photo", tmp_path / ("out" + extension)
    source.write_bytes(make())
    worker = BatchRemover(Settings(models["ones"], request_, threads=1, skip_existing=False,
                                   max_pixels=DEFAULT_MAX_PIXELS))
    outcome = worker.process(str(source), str(target))
    assert outcome.status == "failed" and outcome.reason.startswith("damaged or unsupported image"), outcome
    assert os.listdir(tmp_path) == ["photo"]


@pytest.mark.parametrize("empty", [np.zeros((0, 8, 3), np.uint8), np.zeros((8, 0), np.uint8)],
                         ids=["no-rows", "no-columns"])
def test_an_empty_array_is_a_bad_image(tiny_remover, empty):
    with pytest.raises(ImageError):
        tiny_remover.remove(empty)


def test_an_empty_pillow_image_is_a_bad_image(tiny_remover):
    from PIL import Image

    with pytest.raises(ImageError):
        tiny_remover.remove(Image.new("RGB", (0, 0)))

