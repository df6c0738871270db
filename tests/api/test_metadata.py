"""What a photograph carries besides its pixels: its ICC colour profile and its EXIF kept in the
result where the format keeps them (JPEG, PNG, WebP, TIFF), upright and of the result's size,
the image data as its encoder wrote it; strip_metadata in every front-end; ID photos' profile;
the class's own result left as the class writes it; transparent TIFFs' ExtraSamples.

The photographs are written here with Pillow, and their results read back with Pillow (and
ImageCms, littlecms), not with the package's own readers."""

from __future__ import annotations

import io
import struct
import zlib

import cv2
import numpy as np
import pytest

from conftest import SAMPLE, photo
from portrait_cutout import Remover, codec
from portrait_cutout.headers import read_metadata
from portrait_cutout.request import Request

Image = pytest.importorskip("PIL.Image")
ImageCms = pytest.importorskip("PIL.ImageCms")
ExifTags = pytest.importorskip("PIL.ExifTags")

IFD = ExifTags.IFD


# -- a wide-gamut profile and a phone's EXIF, written from scratch ---------------------------------


def _s15(value):
    return struct.pack(">i", round(value * 65536))


def _xyz(x, y, z):
    return b"XYZ \0\0\0\0" + _s15(x) + _s15(y) + _s15(z)


def icc_profile(name="Display P3 (test)", space=b"RGB ", device=b"mntr"):
    """A version 2 matrix profile of Display P3's primaries (adapted to D50) and a 2.2 gamma."""
    text = name.encode() + b"\0"
    description = b"desc\0\0\0\0" + struct.pack(">I", len(text)) + text + b"\0" * 79
    curve = b"curv\0\0\0\0" + struct.pack(">IH", 1, round(2.2 * 256)) + b"\0\0"
    tags = [(b"desc", description), (b"wtpt", _xyz(0.9642, 1.0, 0.8249)), (b"rXYZ", _xyz(0.5151, 0.2412, -0.0011)),
            (b"gXYZ", _xyz(0.2920, 0.6922, 0.0419)), (b"bXYZ", _xyz(0.1571, 0.0666, 0.7841)),
            (b"rTRC", curve), (b"gTRC", curve), (b"bTRC", curve), (b"cprt", b"text\0\0\0\0none\0")]
    offset = 128 + 4 + 12 * len(tags)
    table, body = b"", b""
    for signature, data in tags:
        data += b"\0" * (-len(data) % 4)
        table += signature + struct.pack(">II", offset + len(body), len(data))
        body += data
    header = (struct.pack(">I", offset + len(body)) + b"none" + bytes([2, 0x10, 0, 0]) + device + space + b"XYZ "
              + b"\0" * 12 + b"acsp" + b"\0" * 28 + _s15(0.9642) + _s15(1.0) + _s15(0.8249) + b"none" + b"\0" * 44)
    return header + struct.pack(">I", len(tags)) + table + body


P3 = icc_profile()


# A value: (its TIFF type, the bytes of one, how it packs as integers, what it holds).
def ascii(text):
    return (2, 1, "", text.encode() + b"\0")


def short(*values):
    return (3, 2, "H", values)


def long(*values):
    return (4, 4, "I", values)


def rational(*pairs):
    return (5, 8, "I", tuple(v for pair in pairs for v in pair))


def undefined(data):
    return (7, 1, "", data)


class TiffWriter:
    """A TIFF structure of IFDs ({tag: value, or a dict for a sub-IFD}), written in `order`."""

    def __init__(self, order):
        self.order = order
        self.out = bytearray((b"II*\0" if order == "<" else b"MM\0*") + b"\0\0\0\0")

    def blob(self, data):
        self.out += b"\0" * (len(self.out) & 1)
        at = len(self.out)
        self.out += data
        return at

    def ifd(self, entries):
        self.out += b"\0" * (len(self.out) & 1)
        at = len(self.out)
        self.out += bytes(2 + 12 * len(entries) + 4)
        fields = struct.pack(self.order + "H", len(entries))
        for tag in sorted(entries):
            value = entries[tag]
            if isinstance(value, dict):
                kind, count, raw = 4, 1, struct.pack(self.order + "I", self.ifd(value))
            else:
                kind, size, unit, values = value
                raw = values if isinstance(values, bytes) else struct.pack(self.order + unit * len(values), *values)
                count = len(raw) // size
            if len(raw) > 4:
                raw = struct.pack(self.order + "I", self.blob(raw))
            fields += struct.pack(self.order + "HHI", tag, kind, count) + raw.ljust(4, b"\0")
        self.out[at : at + len(fields)] = fields
        return at

    def link(self, ifd_at, following):
        (count,) = struct.unpack_from(self.order + "H", self.out, ifd_at)
        struct.pack_into(self.order + "I", self.out, ifd_at + 2 + 12 * count, following)

    def first(self, at):
        struct.pack_into(self.order + "I", self.out, 4, at)


def phone_exif(width, height, orientation=1):
    """IFD0 (the camera, the date, the orientation), the Exif IFD, the GPS IFD."""
    return {
        271: ascii("Vantel"), 272: ascii("Phone 9"), 274: short(orientation), 306: ascii("2024:05:01 10:00:00"),
        IFD.Exif: {33434: rational((1, 120)), 34855: short(200), 36867: ascii("2024:05:01 10:00:00"),
                   37500: undefined(b"maker's own notes"), 40961: short(65535), 40962: long(width),
                   40963: long(height)},
        IFD.GPSInfo: {1: ascii("N"), 2: rational((52, 1), (22, 1), (1234, 100))},
    }


THUMBNAIL = cv2.imencode(".jpg", np.full((8, 8, 3), 40, np.uint8))[1].tobytes()


def exif_bytes(width, height, orientation=1, order="<"):
    """EXIF as a camera writes it, with a thumbnail (IFD1) after IFD0."""
    writer = TiffWriter(order)
    ifd0 = writer.ifd(phone_exif(width, height, orientation))
    writer.first(ifd0)
    thumbnail = writer.blob(THUMBNAIL)
    writer.link(ifd0, writer.ifd({513: long(thumbnail), 514: long(len(THUMBNAIL))}))
    return bytes(writer.out)


def tiff_photograph(rgb, orientation=1, order="<"):
    """An uncompressed TIFF whose IFD0 is the image's and EXIF's both, with its profile."""
    height, width = rgb.shape[:2]
    writer = TiffWriter(order)
    strip = writer.blob(rgb.tobytes())
    image = {256: long(width), 257: long(height), 258: short(8, 8, 8), 259: short(1), 262: short(2),
             273: long(strip), 277: short(3), 278: long(height), 279: long(rgb.size), 34675: undefined(P3)}
    writer.first(writer.ifd({**image, **phone_exif(width, height, orientation)}))
    return bytes(writer.out)


def photograph(fmt, rgb, orientation=1, order="<"):
    """The RGB pixels as stored, in `fmt`, with the profile and a phone's EXIF."""
    if fmt == "tiff":
        return tiff_photograph(rgb, orientation, order)
    height, width = rgb.shape[:2]
    out = io.BytesIO()
    options = {"jpg": {"quality": 95}, "png": {}, "webp": {"lossless": True}}[fmt]
    Image.fromarray(rgb).save(out, {"jpg": "JPEG", "png": "PNG", "webp": "WEBP"}[fmt], icc_profile=P3,
                              exif=b"Exif\0\0" + exif_bytes(width, height, orientation, order), **options)
    return out.getvalue()


# -- reading a result back ----------------------------------------------------------------------


def opened(data):
    image = Image.open(io.BytesIO(data))
    image.load()
    return image


def exif_of(data):
    return opened(data).getexif()


def assert_keeps_the_phones_exif(data, size):
    exif = exif_of(data)
    assert (exif[271], exif[272], exif[306]) == ("Vantel", "Phone 9", "2024:05:01 10:00:00")
    assert exif.get(274, 1) == 1  # the pixels are upright
    inner = exif.get_ifd(IFD.Exif)
    assert inner[36867] == "2024:05:01 10:00:00" and inner[34855] == 200 and float(inner[33434]) == 1 / 120
    assert inner[37500] == b"maker's own notes" and inner[40961] == 65535
    assert (inner[40962], inner[40963]) == size  # the result's, not the photograph's
    assert exif.get_ifd(IFD.GPSInfo)[1] == "N"
    assert not exif.get_ifd(IFD.IFD1)  # the thumbnail showed the photograph as it was


def image_data(data, fmt):
    """What the encoder wrote of the image: the file less the segments and chunks that carry
    a profile or EXIF (a TIFF: its strips, and its pixels)."""
    if fmt == "jpg":
        out, position = bytearray(data[:2]), 2
        while data[position + 1] != 0xDA:
            length = int.from_bytes(data[position + 2 : position + 4], "big")
            if data[position + 1] not in (0xE1, 0xE2):
                out += data[position : position + 2 + length]
            position += 2 + length
        return bytes(out + data[position:])
    if fmt == "png":
        out, position = bytearray(data[:8]), 8
        while position < len(data):
            length = int.from_bytes(data[position : position + 4], "big")
            if data[position + 4 : position + 8] not in (b"iCCP", b"eXIf"):
                out += data[position : position + 12 + length]
            position += 12 + length
        return bytes(out)
    if fmt == "webp":
        out, position = [], 12
        while position < len(data):
            kind, length = data[position : position + 4], int.from_bytes(data[position + 4 : position + 8], "little")
            if kind in (b"ALPH", b"VP8 ", b"VP8L"):
                out.append(data[position : position + 8 + length])
            position += 8 + length + (length & 1)
        return b"".join(out)
    image = opened(data)
    strips = b"".join(data[offset : offset + size] for offset, size in zip(image.tag_v2[273], image.tag_v2[279]))
    return strips + cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED).tobytes()


# -- the formats ----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def ones(models):
    """A matte of 1 everywhere: the cut-out is the photograph."""
    return Remover(models["ones"])


STORED = photo(40, 24, seed=3)[..., ::-1].copy()  # RGB, wider than tall: shown upright it is 24 x 40
OUTPUTS = {  # a result's format and its options: a format's every way of writing a file
    "jpg": ("jpg", {}),
    "png": ("png", {"background": "transparent"}),
    "webp": ("webp", {}),  # VP8 alone: the header that announces the rest is added
    "webp-transparent": ("webp", {"background": "transparent"}),  # VP8X, ALPH and VP8
    "webp-lossless": ("webp", {"quality": "lossless", "background": "transparent"}),  # VP8L
    "tiff": ("tiff", {"background": "transparent"}),
    "tiff-opaque": ("tiff", {}),
    "mask-png": ("png", {"mask": True}),
}
KEEPERS = [pytest.param(source, output, id=f"{source}-to-{output}")
           for source in ("jpg", "png", "webp", "tiff") for output in OUTPUTS]


@pytest.mark.parametrize("source, output", KEEPERS)
def test_the_result_keeps_the_profile_and_the_exif_and_the_encoders_image_data(ones, source, output):
    fmt, options = OUTPUTS[output]
    data = photograph(source, STORED, orientation=6)  # shown turned a quarter clockwise
    kept = ones.remove(data, format=fmt, **options)
    stripped = ones.remove(data, format=fmt, strip_metadata=True, **options)
    result = opened(kept)
    assert result.size == (24, 40)  # upright
    if options.get("mask"):
        assert "icc_profile" not in result.info  # a grey matte has no colours for it to describe
    else:
        assert result.info["icc_profile"] == P3
    assert_keeps_the_phones_exif(kept, (24, 40))
    # Nothing of either in the stripped file, which is the encoder's own bytes; the kept file
    # holds the same image data.
    assert "icc_profile" not in opened(stripped).info and not set(exif_of(stripped)) - TIFF_IMAGE_TAGS
    cut = ones.cutout(codec.Photo(data).decode(), **{k: v for k, v in options.items() if k != "quality"})
    assert stripped == codec.encode(cut.image, fmt, options.get("quality"))
    assert image_data(kept, fmt) == image_data(stripped, fmt)
    assert np.array_equal(*(cv2.imdecode(np.frombuffer(d, np.uint8), cv2.IMREAD_UNCHANGED) for d in (kept, stripped)))


# What Pillow's getexif shows of a TIFF's own directory: the image's tags, not EXIF.
TIFF_IMAGE_TAGS = {256, 257, 258, 259, 262, 273, 277, 278, 279, 284, 317, 338, 339}


@pytest.mark.parametrize("source, fmt", [("jpg", "tiff"), ("tiff", "jpg"), ("tiff", "tiff"), ("webp", "png")],
                         ids=["jpeg-to-tiff", "tiff-to-jpeg", "tiff-to-tiff", "webp-to-png"])
def test_exif_written_big_endian_is_kept_whatever_order_the_result_is_written_in(ones, source, fmt):
    kept = ones.remove(photograph(source, STORED, orientation=8, order=">"), format=fmt)
    assert opened(kept).size == (24, 40)
    assert_keeps_the_phones_exif(kept, (24, 40))


def jpeg_with_segments(*segments):
    data = cv2.imencode(".jpg", photo(16, 8))[1].tobytes()
    return data[:2] + b"".join(bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body
                               for marker, body in segments) + data[2:]


def icc_pieces(profile, numbers, count):
    size = -(-len(profile) // count)
    return [(0xE2, b"ICC_PROFILE\0" + bytes([n, count]) + profile[(n - 1) * size : n * size]) for n in numbers]


GOOD_EXIF = exif_bytes(16, 8)
READ = [
    # name, file, the profile read, the tags of IFD0 read from the EXIF (None: no EXIF)
    ("profile-in-three-pieces", jpeg_with_segments(*icc_pieces(P3, (2, 1, 3), 3)), P3, None),
    ("a-piece-missing", jpeg_with_segments(*icc_pieces(P3, (1, 3), 3)), None, None),
    ("cmyk-profile", jpeg_with_segments(*icc_pieces(icc_profile(space=b"CMYK", device=b"prtr"), (1,), 1)), None, None),
    ("grey-profile", jpeg_with_segments(*icc_pieces(icc_profile(space=b"GRAY"), (1,), 1)), None, None),
    ("link-profile", jpeg_with_segments(*icc_pieces(icc_profile(device=b"link"), (1,), 1)), None, None),
    ("profile-too-short", jpeg_with_segments(*icc_pieces(P3[:100], (1,), 1)), None, None),
    ("exif", jpeg_with_segments((0xE1, b"Exif\0\0" + GOOD_EXIF)), None, {271, 272, 274, 306, IFD.Exif, IFD.GPSInfo}),
    ("exif-ifd0-past-its-end", jpeg_with_segments((0xE1, b"Exif\0\0II*\0\xff\xff\0\0" + GOOD_EXIF[8:])), None, None),
    ("exif-not-tiff", jpeg_with_segments((0xE1, b"Exif\0\0JUNKJUNK")), None, None),
    ("broken-exif-beside-a-profile", jpeg_with_segments((0xE1, b"Exif\0\0II*\0\xff\xff\0\0"),
                                                        *icc_pieces(P3, (1,), 1)), P3, None),
    # An entry whose values lie past the end is left out (here all but the orientation, held
    # in its entry), the others kept.
    ("exif-cut-short", jpeg_with_segments((0xE1, b"Exif\0\0" + GOOD_EXIF[:90])), None, {274}),
    ("png-profile-not-deflated", b"\x89PNG\r\n\x1a\n" + b"".join(
        struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
        for kind, body in [(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)), (b"iCCP", b"x\0\0not zlib"),
                           (b"IDAT", zlib.compress(b"\0\0\0\0")), (b"IEND", b"")]), None, None),
    ("riff-cut-short", b"RIFF\xff\xff\0\0WEBPVP8X\x0a\0\0\0\x20", None, None),
]


@pytest.mark.parametrize("data, profile, tags", [case[1:] for case in READ], ids=[case[0] for case in READ])
def test_metadata_that_cannot_describe_the_result_is_not_read_and_never_refused(data, profile, tags):
    found = read_metadata(data)
    assert found.icc_profile == profile
    assert (None if found.exif is None else set(found.exif.ifd0)) == tags


def test_a_profile_larger_than_a_jpeg_segment_is_written_in_pieces(ones):
    large = icc_profile()
    # A profile of 150 KB, with a private tag of its own: three of JPEG's APP2 segments.
    tag = b"zzzz" + b"\0" * 4 + bytes(range(256)) * 600
    count = struct.unpack_from(">I", large, 128)[0]
    table_end = 132 + 12 * count
    large = bytearray(large[:128] + struct.pack(">I", count + 1) + large[132:table_end]
                      + b"zzzz" + struct.pack(">II", len(large) + 12, len(tag)) + large[table_end:] + tag)
    for index in range(count):  # every tag's offset moves with the table's new entry
        struct.pack_into(">I", large, 132 + 12 * index + 4, struct.unpack_from(">I", large, 132 + 12 * index + 4)[0] + 12)
    struct.pack_into(">I", large, 0, len(large))
    large = bytes(large)
    data = io.BytesIO()
    Image.fromarray(STORED).save(data, "PNG", icc_profile=large)
    kept = ones.remove(data.getvalue(), format="jpg")
    assert kept.count(b"ICC_PROFILE\0") == 3 and opened(kept).info["icc_profile"] == large
    ImageCms.ImageCmsProfile(io.BytesIO(large))  # which littlecms reads


def test_a_transparent_tiff_says_its_fourth_sample_is_alpha(ones, capfd):
    data = photograph("png", STORED)
    for options in ({"background": "transparent"}, {"background": "transparent", "strip_metadata": True}):
        tiff = ones.remove(data, format="tiff", **options)
        assert opened(tiff).tag_v2[338] == (2,)  # unassociated alpha
        capfd.readouterr()
        decoded = cv2.imdecode(np.frombuffer(tiff, np.uint8), cv2.IMREAD_UNCHANGED)
        assert decoded.shape == (24, 40, 4) and "ExtraSamples" not in capfd.readouterr().err
    assert 338 not in opened(ones.remove(data, format="tiff")).tag_v2  # three samples, all colour
    assert 338 not in opened(ones.remove(data, format="tiff", mask=True)).tag_v2


def test_arrays_and_pillow_images_carry_nothing_to_keep(ones):
    pillow = opened(photograph("jpg", STORED))
    assert "icc_profile" not in ones.remove(pillow).info and not ones.remove(pillow).getexif()


# -- the real model: what a person sees ------------------------------------------------------------


@pytest.fixture(scope="module")
def wide_gamut():
    """The sample as a phone with a Display P3 screen would store it: its colours in P3's
    numbers, the profile and the EXIF with them, turned a quarter."""
    to_p3 = ImageCms.buildTransform(ImageCms.createProfile("sRGB"), ImageCms.ImageCmsProfile(io.BytesIO(P3)),
                                    "RGB", "RGB")
    p3 = np.asarray(ImageCms.applyTransform(Image.open(SAMPLE).convert("RGB"), to_p3))
    return {fmt: photograph(fmt, np.ascontiguousarray(np.rot90(p3)), orientation=6) for fmt in ("jpg", "png")}


def as_seen(image):
    """The image as a colour-managed viewer shows it on an sRGB screen: through its profile."""
    mode = image.mode
    return np.asarray(ImageCms.profileToProfile(image, ImageCms.ImageCmsProfile(io.BytesIO(image.info["icc_profile"])),
                                                ImageCms.createProfile("sRGB"), outputMode=mode)).astype(int)


def test_the_subject_looks_as_it_did_in_the_photograph(remover, wide_gamut):
    source = opened(wide_gamut["png"]).transpose(Image.Transpose.ROTATE_270)  # upright
    result = opened(remover.remove(wide_gamut["png"], background="transparent"))
    seen, before = as_seen(result), as_seen(source)
    opaque = seen[..., 3] == 255
    assert opaque.mean() > 0.3
    assert np.array_equal(seen[opaque][:, :3], before[opaque])
    # Without its profile the same numbers are shown as sRGB's: the orange suit visibly duller.
    bare = np.asarray(result)[..., :3].astype(int)
    assert np.abs(bare[opaque] - before[opaque]).max() > 20


@pytest.mark.parametrize("fmt", ["jpg", "png"])
def test_an_id_photo_and_its_sheet_keep_the_profile_alone(remover, wide_gamut, fmt):
    made = remover.id_photo(wide_gamut["jpg"], "eu", format=fmt, sheet="a6")
    for data in (made.image, made.sheet):
        image = opened(data)
        assert image.info["icc_profile"] == P3 and image.info["dpi"] == pytest.approx((300, 300), abs=0.01)
        # Its EXIF would say the camera's 72 dpi beside the DPI written (and readers take either).
        assert not image.getexif()
    stripped = remover.id_photo(wide_gamut["jpg"], "eu", format=fmt, strip_metadata=True)
    assert "icc_profile" not in opened(stripped.image).info
    assert image_data(stripped.image, fmt) == image_data(made.image, fmt)


def test_an_id_photos_kb_limit_counts_the_profile(remover, wide_gamut):
    made = remover.id_photo(wide_gamut["jpg"], "eu", max_kb=20)
    assert len(made.image) <= 20_000 and opened(made.image).info["icc_profile"] == P3


def test_the_classs_own_result_is_left_as_the_class_writes_it(remover, default_remover, wide_gamut, tmp_path):
    source = tmp_path / "phone.jpg"
    source.write_bytes(wide_gamut["jpg"])
    ours, theirs = tmp_path / "ours.jpg", tmp_path / "theirs.jpg"
    remover.remove_file(source, ours, exact=True)
    default_remover._image(str(source), str(theirs))
    assert ours.read_bytes() == theirs.read_bytes()
    assert remover.remove(wide_gamut["jpg"], exact=True) == theirs.read_bytes()


# -- strip_metadata in the command and the service ---------------------------------------------


def test_the_command_keeps_them_and_strips_them_when_asked(tmp_path, models, run_command):
    source = tmp_path / "in"
    source.mkdir()
    (source / "phone.jpg").write_bytes(photograph("jpg", STORED, orientation=6))
    for out, flags in (("kept", []), ("stripped", ["--strip-metadata"])):
        result = run_command(source, "-o", tmp_path / out, "--model", models["ones"], *flags)
        assert result.returncode == 0, result.stderr
    kept, stripped = (tmp_path / "kept" / "phone.jpg").read_bytes(), (tmp_path / "stripped" / "phone.jpg").read_bytes()
    assert opened(kept).info["icc_profile"] == P3
    assert_keeps_the_phones_exif(kept, (24, 40))
    assert "icc_profile" not in opened(stripped).info and not exif_of(stripped)
    assert image_data(kept, "jpg") == image_data(stripped, "jpg")


def test_the_service_strips_them_when_its_field_says_so(models):
    from portrait_cutout.server.options import Limits, parse_request
    from portrait_cutout.server.settings import Settings
    from service import App

    assert parse_request([("strip_metadata", "true")]) == Request(strip_metadata=True)
    data = photograph("png", STORED, orientation=6)
    with App(Settings(model=models["ones"], workers=1, threads=1, limits=Limits())) as app:
        answers = [app.remove(data, query, {"Content-Type": "image/png"}) for query in ("", "strip_metadata=true")]
    (status, _, kept), (stripped_status, _, stripped) = answers
    assert status == stripped_status == 200
    assert opened(kept).info["icc_profile"] == P3 and exif_of(kept)[271] == "Vantel"
    assert "icc_profile" not in opened(stripped).info and not exif_of(stripped)
