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
