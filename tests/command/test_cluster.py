"""portrait-main --scheduler on a Dask cluster on loopback: same files as a local run, failures
reported, and a worker killed mid-batch losing no photograph."""

import os
import signal
import subprocess
import sys
import time

import cv2
import pytest

from conftest import FEW, PHOTOS, files_under, photo
from running import assert_kept_from_signals, summary

# distributed closes some of its own sockets only when they are collected; on a loaded machine
# that can fall inside a test's teardown, where the suite's warnings-as-errors would fail it.
# What these tests check is the command's files and statuses, never distributed's sockets.
pytestmark = [
    pytest.mark.filterwarnings("ignore:unclosed <socket.socket:ResourceWarning"),
    pytest.mark.filterwarnings("ignore:Exception ignored in. <socket.socket:pytest.PytestUnraisableExceptionWarning"),
]

@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed", reason='the dask extra is not installed: pip install ".[dask]"')
    import logging

    local = distributed.LocalCluster(
        # The scheduler's HTTP server on a free port: the default one may be another suite's.
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0", host="127.0.0.1",
        silence_logs=logging.ERROR,
    )
    client = distributed.Client(local)
    yield local, client
    client.close()
    local.close()


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    """Enough photographs that the batch is still running when a worker dies or Ctrl-C comes."""
    source = tmp_path_factory.mktemp("in")
    for i in range(40):
        cv2.imwrite(str(source / f"p{i:02d}.png"), photo(900, 700, seed=i))
    return source


def test_cluster_run_matches_a_local_run(cluster, portrait_tree, tmp_path, run_command):
    local_cluster, _ = cluster
    tree = portrait_tree
    here, there = tmp_path / "local", tmp_path / "cluster"
    common = [str(tree), "--recursive", "--size", "256x192", "--threads", "2"]
    assert run_command(*common, "-o", str(here)).returncode == 1
    result = run_command(*common, "-o", str(there), "--scheduler", local_cluster.scheduler_address)
    assert result.returncode == 1, result.stderr
    assert f"failed: {tree / 'sub' / 'corrupt.jpg'}: truncated or damaged image" in result.stderr
    assert result.stderr.rstrip().splitlines()[-1].startswith("4 written, 0 skipped, 1 failed")
    assert files_under(here) == files_under(there) == sorted(PHOTOS)
    for name in PHOTOS:
        assert (here / name).read_bytes() == (there / name).read_bytes(), name


def started_batch(address, source, out, model):
    """The command on the cluster at address, once it has written its first few files."""
    command = subprocess.Popen(
        [sys.executable, "-m", "portrait_cutout", str(source), "-o", str(out), "--model", model,
         "--scheduler", address, "--threads", "1"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    deadline = time.monotonic() + 120
    while (not out.exists() or len(files_under(out)) < 3) and time.monotonic() < deadline:
        time.sleep(0.01)
    return command


def test_killed_worker_loses_no_photograph(cluster, batch, tmp_path, models):
    local_cluster, client = cluster
    source, count = batch, len(files_under(batch))
    out = tmp_path / "out"
    command = started_batch(local_cluster.scheduler_address, source, out, models["half"])
    pids = client.run(os.getpid)
    os.kill(next(iter(pids.values())), signal.SIGKILL)
    _, stderr = command.communicate(timeout=300)
    assert command.returncode == 0, stderr
    assert stderr.rstrip().splitlines()[-1].startswith(f"{count} written, 0 skipped, 0 failed")
    assert files_under(out) == [f"p{i:02d}.png" for i in range(count)]  # and no partial files
    for i in (0, count - 1):
        assert cv2.imread(str(out / f"p{i:02d}.png")).shape == (700, 900, 3)


def test_without_distributed_the_option_says_how_to_install_it(tree, tmp_path, models, monkeypatch, run_command):
    monkeypatch.setitem(sys.modules, "distributed", None)  # as if it were not installed: its import fails
    result = run_command(tree / "a.png", "-o", tmp_path / "out", "--model", models["ones"], "--scheduler", "local:1")
    assert result.returncode == 2
    assert 'pip install "portrait-main[dask]"' in result.stderr


# Where the signal comes, and how many photographs are then written and not started.
SIGNALLED = [
    # local:N starting its workers, the signals blocked in the main thread meanwhile.
    ("local", "workers-starting", signal.SIGTERM, False, 0, FEW),
    # The first task handed out; a Ctrl-C reaches local:N's workers too, which finish it.
    ("local", "first-handed-out", signal.SIGINT, True, 1, FEW - 1),
    ("remote", "first-handed-out", signal.SIGINT, False, 1, FEW - 1),
    ("remote", "waiting-for-last", signal.SIGTERM, False, FEW, 0),
]


@pytest.mark.parametrize(
    "where, point, signum, to_group, written, not_started", SIGNALLED,
    ids=[f"{s[0]}-{s[1]}-{'ctrl-c' if s[3] else 'sigterm'}" for s in SIGNALLED],
)
def test_a_signal_stops_handing_out_tasks(cluster, few, start, tmp_path, models, where, point, signum, to_group,
                                          written, not_started):
    local_cluster, _ = cluster
    address = "local:2" if where == "local" else local_cluster.scheduler_address
    out = tmp_path / "out"
    command = start(str(few), "-o", str(out), "--model", models["half"], "--scheduler", address, "--threads", "1",
                    checkpoints=[point])
    command.wait_for(f"checkpoint: {point}")
    if where == "local":
        assert_kept_from_signals(command.children())
    command.send(signum, to_group)
    status, stderr = command.end()
    assert status == 128 + signum, stderr
    assert summary(stderr) == (written, not_started, 0)
    assert files_under(out) == [f"p{i:02d}.png" for i in range(written)]  # and no partial files
