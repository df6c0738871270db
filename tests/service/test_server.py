"""portrait-main serve over HTTP: the results, every refusal, the token, the connections, the queue,
dead workers, clients that hang up, memory (its signals: test_signals)."""

import gc
import http.client
import json
import os
import re
import signal
import socket
import struct
import threading
import time
import uuid
import warnings
import zlib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import fields

import cv2
import numpy as np
import pytest

from onnx import TensorProto, helper

from conftest import _first_channel, _model
from portrait_cutout import Remover
from portrait_cutout.request import Request as CutoutRequest
from portrait_cutout.server.options import describe
from portrait_cutout.server import serve
from portrait_cutout.server.settings import Settings
from portrait_cutout.server.options import Limits
from service import App, Service, multipart

MAX_BYTES = 3_000_000


def encoded(image, ext, *params):
    ok, buffer = cv2.imencode("." + ext, image, list(params))
    assert ok
    return buffer.tobytes()


@pytest.fixture(scope="module")
def png(sample):
    return encoded(sample, "png")


@pytest.fixture(scope="module")
def jpeg(sample):
    return encoded(sample, "jpg")


@pytest.fixture(scope="module")
def large_jpeg(sample):
    """A 30 MP photograph: several seconds of work for one worker thread."""
    return encoded(cv2.resize(sample, (6000, 5000), interpolation=cv2.INTER_LINEAR), "jpg", cv2.IMWRITE_JPEG_QUALITY, 80)


@pytest.fixture(scope="module")
def service():
    """The app in this process, with two workers of one thread: what it answers, and how."""
    with App(Settings(workers=2, threads=1, limits=Limits(max_bytes=MAX_BYTES))) as app:
        yield app


@pytest.fixture(scope="module")
def remover():
    return Remover(threads=1)  # the workers' thread count: the same bits


def read_answer(sock):
    """The head and body of one answer on a raw socket, the body by its Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, f"the connection closed before a whole answer: {data!r}"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk, "the connection closed in the middle of the answer"
        body += chunk
    return head, body


def json_answer(head, body):
    assert b"\r\ncontent-type: application/json" in head.lower(), head
    return json.loads(body)


def closed_by_server(sock, keep_sending=False, timeout=60):
    """Whether the server closes the connection before the (safety) timeout; with keep_sending,
    the client goes on sending, as one in the middle of its body would."""
    deadline = time.monotonic() + timeout
    sock.settimeout(0.2)
    while time.monotonic() < deadline:
        try:
            if keep_sending:
                sock.sendall(bytes(4096))
            if not sock.recv(65536):
                return True
        except TimeoutError:
            continue
        except (ConnectionResetError, BrokenPipeError):
            return True
    return False


def png_header(width, height):
    """A small PNG whose header claims width x height."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b"")


# -- results ---------------------------------------------------------------------------------

RESULTS = [
    # id, input, query or form fields, keyword arguments of Remover.remove, content type
    ("plain", "png", "", {}, "image/png"),
    ("box_transparent", "png", "size=300x400&background=transparent", dict(size=(300, 400), background="transparent"), "image/png"),
    ("jpeg_in_webp_out", "jpeg", "format=webp&size=256", dict(format="webp", size=256), "image/webp"),
    ("colour_top", "jpeg", "background=%23336699&align=top&size=600x300", dict(background="#336699", align="top", size=(600, 300)), "image/jpeg"),
    ("mask", "png", "mask=true&size=200x200", dict(mask=True, size=(200, 200)), "image/png"),
    ("exact", "jpeg", "exact=1&size=300x250", dict(exact=True, size=(300, 250)), "image/jpeg"),
    ("refined_edges", "png", "refine_edges=true&size=256", dict(refine_edges=True, size=256), "image/png"),
    ("webp_quality", "jpeg", "format=webp&quality=60&size=256", dict(format="webp", quality=60, size=256), "image/webp"),
    ("webp_lossless", "png", "format=webp&quality=lossless&background=transparent&size=256",
     dict(format="webp", quality="lossless", background="transparent", size=256), "image/webp"),
    ("jpeg_quality", "jpeg", "quality=70&size=256", dict(quality=70, size=256), "image/jpeg"),
]


def test_a_cut_outs_notices_come_in_a_header_as_the_api_gives_them(service, remover, sample, png):
    alpha = remover.matte(sample)[..., None]
    figure = (sample * alpha + 128 * (1 - alpha)).astype(np.uint8)
    group = encoded(np.hstack([figure, np.full((512, 60, 3), 128, np.uint8), figure]), "png")
    status, head, answer = service.remove(group, "size=600x800", {"Content-Type": "image/png"})
    assert status == 200, answer
    expected = [n.as_dict() for n in remover.cutout(cv2.imdecode(np.frombuffer(group, np.uint8), 1), size=(600, 800)).notices]
    assert expected and json.loads(head["x-notices"]) == expected
    assert "x-notices" not in service.remove(png, "", {"Content-Type": "image/png"})[1]


@pytest.mark.parametrize("form", [False, True], ids=["raw_body", "multipart"])
@pytest.mark.parametrize("kind, query, options, content_type", [r[1:] for r in RESULTS], ids=[r[0] for r in RESULTS])
def test_the_answer_is_the_apis_result(service, remover, request, kind, query, options, content_type, form):
    data = request.getfixturevalue(kind)
    if form:
        fields = [tuple(pair.split("=", 1)) for pair in query.replace("%23", "#").split("&") if pair]
        body, headers = multipart(fields, data, filename="astronaut." + kind)
        status, head, answer = service.remove(body, headers=headers)
    else:
        status, head, answer = service.remove(data, query, {"Content-Type": "image/" + kind})
    assert status == 200, answer
    assert head["content-type"] == content_type
    assert answer == remover.remove(data, **options)


def test_concurrent_requests_each_get_their_own_answer(service, png):
    sides = list(range(100, 340, 10))

    def one(side):
        status, _, answer = service.remove(png, f"size={side}x{side // 2}&format=jpg")
        assert status == 200, answer
        return cv2.imdecode(np.frombuffer(answer, np.uint8), cv2.IMREAD_COLOR).shape

    with ThreadPoolExecutor(8) as pool:
        shapes = list(pool.map(one, sides))
    assert shapes == [(side // 2, side, 3) for side in sides]


# -- refusals --------------------------------------------------------------------------------


def _truncated(data):
    return data[: len(data) // 2]


REFUSALS = [
    # One request for each way a request is refused over HTTP; which options are refused, and
    # why, is test_request.py's table (the service's admission in process).
    # id, body (a fixture name, bytes or a function of the PNG), query, status, error code
    ("text", b"hello, not a photograph", "", 415, "unsupported_media_type"),
    ("empty", b"", "", 400, "no_image"),
    ("truncated_png", lambda png, jpeg: _truncated(png), "", 400, "bad_image"),
    ("truncated_jpeg", lambda png, jpeg: _truncated(jpeg), "", 400, "bad_image"),
    ("damaged_png", lambda png, jpeg: png[:40] + bytes(len(png) - 40), "", 400, "bad_image"),
    ("too_many_pixels", png_header(20_000, 20_000), "", 413, "too_many_pixels"),
    ("too_much_memory", "png", "exact=1&size=20000x9000", 413, "too_much_memory"),
    ("output_too_large", "png", "size=20000x20000", 422, "invalid_option"),
    ("bad_size", "png", "size=10x", 422, "invalid_option"),
    ("transparent_jpeg", "jpeg", "background=transparent", 422, "invalid_option"),
]


@pytest.mark.parametrize("body, query, status, code", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_bad_requests_get_a_json_error(service, png, jpeg, body, query, status, code):
    if callable(body):
        body = body(png, jpeg)
    elif isinstance(body, str):
        body = {"png": png, "jpeg": jpeg}[body]
    got, headers, answer = service.remove(body, query)
    assert (got, answer["error"]) == (status, code), answer
    assert answer["message"]
    assert headers["connection"] == "close"


def test_form_refusals(service, png):
    body, headers = multipart([("size", "100")])
    assert service.remove(body, headers=headers)[0:3:2] == (400, {"error": "no_image", "message": "the form has no file field with the image"})
    body, headers = multipart([("shadow", "yes")], png)
    status, _, answer = service.remove(body, headers=headers)
    assert (status, answer["error"]) == (422, "invalid_option") and "shadow" in answer["message"]


def test_bodies_over_the_limit_are_refused_before_they_are_read(bounded):
    # Content-Length says too much: the answer comes without the body being sent.
    # The connection is closed after it, not kept to read and drop the ten gigabytes.
    with socket.create_connection(("127.0.0.1", bounded.port), timeout=60) as sock:
        sock.sendall(b"POST /v1/remove HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000000\r\n\r\n\xff\xd8\xff")
        head, body = read_answer(sock)
        assert head.startswith(b"HTTP/1.1 413 ") and b"content-type: application/json" in head.lower()
        assert closed_by_server(sock, keep_sending=True)
    # Chunked, without a length: cut off once it passes the limit.
    chunks = (b"\xff\xd8\xff" + bytes(2**16 - 3) if i == 0 else bytes(2**16) for i in range(MAX_BYTES // 2**16 + 8))
    conn = http.client.HTTPConnection("127.0.0.1", bounded.port, timeout=30)
    conn.request("POST", "/v1/remove", body=chunks, encode_chunked=True)
    response = conn.getresponse()
    assert response.status == 413, response.read()
    conn.close()


@pytest.mark.parametrize("method, path, status, code", [
    ("GET", "/v1/remove", 405, "method_not_allowed"),
    ("GET", "/v2/remove", 404, "not_found"),
    ("POST", "/healthz", 405, "method_not_allowed"),
], ids=["get_remove", "unknown_path", "post_health"])
def test_wrong_routes_get_a_json_error(service, method, path, status, code):
    got, _, answer = service.request(method, path)
    assert (got, answer["error"]) == (status, code)


# -- the other endpoints ---------------------------------------------------------------------


def test_page_health_and_openapi(service):
    status, headers, page = service.request("GET", "/")
    assert status == 200 and headers["content-type"].startswith("text/html")
    assert b'id="drop"' in page and b"/static/app.js" in page
    assert service.request("GET", "/static/app.js")[0] == 200
    health = service.health()
    assert health["status"] == "ok"
    assert [w["alive"] for w in health["workers"]] == [True, True]
    status, _, openapi = service.request("GET", "/openapi.json")
    operation = openapi["paths"]["/v1/remove"]["post"]
    names = [f.name for f in fields(CutoutRequest)]
    assert [p["name"] for p in operation["parameters"]] == names  # the request model's options, all of them
    assert {"image/*", "multipart/form-data"} <= set(operation["requestBody"]["content"])
    status, _, options = service.request("GET", "/v1/options")
    assert status == 200 and options == json.loads(json.dumps(describe()))


@pytest.mark.parametrize("path", ["/", "/healthz", "/static/app.js", "/openapi.json", "/docs"])
def test_head_is_answered_wherever_get_is(service, path):
    status, headers, body = service.request("GET", path)
    head_status, head_headers, head_body = service.request("HEAD", path)
    assert (head_status, head_body) == (status, b"")
    assert head_headers["content-type"] == headers["content-type"]
    if path != "/healthz":  # the health's figures change between the two
        assert head_headers["content-length"] == headers["content-length"]


def test_head_of_the_endpoint_that_only_takes_post_is_405(service):
    status, headers, _ = service.request("HEAD", "/v1/remove")
    assert status == 405 and headers["allow"] == "POST"


# -- the token -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def guarded():
    """The app with a token (where the token comes from: test_where_the_token_comes_from)."""
    with App(Settings(workers=1, threads=1, token="s3cret-token")) as app:
        yield app


@pytest.mark.parametrize("authorization, status", [
    (None, 401),
    ("Bearer wrong-token", 401),
    ("Bearer s3cret-toke", 401),
    ("Basic czNjcmV0LXRva2Vu", 401),
    ("Bearer s3cret-token", 200),
    ("bearer  s3cret-token", 200),
], ids=["none", "wrong", "prefix", "basic", "right", "case_and_spaces"])
def test_the_token_guards_the_work(guarded, png, authorization, status):
    headers = {"Authorization": authorization} if authorization else {}
    got, head, answer = guarded.remove(png, "size=64", headers)
    assert got == status
    if status == 401:
        assert answer["error"] == "unauthorized" and head["www-authenticate"] == "Bearer"


def test_the_page_and_health_need_no_token(guarded):
    assert guarded.request("GET", "/")[0] == 200
    assert guarded.request("GET", "/healthz")[0] == 200


@pytest.mark.parametrize("args, warned", [
    ([], True),
    (["--token", "x"], False),
], ids=["no_token", "token"])
def test_a_public_address_without_a_token_is_warned_about(monkeypatch, capsys, args, warned):
    # 192.0.2.1 (TEST-NET-1) is no address of this machine: the bind fails after the warning.
    monkeypatch.delenv("PORTRAIT_MAIN_TOKEN", raising=False)
    with warnings.catch_warnings():
        # The socket that could not bind is left to the process's end, which here is not at hand.
        warnings.simplefilter("ignore", ResourceWarning)
        assert serve.main(["--host", "192.0.2.1", "--port", "0", *args]) == 2
        gc.collect()
    stderr = capsys.readouterr().err
    assert ("without a token" in stderr) == warned
    assert "cannot listen on 192.0.2.1" in stderr


@pytest.mark.parametrize("args, env, token", [
    (["--token-file", "{file}"], {}, "from-the-file"),
    (["--token", "given"], {"PORTRAIT_MAIN_TOKEN": "from-the-environment"}, "given"),
    ([], {"PORTRAIT_MAIN_TOKEN": "from-the-environment"}, "from-the-environment"),
    ([], {}, None),
], ids=["file", "argument_first", "environment", "none"])
def test_where_the_token_comes_from(tmp_path, monkeypatch, args, env, token):
    path = tmp_path / "token"
    path.write_text("from-the-file\nsecond line\n")
    monkeypatch.delenv("PORTRAIT_MAIN_TOKEN", raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    parsed = serve.build_parser().parse_args([a.format(file=path) for a in args])
    assert serve.read_token(parsed) == token


def test_a_token_file_that_cannot_serve_stops_the_start(tmp_path, capsys):
    (tmp_path / "empty").write_text("\n")
    assert serve.main(["--token-file", str(tmp_path / "empty")]) == 2
    assert "is empty" in capsys.readouterr().err
    assert serve.main(["--token-file", str(tmp_path / "missing")]) == 2
    assert "cannot read the token file" in capsys.readouterr().err
    with pytest.raises(SystemExit):
        serve.build_parser().parse_args(["--token", "x", "--token-file", str(tmp_path / "empty")])
    assert "ps" in serve.build_parser().format_help()  # the help says who can see --token


# -- the settings ------------------------------------------------------------------------------


@pytest.mark.parametrize("args, max_pixels", [
    ([], 200_000_000),
    (["--max-megapixels", "1.5"], 1_500_000),
    (["--max-megapixels", "0"], None),
    (["--max-pixels", "5000"], 5000),
    (["--max-pixels", "0"], None),
], ids=["default", "megapixels", "megapixels-0-lifts-it", "alias-in-pixels", "alias-0-lifts-it"])
def test_the_pixel_limit_is_the_commands_and_the_workers_too(args, max_pixels):
    """One name and unit with the command; the workers' Remover (which makes the ID photos) has
    the same limit as the admission."""
    settings = serve.settings_of(serve.build_parser().parse_args(args))
    assert settings.limits.max_pixels == settings.worker.max_pixels == max_pixels


@pytest.mark.parametrize("args", [
    ["--max-megapixels", "1", "--max-pixels", "5000"],
    ["--max-megapixels", "-1"],
    ["--backend", "tensorflow"],
], ids=["both-names", "negative", "unknown-backend"])
def test_settings_refused_on_the_command_line(args, capsys):
    with pytest.raises(SystemExit):
        serve.build_parser().parse_args(args)
    assert "error:" in capsys.readouterr().err


@pytest.mark.parametrize("args, memory, workers, threads", [
    ([], 64 << 30, 4, 4),  # a few workers with several threads each, as the command's watch
    ([], 1 << 30, 1, 16),  # one model's room: one worker, with every core
    (["--threads", "2"], 64 << 30, 8, 2),
    (["--workers", "20"], 1 << 30, 20, 1),  # given: kept, a thread each
    (["--workers", "3", "--threads", "5"], 1 << 30, 3, 5),
], ids=["planned", "little-memory", "threads-given", "workers-given", "both-given"])
def test_the_workers_are_planned_as_the_commands_pool(monkeypatch, args, memory, workers, threads):
    from portrait_cutout.runtime import resources

    monkeypatch.setattr(resources, "available_cores", lambda: 16)
    monkeypatch.setattr(resources, "available_memory", lambda: memory)
    resolved = serve.settings_of(serve.build_parser().parse_args(["--backend", "onnxruntime", *args])).resolved()
    assert (resolved.workers, resolved.threads) == (workers, threads)
    assert resolved.resolved() == resolved and resolved.worker.threads == threads


# -- connections -----------------------------------------------------------------------------


def connect(port, source="127.0.0.1"):
    """A connection from `source`, one of the loopback addresses: each stands for another client."""
    return socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))


def ask_health(sock):
    sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    return read_answer(sock)


@pytest.fixture(scope="module")
def bounded(tmp_path_factory):
    """A real server that keeps idle connections for a minute, at most 4 from one address and 210
    in all, and takes bodies of MAX_BYTES at most; no proxy is trusted. It logs each request."""
    server = Service(tmp_path_factory.mktemp("bounded") / "log", "--workers", "1", "--threads", "1",
                     "--header-timeout", "60", "--max-connections", "210", "--max-connections-per-client", "4",
                     "--max-bytes", str(MAX_BYTES), access_log=True)
    yield server
    assert server.stop() == 0, server.log()


def test_idle_connections_leave_health_and_work_answered(bounded, png, sockets):
    # Two hundred clients open a connection each and send nothing; they stay open (a minute).
    sockets += [connect(bounded.port, f"127.0.1.{i}") for i in range(1, 201)]
    assert bounded.request("GET", "/healthz")[0] == 200
    status, _, answer = bounded.remove(png, "size=64")
    assert status == 200, answer


@pytest.mark.parametrize("address, first, fifth", [
    ("127.0.0.2", lambda sock: None, 429),
    ("127.0.0.4", ask_health, 200),
], ids=["four_open", "four_idle_after_an_answer"])
def test_requests_past_the_bound_for_one_address_get_429(bounded, sockets, address, first, fifth):
    # Four connections from one address with a request in progress (a connection counts from
    # its opening), or idle after an answer each (they do not count): then a fifth.
    sockets += [connect(bounded.port, address) for _ in range(4)]
    for sock in sockets:
        first(sock)
    extra = connect(bounded.port, address)
    sockets.append(extra)
    if fifth == 429:
        head, body = read_answer(extra)  # answered at once, before any request
        assert head.startswith(b"HTTP/1.1 429 ")
        assert json_answer(head, body)["error"] == "too_many_connections"
        assert re.search(rb"(?i)\r\nretry-after: *\d+", head)
        assert closed_by_server(extra)
    else:
        assert ask_health(extra)[0].startswith(b"HTTP/1.1 200 ")
    # The four are served, and other addresses too.
    assert all(ask_health(sock)[0].startswith(b"HTTP/1.1 200 ") for sock in sockets[:4])
    assert bounded.request("GET", "/healthz")[0] == 200


def test_an_idle_connection_counts_again_from_its_next_requests_first_byte(bounded, sockets):
    sockets += [connect(bounded.port, "127.0.0.5") for _ in range(4)]
    for sock in sockets:
        ask_health(sock)
    sockets += [connect(bounded.port, "127.0.0.5") for _ in range(4)]  # four more, their requests to come
    assert bounded.request("GET", "/healthz")[0] == 200  # by then the service has taken the four
    sockets[0].sendall(b"GET /healthz HTTP/1.1\r\n")  # the fifth in progress
    head, body = read_answer(sockets[0])
    assert head.startswith(b"HTTP/1.1 429 "), head
    assert closed_by_server(sockets[0])


@pytest.fixture(scope="module")
def hasty(tmp_path_factory):
    """A service whose clients have a second for a request's headers."""
    server = Service(tmp_path_factory.mktemp("hasty") / "log", "--workers", "1", "--threads", "1",
                     "--header-timeout", "1")
    yield server
    assert server.stop() == 0, server.log()


def _drip(sock):
    """Half a request, then a byte at a time, until the server answers."""
    sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    sock.settimeout(0.2)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        sock.sendall(b"X")
        try:
            first = sock.recv(1, socket.MSG_PEEK)
            break
        except TimeoutError:
            continue
    assert first, "closed without an answer"
    sock.settimeout(60)


@pytest.mark.parametrize("start, status, code", [
    (lambda sock: None, None, None),
    (_drip, 408, "timeout"),
    (lambda sock: read_answer(sock) if sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") is None else None,
     None, None),
    (lambda sock: sock.sendall(b"THIS IS NOT HTTP\r\n\r\n"), 400, "bad_request"),
], ids=["silent", "headers_a_byte_at_a_time", "idle_after_an_answer", "not_http"])
def test_connections_without_a_whole_request_are_answered_and_closed(hasty, start, status, code):
    with connect(hasty.port) as sock:
        start(sock)
        if status is not None:
            head, body = read_answer(sock)
            assert head.startswith(f"HTTP/1.1 {status} ".encode()), head
            assert json_answer(head, body)["error"] == code
        assert closed_by_server(sock)


def upload(port, source="127.0.0.1", headers=b""):
    """A request in progress: its headers complete, three bytes of its body to come, the app
    asking for them (the service's 100 Continue); or the answer that refused it at once."""
    sock = connect(port, source)
    sock.sendall(b"POST /v1/remove HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
                 + headers + b"\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        assert chunk, f"closed before an answer: {head!r}"
        head += chunk
    if head.startswith(b"HTTP/1.1 100 "):
        return sock, None
    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
    body = b""
    while len(body) < length:
        body += sock.recv(length - len(body))
    return sock, json_answer(head, body)


@pytest.fixture
def crowded(tmp_path):
    """A service with room for six connections, none of them timed out for a minute."""
    server = Service(tmp_path / "log", "--workers", "1", "--threads", "1", "--max-connections", "6",
                     "--max-connections-per-client", "0", "--header-timeout", "60", "--read-timeout", "60",
                     "--queue", "16")
    yield server
    assert server.stop() == 0, server.log()


def test_a_new_connection_closes_the_oldest_without_a_request_in_progress(crowded, sockets):
    half = connect(crowded.port, "127.0.6.1")
    half.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # half its headers
    idle = connect(crowded.port, "127.0.6.2")
    ask_health(idle)  # idle after an answer (and by then the half request has been read)
    uploads = [upload(crowded.port, "127.0.6.3")[0] for _ in range(3)]
    sockets += [half, idle, *uploads, connect(crowded.port, "127.0.6.4")]  # six: the service is full
    for _ in range(2):  # each new connection is served
        sockets.append(connect(crowded.port, "127.0.6.5"))
        assert ask_health(sockets[-1])[0].startswith(b"HTTP/1.1 200 ")
    # It made room with the oldest without a request in progress: first the one with half its
    # headers, told why, then the one idle after its answer.
    head, body = read_answer(half)
    assert head.startswith(b"HTTP/1.1 503 ") and json_answer(head, body)["error"] == "too_many_connections"
    assert closed_by_server(half) and closed_by_server(idle)
    # The requests in progress were left alone.
    for sock in uploads:
        sock.sendall(b"abc")
        head, body = read_answer(sock)
        assert json_answer(head, body)["error"] != "too_many_connections", head


def test_when_every_connection_has_a_request_in_progress_a_new_one_gets_503(crowded, sockets):
    sockets += [upload(crowded.port, f"127.0.7.{i}")[0] for i in range(1, 7)]
    refused = connect(crowded.port, "127.0.7.9")
    sockets.append(refused)
    head, body = read_answer(refused)
    assert head.startswith(b"HTTP/1.1 503 ") and json_answer(head, body)["error"] == "too_many_connections"
    assert re.search(rb"(?i)\r\nretry-after: *\d+", head)
    assert closed_by_server(refused)
    sockets[0].close()  # a request in progress ends: room again
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with connect(crowded.port, "127.0.7.10") as sock:
            if ask_health(sock)[0].startswith(b"HTTP/1.1 200 "):
                break
    else:
        raise AssertionError("never served after a request in progress ended")


# -- behind a reverse proxy ------------------------------------------------------------------


@pytest.fixture(scope="module")
def proxied(tmp_path_factory):
    """A service behind a proxy on 127.0.0.1, with two requests in progress at most from one
    client; it logs each request."""
    server = Service(tmp_path_factory.mktemp("proxied") / "log", "--workers", "1", "--threads", "1",
                     "--forwarded-allow-ips", "127.0.0.1,::1", "--max-connections-per-client", "2",
                     "--header-timeout", "60", "--read-timeout", "60", "--queue", "16", access_log=True)
    yield server
    assert server.stop() == 0, server.log()


@pytest.mark.parametrize("source, forwarded, refused", [
    ("127.0.0.1", ["198.51.100.1", "198.51.100.2", "198.51.100.3"], 0),
    ("127.0.0.1", ["198.51.100.4"] * 3, 1),
    ("127.0.0.1", ["10.0.0.1, 198.51.100.5", "10.0.0.2, 198.51.100.5", "198.51.100.5"], 1),
    ("127.0.0.1", ["198.51.100.6, 127.0.0.1", "198.51.100.6:4711", "198.51.100.6"], 1),
    ("127.0.0.3", ["198.51.100.7", "198.51.100.8", "198.51.100.9"], 1),
], ids=["through_the_proxy_three_clients", "through_the_proxy_one_client", "hops_the_client_wrote_are_not_believed",
        "trusted_hops_and_ports_skipped", "not_a_trusted_proxy"])
def test_behind_a_trusted_proxy_requests_count_for_their_client(proxied, sockets, source, forwarded, refused):
    # Three requests at once through one peer, two at most in progress for one client.
    uploads = [upload(proxied.port, source, f"X-Forwarded-For: {value}\r\n".encode()) for value in forwarded]
    sockets += [sock for sock, _ in uploads]
    answers = [refusal["error"] for _, refusal in uploads if refusal is not None]
    assert answers == ["too_many_connections"] * refused
    for sock, refusal in uploads:  # the others are served
        if refusal is None:
            sock.sendall(b"abc")
            assert json_answer(*read_answer(sock))["error"] != "too_many_connections"


def test_a_trusted_proxys_idle_connections_are_not_counted(proxied, sockets):
    sockets += [connect(proxied.port) for _ in range(4)]  # the proxy keeps four alive
    for sock in sockets:
        assert ask_health(sock)[0].startswith(b"HTTP/1.1 200 ")
    more = [upload(proxied.port, headers=b"X-Forwarded-For: 198.51.100.10\r\n") for _ in range(2)]
    sockets += [sock for sock, _ in more]
    assert [refusal for _, refusal in more] == [None, None]


def logged_client(server, marker, timeout=60):
    """The client address of the access log's line for the request whose query is `marker`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = re.search(rf'INFO: +(\S+):\d+ - "GET /healthz\?{marker} ', server.log())
        if found:
            return found.group(1)
        time.sleep(0.05)
    raise AssertionError(f"no access log line for {marker}:\n{server.log()}")


@pytest.mark.parametrize("fixture, source, logged", [
    ("bounded", "127.0.0.1", "127.0.0.1"),
    ("proxied", "127.0.0.1", "203.0.113.1"),
    ("proxied", "127.0.0.6", "127.0.0.6"),
], ids=["no_proxy_trusted", "a_trusted_proxy", "another_local_process"])
def test_x_forwarded_for_is_believed_from_a_trusted_proxy_only(request, fixture, source, logged):
    server = request.getfixturevalue(fixture)
    marker = uuid.uuid4().hex
    with connect(server.port, source) as sock:
        sock.sendall(f"GET /healthz?{marker} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 203.0.113.1\r\n\r\n".encode())
        assert read_answer(sock)[0].startswith(b"HTTP/1.1 200 ")
    assert logged_client(server, marker) == logged


@pytest.mark.parametrize("peer, forwarded, client", [
    ("127.0.0.1", [], "127.0.0.1"),
    ("127.0.0.1", ["198.51.100.1"], "198.51.100.1"),
    ("127.0.0.1", ["1.1.1.1, 198.51.100.1"], "198.51.100.1"),
    ("127.0.0.1", ["1.1.1.1", "198.51.100.1, 10.1.2.3"], "198.51.100.1"),  # two headers, a proxy behind a proxy
    ("127.0.0.1", ["198.51.100.1:5555"], "198.51.100.1"),
    ("127.0.0.1", ["[2001:db8::1]:443"], "2001:db8::1"),
    ("127.0.0.1", ["::ffff:198.51.100.1"], "198.51.100.1"),
    ("127.0.0.1", ["10.0.0.1, 127.0.0.1"], "10.0.0.1"),  # all trusted: the first
    ("127.0.0.1", ["not-an-address"], "not-an-address"),
    ("127.0.0.1", [" , "], "127.0.0.1"),
], ids=["none", "one", "written_by_the_client", "two_headers", "with_a_port", "ipv6_with_a_port", "ipv4_mapped",
        "all_trusted", "not_an_address", "empty"])
def test_the_client_behind_a_proxy_is_the_last_hop_that_is_no_trusted_proxy(peer, forwarded, client):
    from portrait_cutout.server.connections import forwarded_client
    from portrait_cutout.server.settings import ConnectionLimits

    proxies = ConnectionLimits(forwarded_allow_ips=("127.0.0.1", "10.0.0.0/8")).proxies
    headers = [(b"host", b"x")] + [(b"x-forwarded-for", value.encode()) for value in forwarded]
    assert forwarded_client(peer, headers, proxies) == client


@pytest.mark.parametrize("args, limits", [
    ([], dict(send_timeout=30.0, forwarded_allow_ips=())),
    (["--send-timeout", "2.5", "--forwarded-allow-ips", "127.0.0.1, 10.0.0.0/8,::1"],
     dict(send_timeout=2.5, forwarded_allow_ips=("127.0.0.1/32", "10.0.0.0/8", "::1/128"))),
    (["--forwarded-allow-ips", "*"], None),
    (["--forwarded-allow-ips", "proxy.example"], None),
    (["--forwarded-allow-ips", ","], None),
    (["--send-timeout", "0"], None),
], ids=["default", "given", "any", "a_name", "empty", "no_send_timeout"])
def test_the_send_deadline_and_the_trusted_proxies_on_the_command_line(capsys, args, limits):
    if limits is None:
        with pytest.raises(SystemExit):
            serve.build_parser().parse_args(args)
        assert "error:" in capsys.readouterr().err
        return
    connections = serve.settings_of(serve.build_parser().parse_args(args)).connections
    assert {name: getattr(connections, name) for name in limits} == limits


# -- clients that read nothing of their answer -----------------------------------------------


def _tcp_state(sock):
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


TCP_CLOSE = 7  # the state of a connection that the peer reset


def ask_and_read_nothing(port, png, query="size=2000x2000&format=bmp"):
    """A client with a small receive buffer that asks for a large answer (a 12 MB BMP) and reads none of it."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connect: the window it offers
    sock.connect(("127.0.0.1", port))
    sock.sendall(f"POST /v1/remove?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(png)}\r\n\r\n".encode() + png)
    return sock


def test_a_client_that_reads_nothing_of_its_answer_is_dropped(tmp_path, png):
    server = Service(tmp_path / "log", "--workers", "1", "--threads", "1", "--send-timeout", "1")
    try:
        with ask_and_read_nothing(server.port, png) as sock:
            deadline = time.monotonic() + 60
            while _tcp_state(sock) != TCP_CLOSE and time.monotonic() < deadline:
                time.sleep(0.05)
            assert _tcp_state(sock) == TCP_CLOSE, "never dropped"
            received = b""
            sock.settimeout(10)
            try:
                while chunk := sock.recv(1 << 20):
                    received += chunk
            except ConnectionResetError:
                pass
            assert len(received) < 2000 * 2000 * 3  # not the whole answer
        assert "read nothing of its answer for 1 s: dropped" in server.log()
        assert server.remove(png, "size=64")[0] == 200
    finally:
        assert server.stop() == 0, server.log()


def test_a_stop_does_not_wait_for_a_client_that_reads_nothing(tmp_path, png):
    server = Service(tmp_path / "log", "--workers", "1", "--threads", "1", "--send-timeout", "1")
    with ask_and_read_nothing(server.port, png):
        server.wait_until(lambda h: h["done"] == 1)  # the answer is on its way
        assert server.stop() == 0, server.log()  # while the client is still there, reading nothing


# -- dead and slow workers (the queue and slow clients: test_admission) ----------------------


def _post_in_background(server, data, query="format=jpg"):
    result = {}
    thread = threading.Thread(target=lambda: result.update(answer=server.remove(data, query)))
    thread.start()
    return thread, result


def one_worker(**worker):
    """The app in this process with one worker of one thread: the pool's own doings."""
    return App(Settings(workers=1, threads=1, **worker))


@pytest.mark.parametrize("when", ["working", "idle"])
def test_a_dead_worker_is_replaced_and_its_request_answered(large_jpeg, png, when):
    with one_worker() as server:
        if when == "working":
            thread, result = _post_in_background(server, large_jpeg)
            pid = server.wait_until(lambda h: h["workers"][0]["busy"])["workers"][0]["pid"]
            os.kill(pid, signal.SIGKILL)
            thread.join(60)
            status, _, answer = result["answer"]
            assert (status, answer["error"]) == (502, "worker_died"), answer
        else:
            pid = server.health()["workers"][0]["pid"]
            os.kill(pid, signal.SIGKILL)
        health = server.wait_until(lambda h: h["workers"][0]["restarts"] == 1 and h["workers"][0]["alive"])
        assert health["workers"][0]["pid"] != pid and health["worker_deaths"] == 1
        assert server.remove(png, "size=64")[0] == 200


def test_a_worker_over_the_time_limit_is_replaced(models, large_jpeg, png):
    # A model that costs nothing: the small photograph takes milliseconds, the large one, written
    # as a PNG, seconds (as a JPEG, about the half second of the limit).
    with App(Settings(workers=1, threads=1, timeout=0.5, model=models["ones"])) as server:
        pid = server.health()["workers"][0]["pid"]
        status, _, answer = server.remove(large_jpeg, "format=png")
        assert (status, answer["error"]) == (504, "worker_timeout")
        health = server.wait_until(lambda h: h["workers"][0]["alive"])
        assert health["workers"][0]["pid"] != pid and health["timeouts"] == 1
        assert server.remove(png, "size=32")[0] == 200


# -- clients that hang up, uploads left behind, memory ---------------------------------------


def _send_and_hang_up_later(port, data):
    """A client that sends a whole request, then (once the caller closes it) goes away unanswered."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    sock.sendall(b"POST /v1/remove?size=64 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
    return sock


def test_requests_whose_clients_hung_up_are_never_worked_on(tmp_path, png):
    server = Service(tmp_path / "log", "--workers", "1", "--threads", "1", "--timeout", "600")
    pid = server.health()["workers"][0]["pid"]
    try:
        # The worker is held (stopped), with the first request in its hands; six more wait for it.
        os.kill(pid, signal.SIGSTOP)
        thread, result = _post_in_background(server, png, "size=64")
        server.wait_until(lambda h: h["workers"][0]["busy"])
        clients = []
        for n in range(1, 7):
            clients.append(_send_and_hang_up_later(server.port, png))
            server.wait_until(lambda h: h["queued"] == n)
        for sock in clients:
            sock.close()
        health = server.wait_until(lambda h: h["abandoned"] == 6)
        assert (health["queued"], health["pending"]) == (0, 1)  # their places are free
        os.kill(pid, signal.SIGCONT)
        thread.join(120)
        assert result["answer"][0] == 200
        assert server.remove(png, "size=64")[0] == 200
        health = server.health()
        assert (health["done"], health["abandoned"]) == (2, 6)  # the six were never worked on
    finally:
        os.kill(pid, signal.SIGCONT)
        assert server.stop() == 0, server.log()


def _files_under(folder):
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, _, names in os.walk(folder) for name in names)


def test_a_worker_killed_with_an_upload_leaves_no_file(tmp_path, large_jpeg, png):
    # The exact path hands the class a file: the upload is on disk while the worker has it.
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    server = Service(tmp_path / "log", "--workers", "1", "--threads", "1", env={"TMPDIR": str(temporary)})
    try:
        # What the libraries leave there on their own (ONNX Runtime, once imported, notes its
        # session in the worker's folder), after a first request of the class's own.
        assert server.remove(png, "exact=1&size=64")[0] == 200
        before = set(_files_under(temporary))
        thread, result = _post_in_background(server, large_jpeg, "exact=1")
        deadline = time.monotonic() + 120
        while not any(name.endswith("in.jpg") for name in _files_under(temporary)):
            assert time.monotonic() < deadline, "the upload never reached the worker's folder"
            time.sleep(0.01)
        os.kill(server.health()["workers"][0]["pid"], signal.SIGKILL)
        thread.join(60)
        status, _, answer = result["answer"]
        assert (status, answer["error"]) == (502, "worker_died"), answer
        assert set(_files_under(temporary)) <= before
        server.wait_until(lambda h: h["workers"][0]["restarts"] == 1 and h["workers"][0]["alive"])
        assert server.remove(png, "exact=1&size=64")[0] == 200
        assert set(_files_under(temporary)) <= before
    finally:
        assert server.stop() == 0, server.log()
    assert not [name for name in os.listdir(temporary) if name.startswith("portrait-")]


def greedy_model(path):
    """The first channel as the matte, after asking for a buffer of 400 GB for every 1,024 rows
    of input: it runs at 512x512 and fails to allocate at 1024x1024 and above, as a real model
    would run out of memory there."""
    slice_node, inits = _first_channel()

    def ints(name, values):
        return helper.make_tensor(name, TensorProto.INT64, [len(values)], values)

    nodes = [
        slice_node,
        helper.make_node("Shape", ["input"], ["shape"]),
        helper.make_node("Slice", ["shape", "i2", "i3", "i0"], ["rows"]),
        helper.make_node("Div", ["rows", "step"], ["steps"]),
        helper.make_node("Mul", ["steps", "floats"], ["more"]),
        helper.make_node("Add", ["more", "i1"], ["length"]),
        helper.make_node("ConstantOfShape", ["length"], ["big"],
                         value=helper.make_tensor("zero", TensorProto.FLOAT, [1], [0.0])),
        helper.make_node("ReduceMax", ["big"], ["top"], keepdims=0),
        helper.make_node("Add", ["first", "top"], ["output"]),
    ]
    inits += [ints("i0", [0]), ints("i1", [1]), ints("i2", [2]), ints("i3", [3]), ints("step", [1024]),
              ints("floats", [10**11])]
    return _model(nodes, path, initializers=inits)


def _overcommits():
    with open("/proc/sys/vm/overcommit_memory") as file:
        return file.read().strip() == "1"


@pytest.mark.skipif(_overcommits(), reason="with memory always overcommitted, the 400 GB would be handed out and touched")
def test_running_out_of_memory_is_503_not_a_bad_option(tmp_path, png, jpeg):
    with one_worker(backend="onnxruntime", model=greedy_model(tmp_path / "greedy.onnx")) as server:
        pid = server.health()["workers"][0]["pid"]
        # A box whose need the service's memory model admits: the failure comes in the worker.
        status, headers, answer = server.remove(jpeg, "exact=1&size=1024x1024")
        assert (status, answer["error"]) == (503, "out_of_memory"), answer
        assert int(headers["retry-after"]) >= 1
        # The worker that failed is replaced, and the service goes on.
        health = server.wait_until(lambda h: h["workers"][0]["restarts"] == 1 and h["workers"][0]["alive"])
        assert health["workers"][0]["pid"] != pid and health["out_of_memory"] == 1
        assert server.remove(png, "exact=1&size=300x250")[0] == 200


def test_id_photo_route_answers_the_photo_its_report_and_face_refusals(service, png, sample):
    """The ID-photo options reach the workers: the photo with its report in a header, the JSON
    variant with the sheet, and a photograph without a face refused as such."""
    import base64

    from idphoto_cases import REFUSED

    status, headers, body = service.request("POST", "/v1/id-photo?id_photo=35x45mm", png,
                                            {"Content-Type": "image/png"})
    assert status == 200, body
    assert headers["content-type"] == "image/jpeg"
    report = json.loads(headers["x-id-photo-report"])
    assert (report["size_px"], report["dpi"]) == ([413, 531], 300)
    assert cv2.imdecode(np.frombuffer(body, np.uint8), cv2.IMREAD_COLOR).shape[:2] == (531, 413)

    status, headers, body = service.request("POST", "/v1/id-photo?id_photo=us&sheet=4x6in&background=transparent",
                                            png, {"Content-Type": "image/png", "Accept": "application/json"})
    assert status == 200, body
    answer = body
    assert answer["media_type"] == "image/png" and answer["report"]["copies"] >= 2
    photo = cv2.imdecode(np.frombuffer(base64.b64decode(answer["photo"]), np.uint8), cv2.IMREAD_UNCHANGED)
    assert photo.shape == (600, 600, 4)
    assert base64.b64decode(answer["sheet"]).startswith(b"\x89PNG") and answer["sheet_media_type"] == "image/png"
    status, _, answer = service.request("POST", "/v1/id-photo?id_photo=eu&sheet=a4&sheet_format=pdf", png,
                                        {"Content-Type": "image/png", "Accept": "application/json"})
    assert status == 200 and answer["media_type"] == "image/jpeg" and answer["sheet_media_type"] == "application/pdf"
    assert base64.b64decode(answer["sheet"]).startswith(b"%PDF") and answer["report"]["sheet_mm"] == [297, 210]

    for name, (_, build, _) in REFUSED.items():
        status, _, body = service.request("POST", "/v1/id-photo?id_photo=eu", encoded(build(sample), "png"),
                                          {"Content-Type": "image/png"})
        assert status == 422 and body["error"] == "face_refused", (name, body)
        assert "face" in body["message"]

    for query, words in [("", "needs its standard"), ("id_photo=eu&size=600", "leave out size=600")]:
        status, _, body = service.request("POST", "/v1/id-photo?" + query, png, {"Content-Type": "image/png"})
        assert status == 422 and words in body["message"], body
    status, _, body = service.request("POST", "/v1/remove?id_photo=eu", png, {"Content-Type": "image/png"})
    assert status == 422 and "/v1/id-photo" in body["message"], body


def _parts(headers, body):
    """A multipart answer's parts, as (Content-Type, file name, bytes)."""
    from email import message_from_bytes, policy

    message = message_from_bytes(b"Content-Type: " + headers["content-type"].encode() + b"\r\n\r\n" + body,
                                 policy=policy.HTTP)
    assert message.get_content_type() == "multipart/mixed" and message.defects == []
    return [(part.get_content_type(), part.get_filename(), part.get_payload(decode=True))
            for part in message.iter_parts()]


def test_an_id_photos_sheet_comes_in_one_answer_with_it(service, png):
    """With a sheet asked for: both in one multipart answer when the client takes one, and a
    photo alone that names the answers holding the sheet when it does not."""
    status, headers, body = service.request("POST", "/v1/id-photo?id_photo=eu&sheet=a6", png,
                                            {"Content-Type": "image/png", "Accept": "multipart/mixed"})
    assert status == 200, body
    report = json.loads(headers["x-id-photo-report"])
    (photo_type, photo_name, photo), (sheet_type, sheet_name, sheet) = _parts(headers, body)
    assert (photo_type, photo_name, sheet_type, sheet_name) == ("image/jpeg", "id-photo.jpg", "image/jpeg",
                                                                "id-photo-sheet.jpg")
    assert cv2.imdecode(np.frombuffer(photo, np.uint8), cv2.IMREAD_COLOR).shape[1::-1] == tuple(report["size_px"])
    assert cv2.imdecode(np.frombuffer(sheet, np.uint8), cv2.IMREAD_COLOR).shape[1::-1] == tuple(report["sheet_px"])

    status, headers, alone = service.request("POST", "/v1/id-photo?id_photo=eu&sheet=a6", png,
                                             {"Content-Type": "image/png"})
    assert status == 200 and alone == photo  # the same photo, byte for byte
    assert 'type="multipart/mixed"' in headers["link"] and 'type="application/json"' in headers["link"]
    # Without a sheet, the photo is all there is: no link; and a multipart answer of one part.
    status, headers, _ = service.request("POST", "/v1/id-photo?id_photo=eu", png, {"Content-Type": "image/png"})
    assert status == 200 and "link" not in headers
    status, headers, body = service.request("POST", "/v1/id-photo?id_photo=eu", png,
                                            {"Content-Type": "image/png", "Accept": "multipart/mixed"})
    assert [part[:2] for part in _parts(headers, body)] == [("image/jpeg", "id-photo.jpg")]


@pytest.mark.parametrize("accept, answer", [
    ("", None),
    ("*/*", None),
    ("image/*", None),
    ("text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", None),  # a browser's
    ("application/json", "application/json"),
    ("Multipart/Mixed", "multipart/mixed"),
    ("multipart/mixed, application/json", "multipart/mixed"),
    ("multipart/mixed;q=0.5, application/json", "application/json"),
    ("application/json;q=0, image/jpeg", None),
], ids=["none", "any", "any-image", "browser", "json", "multipart", "first-named", "higher-q", "refused"])
def test_which_id_photo_answer_the_accept_header_asks_for(accept, answer):
    from portrait_cutout.server.app import id_photo_answer

    assert id_photo_answer(accept) == answer


def test_a_face_model_the_service_cannot_have_is_model_unavailable_and_the_cut_outs_go_on(tmp_path, png):
    """The face models are looked for per request: one that differs from the catalogue's is
    refused as the model it is, with an id whose log line says which; the cut-outs need it not."""
    import shutil

    from portrait_cutout.models.catalogue import CATALOGUE

    repository = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "models")
    folder = tmp_path / "models"
    folder.mkdir()
    for model in CATALOGUE.values():
        shutil.copyfile(os.path.join(repository, model.file), folder / model.file)
    (folder / CATALOGUE["face-landmarks"].file).write_bytes(b"not the model")
    with App(Settings(workers=1, threads=1, models=str(folder))) as server:
        status, headers, body = server.request("POST", "/v1/id-photo?id_photo=eu", png, {"Content-Type": "image/png"})
        assert (status, body["error"]) == (500, "model_unavailable"), body
        assert headers["x-error-id"] in body["message"] and str(folder) not in body["message"]
        assert server.remove(png, headers={"Content-Type": "image/png"})[0] == 200


# -- admission by memory ---------------------------------------------------------------------

EXACT_BOX = "exact=1&size=1024x1024"


def _need(query, width=512, height=512):
    """What the memory model gives for the sample (512 x 512) with these fields."""
    from portrait_cutout import limits

    return limits.memory_need(CutoutRequest.parse([tuple(f.split("=")) for f in query.split("&")]), width, height)


@pytest.fixture(scope="module")
def memory_bounded():
    """Two workers and room for one exact 1024x1024 cut-out at a time, not two; a worker may keep
    64 MiB more than it started with."""
    bound = _need(EXACT_BOX) * 3 // 2
    with App(Settings(workers=2, threads=1, max_memory=bound, worker_memory=64 << 20)) as server:
        yield server, bound


@pytest.mark.parametrize("query", ["exact=1&size=3000x3000", "exact=1&size=6000x6000", "size=20000x9000"])
def test_a_request_that_can_never_fit_is_refused_up_front(memory_bounded, png, query):
    from portrait_cutout.limits import gigabytes

    server, bound = memory_bounded
    status, headers, answer = server.remove(png, query)
    assert (status, answer["error"]) == (413, "too_much_memory"), answer
    message = answer["message"]
    assert f"would need about {gigabytes(_need(query))}" in message, message
    assert f"more than the {gigabytes(bound)} this service may use (--max-memory)" in message, message
    assert server.health()["memory"] == {"bound": bound, "reserved": 0, "unsent": 0, "waiting": 0,
                                         "worker_margin": 64 << 20}


def test_a_request_that_fits_later_waits_for_the_memory(memory_bounded, png):
    server, _ = memory_bounded
    pids = [w["pid"] for w in server.health()["workers"]]
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        first, first_result = _post_in_background(server, png, EXACT_BOX)
        server.wait_until(lambda h: sum(w["busy"] for w in h["workers"]) == 1)
        second, second_result = _post_in_background(server, png, EXACT_BOX)
        health = server.wait_until(lambda h: h["memory"]["waiting"] == 1)
        # A worker is free, but the memory is not: the second request is held, not worked on.
        assert sum(w["busy"] for w in health["workers"]) == 1 and health["queued"] == 1
        assert health["memory"]["reserved"] == _need(EXACT_BOX)
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
    first.join(120)
    second.join(120)
    assert first_result["answer"][0] == 200 and second_result["answer"][0] == 200
    health = server.wait_until(lambda h: h["memory"]["reserved"] == 0 and all(w["alive"] for w in h["workers"]))
    assert health["memory"]["waiting"] == 0


def test_a_worker_that_keeps_its_memory_is_replaced(memory_bounded, png):
    server, _ = memory_bounded
    before = server.health()["recycled"]
    # The cut-out runs at the size its warm-up had: the worker keeps nothing to speak of.
    assert server.remove(png, "size=64")[0] == 200
    assert server.health()["recycled"] == before
    # The class's own session and its buffers for the box stay in the worker: it is replaced.
    status, _, answer = server.remove(png, EXACT_BOX)
    assert status == 200, answer
    health = server.wait_until(lambda h: h["recycled"] == before + 1 and all(w["alive"] for w in h["workers"]))
    assert sum(w["restarts"] for w in health["workers"]) >= 1
    assert server.remove(png, "size=64")[0] == 200
