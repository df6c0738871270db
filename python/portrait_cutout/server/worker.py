"""What runs inside a worker process of the service: the one start-up and the one way of
running a request (portrait_cutout.worker), behind a pipe to the service (server.pool).

The worker's temporary files (the exact path's copy of the upload) go to a folder of its own,
which the service empties whenever the worker ends. After each request it gives its free heap
back to the system, so that the resident size the service reads then is what it keeps.
"""

from __future__ import annotations

import os
import pickle
import tempfile
from multiprocessing.connection import Connection
from typing import Any

from ..codec import Photo
from ..runtime.resources import trim_heap
from ..runtime.signals import checkpoint
from ..worker import Failed, Made, WorkerSettings, start

__all__ = ["WorkerSettings", "receive_reply", "reply", "send_reply", "worker_main"]


def reply(made: Made | Failed, id_photo: bool) -> tuple[str, Any]:
    """What the worker sends back: ("ok", (the cut-out's bytes, its notices as JSON values)),
    ("ok", (the ID photo, its sheet, its report as JSON values)), or the failure's (kind,
    message), a fault's with its traceback for the service's log."""
    if isinstance(made, Failed):
        return made.kind, f"{made.message}\n{made.trace}".rstrip() if made.trace else made.message
    if id_photo:
        assert made.report is not None
        return "ok", (made.image, made.sheet, made.report.as_dict())
    return "ok", (made.image, [notice.as_dict() for notice in made.notices])


def send_reply(conn: Connection, answer: tuple[str, Any]) -> None:
    """Sends a reply down the pipe. A cut-out's bytes go as they are (send_bytes) after a
    message that announces them, rather than pickled: a pickled message is one more copy of the
    whole answer on each side, the service reading the message and then the bytes out of it
    (twice the answer's size at once in the main process, for a 600 MB BMP 1.2 GB)."""
    kind, value = answer
    if kind == "ok" and len(value) == 2:  # a cut-out and its notices
        image, notices = value
        conn.send(("bytes", notices))
        conn.send_bytes(image)
    else:
        conn.send(answer)


def receive(conn: Connection) -> Any:
    """One pickled message, as Connection.recv reads it but unpickled from bytes: recv unpickles
    from a view of a BytesIO, and the two left in an exception's cycle can be finalised in the
    wrong order (a BufferError, reported as unraisable)."""
    return pickle.loads(conn.recv_bytes())


def receive_reply(conn: Connection) -> tuple[str, Any]:
    """The reply that send_reply sent; raises EOFError or OSError if the pipe breaks on the way."""
    kind, value = receive(conn)
    if kind == "bytes":
        return "ok", (conn.recv_bytes(), value)
    return kind, value


def worker_main(conn: Connection, settings: WorkerSettings, scratch: str) -> None:
    """The worker process: ("ready", its pid) once started, or ("failed", why); then one reply
    (send_reply) for each (photograph's bytes, server.options.Admitted) it is sent, until None
    or the service's end."""
    os.environ["TMPDIR"] = os.environ["OPENCV_TEMP_PATH"] = scratch
    tempfile.tempdir = scratch
    # The service stops its workers itself, once the requests in progress are answered; a
    # signal sent to the whole process group (Ctrl+C, a service manager) must not cut them short.
    try:
        worker = start(settings)
    except Exception as error:  # reported to the service, which refuses to start
        conn.send(("failed", f"{type(error).__name__}: {error}"))
        return
    conn.send(("ready", os.getpid()))
    while True:
        try:
            message = conn.recv()
        except EOFError:  # the service is gone
            return
        if message is None:
            return
        data, job = message  # job: the request and the format, checked by the service (options.admit)
        del message
        checkpoint("request")
        answer = reply(worker.run(job.request, Photo(data), job.format), job.request.id_photo is not None)
        del data
        trim_heap()  # before the answer: the service reads the resident size once it has it
        send_reply(conn, answer)
        del answer
