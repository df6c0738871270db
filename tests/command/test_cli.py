"""The portrait-main command: a tree of photographs, workers, skipping, single files, usage errors."""

import io
import os
import re
import shutil
import subprocess
import sys
from importlib import metadata

import cv2
import numpy as np
import pytest

from conftest import PHOTOS, SAMPLE, files_under, photo, png_claiming, portrait_main_cmd
from portrait_cutout.batch.progress import Progress


def test_batch_mirrors_the_tree_and_reports_the_corrupt_file(tree, tmp_path, models, run_command):
    out = tmp_path / "out"
    result = run_command(str(tree), "--recursive", "-o", str(out), "--size", "64x48", "--model", models["ones"])
    assert result.returncode == 1, result.stderr
    assert files_under(out) == sorted(PHOTOS)  # no partial files left behind
    for name in PHOTOS:
        assert cv2.imread(str(out / name)).shape == (48, 64, 3)
    assert f"failed: {tree / 'sub' / 'corrupt.jpg'}: truncated or damaged image" in result.stderr
    assert f"ignored: {tree / 'notes.txt'}" in result.stderr
    assert result.stderr.rstrip().splitlines()[-1].startswith("4 written, 0 skipped, 1 failed in ")


def test_without_size_keeps_each_photographs_size_and_only_top_level(tree, tmp_path, models, run_command):
    out = tmp_path / "out"
    result = run_command(str(tree), "-o", str(out), "--model", models["ones"], "--quiet")
    assert result.returncode == 0, result.stderr
    assert files_under(out) == ["a.png"]
    np.testing.assert_array_equal(cv2.imread(str(out / "a.png")), cv2.imread(str(tree / "a.png")))
    assert "ignored" not in result.stderr


def test_workers_give_identical_files(portrait_tree, tmp_path, run_command):
    # ONNX Runtime's results depend on its thread count in the last bits, so it is held equal.
    tree = portrait_tree
    one, two = tmp_path / "one", tmp_path / "two"
    common = ["--recursive", "--size", "256x192", "--threads", "3"]
    assert run_command(str(tree), "-o", str(one), *common).returncode == 1
    assert run_command(str(tree), "-o", str(two), "--jobs", "2", *common).returncode == 1
    assert files_under(one) == files_under(two) == sorted(PHOTOS)
    for name in PHOTOS:
        assert (one / name).read_bytes() == (two / name).read_bytes(), name


def test_skip_existing_leaves_outputs_alone(tree, tmp_path, models, run_command):
    out = tmp_path / "out"
    args = [str(tree), "--recursive", "-o", str(out), "--model", models["half"]]
    assert run_command(*args).returncode == 1
    before = {name: (out / name).stat().st_mtime_ns for name in files_under(out)}
    result = run_command(*args, "--skip-existing")
    assert result.stderr.rstrip().splitlines()[-1].startswith("0 written, 4 skipped, 1 failed")
    assert {name: (out / name).stat().st_mtime_ns for name in files_under(out)} == before


def test_glob_pattern_and_format(tree, tmp_path, models, run_command):
    out = tmp_path / "out"
    result = run_command(str(tree / "**" / "*.png"), "--recursive", "-o", str(out), "--format", "webp",
                               "--model", models["ones"])
    assert result.returncode == 0, result.stderr
    assert files_under(out) == ["a.webp", "sub/a.webp", "sub/deeper/c.webp"]


def test_single_input_to_a_file_name(tree, tmp_path, models, run_command):
    target = tmp_path / "result.jpg"
    result = run_command(str(tree / "sub" / "b.jpg"), "-o", str(target), "--size", "50", "--model", models["ones"])
    assert result.returncode == 0, result.stderr
    assert cv2.imread(str(target)).shape == (50, 38, 3)  # the longer side scaled to 50 (37.5 rounded)
    assert files_under(tmp_path) == sorted([*(f"in/{n}" for n in PHOTOS), "in/notes.txt", "in/sub/corrupt.jpg",
                                            "result.jpg"])


def test_box_the_model_cannot_run_at_still_gives_the_box(tmp_path, run_command):
    source = tmp_path / "photo.png"
    cv2.imwrite(str(source), cv2.resize(cv2.imread(SAMPLE), (120, 90), interpolation=cv2.INTER_AREA))
    target = tmp_path / "boxed.png"
    # Not multiples of 32: the class's own result runs the model at the nearest ones.
    result = run_command(str(source), "-o", str(target), "--size", "300x250", "--exact")
    assert result.returncode == 0, result.stderr
    boxed = cv2.imread(str(target))
    assert boxed.shape == (250, 300, 3)
    assert (boxed[:12] == 255).all() and (boxed[-12:] == 255).all()  # 300x225 inside, bands above and below


@pytest.fixture
def command(run_command):
    """The command in this process: (exit status, stderr). The option rules' table is
    test_request.py's; the wiring to a real process is tested below once per kind of exit."""

    def run(*args):
        result = run_command(*args)
        return result.returncode, result.stderr

    return run


def test_output_equal_to_an_input_is_refused(tree, models, command):
    original = (tree / "a.png").read_bytes()
    status, stderr = command(tree / "a.png", "-o", tree / "a.png", "--model", models["ones"])
    assert status == 2 and "refusing to overwrite the input" in stderr
    assert (tree / "a.png").read_bytes() == original
    status, stderr = command(tree, "-o", tree, "--model", models["ones"])
    assert status == 2
    assert (tree / "a.png").read_bytes() == original


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "the following arguments are required"),
        (["{tree}/a.png"], "the following arguments are required: -o/--output"),
        (["{tree}/a.png", "-o", "{out}", "--jobs", "0"], "must be at least 1"),
        (["{tree}/missing.png", "-o", "{out}"], "no such file or folder"),
        (["{tree}/*.gif", "-o", "{out}"], "no files match"),
        (["{tree}/a.png", "-o", "{out}", "--model", "{tree}/notes.txt"], "cannot use the model"),
        (["{tree}/a.png", "{tree}/sub/a.png", "-o", "{out}"], "would both be written to"),
        (["{tree}/a.png", "-o", "{out}", "--max-megapixels", "-1"], "must be 0 or more"),
        (["{tree}/a.png", "-o", "{out}", "--scheduler", "local:1", "--jobs", "2"],
         "--jobs and --scheduler exclude each other"),
        (["{tree}/a.png", "-o", "{out}", "--scheduler", "local:x"], "expected local:N with a number of workers"),
        (["{tree}/a.png", "{tree}/sub/b.jpg", "-o", "{out}.png"], "names a file, which needs exactly one input file"),
        (["{tree}/sub/*.png", "-o", "{out}.png"], "names a file, which needs exactly one input file"),
        (["{tree}/..", "-o", "{out}"], "no photographs found in the inputs (their folders have subfolders: "
                                       "--recursive searches those too)"),
        (["{tree}/**/c.png", "-o", "{out}"], "/**/c.png' (** searches subfolders with --recursive)"),
    ],
    ids=["no-inputs", "no-output", "zero-jobs", "missing-input", "empty-pattern", "unreadable-model",
         "colliding-outputs", "negative-limit", "jobs-with-scheduler", "bad-local-cluster", "file-output-for-two",
         "file-output-for-a-pattern", "recursive-hint", "double-star-without-recursive"],
)
def test_usage_errors(tree, tmp_path, command, args, message):
    out = tmp_path / "out"
    status, stderr = command(*(a.format(tree=tree, out=out) for a in args))
    assert status == 2
    assert message in stderr
    assert not out.exists() and not (tmp_path / "out.png").exists()


@pytest.mark.parametrize(
    "args, message",
    [
        (["-o", "{out}"], "the following arguments are required: INPUT"),  # argparse's
        (["{photo}", "-o", "{out}/x.jpg", "--background", "transparent"],
         "a transparent background needs PNG, WebP or TIFF output, not JPEG: name the output .png"),  # the rules'
        # Needs more memory than any machine that runs this has, whatever it has: named, before any work.
        (["{photo}", "-o", "{out}", "--exact", "--size", "20000x9000"], "--size 20000x9000 with --exact would need"),
    ],
    ids=["arguments", "rules", "memory"],
)
def test_usage_errors_from_the_command(tree, tmp_path, args, message):
    out = tmp_path / "out"
    result = portrait_main_cmd(*(a.format(photo=tree / "a.png", out=out) for a in args))
    assert result.returncode == 2, result.stderr
    assert f"portrait-main: error: {message}" in result.stderr
    if "would need" in message:
        assert "GiB of memory, and " in result.stderr and " GiB is available" in result.stderr
    assert not out.exists()


def test_inputs_in_a_format_results_cannot_be_written_in_need_a_format(tmp_path, models, command):
    folder = tmp_path / "scans"
    folder.mkdir()
    assert cv2.imwrite(str(folder / "scan.pbm"), photo(16, 12)[:, :, 0])  # read, never written: one bit a pixel
    status, stderr = command(folder, "-o", tmp_path / "out", "--model", models["ones"])
    assert status == 2 and "results cannot be written as .pbm" in stderr and "give --format png" in stderr
    status, stderr = command(folder, "-o", tmp_path / "out", "--model", models["ones"], "--format", "png")
    assert status == 0, stderr


def test_several_clashes_are_all_listed(tmp_path, models, command):
    for folder in ("x", "y"):
        (tmp_path / folder).mkdir()
        for i in range(12):
            cv2.imwrite(str(tmp_path / folder / f"p{i:02d}.png"), photo(8, 8))
    out = tmp_path / "out"
    status, stderr = command(tmp_path / "x", tmp_path / "y", "-o", out, "--model", models["ones"])
    assert status == 2
    lines = stderr[stderr.index("portrait-main: error:"):].splitlines()
    assert lines[0] == "portrait-main: error: 12 outputs would each be written more than once:"
    assert lines[1] == f"  {str(tmp_path / 'x' / 'p00.png')!r} and {str(tmp_path / 'y' / 'p00.png')!r} would both be " \
                       f"written to {str(out / 'p00.png')!r}"
    assert len(lines) == 1 + 10 + 1 and lines[-1] == "  and 2 more"
    assert not out.exists()


def test_output_folder_inside_the_input_is_left_out_on_reruns(tree, models, run_command):
    args = [str(tree), "--recursive", "-o", str(tree / "out"), "--model", models["ones"]]
    first = run_command(*args)
    assert first.returncode == 1 and first.stderr.splitlines()[-1].startswith("4 written, 0 skipped, 1 failed")
    again = run_command(*args, "--skip-existing")
    assert again.stderr.count(f"ignored: {tree / 'out'} (the output folder, inside the inputs)") == 1
    assert again.stderr.splitlines()[-1].startswith("0 written, 4 skipped, 1 failed"), again.stderr
    assert files_under(tree / "out") == sorted(PHOTOS)
    pattern = run_command(str(tree / "**" / "*.png"), "--recursive", "-o", str(tree / "out"), "--skip-existing",
                                "--model", models["ones"])
    assert pattern.returncode == 0, pattern.stderr


@pytest.mark.parametrize("where", ["read-only", "sysfs"])
def test_an_output_folder_that_cannot_be_written_is_refused_before_any_work(tree, tmp_path, models, where, run_command):
    if where == "read-only":
        if os.geteuid() == 0:
            pytest.skip("permissions do not stop root")
        out = tmp_path / "locked"
        out.mkdir(mode=0o555)
    else:
        if not os.path.isdir("/sys/kernel"):
            pytest.skip("no sysfs")
        out = "/sys/kernel"
    result = run_command(str(tree / "a.png"), str(tree / "sub" / "b.jpg"), "-o", str(out),
                               "--model", models["ones"])
    assert result.returncode == 2
    assert result.stderr == f"portrait-main: error: cannot write in the output folder {str(out)!r}: Permission denied\n"


def test_write_errors_name_the_result_not_its_temporary_file(tree, tmp_path, models, run_command):
    (tmp_path / "out" / "a.png").mkdir(parents=True)  # where the result should go
    result = run_command(str(tree / "a.png"), "-o", str(tmp_path / "out"), "--model", models["ones"])
    assert result.returncode == 1
    assert f"failed: {tree / 'a.png'}: cannot write {tmp_path / 'out' / 'a.png'}: Is a directory" in result.stderr
    assert "partial" not in result.stderr
    assert files_under(tmp_path / "out") == []


def test_image_extensions_match_in_either_case_and_gif_is_one(tmp_path, models, run_command):
    source = tmp_path / "in"
    source.mkdir()
    for name in ("UPPER.JPG", "lower.jpg", "Mixed.Jpg", "moving.gif"):
        assert cv2.imwrite(str(source / name), photo(16, 12))
    out = tmp_path / "out"
    result = run_command(str(source / "*.jpg"), "-o", str(out), "--model", models["ones"])
    assert result.returncode == 0, result.stderr
    assert files_under(out) == ["Mixed.Jpg", "UPPER.JPG", "lower.jpg"]
    result = run_command(str(source), "-o", str(tmp_path / "all"), "--format", "GIF", "--model", models["ones"])
    assert result.returncode == 0, result.stderr
    assert files_under(tmp_path / "all") == ["Mixed.gif", "UPPER.gif", "lower.gif", "moving.gif"]
    assert cv2.imread(str(tmp_path / "all" / "moving.gif")).shape == (12, 16, 3)


def test_version(run_command):
    result = run_command("--version")
    assert result.returncode == 0
    assert result.stdout == f"portrait-main {metadata.version('portrait-main')}\n"


@pytest.fixture
def awkward(tmp_path):
    """Photographs that are damaged, too large, deeper than 8 bits or transparent, and a good one."""
    folder = tmp_path / "awkward"
    folder.mkdir()
    cv2.imwrite(str(folder / "good.png"), photo(60, 40))
    for extension in (".jpg", ".png"):
        data = cv2.imencode(extension, photo(200, 150))[1].tobytes()
        (folder / f"cut{extension}").write_bytes(data[: len(data) // 2])
    (folder / "bomb.png").write_bytes(png_claiming(30000, 30000))
    cv2.imwrite(str(folder / "deep.png"), photo(60, 40).astype(np.uint16) * 257)
    cv2.imwrite(str(folder / "alpha.png"), np.dstack([photo(60, 40), np.full((40, 60), 9, np.uint8)]))
    return folder


def test_damaged_and_over_large_photographs_fail_alone(awkward, tmp_path, models, run_command_fd):
    out = tmp_path / "out"
    result = run_command_fd(str(awkward), "-o", str(out), "--model", models["ones"])
    assert result.returncode == 1, result.stderr
    for name in ("cut.jpg", "cut.png"):
        assert f"failed: {awkward / name}: truncated or damaged image\n" in result.stderr
    assert (f"failed: {awkward / 'bomb.png'}: 30000 x 30000 is 900 megapixels, more than the limit of "
            "200 megapixels (--max-megapixels): a photograph that large needs a higher --max-megapixels\n"
            ) in result.stderr
    assert f"notice: {awkward / 'deep.png'}: 16 bits per channel, written with 8\n" in result.stderr
    assert f"notice: {awkward / 'alpha.png'}: transparent parts, written opaque\n" in result.stderr
    assert "Premature end" not in result.stderr and "libpng" not in result.stderr
    assert result.stderr.splitlines()[-1].startswith("3 written, 0 skipped, 3 failed in ")
    assert files_under(out) == ["alpha.png", "deep.png", "good.png"]
    quiet = run_command_fd(str(awkward), "-o", str(tmp_path / "quiet"), "--model", models["ones"], "--quiet")
    assert "notice" not in quiet.stderr


def test_decoders_own_lines_stay_off_the_terminal(tmp_path, models, run_command_fd):
    data = bytearray(cv2.imencode(".jpg", photo(200, 150))[1].tobytes())
    for i in range(len(data) // 2, len(data) // 2 + 200, 7):  # damage inside the scan: decoders warn
        data[i] ^= 0x55
    (tmp_path / "garbled.jpg").write_bytes(bytes(data))
    result = run_command_fd(str(tmp_path / "garbled.jpg"), "-o", str(tmp_path / "out"), "--model", models["ones"])
    assert "Corrupt JPEG data" not in result.stderr and "JPEG" not in result.stderr, result.stderr
    assert len(result.stderr.splitlines()) == 1  # the summary


def test_no_subject_found_fails_and_writes_nothing(tree, tmp_path, models, run_command):
    out = tmp_path / "out"
    result = run_command(str(tree / "a.png"), "-o", str(out), "--model", models["zeros"])
    assert result.returncode == 1
    assert f"failed: {tree / 'a.png'}: no subject found (the result would be all white)" in result.stderr
    assert files_under(out) == []


def test_photographs_over_the_pixel_limit_fail_alone(tree, tmp_path, models, run_command):
    out = tmp_path / "out"
    result = run_command(str(tree), "--recursive", "-o", str(out), "--model", models["ones"],
                               "--max-megapixels", "0.001")
    assert (f"failed: {tree / 'a.png'}: 40 x 30 is 1200 pixels, more than the limit of 1000 pixels "
            "(--max-megapixels)") in result.stderr
    assert files_under(out) == ["sub/a.png"]  # the one of 400 pixels
    result = run_command(str(tree / "a.png"), "-o", str(tmp_path / "off"), "--model", models["ones"],
                               "--max-megapixels", "0")
    assert result.returncode == 0


@pytest.mark.parametrize("limit, written", [("0.01", False), ("0", True)], ids=["a-small-limit-refuses", "0-lifts-it"])
@pytest.mark.parametrize("id_photo", [[], ["--id-photo", "35x45mm"]], ids=["cut-out", "id-photo"])
def test_the_pixel_limit_is_the_commands_for_id_photos_too(tmp_path, monkeypatch, command, limit, written, id_photo):
    """--max-megapixels is the worker's own limit, its Remover's too, which makes the ID photos:
    with the Remover's default made smaller than the sample (512 x 512), 0 still lifts it."""
    from portrait_cutout import Remover

    monkeypatch.setitem(Remover.__init__.__kwdefaults__, "max_pixels", 10_000)
    out = tmp_path / "out"
    status, err = command(SAMPLE, "-o", out, *id_photo, "--max-megapixels", limit)
    if written:
        assert status == 0, err
        assert files_under(out) == ["astronaut.jpg" if id_photo else "astronaut.png"]
    else:
        assert status == 1, err
        assert "512 x 512 is 0.3 megapixels, more than the limit of 10000 pixels (--max-megapixels)" in err
        assert not out.exists() or files_under(out) == []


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


def test_id_photos_of_a_folder_with_workers(tmp_path, command):
    """The ID-photo options reach the workers: the photo at the standard's pixels and DPI with
    its sheet beside it; photographs without one face fail alone, saying why."""
    from idphoto_cases import REFUSED, sample
    from PIL import Image

    folder = tmp_path / "in"
    folder.mkdir()
    shutil.copy(SAMPLE, folder / "astronaut.png")
    for name, (_, build, _) in REFUSED.items():
        cv2.imwrite(str(folder / f"{name}.png"), build(sample()))
    out = tmp_path / "out"
    status, err = command(folder, "-o", out, "--id-photo", "35x45mm", "--sheet", "a6", "--jobs", "2")
    assert status == 1, err
    assert sorted(p.name for p in out.iterdir()) == ["astronaut-sheet.jpg", "astronaut.jpg"]
    with Image.open(out / "astronaut.jpg") as made:
        assert (made.format, made.size, made.info["dpi"]) == ("JPEG", (413, 531), (300, 300))
    assert re.search(r"failed: .*no-face\.png: no face found", err)
    assert re.search(r"failed: .*second-face\.png: .*face", err)


@pytest.mark.parametrize("missing, written", [("astronaut-sheet.jpg", 1), ("astronaut.jpg", 1), (None, 0)],
                         ids=["sheet-missing", "photo-missing", "both-there"])
def test_skip_existing_makes_what_is_missing_of_an_id_photos_pair(tmp_path, command, missing, written):
    from PIL import Image

    folder, out = tmp_path / "in", tmp_path / "out"
    folder.mkdir()
    shutil.copy(SAMPLE, folder / "astronaut.png")
    args = [folder, "-o", out, "--id-photo", "eu", "--sheet", "a6"]
    assert command(*args)[0] == 0
    made = {name: (out / name).read_bytes() for name in ("astronaut.jpg", "astronaut-sheet.jpg")}
    kept = [name for name in made if name != missing]
    for name in kept:  # what is there stays as it is, whatever it holds
        (out / name).write_bytes(b"already here: " + name.encode())
    if missing:
        (out / missing).unlink()
    status, err = command(*args, "--skip-existing")
    assert status == 0, err
    assert err.rstrip().splitlines()[-1].startswith(f"{written} written, {1 - written} skipped, 0 failed"), err
    assert sorted(p.name for p in out.iterdir()) == sorted(made)
    for name in kept:
        assert (out / name).read_bytes() == b"already here: " + name.encode()
    if missing:
        assert (out / missing).read_bytes() == made[missing]
        with Image.open(out / missing) as image:
            assert image.size == ((1240, 1748) if "sheet" in missing else (413, 531))


@pytest.fixture
def finished(tmp_path, models, command):
    """in/ with two photographs, already cut out into out/; and a model file that cannot load."""
    source = tmp_path / "in"
    source.mkdir()
    for name in ("a.png", "b.png"):
        cv2.imwrite(str(source / name), photo(64, 48, seed=len(name)))
    assert command(source, "-o", tmp_path / "out", "--model", models["ones"])[0] == 0
    broken = tmp_path / "broken.onnx"
    broken.write_bytes(b"not a model")
    return source, tmp_path / "out", broken


@pytest.mark.parametrize("jobs", ["1", "2"], ids=["in-process", "worker-processes"])
def test_a_rerun_over_finished_outputs_loads_no_model(finished, command, jobs):
    source, out, broken = finished
    before = {name: (out / name).stat().st_mtime_ns for name in files_under(out)}
    status, err = command(source, "-o", out, "--skip-existing", "--model", broken, "--jobs", jobs)
    assert status == 0, err
    assert "cannot use the model" not in err
    assert err.rstrip().splitlines()[-1].startswith("0 written, 2 skipped, 0 failed")
    assert {name: (out / name).stat().st_mtime_ns for name in files_under(out)} == before
    # One output missing: that photograph runs, and the model is wanted (and cannot load).
    (out / "a.png").unlink()
    status, err = command(source, "-o", out, "--skip-existing", "--model", broken, "--jobs", jobs)
    assert status == 2 and "cannot use the model" in err


@pytest.mark.parametrize("output, inputs", [("out", 2), ("out/deeper", 2), ("out/one.png", 1)],
                         ids=["folder", "nested", "file"])
def test_no_output_folder_is_left_when_every_input_fails(tree, tmp_path, models, command, output, inputs):
    cut = tmp_path / "cut.png"
    cut.write_bytes(cv2.imencode(".png", photo(64, 48))[1].tobytes()[:200])
    sources = [tree / "sub" / "corrupt.jpg", cut][:inputs]
    status, err = command(*sources, "-o", tmp_path / output, "--model", models["ones"])
    assert status == 1 and err.count("failed: ") == inputs, err
    assert not (tmp_path / "out").exists()


def test_a_folder_that_was_there_is_kept_when_every_input_fails(tree, tmp_path, models, command):
    (tmp_path / "out").mkdir()
    assert command(tree / "sub" / "corrupt.jpg", "-o", tmp_path / "out", "--model", models["ones"])[0] == 1
    assert (tmp_path / "out").is_dir()


def test_a_failed_photograph_in_a_new_folder_keeps_the_written_ones(tree, tmp_path, models, command):
    out = tmp_path / "out"
    status, _ = command(tree, "--recursive", "-o", out, "--model", models["zeros"], "--size", "64x48")
    assert status == 1 and not out.exists()  # nothing has a subject: nothing written
    status, _ = command(tree, "--recursive", "-o", out, "--model", models["ones"], "--size", "64x48")
    assert status == 1 and files_under(out) == sorted(PHOTOS)
