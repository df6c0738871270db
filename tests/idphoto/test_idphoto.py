"""ID photos: the head placed to each standard on the sample and its variants (measured afresh on
the result), refusals and notices, the DPI and KB limit of the file, print sheets, options."""

import io
import os
import re
import struct

import cv2
import numpy as np
import pytest

from conftest import same_from_threads
from idphoto_cases import GOLD, GREY, NOTED, REFUSED, VARIANTS, level, measure, pasted, tint
from portrait_cutout import Notice, parse_background
from portrait_cutout.idphoto import IdPhotoError, PRESETS, Standard, face_model, make, parse_paper, parse_standard
from portrait_cutout.idphoto import face as face_module
from portrait_cutout.idphoto import finish
from portrait_cutout.idphoto.output import jfif_dpi, png_dpi
from portrait_cutout.metadata import jpeg_with
from portrait_cutout.idphoto.standards import MM_PER_INCH

Image = pytest.importorskip("PIL.Image")

STANDARDS = [*PRESETS, "35x45mm", "2x2in"]


@pytest.fixture(scope="module")
def photos(sample):
    return {name: build(sample) for name, (_, build) in VARIANTS.items()}


@pytest.fixture(scope="module")
def mattes(remover, photos):
    """Each variant's matte, made once: every standard is placed from the same one."""
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = remover._small_matte(photos[name])
        return cache[name]

    return get


def decode(data):
    return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)


# -- the head placed to the standard ---------------------------------------------------------------


@pytest.mark.parametrize("standard", STANDARDS)
@pytest.mark.parametrize("variant", list(VARIANTS))
def test_the_head_meets_the_standard(photos, mattes, variant, standard):
    """Head height (to the top of the hair or of the skull, as the standard measures it), eye
    line, top margin, chin, centring and roll, measured on the result by the landmark model run
    again and by the result's own pixels, within the standard's ranges and near the middle that
    was aimed at."""
    std = parse_standard(standard)
    small = mattes(variant)
    result, report = make(photos[variant], std, lambda _: small)
    assert result.shape[1::-1] == std.size_px(300) == report.size_px
    m = measure(result, parse_background(std.background).bgr, report.dpi)
    head = m.head_mm(std.crown)
    assert std.head_mm[0] <= head <= std.head_mm[1] and report.crown == std.crown
    # Near what was aimed at: the middle of the range, unless the face's width or (hair counted)
    # the face's own height moved it within the range.
    assert abs(head - report.head_mm) <= 0.6
    assert m.skull_mm <= m.hair_mm
    assert std.eye_range[0] <= m.eye_mm <= std.eye_range[1]
    assert std.top_range[0] - 0.2 <= m.top_mm <= std.top_range[1]
    assert std.chin_range[0] - 0.2 <= m.chin_mm <= std.chin_range[1] + 0.2
    assert abs(m.eye_mm - report.eye_mm) <= 0.4 and abs(m.top_mm - report.top_mm) <= 0.4
    if std.head_width_mm is not None:
        assert std.head_width_mm[0] - 0.3 <= m.width_mm <= std.head_width_mm[1] + 0.3
    assert m.off_centre_mm <= 0.5
    assert abs(m.roll) <= 1.5


def test_a_tilted_photograph_is_levelled_by_its_own_tilt(photos, mattes):
    """The roll reported is the photograph's: the variants turned by known angles differ from
    the sample by those angles."""
    rolls = {}
    for name in ("sample", "turned-8", "turned-12-cw", "turned-15"):
        small = mattes(name)
        rolls[name] = make(photos[name], "eu", lambda _: small)[1].roll
    assert rolls["sample"] - rolls["turned-8"] == pytest.approx(8, abs=1.5)
    assert rolls["turned-12-cw"] - rolls["sample"] == pytest.approx(12, abs=1.5)
    assert rolls["sample"] - rolls["turned-15"] == pytest.approx(15, abs=1.5)


def test_the_photograph_is_never_stretched_and_runs_out_into_the_background(photos, mattes):
    """Cropped close, the photograph is smaller than the ID photo around the head: the rest is
    the background colour, and the head is as tall as from any other crop."""
    small = mattes("closer")
    result, report = make(photos["closer"], "canada", lambda _: small, background="#102030")
    assert set(report.padded) >= {"left", "right", "top"}
    assert (result[:3, :3] == (0x30, 0x20, 0x10)).all() and (result[:3, -3:] == (0x30, 0x20, 0x10)).all()
    assert measure(result, (0x30, 0x20, 0x10), 300).skull_mm == pytest.approx(33.5, abs=0.6)


# -- refusals and notices --------------------------------------------------------------------------


@pytest.mark.parametrize("variant", list(REFUSED))
def test_photographs_without_one_clear_face_are_refused(remover, sample, variant):
    _, build, kind = REFUSED[variant]
    with pytest.raises(IdPhotoError, match="face") as caught:
        remover.id_photo(build(sample), "eu")
    assert caught.value.reason == kind and caught.value.kind == "face"


def _turned_mesh(angle_degrees):
    """A face model whose landmarks are the real ones turned about the vertical axis through
    the face, as a head turned from the camera would give them."""
    real = face_model()

    class Turned:
        def detect(self, image):
            return real.detect(image)

        def landmarks(self, image, detection):
            face = real.landmarks(image, detection)
            points = face.points.copy()
            centre = points.mean(axis=0)
            a = np.radians(angle_degrees)
            x, z = points[:, 0] - centre[0], points[:, 2] - centre[2]
            points[:, 0] = centre[0] + x * np.cos(a) + z * np.sin(a)
            points[:, 2] = centre[2] - x * np.sin(a) + z * np.cos(a)
            return face_module.Face(points, face.detection, face.score)

    return Turned()


# An eye line so high that the crown would have to leave the photograph.
EYES_TOO_HIGH = Standard("high-eyes", "High eyes", 35, 45, (32, 36), eye_mm=(36, 40))
NOTICES = {
    **{name: (build, "eu", kind, None) for name, (_, build, kind) in NOTED.items()},
    "turned-away": (lambda s: s, "eu", "not-frontal", _turned_mesh(30)),
    "ranges-that-do-not-meet": (lambda s: s, EYES_TOO_HIGH, "placement", None),
}


@pytest.mark.parametrize("case", list(NOTICES))
def test_doubtful_photographs_are_noted_and_refused_when_strict(remover, sample, case):
    build, standard, kind, faces = NOTICES[case]
    photo = build(sample)
    matte = remover._run  # the model on the photograph as make shrinks it
    result, report = make(photo, standard, matte, faces=faces)
    assert kind in [n.kind for n in report.notices]
    # The cut-out's Notice: one type for a caller to handle, shown as its message.
    assert all(type(n) is Notice and str(n) == n.message for n in report.notices)
    assert result.shape[1::-1] == parse_standard(standard).size_px(300)
    message = next(n.message for n in report.notices if n.kind == kind)
    assert re.search(r": (take|use|check)", message)  # says what to do
    with pytest.raises(IdPhotoError) as caught:
        make(photo, standard, matte, faces=faces, strict=True)
    assert kind in [n.kind for n in caught.value.notices]


def test_a_sharp_face_large_enough_is_noted_only_for_how_it_looks(photos, mattes):
    """The sample enlarged three times needs no enlargement past the limit and has the pixels
    between the eyes: what is left is the sample's own bowed head and, for the EU, its smile."""
    small = mattes("enlarged")
    for standard, kinds in (("us", {"not-frontal"}), ("eu", {"not-frontal", "mouth-open", "teeth-showing"})):
        _, report = make(photos["enlarged"], standard, lambda _: small)
        assert {n.kind for n in report.notices} == kinds and abs(report.yaw) < 5


# -- what the user asked for, and what is left of the old photograph ------------------------------


@pytest.mark.parametrize(
    "standard, background, colour, noticed",
    [("france", None, (0xdc, 0xdc, 0xdc), False), ("france", "white", (255, 255, 255), True),
     ("uk", "#ffffff", (255, 255, 255), True), ("uk", "#f5f0e6", (0xf5, 0xf0, 0xe6), False),
     ("us", "white", (255, 255, 255), False), ("eu", "lightblue", (173, 216, 230), False),
     ("china", "lightblue", (173, 216, 230), True), ("us", "transparent", None, True)],
    ids=["france-its-own", "france-white", "uk-white", "uk-cream", "us-white", "eu-light-blue", "china-light-blue",
         "us-transparent"],
)
def test_a_background_given_wins_with_a_notice_when_the_standard_does_not_take_it(photos, mattes, standard,
                                                                                  background, colour, noticed):
    small = mattes("enlarged")
    result, report = make(photos["enlarged"], standard, lambda _: small, background=background)
    if colour is None:
        assert result.shape[2] == 4 and result[0, 0, 3] == 0
    else:
        assert tuple(int(v) for v in result[1, 1][::-1]) == colour
    # (The sample's own appearance, its smile and its bowed head, has notices of its own.)
    told = [n for n in report.notices if n.kind == "background"]
    assert len(told) == (1 if noticed else 0)
    if noticed:
        assert re.search(r": give one of those, or leave|: use it only", told[0].message)
        with pytest.raises(IdPhotoError) as caught:
            make(photos["enlarged"], standard, lambda _: small, background=background, strict=True)
        assert "background" in {n.kind for n in caught.value.notices}


def test_white_said_is_white_in_every_front_end(remover, sample_bytes):
    """The default white of the command and the service is no colour given; white given is."""
    corner = lambda data: tuple(int(v) for v in decode(data)[1, 1][::-1])  # noqa: E731
    assert corner(remover.id_photo(sample_bytes, "uk", format="png").image) == (0xe6, 0xe6, 0xe6)
    from portrait_cutout.request import Request

    said = Request.parse([("id_photo", "uk"), ("background", "white"), ("format", "png")])
    assert said.id_photo_background == parse_background("white")
    assert corner(remover.render_id_photo(__import__("portrait_cutout").codec.Photo(sample_bytes), said, "png")
                  .image) == (255, 255, 255)


def _shifted_mesh(share):
    """A face model whose landmarks lie `share` of the face's width right of the real ones, as
    a face turned within its head gives them: the face box off the head's middle."""
    real = face_model()

    class Shifted:
        def detect(self, image):
            return real.detect(image)

        def landmarks(self, image, detection):
            face = real.landmarks(image, detection)
            points = face.points.copy()
            points[:, 0] += share * face.width
            return face_module.Face(points, face.detection, face.score)

    return Shifted()


@pytest.mark.parametrize("share", [-0.25, 0.25], ids=["face-left-of-the-head", "face-right-of-the-head"])
def test_the_head_is_centred_hair_and_ears_included_not_the_face(photos, mattes, share):
    small = mattes("enlarged")
    faces = _shifted_mesh(share)
    result, report = make(photos["enlarged"], "eu", lambda _: small, faces=faces)
    m = measure(result, parse_background(PRESETS["eu"].background).bgr, 300)
    assert m.off_centre_mm <= 0.5
    # Centred by the (shifted) face instead, the head would be off by the shift: 5 mm.
    assert abs(share) * m.width_mm > 10 * 0.5


def test_pieces_of_the_matte_not_joined_to_the_person_are_taken_out(photos, mattes, monkeypatch):
    """Another person's suit, a flag, a chair beside the head: where the model's matte has a
    piece that does not touch the person, the ID photo is the background there, exactly as if
    the piece had never been in the matte."""
    small = mattes("enlarged")
    with_piece = small.copy()
    h, w = small.shape
    # A piece in the photograph's background beside the top of the head, inside the frame.
    x, y, r = int(0.309 * w), int(0.035 * h), int(0.012 * w)
    cv2.circle(with_piece, (x, y), r, 1.0, -1)
    assert small[max(0, y - 2 * r) : y + 2 * r, x - 2 * r : x + 2 * r].max() < 0.05  # it touches nothing
    plain = make(photos["enlarged"], "eu", lambda _: small, background="#ff00ff")[0]
    cleaned = make(photos["enlarged"], "eu", lambda _: with_piece, background="#ff00ff")[0]
    np.testing.assert_array_equal(cleaned, plain)
    monkeypatch.setattr(finish, "keep_subject", lambda alpha, seeds: (alpha, 0.0))
    kept = make(photos["enlarged"], "eu", lambda _: with_piece, background="#ff00ff")[0]
    assert np.count_nonzero(np.any(kept != plain, axis=2)) > 500  # the piece is in the frame


@pytest.fixture(scope="module")
def before_backdrops(remover, sample):
    """The sample's cut-out (its own colours at the edges) in front of gold and of grey, and
    the cut-out's matte, which the ID photos of both are made with."""
    pytest.importorskip("pymatting")
    cut = remover.remove(sample, background="transparent", refine_edges=True)
    alpha = cut[..., 3].astype(np.float32) / 255
    matte = lambda small: cv2.resize(alpha, small.shape[1::-1], interpolation=cv2.INTER_AREA)  # noqa: E731
    return pasted(cut, GOLD), pasted(cut, GREY), matte


def test_edges_lose_the_old_backgrounds_colour_and_say_so_when_they_cannot(before_backdrops, monkeypatch, remover,
                                                                          sample):
    """In front of gold, an ID photo's hair and edges take the gold in (a yellow fringe round
    the hair); with the foreground's own colours estimated it is gone, and without pymatting
    the photo says so and is made anyway, strict too."""
    gold, grey, matte = before_backdrops
    alpha = make(gold, "eu", matte, background="transparent")[0][..., 3]
    band = (alpha > 5) & (alpha < 250)

    def made(photo, refined, **options):
        with monkeypatch.context() as patch:
            if not refined:
                patch.setattr(finish, "edges_available", lambda: False)
            return make(photo, "eu", matte, background="white", **options)

    raw, raw_report = made(gold, False)
    clean, clean_report = made(gold, True)
    before = tint(raw, made(grey, False)[0], GOLD, band)
    after = tint(clean, made(grey, True)[0], GOLD, band)
    assert before[0] > 3 and after[0] < before[0] / 4 and after[1] < before[1] / 2, (before, after)
    assert "edges-unrefined" in [n.kind for n in raw_report.notices]
    assert "edges-unrefined" not in [n.kind for n in clean_report.notices]
    # A photograph with nothing to notice (large, the head level, for the US's rules of
    # expression): strict makes it without pymatting, and says so.
    monkeypatch.setattr(finish, "edges_available", lambda: False)
    _, strict = make(level(sample), "us", remover._run, strict=True)
    assert [n.kind for n in strict.notices] == ["edges-unrefined"]


@pytest.mark.parametrize("standard", ["france", "canada-visa", "us", "japan-passport"])
def test_voluminous_hair_neither_shrinks_the_face_nor_leaves_the_standard(photos, mattes, standard):
    """Hair piled high above the head: a standard that leaves the hair out places the face as
    it did, and one that counts it keeps the hair in its range with the face as large as that
    allows, never smaller than at the range's middle."""
    std = parse_standard(standard)
    small = mattes("looser")
    h, w = small.shape
    column = int(0.44 * w)  # through the head, in the looser crop with room above it
    top = np.flatnonzero(small[:, column] >= 0.5)[0]
    piled = small.copy()
    cv2.ellipse(piled, (column, int(top)), (int(0.09 * w), int(0.07 * h)), 0, 180, 360, 1.0, -1)
    assert top - 0.07 * h > 5
    _, flat = make(photos["looser"], std, lambda _: small)
    result, high = make(photos["looser"], std, lambda _: piled)
    m = measure(result, parse_background(std.background).bgr, 300)
    assert high.top_mm < flat.top_mm - 1.5  # the hair does pile up (and may run out at the top)
    if std.crown == "skull":
        assert high.head_mm == pytest.approx(flat.head_mm, abs=0.1)
        assert std.head_mm[0] <= m.skull_mm <= std.head_mm[1]
    else:
        assert std.head_mm[0] <= m.hair_mm <= std.head_mm[1] + 0.2
        at_middle = std.head_target * (m.skull_mm / m.hair_mm)
        assert m.skull_mm >= at_middle + 0.5


@pytest.mark.parametrize(
    "standard, size, kb",
    [("us-visa-online", (600, 600), (1, 240)), ("uk-online", (620, 797), (50, 10_000)),
     ("india-evisa", (600, 600), (10, 1000))],
)
def test_a_digital_upload_has_its_rules_pixels_and_bytes(remover, sample_bytes, standard, size, kb):
    made = remover.id_photo(sample_bytes, standard)
    assert made.image.startswith(b"\xff\xd8")
    with Image.open(io.BytesIO(made.image)) as image:
        assert image.size == size == made.report.size_px
    assert kb[0] * 1000 <= len(made.image) <= kb[1] * 1000
    up = PRESETS[standard].upload
    assert up.min_px[0] <= size[0] and up.min_px[1] <= size[1]
    assert up.max_px is None or (size[0] <= up.max_px[0] and size[1] <= up.max_px[1])


# -- files: DPI, KB, sheets ------------------------------------------------------------------------


def sample_path():
    return os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "samples", "astronaut.png")


@pytest.fixture(scope="module")
def sample_bytes():
    with open(sample_path(), "rb") as file:
        return file.read()


@pytest.mark.parametrize("ext, dpi", [("jpg", 300), ("png", 300), ("jpg", 600), ("png", 150)])
def test_the_file_carries_its_dpi_and_the_standards_pixels(remover, tmp_path, ext, dpi):
    target = tmp_path / f"id.{ext}"
    report = remover.id_photo_file(sample_path(), target, "35x45mm", dpi=dpi)
    with Image.open(target) as image:
        assert image.size == (round(35 * dpi / MM_PER_INCH), round(45 * dpi / MM_PER_INCH)) == report.size_px
        assert image.info["dpi"] == pytest.approx((dpi, dpi), abs=0.05)  # PNG keeps whole pixels per metre
        assert image.format == {"jpg": "JPEG", "png": "PNG"}[ext]


@pytest.mark.parametrize("max_kb", [12, 25, 60])
def test_max_kb_keeps_the_file_under_the_limit_at_the_best_quality(remover, sample, sample_bytes, max_kb):
    made = remover.id_photo(sample_bytes, "eu", format="jpg", max_kb=max_kb)
    assert len(made.image) <= max_kb * 1000 and made.report.file_bytes == len(made.image)
    assert decode(made.image).shape[:2] == (531, 413)
    with Image.open(io.BytesIO(made.image)) as image:
        assert image.info["dpi"] == (300, 300)
        profile = image.info["icc_profile"]  # the sample's sRGB profile, 3 KB of the limit
    if made.report.quality < 95:  # the next quality up would not have fitted
        pixels = remover.id_photo(sample, "eu").image
        bigger = cv2.imencode(".jpg", pixels, [cv2.IMWRITE_JPEG_QUALITY, made.report.quality + 1])[1].tobytes()
        assert len(jpeg_with(jfif_dpi(bigger, 300), profile, None)) > max_kb * 1000


def test_an_impossible_kb_limit_says_what_to_do(remover, sample_bytes):
    with pytest.raises(IdPhotoError, match="allow more KB or use a lower DPI") as caught:
        remover.id_photo(sample_bytes, "eu", format="jpg", max_kb=1)
    assert caught.value.reason == "max-kb" and caught.value.kind == "id_photo"


def find_copies(sheet, photo):
    """Where the sheet holds the photo pixel for pixel: (x, y) of each copy's top left corner,
    found roughly by template matching at a quarter of the size, then exactly."""
    small_sheet = cv2.resize(sheet, None, fx=0.25, fy=0.25, interpolation=cv2.INTER_AREA)
    small_photo = cv2.resize(photo, None, fx=0.25, fy=0.25, interpolation=cv2.INTER_AREA)
    score = cv2.matchTemplate(small_sheet, small_photo, cv2.TM_CCOEFF_NORMED)
    h, w = photo.shape[:2]
    found = []
    while True:
        _, best, _, (x, y) = cv2.minMaxLoc(score)
        if best < 0.95:
            return sorted(found, key=lambda p: (p[1], p[0]))
        score[max(0, y - h // 8) : y + h // 8 + 1, max(0, x - w // 8) : x + w // 8 + 1] = -1
        exact = [(x * 4 + dx, y * 4 + dy) for dy in range(-4, 5) for dx in range(-4, 5)
                 if np.array_equal(sheet[y * 4 + dy : y * 4 + dy + h, x * 4 + dx : x * 4 + dx + w], photo)]
        assert len(exact) == 1, f"a copy near {(x * 4, y * 4)} is not the photo pixel for pixel"
        found.append(exact[0])


@pytest.mark.parametrize(
    "standard, paper, options, copies, sheet_px, margin_mm",
    [("eu", "A4", {}, 32, (3508, 2480), 5), ("us", "4x6in", {}, 2, (1200, 1800), 5),
     ("eu", "4x6in", {}, 6, (1200, 1800), 5), ("eu", "4x6in", {"sheet_margin": 0}, 8, (1800, 1200), 0),
     ("china-1inch", "10x15cm", {"sheet_margin": 3}, 10, (1772, 1181), 3),
     ("canada", "A6", {"sheet_margin": 2}, 2, (1748, 1240), 2)],
    ids=["eu-a4", "us-4x6in", "eu-4x6in", "eu-4x6in-no-margin", "china-1inch-10x15cm-3mm", "canada-a6-2mm"],
)
def test_the_sheet_keeps_its_margin_and_cuts_to_the_photos_size(remover, sample_bytes, standard, paper, options,
                                                                copies, sheet_px, margin_mm):
    """Every copy is the photo pixel for pixel, at least the margin from every edge of the
    paper (which stays white), with a grey cut line on the paper along each of its four edges:
    cutting on the lines gives the photo's own size. Under the copies, the print-at-100 % line."""
    made = remover.id_photo(sample_bytes, standard, format="png", sheet=paper, **options)
    sheet, photo = decode(made.sheet), decode(made.image)
    assert made.report.copies == copies and sheet.shape[1::-1] == sheet_px == made.report.sheet_px
    with Image.open(io.BytesIO(made.sheet)) as image:
        assert image.info["dpi"] == pytest.approx((300, 300), abs=0.01)
    found = find_copies(sheet, photo)
    assert len(found) == copies
    margin = round(margin_mm * 300 / MM_PER_INCH)
    h, w = photo.shape[:2]
    sheet_h, sheet_w = sheet.shape[:2]
    for x, y in found:
        assert x >= margin and y >= margin and sheet_w - (x + w) >= margin and sheet_h - (y + h) >= margin
        for edge in (sheet[y - 1, x : x + w], sheet[y + h, x : x + w], sheet[y : y + h, x - 1], sheet[y : y + h, x + w]):
            assert (edge == 160).all()
    if margin:
        border = np.ones(sheet.shape[:2], bool)
        border[margin:-margin, margin:-margin] = False
        assert (sheet[border] == 255).all()
    # The label: dark text below the lowest copy, inside the margin.
    below = sheet[max(y for _, y in found) + h + 2 : sheet_h - margin]
    assert (below < 128).any()


def test_a_pdf_sheet_is_a_page_of_the_papers_size_with_the_sheet_at_its_dpi(remover, sample_bytes, tmp_path):
    """The PDF's page is the paper's size in points, its one image the sheet drawn at the DPI
    from the top left corner, its cross-reference table right; the viewer is told not to scale."""
    made = remover.id_photo(sample_bytes, "us", sheet="4x6in", sheet_format="pdf", dpi=300)
    pdf = made.sheet
    assert pdf.startswith(b"%PDF-1.")
    box = [float(v) for v in re.search(rb"/MediaBox \[([^\]]*)\]", pdf).group(1).split()]
    assert box == pytest.approx([0, 0, 4 * 72, 6 * 72], abs=0.001)
    a, _, _, d, e, f = (float(v) for v in re.search(rb"q ([-0-9. ]+) cm /\w+ Do Q", pdf).group(1).split())
    assert (a, d, e, f) == pytest.approx((1200 / 300 * 72, 1800 / 300 * 72, 0, 6 * 72 - 1800 / 300 * 72), abs=0.001)
    assert b"/PrintScaling /None" in pdf
    offsets = [int(v) for v in re.findall(rb"(\d{10}) 00000 n", pdf)]
    assert [pdf[o:].split(b" ", 1)[0] for o in offsets] == [str(n).encode() for n in range(1, len(offsets) + 1)]
    assert int(re.search(rb"startxref\n(\d+)", pdf).group(1)) == pdf.index(b"xref\n")
    start = pdf.index(b"stream\n", pdf.index(b"/DCTDecode")) + 7
    jpeg = decode(pdf[start : pdf.index(b"\nendstream", start)])
    assert jpeg.shape[:2] == (1800, 1200)
    # By the file API, the sheet's name gives its format.
    report = remover.id_photo_file(sample_path(), tmp_path / "id.jpg", "eu", sheet="A4", sheet_target=tmp_path / "s.pdf")
    assert (tmp_path / "s.pdf").read_bytes().startswith(b"%PDF") and report.sheet_mm == (297, 210)


def test_the_file_api_writes_the_photo_and_the_sheet(remover, tmp_path):
    target = tmp_path / "id.jpg"
    report = remover.id_photo_file(sample_path(), target, "us", sheet="4x6in", max_kb=80)
    assert target.stat().st_size <= 80_000 and report.copies == 2
    assert decode((tmp_path / "id-sheet.jpg").read_bytes()).shape[:2] == (1800, 1200)


# -- what goes in and comes out --------------------------------------------------------------------


def test_each_kind_comes_back_as_its_kind(remover, sample, sample_bytes):
    array = remover.id_photo(sample, "us")
    assert isinstance(array.image, np.ndarray) and array.image.shape == (600, 600, 3) and array.sheet is None
    pil = remover.id_photo(Image.fromarray(sample[..., ::-1].copy()), "us", sheet="4x6in")
    assert isinstance(pil.image, Image.Image) and pil.image.size == (600, 600) and pil.sheet.size == (1200, 1800)
    jpeg = remover.id_photo(sample_bytes, "us")  # PNG in: a JPEG, as the command and the service give
    assert jpeg.image.startswith(b"\xff\xd8") and jpeg.report.quality is not None
    png = remover.id_photo(sample_bytes, "us", format="png")
    assert png.image.startswith(b"\x89PNG") and png.report.quality is None
    clear = remover.id_photo(sample_bytes, "us", background="transparent")
    rgba = decode(clear.image)
    assert rgba.shape == (600, 600, 4) and rgba[0, 0, 3] == 0 and rgba[300, 300, 3] == 255
    assert clear.report.background == "transparent"
    # The same geometry whatever the kind.
    np.testing.assert_allclose(np.asarray(pil.image)[..., ::-1].astype(int), array.image.astype(int), atol=1)
    assert array.report.as_dict()["size_px"] == [600, 600]


def test_the_standards_background_unless_another_is_given(remover, sample):
    corner = lambda made: tuple(int(v) for v in made.image[2, 2][::-1])  # noqa: E731
    assert corner(remover.id_photo(sample, "uk")) == parse_background(PRESETS["uk"].background).colour
    assert corner(remover.id_photo(sample, "uk", background="lightblue")) == (173, 216, 230)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"standard": "passport"}, "unknown ID-photo standard 'passport': use one of eu, schengen"),
        ({"standard": "35x45"}, "unknown ID-photo standard"),
        ({"standard": "1x1mm"}, "not between 5 and 300 mm"),
        ({"dpi": 20}, "dpi must be a whole number from 72 to 1200"),
        ({"dpi": 300.5}, "dpi must be a whole number"),
        ({"sheet": "postcard"}, "unknown sheet 'postcard'"),
        ({"sheet": "20x30mm"}, "does not fit on a 20 x 30 mm sheet"),
        ({"max_kb": 0, "format": "jpg"}, "max_kb must be a number of KB, 1 or more"),
        ({"max_kb": 50, "format": "png"}, "lowers a JPEG's quality to fit: ask for a JPEG"),
        ({"format": "webp"}, "JPEG or PNG"),
        ({"background": "transparent", "format": "jpg"}, "transparent background needs PNG"),
        ({"dpi": 1200, "sheet": "420x594mm"}, "use a lower DPI"),
    ],
    ids=["unknown-preset", "size-without-unit", "size-too-small", "dpi-too-low", "dpi-fraction", "unknown-sheet",
         "sheet-too-small", "kb-zero", "kb-with-png", "webp", "transparent-jpeg", "sheet-too-many-pixels"],
)
def test_options_that_cannot_be_honoured_are_refused(remover, sample_bytes, options, message):
    options = dict(options)
    standard = options.pop("standard", "eu")
    with pytest.raises(ValueError, match=message):
        remover.id_photo(sample_bytes, standard, **options)


def test_max_kb_needs_a_file(remover, sample):
    with pytest.raises(ValueError, match="max_kb=50.0 applies to a file"):
        remover.id_photo(sample, "eu", max_kb=50)


@pytest.mark.parametrize(
    "given, size_mm, head_mm, px",
    [("eu", (35, 45), (32, 36), (413, 531)), ("ICAO", (35, 45), (32, 36), (413, 531)),
     ("us", (50.8, 50.8), (25.4, 34.925), (600, 600)), ("35x45mm", (35, 45), (31.5, 36), (413, 531)),
     ("2x2in", (50.8, 50.8), (35.56, 40.64), (600, 600)), ("3.5x4.5cm", (35, 45), (31.5, 36), (413, 531)),
     (" 33 x 48 MM ", (33, 48), (33.6, 38.4), (390, 567))],
    ids=["preset", "alias", "inches-preset", "custom-mm", "custom-in", "custom-cm", "spaced-upper-case"],
)
def test_standards_by_name_and_by_size(given, size_mm, head_mm, px):
    std = parse_standard(given)
    assert (std.width_mm, std.height_mm) == pytest.approx(size_mm)
    assert std.head_mm == pytest.approx(head_mm) and std.size_px(300) == px


def test_a_standard_of_ones_own(remover, sample):
    passport = Standard("club", "Club card", 30, 30, (18, 20), eye_mm=(16, 18), background="#ffeecc")
    made = remover.id_photo(sample, passport)
    m = measure(made.image, parse_background("#ffeecc").bgr, 300)
    assert made.image.shape[:2] == (354, 354) and 18 <= m.hair_mm <= 20 and 16 <= m.eye_mm <= 18
    with pytest.raises(ValueError, match="head height"):
        Standard("bad", "Bad", 30, 30, (18, 40))


@pytest.mark.parametrize(
    "given, mm", [("A4", (210, 297)), ("a6", (105, 148)), ("4x6in", (101.6, 152.4)), ("10x15cm", (100, 150)),
                 ("letter", (215.9, 279.4))],
)
def test_paper_sizes(given, mm):
    assert parse_paper(given) == pytest.approx(mm)


# -- the DPI writers on their own ------------------------------------------------------------------


def _strip_app0(jpeg):
    assert jpeg[2:4] == b"\xff\xe0"
    (length,) = struct.unpack(">H", jpeg[4:6])
    return jpeg[:2] + jpeg[4 + length :]


@pytest.mark.parametrize(
    "make_file, writer, fmt",
    [
        (lambda: cv2.imencode(".jpg", np.zeros((8, 8, 3), np.uint8))[1].tobytes(), jfif_dpi, "JPEG"),
        (lambda: _strip_app0(cv2.imencode(".jpg", np.zeros((8, 8, 3), np.uint8))[1].tobytes()), jfif_dpi, "JPEG"),
        (lambda: cv2.imencode(".png", np.zeros((8, 8, 3), np.uint8))[1].tobytes(), png_dpi, "PNG"),
        (lambda: _pillow_png_at_72(), png_dpi, "PNG"),
    ],
    ids=["jpeg-with-jfif", "jpeg-without-jfif", "png", "png-with-phys-already"],
)
def test_the_dpi_writers(make_file, writer, fmt):
    data = writer(make_file(), 254)
    with Image.open(io.BytesIO(data)) as image:
        image.load()
        assert image.format == fmt and image.info["dpi"] == pytest.approx((254, 254), abs=0.01)
    assert data.count(b"pHYs") == (1 if fmt == "PNG" else 0)


def _pillow_png_at_72():
    buffer = io.BytesIO()
    Image.new("RGB", (8, 8)).save(buffer, "PNG", dpi=(72, 72))
    return buffer.getvalue()


# -- the model files, threads ----------------------------------------------------------------------


def test_one_instance_makes_id_photos_in_several_threads(remover, sample):
    same_from_threads(lambda: remover.id_photo(sample, "eu").image, 4)
