"""The output formats' table against the OpenCV installed: each format writes what the table says
it holds, and gives it back; each photograph is read once."""

import cv2
import numpy as np
import pytest

from conftest import SAMPLE, photo
from portrait_cutout import Remover, codec
from portrait_cutout.batch import cli
from portrait_cutout.codec import FORMATS, Photo, format_named, format_of_path

RESULTS = {
    "colour": photo(300, 200),
    "alpha": np.dstack([photo(300, 200), np.linspace(0, 255, 300 * 200).astype(np.uint8).reshape(200, 300)]),
    "grey": photo(300, 200)[:, :, 0].copy(),
}


@pytest.mark.parametrize("name", FORMATS)
def test_each_format_keeps_the_kinds_of_result_it_is_said_to_hold(name):
    for kind in FORMATS[name].holds:
        data = codec.encode(RESULTS[kind], name)
        back = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
        assert back is not None and back.shape[:2] == (200, 300), (name, kind)
        if kind == "alpha":
            assert back.shape[2] == 4, name
        if kind == "colour":
            assert back.ndim == 3 and back.shape[2] >= 3, name


@pytest.mark.parametrize("text, name", [("JPEG", "jpg"), (".jpe", "jpg"), ("tif", "tiff"), (" png ", "png"),
                                        ("txt", None), ("", None)])
def test_formats_by_any_of_their_names(text, name):
    found = format_named(text)
    assert (found and found.name) == name


def test_a_file_name_gives_its_format():
    assert format_of_path("a/b.JPEG").media_type == "image/jpeg"
    assert format_of_path("a/b") is None and format_of_path("b.txt") is None


def test_a_photograph_is_read_and_checked_once(tmp_path, monkeypatch):
    path = tmp_path / "p.png"
    cv2.imwrite(str(path), photo(40, 30))
    checks = []
    real = codec.damaged_reason
    monkeypatch.setattr(codec, "damaged_reason", lambda data: checks.append(1) or real(data))
    taken = Photo.read(path)
    assert taken.header.width == 40 and taken.format == "png"
    taken.check_damage()
    assert taken.decode().shape == (30, 40, 3)
    assert len(checks) == 1


# -- quality: the lossy formats' setting, as each front-end gives it ---------------------------


@pytest.fixture(scope="module")
def whole(models):
    """A model that keeps the whole photograph: the result is the photograph, to compare with."""
    return Remover(models["ones"])


def decoded(data):
    return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)


def test_quality_reaches_the_encoder_with_the_expected_defaults(whole):
    picture = photo(300, 200)
    png = cv2.imencode(".png", picture)[1].tobytes()
    jpeg = cv2.imencode(".jpg", picture)[1].tobytes()

    lossless = whole.remove(png, format="webp", quality="lossless")
    assert np.array_equal(decoded(lossless), picture)
    lossy = whole.remove(png, format="webp")  # lossy by default: a fraction of the bytes
    assert not np.array_equal(decoded(lossy), picture) and len(lossy) < len(lossless) / 2
    assert lossy == whole.remove(png, format="webp", quality=codec.WEBP_QUALITY)
    assert len(whole.remove(png, format="webp", quality=40)) < len(lossy)
    # A transparent result stays transparent when lossy, its alpha kept as it was.
    transparent = decoded(codec.encode(RESULTS["alpha"], "webp"))
    assert transparent.shape == (200, 300, 4)
    assert np.abs(transparent[:, :, 3].astype(int) - RESULTS["alpha"][:, :, 3]).max() <= 2

    assert whole.remove(jpeg) == whole.remove(jpeg, quality=95)
    assert len(whole.remove(jpeg, quality=50)) < len(whole.remove(jpeg)) / 1.5
    # PNG has no quality: the same bytes whatever is asked.
    assert whole.remove(png, quality=10) == whole.remove(png) == whole.remove(png, quality="lossless")


@pytest.mark.parametrize("quality, exact", [(None, False), ("lossless", True)], ids=["default", "lossless"])
def test_the_command_and_remove_file_write_the_quality_asked(whole, models, tmp_path, capsys, quality, exact):
    picture = photo(300, 200)
    source = tmp_path / "p.png"
    cv2.imwrite(str(source), picture)
    options = {} if quality is None else {"quality": quality}
    whole.remove_file(source, tmp_path / "api.webp", **options)
    argv = [str(source), "-o", str(tmp_path / "cli.webp"), "--model", models["ones"]]
    assert cli.main(argv + ([] if quality is None else ["--quality", quality])) == 0
    for name in ("api.webp", "cli.webp"):
        assert np.array_equal(decoded((tmp_path / name).read_bytes()), picture) == exact, name
    assert (tmp_path / "api.webp").read_bytes() == (tmp_path / "cli.webp").read_bytes()


# -- WebP: lossy with its matte kept, lossless, and its limits --------------------------------


@pytest.fixture(scope="module")
def cutout():
    """A transparent cut-out as the remover gives it: the sample's pixels with a soft elliptical
    matte, clear around it (smooth like a photograph, unlike the noise above)."""
    picture = cv2.resize(cv2.imread(SAMPLE), (480, 320), interpolation=cv2.INTER_AREA)
    matte = np.zeros(picture.shape[:2], np.uint8)
    cv2.ellipse(matte, (240, 180), (150, 130), 0, 0, 360, 255, -1)
    return np.dstack([picture, cv2.GaussianBlur(matte, (0, 0), 6)])


def psnr(a, b):
    error = np.mean((a.astype(float) - b) ** 2)
    return 10 * np.log10(255 ** 2 / error)


# The least that each quality gives of the cut-out's seen pixels, in dB: each a little under what
# the quality gives, above what the next quality down (80 for 90, 30 for 50) gives.
LEAST_PSNR = {None: 35.5, 50: 30.5, 100: 37.5}


@pytest.mark.parametrize("quality", [None, 50, 100, "lossless"], ids=["default", "50", "100", "lossless"])
def test_a_transparent_webp_keeps_its_matte_and_what_is_seen(cutout, quality):
    back = decoded(codec.encode(cutout, "webp", quality))
    assert back.shape == cutout.shape
    assert np.array_equal(back[:, :, 3], cutout[:, :, 3])  # the matte is never lossy
    seen = cutout[:, :, 3] > 0  # (colours under full transparency are the encoder's to change)
    if quality == "lossless":
        assert np.array_equal(back[seen], cutout[seen])
    else:
        assert psnr(back[seen][:, :3], cutout[seen][:, :3]) > LEAST_PSNR[quality]


def test_webp_quality_orders_the_sizes(cutout):
    sizes = [len(codec.encode(cutout, "webp", quality)) for quality in (30, 60, None, 100, "lossless")]
    assert sizes == sorted(sizes) and len(set(sizes)) == len(sizes)
    assert codec.encode(cutout, "webp") == codec.encode(cutout, "webp", codec.WEBP_QUALITY)


def test_webp_is_still_written_without_pillows_encoder(cutout, monkeypatch):
    monkeypatch.setattr(codec, "pillow_writes_webp", lambda: False)
    seen = cutout[:, :, 3] > 0
    lossless = decoded(codec.encode(cutout, "webp", "lossless"))
    assert np.array_equal(lossless[:, :, 3], cutout[:, :, 3]) and np.array_equal(lossless[seen], cutout[seen])
    lossy = decoded(codec.encode(cutout, "webp"))
    assert np.array_equal(lossy[:, :, 3], cutout[:, :, 3])
    assert psnr(lossy[seen][:, :3], cutout[seen][:, :3]) > LEAST_PSNR[None]


@pytest.mark.parametrize("quality", [None, "lossless"], ids=["lossy", "lossless"])
def test_a_result_wider_than_webp_allows_is_an_error_that_says_so(quality):
    with pytest.raises(ValueError, match="could not encode the result as webp"):
        codec.encode(np.zeros((4, 16384, 4), np.uint8), "webp", quality)
