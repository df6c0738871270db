"""The portrait-main command: a tree of photographs, workers, skipping, single files, usage errors."""

import io
import os
import shutil
import subprocess
import sys

import cv2
import numpy as np
import pytest

from conftest import PHOTOS, files_under, photo, portrait_main_cmd
from portrait_main_cli.progress import Progress

def test_batch_mirrors_the_tree_and_reports_the_corrupt_file(tree, tmp_path, models):
    out = tmp_path / "out"
    result = portrait_main_cmd(str(tree), "--recursive", "-o", str(out), "--size", "64x48", "--model", models["ones"])
    assert result.returncode == 1, result.stderr
    assert files_under(out) == sorted(PHOTOS)  # no partial files left behind
    for name in PHOTOS:
        assert cv2.imread(str(out / name)).shape == (48, 64, 3)
    assert f"failed: {tree / 'sub' / 'corrupt.jpg'}: truncated or damaged image" in result.stderr
    assert f"ignored: {tree / 'notes.txt'}" in result.stderr
    assert result.stderr.rstrip().splitlines()[-1].startswith("4 written, 0 skipped, 1 failed in ")


def test_without_size_keeps_each_photographs_size_and_only_top_level(tree, tmp_path, models):
    out = tmp_path / "out"
    result = portrait_main_cmd(str(tree), "-o", str(out), "--model", models["ones"], "--quiet")
    assert result.returncode == 0, result.stderr
    assert files_under(out) == ["a.png"]
    np.testing.assert_array_equal(cv2.imread(str(out / "a.png")), cv2.imread(str(tree / "a.png")))
    assert "ignored" not in result.stderr


def test_workers_give_identical_files(tree, tmp_path):
    # ONNX Runtime's results depend on its thread count in the last bits, so it is held equal.
    one, two = tmp_path / "one", tmp_path / "two"
    common = ["--recursive", "--size", "96x64", "--threads", "3"]
    assert portrait_main_cmd(str(tree), "-o", str(one), *common).returncode == 1
    assert portrait_main_cmd(str(tree), "-o", str(two), "--jobs", "2", *common).returncode == 1
    assert files_under(one) == files_under(two) == sorted(PHOTOS)
    for name in PHOTOS:
        assert (one / name).read_bytes() == (two / name).read_bytes(), name


def test_skip_existing_leaves_outputs_alone(tree, tmp_path, models):
    out = tmp_path / "out"
    args = [str(tree), "--recursive", "-o", str(out), "--model", models["zeros"]]
    assert portrait_main_cmd(*args).returncode == 1
    before = {name: (out / name).stat().st_mtime_ns for name in files_under(out)}
    result = portrait_main_cmd(*args, "--skip-existing")
    assert result.stderr.rstrip().splitlines()[-1].startswith("0 written, 4 skipped, 1 failed")
    assert {name: (out / name).stat().st_mtime_ns for name in files_under(out)} == before


def test_glob_pattern_and_format(tree, tmp_path, models):
    out = tmp_path / "out"
    result = portrait_main_cmd(str(tree / "**" / "*.png"), "--recursive", "-o", str(out), "--format", "webp",
                               "--model", models["ones"])
    assert result.returncode == 0, result.stderr
    assert files_under(out) == ["a.webp", "sub/a.webp", "sub/deeper/c.webp"]


def test_single_input_to_a_file_name(tree, tmp_path, models):
    target = tmp_path / "result.jpg"
    result = portrait_main_cmd(str(tree / "sub" / "b.jpg"), "-o", str(target), "--size", "50", "--model", models["ones"])
    assert result.returncode == 0, result.stderr
    assert cv2.imread(str(target)).shape == (50, 38, 3)  # the longer side scaled to 50 (37.5 rounded)
    assert files_under(tmp_path) == sorted([*(f"in/{n}" for n in PHOTOS), "in/notes.txt", "in/sub/corrupt.jpg",
                                            "result.jpg"])


def test_box_the_model_cannot_run_at_still_gives_the_box(tmp_path):
    source = tmp_path / "photo.png"
    cv2.imwrite(str(source), photo(120, 90))
    target = tmp_path / "boxed.png"
    result = portrait_main_cmd(str(source), "-o", str(target), "--size", "300x250")  # not multiples of 32
    assert result.returncode == 0, result.stderr
    boxed = cv2.imread(str(target))
    assert boxed.shape == (250, 300, 3)
    assert (boxed[:12] == 255).all() and (boxed[-12:] == 255).all()  # 300x225 inside, bands above and below


def test_output_equal_to_an_input_is_refused(tree, models):
    original = (tree / "a.png").read_bytes()
    result = portrait_main_cmd(str(tree / "a.png"), "-o", str(tree / "a.png"), "--model", models["ones"])
    assert result.returncode == 2
    assert "refusing to overwrite the input" in result.stderr
    assert (tree / "a.png").read_bytes() == original
    result = portrait_main_cmd(str(tree), "-o", str(tree), "--model", models["ones"])
    assert result.returncode == 2
    assert (tree / "a.png").read_bytes() == original


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "the following arguments are required"),
        (["{tree}/a.png"], "the following arguments are required: -o/--output"),
        (["{tree}/a.png", "-o", "{out}", "--size", "0x5"], "sizes must be positive"),
        (["{tree}/a.png", "-o", "{out}", "--size", "wide"], "expected WxH or N"),
        (["{tree}/a.png", "-o", "{out}", "--jobs", "0"], "must be at least 1"),
        (["{tree}/missing.png", "-o", "{out}"], "no such file or folder"),
        (["{tree}/*.gif", "-o", "{out}"], "no files match"),
        (["{tree}/a.png", "-o", "{out}", "--format", "doc"], "unknown output format"),
        (["{tree}/a.png", "-o", "{out}", "--model", "{tree}/notes.txt"], "cannot use the model"),
        (["{tree}/a.png", "{tree}/sub/a.png", "-o", "{out}"], "would both be written to"),
    ],
    ids=["no-inputs", "no-output", "zero-size", "word-size", "zero-jobs", "missing-input", "empty-pattern",
         "bad-format", "unreadable-model", "colliding-outputs"],
)
def test_usage_errors(tree, tmp_path, args, message):
    out = tmp_path / "out"
    result = portrait_main_cmd(*(a.format(tree=tree, out=out) for a in args))
    assert result.returncode == 2
    assert message in result.stderr
    assert not out.exists()


def test_threads_are_divided_among_workers(monkeypatch):
    from portrait_main_cli import local

    monkeypatch.setattr(local, "available_cores", lambda: 8)
    assert [local.thread_budget(jobs) for jobs in (1, 2, 3, 8, 16)] == [8, 4, 2, 1, 1]


def test_console_script_is_installed():
    script = shutil.which("portrait-main", path=os.path.dirname(sys.executable))
    assert script is not None
    result = subprocess.run([script, "--help"], capture_output=True, text=True)
    assert result.returncode == 0 and "--skip-existing" in result.stdout


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_only_on_a_terminal():
    terminal = Terminal()
    progress = Progress(4, stream=terminal)
    progress.update("written")
    progress.report("failed: x.jpg: broken")
    progress.update("failed")
    assert "1/4 [" in terminal.getvalue() and "photos/s" in terminal.getvalue() and "left" in terminal.getvalue()
    assert "failed: x.jpg: broken\n" in terminal.getvalue()
    assert progress.summary().startswith("1 written, 0 skipped, 1 failed in ")
    quiet = Terminal()
    Progress(4, stream=quiet, quiet=True).update("written")
    pipe = io.StringIO()
    Progress(4, stream=pipe).update("written")
    assert quiet.getvalue() == pipe.getvalue() == ""
