"""Clients that misbehave against `portrait-main serve`, each probe bounded, to measure what they
cost the service and what its other clients get meanwhile.

    python bench/clients.py reader [-- serve arguments]   # clients that never read their answer
    python bench/clients.py proxy [-- serve arguments]    # many clients behind one nginx (if installed)
    python bench/clients.py flood [-- serve arguments]    # connections that never finish their headers

- reader: --clients clients with a 4 KB receive buffer each ask for a large BMP
  (`size=--size&format=bmp`) and read nothing. The main process's resident size is sampled
  until --hold seconds after the answers began, then SIGTERM is sent with the clients still
  there: the growth, how long it stayed, which clients the service dropped, and how long the
  stop took (at most --cap seconds, after which the clients close).
- proxy: nginx on a loopback port in front of the service (its upstream connections kept
  alive); --clients clients, each from its own loopback address, send one request each through
  it at once, twice (the second burst finds nginx's idle connections to the service open),
  then a client that is no proxy sends its own X-Forwarded-For: what each burst got, and which
  client addresses the access log names. Last, a client with 32 keep-alive connections idle
  after an answer opens one more: what it gets.
- flood: --attackers connections from --addresses loopback addresses (127.0.5.x) each send
  half a request's headers and nothing more, and open again whenever the service closes them,
  for --seconds; meanwhile a client from 127.0.0.1 asks for /healthz and a small cut-out every
  --every seconds: what it got.
Prints one JSON object.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import psutil

HOST = "127.0.0.1"
HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, os.pardir, "samples", "astronaut.png")
READY = re.compile(r"portrait-main serve: http://127\.0\.0\.1:(\d+)/")
MIB = 1 << 20
TCP_CLOSE = 7  # tcpi_state of a connection that the peer reset


class Service:
    """portrait-main serve on a free loopback port, its output in a file."""

    def __init__(self, *args: str, access_log: bool = False):
        self.log_file = tempfile.NamedTemporaryFile("w+", prefix="portrait-serve-", suffix=".log", delete=False)
        command = [sys.executable, "-m", "portrait_cutout", "serve", "--port", "0", *args]
        if not access_log:
            command.append("--no-access-log")
        self.process = subprocess.Popen(command, stdout=self.log_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 300
        while not (match := READY.search(self.log())):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the service did not start:\n{self.log()}")
            time.sleep(0.1)
        self.port = int(match.group(1))
        self.rss = psutil.Process(self.process.pid).memory_info

    def log(self) -> str:
        with open(self.log_file.name) as file:
            return file.read()

    def stop(self, timeout: float = 60) -> float | None:
        """Seconds from SIGTERM to its exit; None if it had not exited after `timeout` (then killed)."""
        began = time.monotonic()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                return None
        return round(time.monotonic() - began, 1)

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.unlink(self.log_file.name)


def _request(port: int, method: str, path: str, body: bytes | None = None, source: str = HOST,
             headers: dict[str, str] | None = None, timeout: float = 60) -> int | str:
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout, source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        response.read()
        return response.status
    except OSError as error:
        return type(error).__name__
    finally:
        conn.close()


# -- clients that never read ---------------------------------------------------------------------


def _tcp_state(sock: socket.socket) -> int:
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


def reader(args: argparse.Namespace) -> dict:
    image = open(SAMPLE, "rb").read()
    service = Service("--workers", "1", *args.serve)
    clients: list[socket.socket] = []
    try:
        base = service.rss().rss
        for _ in range(args.clients):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connect: the window it offers
            sock.connect((HOST, service.port))
            sock.sendall(f"POST /v1/remove?size={args.size}&format=bmp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         f"Content-Length: {len(image)}\r\n\r\n".encode() + image)
            clients.append(sock)
        began = time.monotonic()
        samples, peak, dropped_at = [], 0, {}
        while time.monotonic() - began < args.hold:
            grown = (service.rss().rss - base) / MIB
            peak = max(peak, grown)
            samples.append((round(time.monotonic() - began, 1), round(grown)))
            for i, sock in enumerate(clients):
                if i not in dropped_at and _tcp_state(sock) == TCP_CLOSE:
                    dropped_at[i] = round(time.monotonic() - began, 1)
            time.sleep(0.5)
        held = [t for t, grown in samples if grown > peak / 2]
        result = {
            "clients": args.clients, "size": args.size,
            "peak_growth_mib": round(peak), "growth_at_end_mib": samples[-1][1],
            "over_half_the_peak_s": [held[0], held[-1]] if held else None,
            "dropped_after_s": [dropped_at.get(i) for i in range(len(clients))],
        }
        # A second round of the same clients, then SIGTERM as soon as their answers are queued.
        for _ in range(args.clients):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect((HOST, service.port))
            sock.sendall(f"POST /v1/remove?size={args.size}&format=bmp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         f"Content-Length: {len(image)}\r\n\r\n".encode() + image)
            clients.append(sock)
        base = service.rss().rss
        deadline = time.monotonic() + args.hold
        while (service.rss().rss - base) / MIB < peak / 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        result["stop_s"] = service.stop(args.cap)  # None: still waiting on the clients after the cap
        return result
    finally:
        for sock in clients:
            sock.close()
        if service.process.poll() is None:
            try:
                service.process.wait(30)  # the clients are gone: it may stop now
            except subprocess.TimeoutExpired:
                pass
        service.close()


# -- behind a proxy -----------------------------------------------------------------------------

NGINX = """
worker_processes 1;
error_log {prefix}/error.log;
pid {prefix}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
{site}
}}
"""

SITE = """
    upstream portrait {{
        server 127.0.0.1:{upstream};
        keepalive 32;
        keepalive_timeout 4s;
    }}
    server {{
        listen 127.0.0.1:{port};
        client_max_body_size 25m;
        location / {{
            proxy_pass http://portrait;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_set_header X-Forwarded-Proto $scheme;
            proxy_read_timeout 120s;
        }}
    }}
"""


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind((HOST, 0))
        return sock.getsockname()[1]


def proxy(args: argparse.Namespace) -> dict:
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if nginx is None:
        return {"nginx": "not installed"}
    image = open(SAMPLE, "rb").read()
    service = Service("--workers", "1", "--queue", str(2 * args.clients), *args.serve, access_log=True)
    folder = tempfile.mkdtemp(prefix="portrait-nginx-")
    os.chmod(folder, 0o755)  # nginx's workers (another user, if started as root) keep bodies in it
    port = _free_port()
    with open(os.path.join(folder, "nginx.conf"), "w") as file:
        file.write(NGINX.format(prefix=folder, site=SITE.format(upstream=service.port, port=port)))
    front = subprocess.Popen([nginx, "-p", folder, "-c", os.path.join(folder, "nginx.conf"), "-g", "daemon off;"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while _request(port, "GET", "/healthz") != 200:
            if front.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("nginx did not start: " + open(os.path.join(folder, "error.log")).read())
            time.sleep(0.1)

        def burst() -> dict:
            gate = threading.Barrier(args.clients)

            def one(i: int) -> int | str:
                gate.wait()
                return _request(port, "POST", f"/v1/remove?size={args.size}", image, source=f"127.0.4.{i + 1}")

            with ThreadPoolExecutor(args.clients) as pool:
                return dict(Counter(pool.map(one, range(args.clients))))

        result = {"clients": args.clients, "first_burst": burst(), "second_burst": burst()}
        # A client of its own (no proxy) with 32 keep-alive connections idle after an answer each,
        # then one more request on a new connection.
        idle = [http.client.HTTPConnection(HOST, service.port, timeout=30, source_address=("127.0.0.7", 0))
                for _ in range(32)]
        for conn in idle:
            conn.request("GET", "/healthz")
            conn.getresponse().read()
        result["after_32_idle_keep_alive"] = _request(service.port, "GET", "/healthz", source="127.0.0.7")
        for conn in idle:
            conn.close()
        # Local processes that are no proxy, claiming to be someone else.
        for source, claimed in [("127.0.0.1", "203.0.113.1"), ("127.0.0.9", "203.0.113.9")]:
            _request(service.port, "GET", "/healthz", source=source, headers={"X-Forwarded-For": claimed})
        time.sleep(0.5)  # the access log's last lines
        logged = re.findall(r'INFO: +([0-9a-f.:\[\]]+):\d+ - "', service.log())
        clients = Counter("127.0.4.x" if address.startswith("127.0.4.") else address for address in logged)
        result["access_log_clients"] = dict(clients)
        return result
    finally:
        front.terminate()
        front.wait(30)
        shutil.rmtree(folder, ignore_errors=True)
        service.stop()
        service.close()


# -- the partial-header flood -------------------------------------------------------------------


def flood(args: argparse.Namespace) -> dict:
    image = open(SAMPLE, "rb").read()
    service = Service("--workers", "1", *args.serve)
    stop = threading.Event()
    opened = Counter()

    def attacker(source: str) -> None:
        while not stop.is_set():
            try:
                with socket.create_connection((HOST, service.port), timeout=1, source_address=(source, 0)) as sock:
                    opened[source] += 1
                    sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ")
                    while not stop.is_set():
                        try:
                            if not sock.recv(4096):
                                break
                        except TimeoutError:
                            continue
            except OSError:
                time.sleep(0.05)

    threads = [threading.Thread(target=attacker, args=(f"127.0.5.{i % args.addresses + 1}",), daemon=True)
               for i in range(args.attackers)]
    try:
        for thread in threads:
            thread.start()
        time.sleep(2)  # the flood in place
        answers: Counter = Counter()
        began = time.monotonic()
        while time.monotonic() - began < args.seconds:
            answers["healthz " + str(_request(service.port, "GET", "/healthz", timeout=10))] += 1
            answers["remove " + str(_request(service.port, "POST", "/v1/remove?size=64", image, timeout=30))] += 1
            time.sleep(args.every)
        return {"attackers": args.attackers, "addresses": args.addresses, "seconds": args.seconds,
                "attacker_connections_opened": sum(opened.values()), "legitimate": dict(answers)}
    finally:
        stop.set()
        for thread in threads:
            thread.join(5)
        service.stop()
        service.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="probe", required=True)
    probe = sub.add_parser("reader", help="clients that never read their answer")
    probe.add_argument("--clients", type=int, default=4)
    probe.add_argument("--size", default="8000x8000", help="of the BMP each asks for (default 8000x8000: 192 MB)")
    probe.add_argument("--hold", type=float, default=60, help="seconds the memory is watched (default 60)")
    probe.add_argument("--cap", type=float, default=60, help="seconds SIGTERM is given before the clients go")
    probe = sub.add_parser("proxy", help="clients behind nginx")
    probe.add_argument("--clients", type=int, default=40)
    probe.add_argument("--size", default="1200", help="of each client's cut-out (default 1200)")
    probe = sub.add_parser("flood", help="connections that never finish their headers")
    probe.add_argument("--attackers", type=int, default=240)
    probe.add_argument("--addresses", type=int, default=12)
    probe.add_argument("--seconds", type=float, default=20)
    probe.add_argument("--every", type=float, default=0.25)
    for name, probe in sub.choices.items():
        probe.add_argument("serve", nargs="*", help="more arguments for portrait-main serve (after --)")
    args = parser.parse_args()
    result = {"reader": reader, "proxy": proxy, "flood": flood}[args.probe](args)
    print(json.dumps({"probe": args.probe, "serve": args.serve, **result}))


if __name__ == "__main__":
    main()
