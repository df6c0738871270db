"""The answers' bytes in the service's memory bound: from the worker's answer until the client
has them, so that answers waiting for clients that do not read cannot pass --max-memory; and
released however the response ends. (The main process's memory after large answers is
measured in bench/answers.py, not here.)"""

import http.client
import socket
import threading

import cv2
import numpy as np
import pytest

from portrait_cutout import limits
from portrait_cutout.request import Request
from portrait_cutout.server.settings import Settings
from service import App, Service, multipart

SAFETY = 180  # seconds: only stops a hung test
# A BMP of 48 MB from the 512 x 512 sample: far more than the connection's buffers on both sides hold.
LARGE = "size=4000x4000&format=bmp"


def _need(query, width=512, height=512):
    return limits.memory_need(Request.parse([tuple(f.split("=")) for f in query.split("&")]), width, height)


def _unread(port, data, query):
    """A client that sends its request and never reads the answer, with a small receive buffer."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(SAFETY)
    sock.connect(("127.0.0.1", port))
    sock.sendall(b"POST /v1/remove?%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (query.encode(), len(data))
                 + data)
    return sock


def test_an_answer_not_yet_read_stays_in_the_memory_bound(tmp_path, sample):
    png = cv2.imencode(".png", sample)[1].tobytes()
    need = _need(LARGE)
    # Room for the cut-out, not for it and a 48 MB answer besides.
    server = Service(tmp_path / "log", "--workers", "2", "--threads", "1", "--max-memory", str(need + (16 << 20)))
    unread = None
    try:
        unread = _unread(server.port, png, LARGE)
        health = server.wait_until(lambda h: h["done"] == 1)
        unsent = health["memory"]["reserved"]
        assert unsent > 40_000_000, health  # the answer, though its worker is done with it
        # A worker is free and the cut-out alone would fit: the next request waits all the same.
        answer = {}
        reader = threading.Thread(target=lambda: answer.update(zip(("status", "headers", "body"),
                                                                 server.remove(png, LARGE, timeout=SAFETY))))
        reader.start()
        health = server.wait_until(lambda h: h["memory"]["waiting"] == 1)
        assert not any(w["busy"] for w in health["workers"]) and health["done"] == 1, health
        unread.close()  # the first client hangs up unanswered: its bytes leave the bound
        unread = None
        reader.join(SAFETY)
        assert answer["status"] == 200 and len(answer["body"]) == unsent  # sent whole, in chunks
        image = cv2.imdecode(np.frombuffer(answer["body"], np.uint8), cv2.IMREAD_UNCHANGED)
        assert image.shape[:2] == (4000, 4000)
        health = server.wait_until(lambda h: h["memory"]["reserved"] == 0)
        assert (health["memory"]["unsent"], health["memory"]["waiting"], health["done"]) == (0, 0, 2)
    finally:
        if unread is not None:
            unread.close()
        assert server.stop() == 0, server.log()


def _form(png):
    body, headers = multipart([("size", "64")], png)
    return "/v1/remove", body, headers


REQUESTS = [
    # id, a function of the PNG that gives (path, body, headers), its status
    ("remove", lambda png: ("/v1/remove?size=600&format=bmp", png, {}), 200),
    ("form", _form, 200),
    ("id_photo", lambda png: ("/v1/id-photo?id_photo=35x45mm", png, {"Content-Type": "image/png"}), 200),
    ("id_photo_json", lambda png: ("/v1/id-photo?id_photo=us&sheet=4x6in", png,
                                   {"Content-Type": "image/png", "Accept": "application/json"}), 200),
    ("refused_by_the_worker", lambda png: ("/v1/remove?size=64", png[:len(png) // 2], {}), 400),
]


@pytest.fixture(scope="module")
def one_worker():
    with App(Settings(workers=1, threads=1)) as server:
        yield server


@pytest.mark.parametrize("make, status", [r[1:] for r in REQUESTS], ids=[r[0] for r in REQUESTS])
def test_every_response_gives_back_what_its_answer_held(one_worker, sample, make, status):
    path, body, headers = make(cv2.imencode(".png", sample)[1].tobytes())
    assert one_worker.request("POST", path, body, headers)[0] == status
    memory = one_worker.health()["memory"]
    assert (memory["reserved"], memory["unsent"]) == (0, 0), memory


def test_a_client_that_hangs_up_mid_answer_gives_back_what_it_held(tmp_path, sample):
    png = cv2.imencode(".png", sample)[1].tobytes()
    server = Service(tmp_path / "log", "--workers", "1", "--threads", "1")
    try:
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=SAFETY)
        conn.request("POST", "/v1/remove?" + LARGE, png)
        response = conn.getresponse()
        assert response.status == 200 and len(response.read(1 << 20)) == 1 << 20  # part of the answer
        assert server.health()["memory"]["unsent"] == int(response.getheader("content-length"))
        conn.close()
        health = server.wait_until(lambda h: h["memory"]["reserved"] == 0)
        assert health["memory"]["unsent"] == 0
        assert server.remove(png, "size=64")[0] == 200
    finally:
        assert server.stop() == 0, server.log()
