"""The shipped stub agrees with the built module, and type checkers find it."""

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


def test_type_checker_catches_a_wrong_call(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(
        "import portrait_main\n"
        "remover = portrait_main.VantelPortraitMain(None)\n"
        "remover._image('a.jpg', 'b.jpg', (512, 512))\n"
        "remover._image('a.jpg')\n"
    )
    result = mypy("mypy", "--no-incremental", "use.py", cwd=tmp_path)
    assert result.returncode == 1
    assert 'use.py:4: error: Missing positional argument "save_path"' in result.stdout
    assert "use.py:3" not in result.stdout


def test_the_cut_out_api_types_each_kind_of_input_under_strict(tmp_path):
    """An array of any dtype, bytes, paths and Pillow images each give their own kind back,
    so that a wrong assignment is an error rather than Any."""
    pytest.importorskip("mypy")
    pytest.importorskip("PIL")
    (tmp_path / "use.py").write_text(
        "from pathlib import Path\n"
        "import numpy as np\n"
        "from PIL import Image\n"
        "from portrait_cutout import Notice, Remover\n"
        "remover = Remover()\n"
        "arr: np.ndarray = np.zeros((4, 4, 3))\n"
        "out: np.ndarray = remover.remove(arr)\n"
        "u8: np.ndarray[tuple[int, ...], np.dtype[np.uint8]] = remover.remove(np.zeros((4, 4, 3), np.uint8))\n"
        "data: bytes = remover.remove(b'...', format='png', strict=True)\n"
        "from_path: np.ndarray = remover.remove(Path('a.jpg'))\n"
        "picture: Image.Image = remover.remove(Image.open('a.jpg'))\n"
        "notices: tuple[Notice, ...] = remover.remove_file('a.jpg', 'b.png')\n"
        "wrong: bytes = remover.remove(arr)\n"
        "also_wrong: bytes = remover.remove(Image.open('a.jpg'))\n"
        "remover.remove(3)\n"
    )
    result = mypy("mypy", "--strict", "--no-incremental", "use.py", cwd=tmp_path)
    errors = [line.split(":")[1] for line in result.stdout.splitlines() if ": error:" in line]
    assert errors == ["13", "14", "15"], result.stdout
