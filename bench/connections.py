"""How an HTTP server treats connections that misbehave: the deadlines it gives and how it refuses.

    python bench/connections.py                    # portrait-main serve, started here on a loopback port
    python bench/connections.py --port 8000        # a service already listening on 127.0.0.1:8000
    python bench/connections.py --compare          # a two-route app on each ASGI server installed

Each probe opens its own connections to 127.0.0.1 and gives up after --cap seconds:
- silent: a connection that sends nothing; when does the server close it?
- drip: a request line, then one byte of a header every half second; when is it closed?
- idle: a connection after a complete answer; when is it closed?
- refused: a POST whose Content-Length is over the limit, answered without its body; when is
  the connection closed after the answer?
- flood: --flood connections from another address (127.0.0.2) that send nothing, then GET
  /healthz from 127.0.0.1: the status, its content type and the seconds it took;
- per address: --per-address connections from one address (127.0.0.3), each then sending
  GET /healthz: how many are answered 200, and what the others get;
- garbage: a request that is not HTTP: the status and content type of the server's answer;
- rate: GET /healthz over 8 keep-alive connections, answers per second.
Prints one JSON object per server.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor

HOST = "127.0.0.1"
ATTACKER = "127.0.0.2"  # another client on the loopback network
CROWD = "127.0.0.3"  # and a third
HERE = os.path.dirname(os.path.abspath(__file__))
READY = re.compile(r"portrait-main serve: http://127\.0\.0\.1:(\d+)/")

TINY_APP = '''
from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse

app = FastAPI()


@app.get("/healthz")
async def healthz():
    return {"status": "ok"}


@app.post("/v1/remove")
async def remove(request: Request):
    return JSONResponse({"error": "too_large"}, status_code=413)
'''


LIMITED_UVICORN = """
import sys, uvicorn
from portrait_cutout.server.connections import ConnectionLimits, protocol_class
uvicorn.run(sys.argv[1], host="127.0.0.1", port=int(sys.argv[2]), log_level="warning",
            http=protocol_class(ConnectionLimits()), timeout_keep_alive=5)
"""


def _closed_after(sock: socket.socket, cap: float) -> float | None:
    """Seconds until the server closes `sock` (reading and discarding what it sends), None if
    it is still open after `cap`."""
    began = time.monotonic()
    sock.settimeout(0.25)
    while time.monotonic() - began < cap:
        try:
            if not sock.recv(65536):
                return round(time.monotonic() - began, 2)
        except TimeoutError:
            continue
        except OSError:  # reset
            return round(time.monotonic() - began, 2)
    return None


def silent(port: int, cap: float) -> float | None:
    with socket.create_connection((HOST, port)) as sock:
        return _closed_after(sock, cap)


def drip(port: int, cap: float) -> float | None:
    with socket.create_connection((HOST, port)) as sock:
        sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        began = time.monotonic()
        sock.settimeout(0.5)
        while time.monotonic() - began < cap:
            try:
                sock.sendall(b"X")
                if not sock.recv(65536):
                    return round(time.monotonic() - began, 2)
            except TimeoutError:
                continue
            except OSError:
                return round(time.monotonic() - began, 2)
        return None


def _answer(sock: socket.socket) -> bytes:
    """The head of one answer, read up to its blank line and the body its Content-Length gives."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    while length and len(body) < int(length.group(1)):
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head


def idle(port: int, cap: float) -> float | None:
    with socket.create_connection((HOST, port), timeout=30) as sock:
        sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        _answer(sock)
        return _closed_after(sock, cap)


def refused(port: int, cap: float) -> dict:
    with socket.create_connection((HOST, port), timeout=30) as sock:
        sock.sendall(b"POST /v1/remove HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n\xff\xd8\xff")
        head = _answer(sock)
        status = head.split(b" ", 2)[1].decode() if head else None
        return {"status": status, "closed_after_s": _closed_after(sock, cap)}


def _get(port: int, timeout: float = 30) -> tuple[int | None, str | None, str | None]:
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        conn.request("GET", "/healthz")
        response = conn.getresponse()
        response.read()
        return response.status, response.getheader("content-type"), response.getheader("retry-after")
    except OSError as error:
        return None, type(error).__name__, None
    finally:
        conn.close()


def flood(port: int, count: int) -> dict:
    socks = []
    try:
        for _ in range(count):
            socks.append(socket.create_connection((HOST, port), timeout=30, source_address=(ATTACKER, 0)))
        began = time.monotonic()
        status, content_type, retry_after = _get(port)
        return {"connections": count, "status": status, "content_type": content_type,
                "retry_after": retry_after, "seconds": round(time.monotonic() - began, 3)}
    finally:
        for sock in socks:
            sock.close()


def per_address(port: int, count: int) -> dict:
    socks, outcomes = [], {}
    try:
        for _ in range(count):
            try:
                socks.append(socket.create_connection((HOST, port), timeout=30, source_address=(CROWD, 0)))
            except OSError as error:
                outcomes[type(error).__name__] = outcomes.get(type(error).__name__, 0) + 1
        for sock in socks:
            try:
                sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                head = _answer(sock)
                key = head.split(b"\r\n", 1)[0].decode(errors="replace") if head else "closed"
            except OSError as error:
                key = type(error).__name__
            outcomes[key] = outcomes.get(key, 0) + 1
        return {"connections": count, "answers": outcomes}
    finally:
        for sock in socks:
            sock.close()


def garbage(port: int) -> dict:
    with socket.create_connection((HOST, port), timeout=30) as sock:
        sock.sendall(b"THIS IS NOT HTTP\r\n\r\n")
        try:
            head = _answer(sock)
        except OSError:
            head = b""
        if not head:
            return {"status": None}
        status = head.split(b" ", 2)[1].decode()
        content_type = re.search(rb"(?i)\r\ncontent-type: *([^\r]*)", head)
        return {"status": status, "content_type": content_type.group(1).decode() if content_type else None}


def rate(port: int, requests: int = 2000, clients: int = 8) -> float:
    def one_client(n: int) -> None:
        conn = http.client.HTTPConnection(HOST, port, timeout=30)
        for _ in range(n):
            conn.request("GET", "/healthz")
            response = conn.getresponse()
            response.read()
            if response.getheader("connection", "").lower() == "close":
                conn.close()
        conn.close()

    began = time.monotonic()
    with ThreadPoolExecutor(clients) as pool:
        list(pool.map(one_client, [requests // clients] * clients))
    return round(requests / (time.monotonic() - began), 1)


def probe(port: int, cap: float, flood_count: int, per_address_count: int) -> dict:
    # The slow probes run side by side, each on its own connections.
    slow: dict[str, Callable[[], object]] = {
        "silent_closed_after_s": lambda: silent(port, cap),
        "drip_closed_after_s": lambda: drip(port, cap),
        "idle_closed_after_s": lambda: idle(port, cap),
        "refused": lambda: refused(port, cap),
    }
    with ThreadPoolExecutor(len(slow)) as pool:
        futures = {name: pool.submit(job) for name, job in slow.items()}
        results = {name: future.result() for name, future in futures.items()}
    results["flood"] = flood(port, flood_count)
    results["per_address"] = per_address(port, per_address_count)
    results["garbage"] = garbage(port)
    results["healthz_per_s"] = rate(port)
    return results


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind((HOST, 0))
        return sock.getsockname()[1]


def _wait_for(port: int, process: subprocess.Popen, timeout: float = 120) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"the server exited with status {process.returncode}")
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("the server did not start")


SERVERS = {
    # name: the command line for an app at module:attribute, with the same deadlines asked of each
    "uvicorn": lambda app, port: [sys.executable, "-m", "uvicorn", app, "--host", HOST, "--port", str(port),
                                  "--timeout-keep-alive", "5", "--log-level", "warning"],
    "hypercorn": lambda app, port: [sys.executable, "-m", "hypercorn", app, "--bind", f"{HOST}:{port}",
                                    "--keep-alive", "5", "--read-timeout", "5", "--log-level", "warning"],
    # uvicorn with the protocol portrait-main serve gives it, at its default limits
    "uvicorn+limits": lambda app, port: [sys.executable, "-c", LIMITED_UVICORN, app, str(port)],
    "granian": lambda app, port: [sys.executable, "-m", "granian", "--interface", "asgi", "--host", HOST,
                                  "--port", str(port), "--workers", "1", "--http", "1",
                                  "--http1-header-read-timeout", "5000", "--log-level", "warning", app],
}


def compare(args: argparse.Namespace) -> None:
    import importlib.util

    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "tinyapp.py"), "w") as file:
            file.write(TINY_APP)
        for name, command in SERVERS.items():
            if importlib.util.find_spec(name.split("+")[0]) is None:
                print(json.dumps({"server": name, "installed": False}))
                continue
            port = _free_port()
            process = subprocess.Popen(command("tinyapp:app", port), cwd=folder, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            try:
                _wait_for(port, process)
                result = probe(port, args.cap, args.flood, args.per_address)
            finally:
                process.terminate()
                process.wait(30)
            print(json.dumps({"server": name, **result}), flush=True)


def service(args: argparse.Namespace) -> None:
    log = tempfile.NamedTemporaryFile("w+", prefix="portrait-serve-", suffix=".log", delete=False)
    process = subprocess.Popen([sys.executable, "-m", "portrait_cutout", "serve", "--port", "0", "--workers", "1",
                                "--threads", "1", "--no-access-log", *args.serve], stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 300
        while not (match := READY.search(open(log.name).read())):
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the service did not start:\n{open(log.name).read()}")
            time.sleep(0.1)
        port = int(match.group(1))
        _wait_for(port, process)
        print(json.dumps({"server": "portrait-main serve", **probe(port, args.cap, args.flood, args.per_address)}))
    finally:
        process.terminate()
        process.wait(60)
        os.unlink(log.name)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, help="probe a server already listening on 127.0.0.1:PORT")
    parser.add_argument("--compare", action="store_true", help="probe a small app on uvicorn, hypercorn and granian")
    parser.add_argument("--cap", type=float, default=30.0, help="seconds each slow probe waits at most (default 30)")
    parser.add_argument("--flood", type=int, default=200, help="idle connections of the flood probe (default 200)")
    parser.add_argument("--per-address", type=int, default=100, help="connections of the per-address probe")
    parser.add_argument("serve", nargs="*", help="more arguments for portrait-main serve (after --)")
    args = parser.parse_args()
    if args.port:
        print(json.dumps({"server": f"{HOST}:{args.port}", **probe(args.port, args.cap, args.flood, args.per_address)}))
    elif args.compare:
        compare(args)
    else:
        service(args)


if __name__ == "__main__":
    main()
