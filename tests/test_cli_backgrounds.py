"""The command's choice of result: backgrounds, masks, alignment, and the class's own bytes."""

import cv2
import pytest

from conftest import SAMPLE, portrait_main_cmd

import portrait_main


def test_exact_writes_the_class_bytes(tmp_path):
    ours, theirs = tmp_path / "ours.png", tmp_path / "theirs.png"
    result = portrait_main_cmd(SAMPLE, "-o", str(ours), "--size", "384x512", "--exact")
    assert result.returncode == 0, result.stderr
    portrait_main.VantelPortraitMain(None)._image(SAMPLE, str(theirs), (384, 512))
    assert ours.read_bytes() == theirs.read_bytes()


@pytest.mark.parametrize(
    "args, channels",
    [(["--background", "transparent"], 4), (["--mask"], 1), (["--background", "#00ff00"], 3)],
    ids=["transparent", "mask", "colour"],
)
def test_kinds_of_result(tmp_path, models, args, channels):
    target = tmp_path / "out.png"
    result = portrait_main_cmd(SAMPLE, "-o", str(target), "--size", "200x100", "--model", models["half"], *args)
    assert result.returncode == 0, result.stderr
    image = cv2.imread(str(target), cv2.IMREAD_UNCHANGED)
    assert image.shape[:2] == (100, 200) and (image.shape[2] if image.ndim == 3 else 1) == channels


@pytest.mark.parametrize(
    "args, message",
    [
        (["-o", "{out}/x.jpg", "--background", "transparent"], "a transparent background needs PNG, WebP or TIFF"),
        (["-o", "{out}", "--exact", "--background", "black"], "--exact gives the class's own result"),
        (["-o", "{out}", "--exact", "--mask"], "--exact gives the class's own result"),
        (["-o", "{out}", "--exact", "--align", "bottom"], "takes no --align"),
        (["-o", "{out}", "--background", "mauve-ish"], "unknown background"),
    ],
    ids=["transparent-jpeg", "exact-colour", "exact-mask", "exact-align", "unknown-colour"],
)
def test_refused_before_any_work(tmp_path, args, message):
    source = tmp_path / "photo.jpg"
    cv2.imwrite(str(source), cv2.imread(SAMPLE))
    out = tmp_path / "out"
    result = portrait_main_cmd(str(source), *(a.format(out=out) for a in args))
    assert result.returncode == 2 and message in result.stderr
    assert not out.exists()
