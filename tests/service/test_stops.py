"""Stopping the service, after its requests or at once, and a service that cannot start: none
leaves anything in the temporary folder (the workers' folders, multiprocessing's with the fork
server's socket). Its signals at each point of its life: tests/command/test_signals."""

import os
import signal
import subprocess
import sys
import threading
import time

import cv2
import pytest

from service import Service

SAFETY = 180  # seconds: only stops a hung test

STOPS = [
    # id, the signals in order, the exit status
    ("sigterm", [signal.SIGTERM], 0),
    ("ctrl-c", [signal.SIGINT], 0),
    ("sigterm-then-ctrl-c", [signal.SIGTERM, signal.SIGINT], 130),
    ("ctrl-c-twice", [signal.SIGINT, signal.SIGINT], 130),
]


def _wait_for_line(server, line):
    deadline = time.monotonic() + SAFETY
    while line not in server.log().splitlines():
        assert server.process.poll() is None and time.monotonic() < deadline, f"no {line!r}:\n{server.log()}"
        time.sleep(0.02)


def _listing(folder):
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, folders, names in os.walk(folder) for name in folders + names)


@pytest.mark.parametrize("signals, status", [row[1:] for row in STOPS], ids=[row[0] for row in STOPS])
def test_a_stop_leaves_nothing_in_the_temporary_folder(tmp_path, sample, signals, status):
    temporary, go = tmp_path / "tmp", tmp_path / "go"
    temporary.mkdir()
    server = Service(tmp_path / "log", "--workers", "2", "--threads", "1", env={
        "TMPDIR": str(temporary), "PORTRAIT_MAIN_TEST_CHECKPOINT": "request,stopping", "PORTRAIT_MAIN_TEST_GO": str(go)})
    answer = {}
    client = threading.Thread(target=lambda: answer.update(
        status=_status(server, cv2.imencode(".png", sample)[1].tobytes())))
    try:
        client.start()
        _wait_for_line(server, "checkpoint: request")  # a worker holds the request until told to go on
        listing = _listing(temporary)
        assert any(name.startswith("portrait-serve-") and name.endswith("worker-1") for name in listing), listing
        assert any(name.startswith("pymp-") and "listener-" in name for name in listing), listing
        first, *second = signals
        server.process.send_signal(first)
        _wait_for_line(server, "checkpoint: stopping")
        for signum in second:
            server.process.send_signal(signum)  # at once: the request abandoned
        if not second:
            go.touch()  # the request finishes, then the service ends
        assert server.process.wait(SAFETY) == status, server.log()
    finally:
        server.stop()
        client.join(SAFETY)
    assert answer["status"] == (200 if status == 0 else None)
    assert _listing(temporary) == []


def _status(server, data):
    try:
        return server.remove(data, "size=64", timeout=SAFETY)[0]
    except (ConnectionError, OSError):
        return None


# A model handed over as found already: the front-end trusts it, and the workers fail to load it.
_TRUSTED_BROKEN = """
import sys
from portrait_cutout.models.contract import MATTING
from portrait_cutout.models.locate import Located
from portrait_cutout.runtime import signals
from portrait_cutout.server.serve import run
from portrait_cutout.server.settings import Settings
with signals.caught() as caught:
    sys.exit(run(Settings(port=0, workers=2, model=Located(sys.argv[1], MATTING, "given")), caught))
"""


@pytest.mark.parametrize("start, says", [
    (["-m", "portrait_cutout", "serve", "--port", "0", "--workers", "2", "--model"], "cannot use the model"),
    (["-c", _TRUSTED_BROKEN], "could not start"),
], ids=["refused-before-the-workers", "workers-fail"])
def test_a_service_that_cannot_start_leaves_nothing_in_the_temporary_folder(tmp_path, start, says):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    model = tmp_path / "broken.onnx"
    model.write_bytes(b"not a model")
    ended = subprocess.run([sys.executable, *start, str(model)],
                           capture_output=True, text=True, timeout=SAFETY, env={**os.environ, "TMPDIR": str(temporary)})
    assert ended.returncode != 0 and says in ended.stderr, ended.stderr
    assert _listing(temporary) == []
