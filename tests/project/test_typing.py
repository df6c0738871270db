"""The shipped stub agrees with the built module, and type checkers find it and the package's
types: one mypy run over a few small programs, with the lines that must be errors in one table."""

import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import portrait_main

STUB = os.path.join(os.path.dirname(portrait_main.__file__), "portrait_main.pyi")


def mypy(*args, cwd, env=None):
    return subprocess.run(
        [sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, env=env, timeout=600
    )


def test_stub_is_installed_beside_the_module_and_as_a_stub_package():
    assert os.path.isfile(STUB)
    stub_package = os.path.join(sysconfig.get_paths()["purelib"], "portrait_main-stubs", "__init__.pyi")
    with open(STUB) as a, open(stub_package) as b:
        assert a.read() == b.read()


def test_stubtest_finds_no_difference(tmp_path):
    pytest.importorskip("mypy")
    shutil.copy(STUB, tmp_path / "portrait_main.pyi")
    result = mypy("mypy.stubtest", "portrait_main", cwd=tmp_path, env={**os.environ, "MYPYPATH": str(tmp_path)})
    assert result.returncode == 0, result.stdout + result.stderr


# Each program's lines, with what mypy must say of the line (its error code, or the start of its
# message), or None where it must say nothing. All are checked under --strict at once: a right
# use of the API is no error even there, and a wrong one is an error rather than Any.
PROGRAMS = {
    # The class's stub: a call without the save path is caught, a whole one is not.
    "class_call.py": [
        ("import portrait_main", None),
        ("remover = portrait_main.VantelPortraitMain(None)", None),
        ("remover._image('a.jpg', 'b.jpg', (512, 512))", None),
        ("remover._image('a.jpg')", 'Missing positional argument "save_path"'),
    ],
    # Remover.remove's keywords and its result's type.
    "api_remove.py": [
        ("import numpy as np", None),
        ("from portrait_cutout import Remover", None),
        ("remover = Remover()", None),
        ("data: bytes = remover.remove(b'...', size=(600, 800), background='transparent', format='png')", None),
        ("array: np.ndarray = remover.remove(np.zeros((4, 4, 3), np.uint8), size=512)", None),
        ("wrong: int = remover.remove(b'...')", "[assignment]"),
        ("remover.remove(b'...', size='big')", "[call-overload]"),
    ],
    # An array of any dtype, bytes, paths and Pillow images each give their own kind back.
    "api_kinds.py": [
        ("from pathlib import Path", None),
        ("import numpy as np", None),
        ("from PIL import Image", None),
        ("from portrait_cutout import Notice, Remover", None),
        ("remover = Remover()", None),
        ("arr: np.ndarray = np.zeros((4, 4, 3))", None),
        ("out: np.ndarray = remover.remove(arr)", None),
        ("u8: np.ndarray[tuple[int, ...], np.dtype[np.uint8]] = remover.remove(np.zeros((4, 4, 3), np.uint8))", None),
        ("data: bytes = remover.remove(b'...', format='png', strict=True)", None),
        ("from_path: np.ndarray = remover.remove(Path('a.jpg'))", None),
        ("picture: Image.Image = remover.remove(Image.open('a.jpg'))", None),
        ("notices: tuple[Notice, ...] = remover.remove_file('a.jpg', 'b.png')", None),
        ("wrong: bytes = remover.remove(arr)", "[assignment]"),
        ("also_wrong: bytes = remover.remove(Image.open('a.jpg'))", "[assignment]"),
        ("remover.remove(3)", "[call-overload]"),
    ],
    # The ID photos' options and report.
    "id_photo.py": [
        ("from portrait_cutout import Remover", None),
        ("from portrait_cutout.idphoto import IdPhotoReport", None),
        ("remover = Remover()", None),
        ("made = remover.id_photo(b'...', 'eu', dpi=600, max_kb=240, sheet='4x6in', strict=True)", None),
        ("head: float = made.report.head_mm", None),
        ("report: IdPhotoReport = remover.id_photo_file('a.jpg', 'b.jpg', '35x45mm', background='white')", None),
        ("remover.id_photo(b'...', 'eu', dpi='high')", "[arg-type]"),
        ("remover.id_photo(b'...', 'eu', size=(600, 800))", "[call-arg]"),
        ("wrong: str = made.report.copies", "[assignment]"),
    ],
}

EXPECTED = [(name, number, said) for name, lines in PROGRAMS.items()
            for number, (_, said) in enumerate(lines, 1) if said is not None]


@pytest.fixture(scope="module")
def errors(tmp_path_factory):
    """What mypy says, once for all the programs: {(program, line): ["error: ...", "note: ..."]}."""
    pytest.importorskip("mypy")
    folder = tmp_path_factory.mktemp("typing")
    for name, lines in PROGRAMS.items():
        (folder / name).write_text("".join(code + "\n" for code, _ in lines))
    result = mypy("mypy", "--strict", "--no-incremental", *PROGRAMS, cwd=folder)
    assert result.returncode == 1, result.stdout + result.stderr  # errors found, and no crash
    found = {}
    for line in result.stdout.splitlines():
        name, number, kind, message = (line.split(":", 3) + ["", "", ""])[:4]
        if kind.strip() in ("error", "note"):
            assert name in PROGRAMS, line
            found.setdefault((name, int(number)), []).append(f"{kind.strip()}: {message.strip()}")
    return found


@pytest.mark.parametrize("name, number, said", EXPECTED, ids=[f"{n}:{line}" for n, line, _ in EXPECTED])
def test_the_type_checker_catches_the_wrong_line(errors, name, number, said):
    messages = errors.get((name, number), [])
    assert any(m.startswith("error: ") and said in m for m in messages), (PROGRAMS[name][number - 1][0], messages)


@pytest.mark.parametrize("name", PROGRAMS)
def test_the_type_checker_says_nothing_of_the_right_lines(errors, name):
    said = {number: messages for (program, number), messages in errors.items()
             if program == name and PROGRAMS[name][number - 1][1] is None}
    assert said == {}
