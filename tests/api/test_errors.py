"""The one error tree: what each failure is called, and what the command and the service make of
each kind. A refusal keeps its kind wherever it is raised; anything else is a fault, never a bad
option."""

from __future__ import annotations

import asyncio
import json
import logging

import cv2
import numpy as np
import pytest

from portrait_cutout import errors, limits
from portrait_cutout.codec import ImageError
from portrait_cutout.errors import KINDS, CutoutError, OptionError, describe
from portrait_cutout.idphoto import IdPhotoError
from portrait_cutout.suspect import Notice, SuspectCutout


def _cv2_empty() -> BaseException:
    try:
        cv2.cvtColor(np.empty((0, 0, 3), np.uint8), cv2.COLOR_BGR2RGB)
    except cv2.error as error:
        return error
    raise AssertionError("OpenCV took an empty image")


@pytest.mark.parametrize("error, kind, message", [
    (OptionError("size must be positive"), "option", "size must be positive"),
    (ImageError("truncated", "a.jpg"), "image", "truncated"),
    (limits.TooLarge("over the limit"), "too_large", "over the limit"),
    (SuspectCutout((Notice("several-people", "2 people found"),)), "suspect", "2 people found"),
    (IdPhotoError("no-face", "no face found"), "face", "no face found"),
    (IdPhotoError("several-faces", "2 faces"), "face", "2 faces"),
    (IdPhotoError("max-kb", "cannot be made 5 KB"), "id_photo", "cannot be made 5 KB"),
    (IdPhotoError("crown-cut", "the crown is cut"), "id_photo", "the crown is cut"),
    (MemoryError(), "memory", "out of memory"),
    (RuntimeError("onnxruntime: Failed to allocate memory for requested buffer"), "memory", "Failed to allocate"),
    (PermissionError(13, "Permission denied", "/tmp/x.partial"), "write", "cannot write out.png: Permission denied"),
    (_cv2_empty(), "image", "not an image that OpenCV can read"),
    # A library's own ValueError is a fault of ours, however much it reads like a bad option.
    (ValueError("operands could not be broadcast together"), "internal", "ValueError: operands could not"),
    (KeyError("x"), "internal", "KeyError"),
], ids=["option", "image", "too-large", "suspect", "no-face", "several-faces", "max-kb", "strict-notice",
        "memory-error", "library-allocation", "write", "cv2-empty", "stray-value-error",
        "key-error"])
def test_each_failure_has_its_kind(error, kind, message):
    found, said = describe(error, "out.png")
    assert found == kind and message in said, (found, said)


def test_every_refusal_is_a_value_error_whose_kind_is_in_the_table():
    """The API's callers catch ValueError, as they always could; every kind raised is tabled."""
    for cls in (OptionError, ImageError, limits.TooLarge, SuspectCutout, IdPhotoError):
        assert issubclass(cls, CutoutError) and issubclass(cls, ValueError)
    for kind, entry in KINDS.items():
        assert 400 <= entry.status <= 599 and entry.code, kind
        assert entry.exit_code in (errors.EXIT_FAILED, errors.EXIT_USAGE), kind
    with pytest.raises(KeyError):
        CutoutError("no such kind", "nonsense")


# -- the service's answer to each kind of worker failure ---------------------------------------


async def _post(app, path: str, body: bytes) -> tuple[int, dict[str, str], bytes]:
    """One request through the ASGI app, without a server or its lifespan (no workers start)."""
    sent = False
    answer: dict = {"headers": [], "body": b""}

    async def receive():
        nonlocal sent
        if not sent:
            sent = True
            return {"type": "http.request", "body": body, "more_body": False}
        await asyncio.sleep(3600)  # the client stays; the worker's answer comes first

    async def send(message):
        if message["type"] == "http.response.start":
            answer["status"], answer["headers"] = message["status"], message["headers"]
        elif message["type"] == "http.response.body":
            answer["body"] += message.get("body", b"")

    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "POST", "path": path,
             "raw_path": path.encode(), "query_string": b"", "root_path": "", "scheme": "http",
             "headers": [(b"content-type", b"image/png"), (b"content-length", str(len(body)).encode())],
             "client": ("127.0.0.1", 1), "server": ("127.0.0.1", 80)}
    await app(scope, receive, send)
    return answer["status"], {k.decode().lower(): v.decode() for k, v in answer["headers"]}, answer["body"]


@pytest.mark.parametrize("kind, status, code", [
    ("option", 422, "invalid_option"),
    ("image", 400, "bad_image"),
    ("face", 422, "face_refused"),
    ("memory", 503, "out_of_memory"),
    ("internal", 500, "internal"),
    ("write", 500, "internal"),
], ids=lambda v: str(v))
def test_a_workers_failure_is_answered_by_its_kind(monkeypatch, caplog, kind, status, code):
    pytest.importorskip("fastapi", reason="the server extra is not installed")
    from portrait_cutout.server import app as app_module
    from portrait_cutout.server.pool import Pool
    from portrait_cutout.server.settings import Settings

    said = "ValueError: operands could not be broadcast together"

    async def run(self, data, job, gone=None):
        gone.close()  # the client's going away, which a real pool awaits beside the worker
        return kind, said

    monkeypatch.setattr(Pool, "run", run)
    app = app_module.create_app(Settings(workers=1, threads=1))
    png = cv2.imencode(".png", np.zeros((8, 8, 3), np.uint8))[1].tobytes()
    with caplog.at_level(logging.ERROR, logger="portrait_cutout.server"):
        got, headers, body = asyncio.run(_post(app, "/v1/remove", png))
    answer = json.loads(body)
    assert (got, answer["error"]) == (status, code), answer
    if status == 500:
        # A fault's words stay in the log, under the id that the answer gives.
        number = headers["x-error-id"]
        assert number in answer["message"] and said not in answer["message"]
        assert any(number in record.getMessage() and said in record.getMessage() for record in caplog.records)
    elif kind != "memory":
        assert answer["message"] == said


def test_a_stray_error_in_a_worker_is_a_fault_with_its_traceback_for_the_log(monkeypatch, models):
    """The one worker that every front-end runs: a library's ValueError inside the work is
    "internal" (a 500, exit status 1), never a bad option, and its traceback goes with it for
    the service's log."""
    from portrait_cutout.codec import Photo
    from portrait_cutout.remover import Remover
    from portrait_cutout.request import Request
    from portrait_cutout.server.worker import reply
    from portrait_cutout.worker import Failed, Worker, WorkerSettings

    raised = [ValueError("operands could not be broadcast together")]

    def broken(self, photo, request, fmt):
        raise raised[0]

    monkeypatch.setattr(Remover, "render", broken)
    worker = Worker(WorkerSettings(model=models["ones"], max_pixels=None))
    png = cv2.imencode(".png", np.zeros((8, 8, 3), np.uint8))[1].tobytes()
    failed = worker.run(Request(), Photo(png), "png")
    assert isinstance(failed, Failed) and failed.kind == "internal", failed
    assert "broadcast" in failed.message and "Traceback" in failed.trace and "in broken" in failed.trace
    kind, logged = reply(failed, id_photo=False)
    assert kind == "internal" and "in broken" in logged
    # A refusal is told as itself, without one.
    raised[0] = SuspectCutout((Notice("several-people", "2 people found"),))
    refused = worker.run(Request(), Photo(png), "png")
    assert isinstance(refused, Failed) and refused.kind == "suspect" and not refused.trace


def test_the_install_hints_are_spelled_as_the_readme_spells_an_extra():
    """Both ways to install an extra, the README's words for them, for every extra pyproject.toml has."""
    import pathlib
    import re
    import tomllib

    from portrait_cutout.errors import EXTRAS, install_hint

    root = pathlib.Path(__file__).resolve().parents[2]
    readme = (root / "README.md").read_text(encoding="utf-8")
    extras = tomllib.loads((root / "pyproject.toml").read_text(encoding="utf-8"))["project"]["optional-dependencies"]
    assert set(EXTRAS) <= set(extras)
    # The README's forms, with the extra's name put in.
    forms = re.findall(r'`(pip install "(?:portrait-main|\.)\[)[\w,]+(\]")`', readme)
    assert {start for start, _ in forms} == {'pip install "portrait-main[', 'pip install ".['}
    for extra in EXTRAS:
        hint = install_hint(extra)
        for start, end in forms:
            assert f"{start}{extra}{end}" in hint, (extra, hint)
