"""The service's main process and large answers, on the loopback interface, bounded in count.

    python bench/answers.py              # 3 answers of 572 MiB, 2 rounds of 6 of 103 MiB at once, 4 unread
    python bench/answers.py --quick      # smaller and fewer

Every answer comes through the main process: read from the worker's pipe by the thread that
drives it, then sent from the event loop. This measures what that leaves in the main process:
its resident size (VmRSS) at start, half a second after each large answer, and 3 s after the
last; its high-water mark (VmHWM); and, with clients that never read their answer (a 4 KB receive
buffer), what the pool counts in its memory bound (/healthz memory.reserved) while the answers
wait. Prints a table and writes bench/answers.json.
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
import threading
import time

import cv2

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, os.pardir, "samples", "astronaut.png")
READY = re.compile(r"portrait-main serve: http://127\.0\.0\.1:(\d+)/")
SAFETY = 600.0  # seconds for any one step, whatever happens


class Service:
    def __init__(self, log: str, *args: str):
        self._log = open(log, "w")
        self.log_path = log
        self.process = subprocess.Popen(
            [sys.executable, "-m", "portrait_cutout", "serve", "--port", "0", "--no-access-log", *args],
            stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + SAFETY
        while not (match := READY.search(open(log).read())):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"the service did not start:\n{open(log).read()}")
            time.sleep(0.1)
        self.port = int(match.group(1))
        time.sleep(0.5)

    def status(self, key: str) -> int:
        """A field of the main process's /proc status, in MiB."""
        with open(f"/proc/{self.process.pid}/status") as file:
            for line in file:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) // 1024
        raise KeyError(key)

    def request(self, path: str, body: bytes | None = None) -> tuple[int, bytes]:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=SAFETY)
        try:
            conn.request("POST" if body is not None else "GET", path, body)
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def health(self) -> dict:
        return json.loads(self.request("/healthz")[1])

    def wait_until(self, predicate) -> dict:
        deadline = time.monotonic() + SAFETY
        while not predicate(health := self.health()):
            if time.monotonic() > deadline:
                raise SystemExit(f"never got there: {health}")
            time.sleep(0.05)
        return health

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(SAFETY)
        self._log.close()


def settled(service: Service, found: dict) -> dict:
    """`found` with the main process's resident size 3 s after the last answer, and its high-water mark."""
    time.sleep(3)
    found["after_3s_mib"] = service.status("VmRSS")
    found["high_water_mib"] = service.status("VmHWM")
    return found


def one_after_another(photo: bytes, folder: str, size: str, count: int) -> dict:
    service = Service(os.path.join(folder, "one.log"), "--workers", "2", "--threads", "2")
    try:
        found = {"size": size, "answers": count, "start_mib": service.status("VmRSS"), "after_each_mib": []}
        for _ in range(count):
            status, body = service.request(f"/v1/remove?size={size}&format=bmp", photo)
            assert status == 200, body[:200]
            found["answer_mib"] = len(body) >> 20
            del body
            time.sleep(0.5)  # the service frees the answer once its last byte is out, a moment after the client has it
            found["after_each_mib"].append(service.status("VmRSS"))
        return settled(service, found)
    finally:
        service.stop()


def at_once(photo: bytes, folder: str, size: str, clients: int, rounds: int) -> dict:
    service = Service(os.path.join(folder, "once.log"), "--workers", "3", "--threads", "2")
    try:
        found = {"size": size, "clients": clients, "rounds": rounds, "start_mib": service.status("VmRSS"),
                 "after_each_round_mib": []}
        for _ in range(rounds):
            statuses: list[int] = []
            threads = [threading.Thread(target=lambda: statuses.append(
                service.request(f"/v1/remove?size={size}&format=bmp", photo)[0])) for _ in range(clients)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(SAFETY)
            assert statuses == [200] * clients, statuses
            time.sleep(0.5)
            found["after_each_round_mib"].append(service.status("VmRSS"))
        return settled(service, found)
    finally:
        service.stop()


def unread(photo: bytes, folder: str, size: str, clients: int) -> dict:
    service = Service(os.path.join(folder, "unread.log"), "--workers", "2", "--threads", "2")
    sockets = []
    try:
        found = {"size": size, "clients": clients, "start_mib": service.status("VmRSS")}
        query = f"/v1/remove?size={size}&format=bmp".encode()
        for _ in range(clients):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", service.port))
            sock.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (query, len(photo)) + photo)
            sockets.append(sock)
        health = service.wait_until(lambda h: h["done"] == clients and not any(w["busy"] for w in h["workers"]))
        found["unread_mib"] = service.status("VmRSS")
        found["reserved_mib"] = health["memory"]["reserved"] >> 20
        for sock in sockets:
            sock.close()
        sockets = []
        health = service.wait_until(lambda h: h["memory"]["reserved"] == 0)
        time.sleep(3)
        found["after_3s_mib"] = service.status("VmRSS")
        return found
    finally:
        for sock in sockets:
            sock.close()
        service.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller answers, fewer of them")
    parser.add_argument("--output", default=os.path.join(HERE, "answers.json"))
    args = parser.parse_args()
    photo = cv2.imencode(".png", cv2.imread(SAMPLE))[1].tobytes()
    large, medium, small = ("6000x6000", "3000x3000", "2000x2000") if args.quick else \
        ("14142x14142", "6000x6000", "3000x3000")
    with tempfile.TemporaryDirectory(prefix="bench-answers-") as folder:
        found = {
            "load_average": os.getloadavg()[0],
            "one_after_another": one_after_another(photo, folder, large, 2 if args.quick else 3),
            "at_once": at_once(photo, folder, medium, 6, 1 if args.quick else 2),
            "unread": unread(photo, folder, small, 4),
        }
    one, many, waiting = found["one_after_another"], found["at_once"], found["unread"]
    print(f"load average {found['load_average']:.1f}")
    print("| run | main process at start | 0.5 s after each answer, or round | 3 s after | high-water |")
    print("|---|---|---|---|---|")
    print(f"| {one['answers']} answers of {one['answer_mib']} MiB ({one['size']} BMP), one after another | "
          f"{one['start_mib']} MiB | {', '.join(map(str, one['after_each_mib']))} MiB | "
          f"{one['after_3s_mib']} MiB | {one['high_water_mib']} MiB |")
    print(f"| {many['rounds']} rounds of {many['clients']} at once ({many['size']} BMP) | {many['start_mib']} MiB | "
          f"{', '.join(map(str, many['after_each_round_mib']))} MiB | {many['after_3s_mib']} MiB | "
          f"{many['high_water_mib']} MiB |")
    print(f"| {waiting['clients']} clients that do not read ({waiting['size']} BMP) | {waiting['start_mib']} MiB | "
          f"{waiting['unread_mib']} MiB unread, {waiting['reserved_mib']} MiB of it in the bound | "
          f"{waiting['after_3s_mib']} MiB after they hang up | |")
    with open(args.output, "w") as file:
        json.dump(found, file, indent=1)
        file.write("\n")


if __name__ == "__main__":
    main()
