"""Who gets in, and when, over real sockets: a request's head checked before any of its body is
read (Expect: 100-continue answered with the refusal), bodies received in upload places of
their own, the queue taken only once the body has arrived, each address's share of both, and
the token kept out of the access log."""

import http.client
import json
import os
import signal
import socket
import threading

import pytest

from service import Service
from test_server import MAX_BYTES, closed_by_server, json_answer, read_answer

TOKEN = "admission-token"
AUTH = {"Authorization": f"Bearer {TOKEN}"}


@pytest.fixture(scope="module")
def png():
    from conftest import SAMPLE

    with open(SAMPLE, "rb") as file:
        return file.read()


@pytest.fixture(scope="module")
def admission(tmp_path_factory):
    """One worker and room for three more requests (4 in the queue's bound), 8 uploads and
    2 x MAX_BYTES in all, a quarter of each for one address (2 uploads, MAX_BYTES, 1 request
    in the queue); bodies have 3 s; the token; the access log on."""
    server = Service(tmp_path_factory.mktemp("admission") / "log", "--workers", "1", "--threads", "1",
                     "--queue", "3", "--max-uploads", "8", "--upload-memory", str(2 * MAX_BYTES),
                     "--client-share", "0.25", "--read-timeout", "3", "--max-bytes", str(MAX_BYTES),
                     "--token", TOKEN, access_log=True)
    yield server
    assert server.stop() == 0, server.log()


def head(path="/v1/remove?size=64", length=1000, headers=None):
    lines = [f"POST {path} HTTP/1.1", "Host: 127.0.0.1", f"Content-Length: {length}",
             *(f"{name}: {value}" for name, value in ({**AUTH, **(headers or {})}).items() if value is not None)]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def upload(port, source="127.0.0.1", length=1000, headers=None, sent=b"\xff\xd8\xff"):
    """A client that announces `length` bytes and sends `sent` of them: it keeps its upload's
    place until the read deadline, or until it is closed."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
    sock.sendall(head(length=length, headers=headers) + sent)
    return sock


def post_from(port, source, data, query="size=64"):
    """(status, JSON error or None) of a whole request from `source`."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120, source_address=(source, 0))
    try:
        conn.request("POST", f"/v1/remove?{query}", body=data, headers=AUTH)
        response = conn.getresponse()
        body = response.read()
    finally:
        conn.close()
    is_json = response.getheader("content-type", "").startswith("application/json")
    return response.status, (json.loads(body)["error"] if is_json else None)


def refused_at_once(sock, status, code):
    """The connection's answer is the refusal, without a 100 Continue before it, and then closed."""
    answer, body = read_answer(sock)
    assert answer.startswith(f"HTTP/1.1 {status} ".encode()), answer
    assert json_answer(answer, body)["error"] == code
    assert closed_by_server(sock)
    return answer


# -- the head first --------------------------------------------------------------------------

HEAD_REFUSALS = [
    # id, path, headers over the token's, announced length, status, error code
    ("unknown_option", "/v1/remove?bogus=1", {}, 2_000_000, 422, "invalid_option"),
    ("bad_value", "/v1/remove?size=10x", {}, 2_000_000, 422, "invalid_option"),
    ("id_photo_without_its_standard", "/v1/id-photo?sheet=a6", {}, 2_000_000, 422, "invalid_option"),
    ("token_in_the_query", f"/v1/remove?token={TOKEN}", {}, 2_000_000, 422, "invalid_option"),
    ("no_token", "/v1/remove?size=64", {"Authorization": None}, 2_000_000, 401, "unauthorized"),
    ("wrong_token", "/v1/remove?size=64", {"Authorization": "Bearer nope"}, 2_000_000, 401, "unauthorized"),
    ("over_max_bytes", "/v1/remove?size=64", {}, MAX_BYTES + 1, 413, "too_large"),
    ("other_origin", "/v1/remove?size=64", {"Origin": "http://evil.example"}, 2_000_000, 403, "origin_not_allowed"),
]


@pytest.mark.parametrize("path, headers, length, status, code", [r[1:] for r in HEAD_REFUSALS],
                         ids=[r[0] for r in HEAD_REFUSALS])
def test_a_request_refused_by_its_head_is_told_before_it_sends_its_body(admission, path, headers, length, status,
                                                                         code):
    # The client asks to be told before it sends the body: it is told no, never to go on.
    with socket.create_connection(("127.0.0.1", admission.port), timeout=60) as sock:
        sock.sendall(head(path, length, {**headers, "Expect": "100-continue"}))
        refused_at_once(sock, status, code)


def test_a_request_that_passes_its_head_is_asked_for_its_body(admission, png):
    with socket.create_connection(("127.0.0.1", admission.port), timeout=60) as sock:
        sock.sendall(head(length=len(png), headers={"Expect": "100-continue"}))
        interim = b""
        while b"\r\n\r\n" not in interim:
            interim += sock.recv(1)
        assert interim.startswith(b"HTTP/1.1 100 "), interim
        sock.sendall(png)
        answer, body = read_answer(sock)
        assert answer.startswith(b"HTTP/1.1 200 ") and body.startswith(b"\x89PNG")


def test_no_token_reaches_the_access_log(admission):
    with socket.create_connection(("127.0.0.1", admission.port), timeout=60) as sock:
        sock.sendall(head(f"/v1/remove?size=64&token={TOKEN}&access_token={TOKEN}x", 0))
        refused_at_once(sock, 422, "invalid_option")
    log = admission.log()
    assert "POST /v1/remove?size=64&token=***&access_token=*** HTTP/1.1" in log, log[-2000:]
    assert TOKEN not in log


# -- places: the uploads, the queue, each address's share ---------------------------------------

PLACES = [
    # id, the uploads held (address, announced length), the next one's address, its answer
    ("address_share_of_the_uploads", [("127.0.1.1", 1000)] * 2, "127.0.1.1", 429, "too_many_requests"),
    ("uploads_in_all", [(f"127.0.1.{i // 2}", 1000) for i in range(2, 10)], "127.0.1.9", 503, "busy"),
    ("address_share_of_their_bytes", [("127.0.1.1", MAX_BYTES)], "127.0.1.1", 429, "too_many_requests"),
    ("their_bytes_in_all", [("127.0.1.1", MAX_BYTES), ("127.0.1.2", MAX_BYTES)], "127.0.1.3", 503, "busy"),
]


@pytest.mark.parametrize("held, source, status, code", [r[1:] for r in PLACES], ids=[r[0] for r in PLACES])
def test_uploads_past_their_bounds_are_refused_before_their_body(admission, png, sockets, held, source, status, code):
    for n, (address, length) in enumerate(held, 1):
        sockets.append(upload(admission.port, address, length))
        admission.wait_until(lambda h: h["uploads"]["receiving"] == n)
    extra = upload(admission.port, source, headers={"Expect": "100-continue"}, sent=b"")
    sockets.append(extra)
    answer = refused_at_once(extra, status, code)
    assert b"\r\nretry-after: " in answer.lower()
    # Their places come back as they go: the next request from that address is worked on.
    for sock in sockets:
        sock.close()
    admission.wait_until(lambda h: (h["uploads"]["receiving"], h["uploads"]["bytes"]) == (0, 0))
    assert post_from(admission.port, source, png) == (200, None)


def test_slow_uploads_keep_no_photograph_waiting(admission, png, sockets):
    """The bodies that two addresses send a byte at a time hold the upload places that those
    addresses may have, and no place in the queue: another address's photograph is worked on
    meanwhile, and the slow bodies get 408 at their deadline."""
    for source in ("127.0.2.1", "127.0.2.2"):
        for _ in range(2):
            sockets.append(upload(admission.port, source))
    health = admission.wait_until(lambda h: h["uploads"]["receiving"] == 4)
    assert health["pending"] == 0
    # More from the same two addresses are over their share.
    for source in ("127.0.2.1", "127.0.2.2") * 3:
        with upload(admission.port, source) as sock:
            refused_at_once(sock, 429, "too_many_requests")
    assert post_from(admission.port, "127.0.2.3", png) == (200, None)
    for sock in sockets:
        refused_at_once(sock, 408, "timeout")
    assert admission.wait_until(lambda h: h["uploads"]["receiving"] == 0)["pending"] == 0


def test_the_queue_is_bounded_in_all_and_for_each_address(admission, png):
    """The worker held (stopped) with one request: one request from each of four addresses fills
    the queue's four places; a second from one of them is over its share (429), one from a fifth
    address finds the queue full (503); those admitted are answered once the worker goes on."""
    health = admission.health()
    pid, refused = health["workers"][0]["pid"], health["refused"]
    results = {}

    def send(source):
        results[source] = post_from(admission.port, source, png)

    threads = []
    os.kill(pid, signal.SIGSTOP)
    try:
        for n, source in enumerate(["127.0.3.1", "127.0.3.2", "127.0.3.3", "127.0.3.4"], 1):
            threads.append(threading.Thread(target=send, args=(source,)))
            threads[-1].start()
            admission.wait_until(lambda h: h["pending"] == n)
        assert post_from(admission.port, "127.0.3.1", png) == (429, "too_many_requests")
        assert post_from(admission.port, "127.0.3.5", png) == (503, "busy")
        assert admission.health()["refused"] == refused + 2
    finally:
        os.kill(pid, signal.SIGCONT)
    for thread in threads:
        thread.join(120)
    assert results == {source: (200, None) for source in results} and len(results) == 4


def test_the_http_servers_own_refusals_keep_the_page_to_itself_too(admission):
    with socket.create_connection(("127.0.0.1", admission.port), timeout=60) as sock:
        sock.sendall(b"THIS IS NOT HTTP\r\n\r\n")
        answer = refused_at_once(sock, 400, "bad_request").lower()
    assert b"\r\nx-content-type-options: nosniff" in answer
    assert b"\r\ncontent-security-policy: default-src 'none';" in answer
