"""Decoding and encoding: JPEGs through libjpeg-turbo's own API with OpenCV's very pixels, at
full and reduced scale, turned upright as OpenCV turns them; OpenCV for everything else."""

import io
import json
import struct
import textwrap

import cv2
import numpy as np
import pytest
from PIL import Image

from conftest import SAMPLE, png_claiming, run_python
from portrait_cutout import ImageError, TooLarge, codec
from portrait_cutout.headers import Header, jpeg_layout

needs_simplejpeg = pytest.mark.skipif(codec.simplejpeg is None, reason="simplejpeg is not installed")


def exif(orientation_entry: bytes, order: str = "<", segments: int = 1) -> bytes:
    """APP1 segments holding EXIF's TIFF structure with one IFD0 entry."""
    mark = b"II*\x00" if order == "<" else b"MM\x00*"
    tiff = mark + struct.pack(order + "I", 8) + struct.pack(order + "H", 1) + orientation_entry + struct.pack(order + "I", 0)
    payload = b"Exif\x00\x00" + tiff
    return (b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload) * segments


def orientation_entry(value: int, order: str = "<", kind: int = 3) -> bytes:
    return struct.pack(order + "HHI", 0x0112, kind, 1) + struct.pack(order + "HH", value, 0)


def with_segment(jpeg: bytes, segment: bytes) -> bytes:
    return jpeg[:2] + segment + jpeg[2:]


def pillow_jpeg(image, **options):
    buffer = io.BytesIO()
    Image.fromarray(np.ascontiguousarray(image[..., ::-1])).save(buffer, "JPEG", **options)
    return buffer.getvalue()


@pytest.fixture(scope="module")
def base():
    return cv2.resize(cv2.imread(SAMPLE), (333, 251), interpolation=cv2.INTER_AREA)


def jpeg_variants(base):
    encode = lambda image, *params: cv2.imencode(".jpg", image, list(params))[1].tobytes()  # noqa: E731
    plain = encode(base, cv2.IMWRITE_JPEG_QUALITY, 95)
    variants = {
        "baseline": plain,
        "low-quality": encode(base, cv2.IMWRITE_JPEG_QUALITY, 40),
        "progressive": encode(base, cv2.IMWRITE_JPEG_PROGRESSIVE, 1),
        "restart-markers": encode(base, cv2.IMWRITE_JPEG_RST_INTERVAL, 3),
        "grey": encode(cv2.cvtColor(base, cv2.COLOR_BGR2GRAY)),
        "4:4:4": pillow_jpeg(base, subsampling="4:4:4", quality=90),
        "4:2:2": pillow_jpeg(base, subsampling="4:2:2", quality=90),
        "odd-size": encode(base[:17, :9]),
        "one-pixel": encode(base[:1, :1]),
    }
    for value in range(1, 9):
        variants[f"exif-{value}"] = with_segment(plain, exif(orientation_entry(value)))
        variants[f"exif-{value}-big-endian"] = with_segment(variants["4:2:2"], exif(orientation_entry(value, ">"), ">"))
    return variants


FAST = [
    "baseline", "low-quality", "progressive", "restart-markers", "grey", "4:4:4", "4:2:2", "odd-size", "one-pixel",
    *(f"exif-{v}" for v in range(1, 9)), *(f"exif-{v}-big-endian" for v in range(1, 9)),
]


@needs_simplejpeg
@pytest.mark.parametrize("reduce", [1, 2, 4])
@pytest.mark.parametrize("name", FAST)
def test_jpegs_come_out_as_opencv_decodes_them(base, name, reduce):
    data = jpeg_variants(base)[name]
    expected = cv2.imdecode(np.frombuffer(data, np.uint8), codec.REDUCED_FLAGS[reduce])
    fast = codec._decode_jpeg(data, reduce)
    assert fast is not None, "simplejpeg was not used"
    assert np.array_equal(fast, expected)
    image, fmt = codec.decode(memoryview(data), reduce=reduce)
    assert fmt == "jpg" and np.array_equal(image, expected)


def cmyk_jpeg(base):
    buffer = io.BytesIO()
    Image.fromarray(np.ascontiguousarray(base[..., ::-1])).convert("CMYK").save(buffer, "JPEG")
    return buffer.getvalue()


@pytest.mark.parametrize(
    "make",
    [
        cmyk_jpeg,
        lambda b: with_segment(cv2.imencode(".jpg", b)[1].tobytes(), exif(orientation_entry(6), segments=2)),
        lambda b: with_segment(cv2.imencode(".jpg", b)[1].tobytes(), exif(orientation_entry(6, kind=4))),
        lambda b: with_segment(cv2.imencode(".jpg", b)[1].tobytes(), exif(orientation_entry(9))),
        lambda b: with_segment(cv2.imencode(".jpg", b)[1].tobytes(), b"\xff\xe1\x00\x10Exif\x00\x00II*\x00\xff\xff\xff\x7f"),
    ],
    ids=["cmyk", "two-exif-segments", "orientation-not-a-short", "orientation-9", "ifd-past-the-end"],
)
@pytest.mark.parametrize("reduce", [1, 4])
def test_unusual_jpegs_are_left_to_opencv(base, make, reduce):
    data = make(base)
    assert codec._decode_jpeg(data, reduce) is None
    expected = cv2.imdecode(np.frombuffer(data, np.uint8), codec.REDUCED_FLAGS[reduce])
    assert np.array_equal(codec.decode(data, reduce=reduce)[0], expected)


def test_without_simplejpeg_opencv_decodes_alone(base, monkeypatch):
    monkeypatch.setattr(codec, "simplejpeg", None)
    for name, data in jpeg_variants(base).items():
        for reduce in (1, 2):
            expected = cv2.imdecode(np.frombuffer(data, np.uint8), codec.REDUCED_FLAGS[reduce])
            assert np.array_equal(codec.decode(data, reduce=reduce)[0], expected), name


def test_a_damaged_jpeg_is_refused_before_either_decoder(base):
    data = cv2.imencode(".jpg", base)[1].tobytes()
    for cut in (data[: len(data) // 2], data[:-2]):
        with pytest.raises(ImageError, match="truncated or damaged image"):
            codec.decode(cut, "cut.jpg", reduce=2)


def test_other_formats_ignore_the_reduction(base):
    data = cv2.imencode(".png", base)[1].tobytes()
    image, fmt = codec.decode(data, reduce=4)
    assert fmt == "png" and np.array_equal(image, base)
    with pytest.raises(ValueError, match="reduce must be 1, 2 or 4"):
        codec.decode(data, reduce=8)


@pytest.mark.parametrize("value, upright", [(1, (333, 251)), (3, (333, 251)), (6, (251, 333)), (8, (251, 333))])
def test_upright_size_turns_with_the_orientation(base, value, upright):
    data = with_segment(cv2.imencode(".jpg", base)[1].tobytes(), exif(orientation_entry(value)))
    assert codec.upright_size(data) == upright
    assert codec.decode(data)[0].shape[1::-1] == upright
    layout = jpeg_layout(data)
    assert (layout.width, layout.height, layout.bits, layout.components, layout.orientation) == (333, 251, 8, 3, value)


def test_upright_size_of_other_files_is_none(base):
    assert codec.upright_size(cv2.imencode(".png", base)[1].tobytes()) is None
    assert codec.upright_size(b"\xff\xd8\xff") is None


@pytest.mark.parametrize("channels", [3, 4])
def test_png_is_written_losslessly_with_the_fast_settings(channels):
    image = np.random.default_rng(channels).integers(0, 256, (61, 47, channels), np.uint8)
    data = codec.encode(image, "png")
    assert np.array_equal(cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED), image)


# -- the decoded size, held to the header's ---------------------------------------------------------


def test_an_image_decoded_larger_than_its_header_is_refused():
    # Whatever a header reader and its decoder may yet disagree on: the limits were checked
    # against the header, so a larger decode is refused before any further work.
    photo = codec.Photo(cv2.imencode(".png", np.zeros((30, 40, 3), np.uint8))[1].tobytes())
    assert photo.decode().shape == (30, 40, 3)
    photo.header = Header(40, 3)
    with pytest.raises(ImageError, match="its header says 40 x 3 pixels, and it decodes as 40 x 30"):
        photo.decode()


@pytest.mark.parametrize("reduce", [2, 4])
def test_a_reduced_jpeg_is_held_to_its_header_at_its_scale(base, reduce):
    photo = codec.Photo(cv2.imencode(".jpg", base)[1].tobytes())
    image = photo.decode(reduce)
    assert image.shape[:2] == (-(-photo.header.height // reduce), -(-photo.header.width // reduce))


@pytest.mark.skipif(not cv2.haveImageWriter("x.avif"), reason="no AVIF in this OpenCV")
def test_a_format_without_a_header_reader_is_held_to_max_pixels_once_decoded():
    data = cv2.imencode(".avif", np.zeros((30, 40, 3), np.uint8))[1].tobytes()
    photo = codec.Photo(data)
    assert photo.header is None
    assert photo.decode(max_pixels=1200).shape == (30, 40, 3)
    with pytest.raises(TooLarge, match="decodes as 40 x 30, 1200 pixels, more than the limit of 1199 pixels"):
        codec.Photo(data).decode(max_pixels=1199)


def test_opencvs_refusal_of_a_size_is_a_refusal_not_a_fault():
    # Past OpenCV's cap (here its default, 2^30: the tests load OpenCV first) it refuses the
    # header before allocating anything; that is TooLarge, not a cv2.error.
    with pytest.raises(TooLarge, match="OPENCV_IO_MAX_IMAGE_PIXELS"):
        codec.imdecode(png_claiming(40000, 30000))
    with pytest.raises(ImageError):
        codec.imdecode(png_claiming(0, 0))


DECODER_CAP = """
    import json, os, struct, zlib
    {first}
    from portrait_cutout import codec, headers, limits

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    bomb = (b"\\x89PNG\\r\\n\\x1a\\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 20000, 15000, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\\0" * 64)) + chunk(b"IEND", b""))
    refused = None
    if headers.decoder_pixel_limit() < 300_000_000:  # else OpenCV would allocate it: not tried
        try:
            codec.imdecode(bomb)  # 300 megapixels: refused by OpenCV's own check, before it allocates
        except limits.TooLarge as error:
            refused = str(error)
    print(json.dumps({{"variable": os.environ.get("OPENCV_IO_MAX_IMAGE_PIXELS"), "limit": headers.decoder_pixel_limit(),
                      "refused": refused}}))
"""


@pytest.mark.parametrize(
    "first, environment, variable, limit, refused",
    [
        # The package's ceiling: the limit itself may still be lifted (--max-megapixels 0).
        ("", None, "1000000000", 1_000_000_000, False),
        ("", "250MB", "250MB", 250 * 2**20, True),  # the user's own setting is kept, in OpenCV's spelling
        ("import cv2", None, None, 2**30, False),  # OpenCV loaded first: its default cap, told as it is
    ],
    ids=["set-to-the-ceiling", "the-users-own", "opencv-loaded-first"],
)
def test_opencvs_cap_is_set_before_it_loads(monkeypatch, first, environment, variable, limit,
                                                                  refused):
    if environment is None:
        monkeypatch.delenv("OPENCV_IO_MAX_IMAGE_PIXELS", raising=False)
    else:
        monkeypatch.setenv("OPENCV_IO_MAX_IMAGE_PIXELS", environment)
    result = run_python(textwrap.dedent(DECODER_CAP).format(first=first))
    assert result.returncode == 0, result.stderr
    found = json.loads(result.stdout.strip().splitlines()[-1])
    assert (found["variable"], found["limit"]) == (variable, limit)
    assert (found["refused"] is not None) == refused, found
    if refused:
        assert "OPENCV_IO_MAX_IMAGE_PIXELS" in found["refused"]
