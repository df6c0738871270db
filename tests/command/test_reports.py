"""--json: the command's report a program reads, one object per input on standard output, while
the lines a person reads stay on standard error; the same ID-photo report as the API's."""

import io
import json
import os
import shutil
import time

import cv2
import numpy as np
import pytest

from conftest import SAMPLE
from portrait_cutout.batch.feed import Feed
from portrait_cutout.batch.local import WORKER_DIED
from portrait_cutout.batch.progress import Progress
from portrait_cutout.batch.watch import HotFolder
from portrait_cutout.batch.worker import Outcome
from portrait_cutout.runtime.stopping import Stop
from portrait_cutout.suspect import Notice

EARLIER = time.time_ns() - 10**12
KEYS = {"input", "output", "outcome", "error", "reason", "notices", "id_photo", "sheet", "video"}


def reports(stdout):
    """Each line of standard output as JSON: nothing else may be there."""
    found = [json.loads(line) for line in stdout.splitlines()]
    assert all(set(report) == KEYS for report in found), found
    return {report["input"]: report for report in found}


def test_one_object_per_input_and_the_people_s_lines_apart(tree, tmp_path, models, run_command):
    out = tmp_path / "out"
    deep = tree / "deep.png"
    cv2.imwrite(str(deep), np.full((20, 20, 3), 40000, np.uint16))
    result = run_command(tree, "-o", out, "--recursive", "--json", "--model", models["ones"])
    assert result.returncode == 1, result.stderr
    found = reports(result.stdout)
    assert sorted(found) == sorted(str(p) for p in [*tree.rglob("*.png"), *tree.rglob("*.jpg")])
    bad = found[str(tree / "sub" / "corrupt.jpg")]
    assert (bad["outcome"], bad["error"], bad["reason"]) == ("failed", "bad_image", "truncated or damaged image")
    assert f"failed: {bad['input']}: {bad['reason']}" in result.stderr  # the same words on both
    written = found[str(tree / "a.png")]
    assert (written["outcome"], written["output"], written["reason"]) == ("written", str(out / "a.png"), None)
    assert found[str(deep)]["notices"] == [{"kind": "depth", "message": "16 bits per channel, written with 8"}]
    assert result.stderr.rstrip().splitlines()[-1].startswith("5 written, 0 skipped, 1 failed")

    again = run_command(tree, "-o", out, "--recursive", "--json", "--skip-existing", "--model", models["ones"])
    assert reports(again.stdout)[str(tree / "a.png")]["outcome"] == "skipped"


def test_an_id_photos_report_is_the_apis(tmp_path, run_command):
    from portrait_cutout import Remover

    out = tmp_path / "out"
    result = run_command(SAMPLE, "-o", out / "id.jpg", "--id-photo", "eu", "--sheet", "a6", "--json")
    assert result.returncode == 0, result.stderr
    (report,) = reports(result.stdout).values()
    assert (report["outcome"], report["output"], report["sheet"]) == ("written", str(out / "id.jpg"),
                                                                     str(out / "id-sheet.jpg"))
    api = Remover().id_photo_file(SAMPLE, tmp_path / "api.jpg", "eu", sheet="a6")
    assert report["id_photo"] == api.as_dict()
    assert report["id_photo"]["copies"] and report["id_photo"]["quality"]
    assert report["notices"] == report["id_photo"]["notices"]


def test_a_refused_id_photo_says_its_kind(tmp_path, run_command):
    """A program tells a photograph without a face from a damaged file by the service's code."""
    from idphoto_cases import REFUSED, sample

    name = next(iter(REFUSED))
    cv2.imwrite(str(tmp_path / f"{name}.png"), REFUSED[name][1](sample()))
    result = run_command(tmp_path / f"{name}.png", "-o", tmp_path / "out", "--id-photo", "eu", "--json")
    (report,) = reports(result.stdout).values()
    assert (report["outcome"], report["error"]) == ("failed", "face_refused"), report
    assert report["reason"] in result.stderr


def test_a_clip_reports_as_a_photograph_does(tmp_path, run_command):
    pytest.importorskip("av")
    from videos import make_clip

    clip = tmp_path / "clip.mp4"
    make_clip(clip, count=6, sound=None)
    result = run_command(clip, "-o", tmp_path / "clip.webm", "--json")
    assert result.returncode == 0, result.stderr
    (report,) = reports(result.stdout).values()
    assert report["outcome"] == "written" and report["id_photo"] is None
    video = report["video"]
    assert (video["frames"], video["frame_rate"], video["container"], video["size"]) == (6, "30000/1001", "webm",
                                                                                        [320, 180])
    json.dumps(report)  # plain values throughout


def test_the_watch_reports_each_photograph_once(tmp_path):
    """A photograph that a dying worker took with it is tried again: reported when it is done."""
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    shutil.copy(SAMPLE, tmp_path / "in" / "a.png")
    os.utime(tmp_path / "in" / "a.png", ns=(EARLIER, EARLIER))  # settled: no write in progress
    told = []
    hot = HotFolder([str(tmp_path / "in")], str(tmp_path / "out"), recursive=False, fmt=None, feed=Feed(),
                    stop=Stop(), progress=Progress(0, quiet=True, stream=io.StringIO()), on_report=told.append)
    hot.consider(str(tmp_path / "in" / "a.png"))
    job = hot.feed.popleft()
    hot.outcome(Outcome("failed", job.source, job.target, WORKER_DIED))
    assert told == []  # tried again
    job = hot.feed.popleft()
    (tmp_path / "out" / "a.png").write_bytes(b"result")
    hot.outcome(Outcome("written", job.source, job.target, notices=(Notice("several-people", "2 people found"),)))
    assert [o.as_dict()["notices"] for o in told] == [[{"kind": "several-people", "message": "2 people found"}]]


def test_a_cut_outs_notices_are_the_apis(tree, tmp_path, models, run_command):
    from portrait_cutout import Remover

    result = run_command(tree / "a.png", "-o", tmp_path / "a.png", "--json", "--model", models["half"])
    (report,) = reports(result.stdout).values()
    api = Remover(models["half"]).remove_file(tree / "a.png", tmp_path / "api.png")
    assert api and report["notices"] == [notice.as_dict() for notice in api]
    assert f"notice: {tree / 'a.png'}: {api[0].message}" in result.stderr
