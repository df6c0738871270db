"""The Makefile's set-up targets install what each needs."""

import os
import shutil
import subprocess

import pytest

ROOT = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir)


def installs(target):
    if shutil.which("make") is None:
        pytest.skip("no make")
    dry = subprocess.run(["make", "-n", target], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert dry.returncode == 0, dry.stderr
    return [line.split("--no-build-isolation", 1)[1].strip() for line in dry.stdout.splitlines()
            if "--no-build-isolation" in line]


def test_the_demo_installs_the_module_alone_and_the_tests_every_extra():
    assert installs("demo") == ["."]
    assert installs("test") == ['".[test,dask,server,edges,openvino,jpeg,watch]"']
