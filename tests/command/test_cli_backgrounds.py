"""The command's choice of result: backgrounds, masks, and the class's own bytes. (What it refuses is
test_request.py's table.)"""

import cv2
import pytest

from conftest import SAMPLE

import portrait_main


def test_exact_writes_the_class_bytes(tmp_path, run_command):
    ours, theirs = tmp_path / "ours.png", tmp_path / "theirs.png"
    result = run_command(SAMPLE, "-o", str(ours), "--size", "384x512", "--exact")
    assert result.returncode == 0, result.stderr
    portrait_main.VantelPortraitMain(None)._image(SAMPLE, str(theirs), (384, 512))
    assert ours.read_bytes() == theirs.read_bytes()


@pytest.mark.parametrize(
    "args, channels",
    [(["--background", "transparent"], 4), (["--mask"], 1), (["--background", "#00ff00"], 3)],
    ids=["transparent", "mask", "colour"],
)
def test_kinds_of_result(tmp_path, models, args, channels, run_command):
    target = tmp_path / "out.png"
    result = run_command(SAMPLE, "-o", str(target), "--size", "200x100", "--model", models["half"], *args)
    assert result.returncode == 0, result.stderr
    image = cv2.imread(str(target), cv2.IMREAD_UNCHANGED)
    assert image.shape[:2] == (100, 200) and (image.shape[2] if image.ndim == 3 else 1) == channels
