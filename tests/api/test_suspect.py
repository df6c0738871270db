"""Results a user would not accept are said so: the judgement of a matte, and what the API and the
command do with it (notices, strict, no subject at the result's size, exact)."""

import cv2
import numpy as np
import pytest

from conftest import files_under, photo
from portrait_cutout import SuspectCutout
from portrait_cutout.suspect import judge, subject_share

import portrait_main


def person(matte, left, top, width, height):
    """A head over shoulders and a body, the shape the model gives a person, drawn at 1."""
    head = width // 3
    cv2.ellipse(matte, (left + width // 2, top + head // 2), (head // 2, head // 2), 0, 0, 360, 1.0, -1)
    cv2.rectangle(matte, (left, top + head), (left + width, top + height), 1.0, -1)
    return matte


def blank(width=400, height=300):
    return np.zeros((height, width), np.float32)


def touching_pair():
    matte = person(person(blank(), 30, 40, 150, 260), 220, 40, 150, 260)
    matte[200:, 30:370] = 1.0  # arms and bodies run into each other below the shoulders
    return matte


def ragged_top():
    matte = person(blank(), 100, 60, 200, 240)
    for x in range(105, 300, 30):  # hair ends and fingers above the head, apart from it
        matte[30:55, x : x + 12] = 1.0
    return matte


def with_hand():
    matte = person(blank(), 60, 40, 180, 260)
    cv2.circle(matte, (330, 150), 25, 1.0, -1)  # a hand or a prop, apart from the body
    return matte


def fragment_at_edge():
    matte = blank()
    matte[270:, 180:210] = 1.0  # legs cut off by the bottom edge
    return matte


def whole_small_figure():
    return person(blank(), 180, 120, 30, 60)  # small, but all of it inside the frame


def soft():
    matte = blank()
    matte[50:250, 100:300] = 0.6  # the model's "maybe" over a large area
    matte[120:180, 170:230] = 1.0
    return matte


@pytest.mark.parametrize(
    "matte, kinds, message",
    [
        (person(blank(), 100, 40, 200, 260), [], None),
        (person(person(blank(), 20, 40, 150, 260), 230, 60, 140, 240), ["several-people"], "2 people found"),
        (person(person(person(blank(), 10, 60, 110, 240), 145, 60, 110, 240), 280, 60, 110, 240),
         ["several-people"], "3 people found"),
        (touching_pair(), ["several-people"], "2 people found"),
        (person(person(blank(), 20, 40, 180, 260), 260, 200, 45, 100), [], None),  # a figure far behind
        (with_hand(), [], None),
        (ragged_top(), [], None),
        (fragment_at_edge(), ["small-part"],
         "only a small part of someone found, cut off by the edge (0.8 % of the photograph)"),
        (whole_small_figure(), [], None),
        (soft(), ["unsure"], "the matte is mostly half-transparent (91 % of it): no clear subject"),
    ],
    ids=["one-person", "two-apart", "three-apart", "two-touching-below-the-shoulders", "one-far-smaller",
         "person-and-hand", "ragged-top", "legs-at-the-edge", "whole-small-figure", "mostly-half-transparent"],
)
def test_the_judgement_of_a_matte(matte, kinds, message):
    notices = judge(matte, subject_share(matte), matte.size)
    assert [notice.kind for notice in notices] == kinds
    if message:
        assert str(notices[0]) == message


@pytest.mark.parametrize(
    "share, pixels, blank_result",
    [(0.0009, 10**6, True), (0.001, 10**6, False), (1 / 64, 64, True), (16 / 576, 576, False)],
    ids=["under-a-thousandth", "a-thousandth", "one-pixel-of-an-8x8", "sixteen-pixels"],
)
def test_no_subject_is_under_a_thousandth_or_a_few_pixels_of_the_result(share, pixels, blank_result):
    matte = person(blank(), 100, 40, 200, 260)  # whatever the model saw, the result decides
    notices = judge(matte, share, pixels)
    assert (bool(notices) and notices[0].kind == "no-subject") == blank_result
    if blank_result:
        assert str(notices[0]) == "no subject found (the result would be all white)" and len(notices) == 1


# -- with the bundled model ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def group(remover, sample):
    """The sample's subject on grey, twice, side by side: two people of the same size."""
    alpha = remover.matte(sample)[..., None]
    figure = (sample * alpha + 128 * (1 - alpha)).astype(np.uint8)
    return np.hstack([figure, np.full((512, 60, 3), 128, np.uint8), figure])


def test_the_sample_gives_no_notice_and_a_group_of_it_one(remover, sample, group):
    assert remover.cutout(sample).notices == ()
    assert remover.cutout(sample, size=(600, 800)).notices == ()
    assert [str(n) for n in remover.cutout(group, size=(600, 800)).notices] == ["2 people found"]
    legs = np.full((480, 640, 3), 128, np.uint8)
    legs[400:, 300:380] = cv2.resize(group[430:, 180:330], (80, 80))
    assert [n.kind for n in remover.cutout(legs).notices] == ["small-part"]


def test_strict_raises_instead_of_returning(remover, sample, group, tmp_path):
    np.testing.assert_array_equal(remover.remove(sample, strict=True), remover.remove(sample))
    with pytest.raises(SuspectCutout, match="^2 people found$") as caught:
        remover.remove(cv2.imencode(".png", group)[1].tobytes(), strict=True)
    assert [n.kind for n in caught.value.notices] == ["several-people"]
    assert cv2.imwrite(str(tmp_path / "group.png"), group)
    assert [str(n) for n in remover.remove_file(tmp_path / "group.png", tmp_path / "out.png")] == ["2 people found"]
    with pytest.raises(SuspectCutout):
        remover.remove_file(tmp_path / "group.png", tmp_path / "strict.png", strict=True)
    assert not (tmp_path / "strict.png").exists()


def test_a_picture_of_a_few_pixels_has_no_subject(remover, sample):
    tiny = cv2.resize(sample, (8, 8), interpolation=cv2.INTER_AREA)
    assert [n.kind for n in remover.cutout(tiny).notices] == ["no-subject"]
    assert remover.cutout(tiny).subject < 0.001


@pytest.fixture(scope="module")
def folder(tmp_path_factory, sample, group):
    """A portrait, a group, and a photograph of 8 by 8 pixels."""
    root = tmp_path_factory.mktemp("suspect") / "in"
    root.mkdir()
    for name, image in [("one.png", sample), ("group.png", group),
                        ("tiny.png", cv2.resize(sample, (8, 8), interpolation=cv2.INTER_AREA))]:
        assert cv2.imwrite(str(root / name), image)
    return root


@pytest.mark.parametrize(
    "options, written, lines",
    [
        ([], ["group.png", "one.png"],
         ["notice: {in}/group.png: 2 people found", "failed: {in}/tiny.png: no subject found (the result would be all white)"]),
        (["--strict"], ["one.png"],
         ["failed: {in}/group.png: 2 people found", "failed: {in}/tiny.png: no subject found (the result would be all white)"]),
        (["--quiet"], ["group.png", "one.png"], ["failed: {in}/tiny.png: no subject found (the result would be all white)"]),
    ],
    ids=["notice", "strict", "quiet"],
)
def test_the_command_prints_notices_and_strict_fails_them(folder, tmp_path, options, written, lines, run_command):
    out = tmp_path / "out"
    result = run_command(str(folder), "-o", str(out), "--size", "600x800", "--jobs", "1", *options)
    assert result.returncode == 1
    assert result.stderr.splitlines()[:-1] == [line.format(**{"in": folder}) for line in lines]
    assert files_under(out) == written


def test_exact_writes_the_class_result_with_a_notice_where_it_finds_no_subject(tmp_path, models, run_command):
    source = tmp_path / "wall.png"
    assert cv2.imwrite(str(source), photo(64, 48))
    out = tmp_path / "out"
    result = run_command(str(source), "-o", str(out), "--exact", "--size", "64x64", "--model", models["zeros"])
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines()[0] == f"notice: {source}: no subject found (the result is almost all white)"
    theirs = tmp_path / "theirs.png"
    portrait_main.VantelPortraitMain(models["zeros"])._image(str(source), str(theirs), (64, 64))
    assert (out / "wall.png").read_bytes() == theirs.read_bytes()
    strict = run_command(str(source), "-o", str(tmp_path / "strict"), "--exact", "--strict",
                               "--model", models["zeros"])
    assert strict.returncode == 1 and "failed: " in strict.stderr
    assert files_under(tmp_path / "strict") == []
