"""Ctrl-C and SIGTERM sent to the command and the service at each point of their lives: never
lost, acted on as documented. Each signal is sent at a checkpoint, where the command holds
until it has received the signal (PORTRAIT_MAIN_TEST_CHECKPOINT), so the outcome is the same
whatever the machine's load."""

import http.client
import os
import re
import signal
import socket
import threading
import time

import cv2
import numpy as np
import psutil
import pytest

from conftest import FEW, files_under, photo
from portrait_cutout.runtime import signals
from running import SAFETY, assert_kept_from_signals, summary

def assert_the_first_written(out, written):
    """Photographs are handed out in order and each one begun is finished: the first ones are
    there, complete, and no partial file is left."""
    assert (files_under(out) if out.exists() else []) == [f"p{i:02d}.png" for i in range(written)]
    for i in range(written):
        assert cv2.imread(str(out / f"p{i:02d}.png")).shape == (70, 90, 3)


# Where the signal comes, and what the summary then says: photographs written, not started.
# Every photograph handed out before the signal is finished; none is handed out after it.
POINTS = [
    # The package's libraries loading, before the command's main function.
    ("2", "importing", signal.SIGINT, True, 0, FEW),
    # Arguments parsed; nothing loaded or started yet.
    ("2", "parsed", signal.SIGTERM, False, 0, FEW),
    # The one process loading its model.
    ("1", "loading", signal.SIGINT, True, 0, FEW),
    # The pool starting its first worker for the first photograph, the signals blocked in the
    # main thread meanwhile.
    ("2", "workers-starting", signal.SIGINT, True, 1, FEW - 1),
    ("2", "workers-starting", signal.SIGTERM, False, 1, FEW - 1),
    # The first photograph handed out.
    ("2", "first-handed-out", signal.SIGTERM, False, 1, FEW - 1),
    ("1", "first-handed-out", signal.SIGINT, True, 1, FEW - 1),
    # Every photograph handed out, the last ones awaited.
    ("2", "waiting-for-last", signal.SIGINT, True, FEW, 0),
    ("1", "waiting-for-last", signal.SIGTERM, False, FEW, 0),
    # The summary written: nothing is left to stop, the status is still the signal's.
    ("2", "ended", signal.SIGTERM, False, FEW, None),
]


@pytest.mark.parametrize(
    "jobs, point, signum, to_group, written, not_started", POINTS,
    ids=[f"{'workers' if p[0] != '1' else 'one-process'}-{p[1]}-{'ctrl-c' if p[3] else 'sigterm'}" for p in POINTS],
)
def test_a_signal_at_any_point_is_acted_on(start, few, tmp_path, models, jobs, point, signum, to_group, written,
                                           not_started):
    out = tmp_path / "out"
    command = start(str(few), "-o", str(out), "--model", models["half"], "--jobs", jobs, "--threads", "1",
                    checkpoints=[point])
    command.wait_for(f"checkpoint: {point}")
    if point == "waiting-for-last" and jobs != "1":
        assert_kept_from_signals(command.children())
    command.send(signum, to_group)
    status, stderr = command.end()
    assert status == 128 + signum, stderr
    assert summary(stderr) == (written, not_started, 0)
    assert_the_first_written(out, written)


def test_a_second_signal_abandons_the_photographs_in_progress(start, few, tmp_path, models):
    out = tmp_path / "out"
    # Each worker holds its photograph after writing the partial file, until it is killed.
    scratch = tmp_path / "tmp"  # the command's temporary folder, multiprocessing's among it
    scratch.mkdir()
    command = start(str(few), "-o", str(out), "--model", models["half"], "--jobs", "2", "--threads", "1",
                    checkpoints=["partial-written", "stopping"], env={"TMPDIR": str(scratch)})
    command.wait_for("checkpoint: partial-written", count=2)
    assert [name for name in os.listdir(scratch) if name.startswith("pymp-")]  # the fork server's
    workers = command.workers()
    assert len(workers) == 2 and len([name for name in os.listdir(out) if ".partial-" in name]) == 2
    command.send(signal.SIGINT, to_group=True)
    command.wait_for("checkpoint: stopping")  # the first taken: the second is one of its own
    command.send(signal.SIGINT, to_group=True)
    status, stderr = command.end()
    assert status == 130, stderr
    assert summary(stderr) == (0, FEW - 2, 2)
    assert os.listdir(out) == []  # the partial files removed
    assert [name for name in os.listdir(scratch) if name.startswith("pymp-")] == []  # and its socket's folder
    for worker in workers:
        assert not worker.is_running() or worker.status() == psutil.STATUS_ZOMBIE


# -- the hot folder ----------------------------------------------------------------------------

WATCH_POINTS = [
    ("2", "parsed", signal.SIGTERM, False),
    ("1", "loading", signal.SIGINT, True),
    # The pool starting its workers, before the first photograph.
    ("2", "workers-starting", signal.SIGINT, True),
    # Every worker started and warmed up, watching, nothing arrived.
    ("2", "watching", signal.SIGTERM, False),
    ("1", "watching", signal.SIGINT, True),
]


@pytest.mark.parametrize(
    "jobs, point, signum, to_group", WATCH_POINTS,
    ids=[f"{'workers' if p[0] != '1' else 'one-process'}-{p[1]}-{'ctrl-c' if p[3] else 'sigterm'}"
         for p in WATCH_POINTS],
)
def test_a_signal_stops_a_watch_at_any_point(start, tmp_path, models, jobs, point, signum, to_group):
    pytest.importorskip("watchfiles")
    (tmp_path / "in").mkdir()
    out = tmp_path / "out"
    command = start(str(tmp_path / "in"), "-o", str(out), "--watch", "--model", models["half"], "--jobs", jobs,
                    "--threads", "1", checkpoints=[point])
    command.wait_for(f"checkpoint: {point}")
    workers = command.workers()
    if point == "watching" and jobs != "1":
        # Every worker has started before the watch says it is watching: each ignores both.
        assert len(workers) == 2
        assert_kept_from_signals(workers)
    command.send(signum, to_group)
    status, stderr = command.end()
    assert status == 128 + signum, stderr
    assert summary(stderr) == (0, 0, 0)
    assert not out.exists()  # made by the watch, and nothing written in it
    for worker in workers:
        assert not worker.is_running() or worker.status() == psutil.STATUS_ZOMBIE


def test_a_second_signal_ends_a_watch_at_once(start, tmp_path, models):
    pytest.importorskip("watchfiles")
    source, out = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    # Each worker holds the photograph that arrived for it after writing the partial file, until
    # it is killed.
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    command = start(str(source), "-o", str(out), "--watch", "--model", models["half"], "--jobs", "2",
                    "--threads", "1", checkpoints=["partial-written", "stopping"], env={"TMPDIR": str(scratch)})
    command.wait_for(re.compile(r"^watching "))  # every worker started, its model loaded
    workers = command.workers()
    assert len(workers) == 2
    for i in range(2):
        cv2.imwrite(str(source / f"p{i:02d}.png"), photo(90, 70, seed=i))
    command.wait_for("checkpoint: partial-written", count=2)
    command.send(signal.SIGINT, to_group=True)
    command.wait_for("checkpoint: stopping")  # the first taken: the second is one of its own
    command.send(signal.SIGINT, to_group=True)
    status, stderr = command.end()
    assert status == 130, stderr
    assert summary(stderr) == (0, 0, 2)
    assert [name for name in os.listdir(out) if not name.startswith(".portrait-main")] == []  # no partial files
    assert [name for name in os.listdir(scratch) if name.startswith("pymp-")] == []  # nor multiprocessing's folder
    for worker in workers:
        assert not worker.is_running() or worker.status() == psutil.STATUS_ZOMBIE


# -- the service -------------------------------------------------------------------------------

READY = re.compile(r"portrait-main serve: http://127\.0\.0\.1:(\d+)/ ")


def serve(start, tmp_path, *args, checkpoints):
    """The service on a free loopback port, its workers marked so that any left behind are found."""
    go = tmp_path / "go"
    return start("serve", "--port", "0", "--no-access-log", "--log-level", "warning", "--threads", "1", *args,
                 checkpoints=checkpoints, env={"PORTRAIT_MAIN_TEST_GO": str(go)}), go


def left_behind(go):
    """Processes with the service's environment that do not end without it. Its workers are
    gone when it ends; the fork server that forked them ends as it sees that, at a moment of
    its own."""
    found = []
    for process in psutil.process_iter():
        try:
            if process.environ().get("PORTRAIT_MAIN_TEST_GO") == str(go):
                found.append(process)
        except (psutil.AccessDenied, psutil.NoSuchProcess, psutil.ZombieProcess):
            pass
    deadline = time.monotonic() + SAFETY
    while (running := [process for process in found if alive(process)]) and time.monotonic() < deadline:
        time.sleep(0.05)
    return running


def alive(process):
    try:
        return process.is_running() and process.status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False


@pytest.mark.parametrize(
    "point, signum, to_group",
    [("parsed", signal.SIGTERM, False), ("workers-starting", signal.SIGINT, True)],
    ids=["parsed-sigterm", "workers-starting-ctrl-c"],
)
def test_a_signal_while_the_service_starts_stops_it_once_started(start, tmp_path, point, signum, to_group):
    service, go = serve(start, tmp_path, "--workers", "2", checkpoints=[point])
    service.wait_for(f"checkpoint: {point}")
    service.send(signum, to_group)  # a Ctrl-C reaches the worker that is starting too
    status, log = service.end()
    assert status == 0, log
    assert READY.search(log) and "Traceback" not in log and "could not start" not in log
    assert left_behind(go) == []


@pytest.mark.parametrize("signum, to_group", [(signal.SIGTERM, False), (signal.SIGINT, True)],
                         ids=["sigterm", "ctrl-c"])
def test_a_signal_finishes_the_request_in_progress_then_exits_0(start, tmp_path, signum, to_group):
    service, go = serve(start, tmp_path, "--workers", "2", checkpoints=["request"])
    port = int(service.wait_for(READY).group(1))
    workers = service.workers()
    assert len(workers) == 2
    assert_kept_from_signals(workers)
    result = {}

    def post():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=SAFETY)
        try:
            conn.request("POST", "/v1/remove?size=64x48&format=png", cv2.imencode(".png", photo(90, 70))[1].tobytes())
            response = conn.getresponse()
            result.update(status=response.status, type=response.getheader("content-type"), body=response.read())
        finally:
            conn.close()

    client = threading.Thread(target=post)
    client.start()
    service.wait_for("checkpoint: request")  # a worker holds the request until told to go on
    service.send(signum, to_group)
    # No new connection is taken while the request is still held in the worker.
    deadline = time.monotonic() + SAFETY
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        except ConnectionRefusedError:
            break
        time.sleep(0.05)
    else:
        raise AssertionError("the service still takes connections")
    assert client.is_alive()
    go.touch()
    client.join(SAFETY)
    assert result["status"] == 200 and result["type"] == "image/png"
    assert cv2.imdecode(np.frombuffer(result["body"], np.uint8), cv2.IMREAD_UNCHANGED).shape == (48, 64, 3)
    status, log = service.end()
    assert status == 0, log
    assert "Traceback" not in log
    assert left_behind(go) == []


def test_a_second_ctrl_c_ends_the_service_at_once(start, tmp_path):
    service, go = serve(start, tmp_path, "--workers", "1", checkpoints=["request", "stopping"])
    port = int(service.wait_for(READY).group(1))
    failure = {}

    def post():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=SAFETY)
        try:
            conn.request("POST", "/v1/remove", cv2.imencode(".png", photo(90, 70))[1].tobytes())
            failure["status"] = conn.getresponse().status
        except (ConnectionError, http.client.HTTPException) as error:
            failure["error"] = error
        finally:
            conn.close()

    client = threading.Thread(target=post)
    client.start()
    service.wait_for("checkpoint: request")  # held in the worker until it is killed
    service.send(signal.SIGINT, to_group=True)
    service.wait_for("checkpoint: stopping")  # the first taken: the second is one of its own
    service.send(signal.SIGINT, to_group=True)
    status, log = service.end()
    assert status == 130, log
    client.join(SAFETY)
    assert "error" in failure, failure  # abandoned: the connection closed without an answer
    assert "Traceback" not in log
    assert left_behind(go) == []


def test_signals_caught_before_anyone_reads_them_are_read_once_in_order():
    before = {signum: signal.getsignal(signum) for signum in (signal.SIGINT, signal.SIGTERM)}
    with signals.caught() as caught:
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGTERM):
            signal.raise_signal(signum)
        read = []
        caught.read_pending(read.append)
        caught.read_pending(read.append)
        assert read == [signal.SIGTERM, signal.SIGINT, signal.SIGTERM]
    assert {signum: signal.getsignal(signum) for signum in before} == before  # handed back
