"""Everyone in the picture with the people models themselves (the people extra, downloaded by
name from the Hugging Face Hub at the first run): two people, one turned away, kept whole and
counted; only the largest when asked; three side by side in a booth; a portrait cut out as it is
without them; the command and the service offering the option."""

import json
import os

import cv2
import numpy as np
import pytest

from conftest import SAMPLE, portrait_main_cmd
from portrait_cutout import Remover, people

CATCH = os.path.join(os.path.dirname(SAMPLE), "catch.png")
# Points on each player (x, y in the photograph) and on the wall between them.
FACING = {"head": (85, 110), "chest": (80, 200), "knee": (65, 380), "shoe": (130, 458)}
TURNED = {"head": (560, 70), "back": (580, 250), "hips": (570, 420)}
WALL = [(300, 200), (330, 420), (20, 50)]


@pytest.fixture(scope="module")
def remover():
    return Remover()


def opaque(mask, points):
    return {name: int(mask[y, x]) for name, (x, y) in points.items() if mask[y, x] < 128}


def test_two_people_one_turned_away_are_kept_whole_and_counted(remover):
    cut = remover.cutout(cv2.imread(CATCH), mask=True)
    assert opaque(cut.image, FACING) == {} and opaque(cut.image, TURNED) == {}
    assert all(cut.image[y, x] < 128 for x, y in WALL)
    assert [str(n) for n in cut.notices] == ["2 people found"]


def test_only_the_largest_when_asked(remover):
    cut = remover.cutout(cv2.imread(CATCH), mask=True, people="largest")
    assert opaque(cut.image, TURNED) == {}  # the nearer one, turned away
    assert set(opaque(cut.image, FACING)) == set(FACING)
    assert cut.notices == ()


def test_three_people_side_by_side_in_a_booth_are_all_kept(remover):
    one = cv2.resize(cv2.imread(SAMPLE), (300, 300), interpolation=cv2.INTER_AREA)
    booth = np.hstack([one, cv2.flip(one, 1), one])
    cut = remover.cutout(booth, mask=True)
    for centre in (150, 450, 750):
        assert cut.image[150, centre] >= 128  # each face
    assert [str(n) for n in cut.notices] == ["3 people found"]


def test_a_portrait_that_fills_the_frame_is_cut_out_as_without_the_extra(remover, monkeypatch):
    with_extra = remover.remove(SAMPLE, size=(300, 400), background="transparent")
    monkeypatch.setattr(people, "available", lambda: False)
    assert np.array_equal(remover.remove(SAMPLE, size=(300, 400), background="transparent"), with_extra)


def test_the_command_keeps_everyone_or_the_largest(tmp_path):
    done = portrait_main_cmd(CATCH, "-o", tmp_path / "all", "--json", "--mask")
    assert done.returncode == 0, done.stderr
    told = json.loads(done.stdout.splitlines()[0])
    assert told["notices"] == [{"kind": "several-people", "message": "2 people found"}]
    done = portrait_main_cmd(CATCH, "-o", tmp_path / "one", "--people", "largest", "--mask")
    assert done.returncode == 0, done.stderr
    mask = cv2.imread(str(tmp_path / "one" / "catch.png"), cv2.IMREAD_GRAYSCALE)
    assert set(opaque(mask, FACING)) == set(FACING) and opaque(mask, TURNED) == {}
