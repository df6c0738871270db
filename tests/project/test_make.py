"""The Makefile's set-up targets install what each needs."""

import os
import re
import shutil
import subprocess
import tomllib

import pytest

ROOT = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir)

with open(os.path.join(ROOT, "pyproject.toml"), "rb") as _file:
    EXTRAS = list(tomllib.load(_file)["project"]["optional-dependencies"])

# The benchmarks' plotting is installed by `make bench` alone: no test needs it.
NOT_FOR_THE_TESTS = {"bench"}
# PyTorch (some 6 GB) goes to an environment of its own, whose tests are the people extra's alone.
OWN_ENVIRONMENT = {"people"}


def installs(target):
    if shutil.which("make") is None:
        pytest.skip("no make")
    dry = subprocess.run(["make", "-n", target], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert dry.returncode == 0, dry.stderr
    return [line.split("--no-build-isolation", 1)[1].strip() for line in dry.stdout.splitlines()
            if "--no-build-isolation" in line]


def test_the_demo_installs_the_module_alone_and_the_tests_every_extra():
    assert installs("demo") == ["."]
    main, own = installs("test")
    extras = []
    for installed in (main, own.split(" -C", 1)[0]):
        match = re.fullmatch(r'"\.\[([\w,-]+)\]"', installed)
        assert match, installed
        extras.append(match.group(1).split(","))
        assert len(extras[-1]) == len(set(extras[-1]))
    assert set(extras[0]) == set(EXTRAS) - NOT_FOR_THE_TESTS - OWN_ENVIRONMENT
    assert OWN_ENVIRONMENT <= set(extras[1])
    assert NOT_FOR_THE_TESTS | OWN_ENVIRONMENT <= set(EXTRAS)  # still extras of pyproject.toml's
