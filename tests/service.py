"""The service as its users meet it: `portrait-main serve` in its own process on a loopback port
(Service); or its app in this process, through its ASGI interface (App), where no socket and no
uvicorn are what is tested."""

from __future__ import annotations

import http.client
import json
import logging
import os
import re
import signal
import subprocess
import sys
import time
import uuid

READY = re.compile(r"portrait-main serve: http://127\.0\.0\.1:(\d+)/")


class _Client:
    """What the tests ask of a service, over request()."""

    def request(self, method, path, body=None, headers=None, timeout=120):
        """(status, headers, body); JSON bodies decoded."""
        raise NotImplementedError

    def remove(self, data, query="", headers=None, **kwargs):
        return self.request("POST", "/v1/remove" + (f"?{query}" if query else ""), data, headers, **kwargs)

    def health(self):
        return self.request("GET", "/healthz")[2]

    def wait_until(self, predicate, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            health = self.health()
            if predicate(health):
                return health
            time.sleep(0.02)
        raise AssertionError(f"the service never got there: {health}")


def _decoded(data, content_type):
    if data and content_type.startswith("application/json"):
        return json.loads(data)
    return data


class Service(_Client):
    def __init__(self, log_path, *args, env=None, access_log=False):
        self.log_path = log_path
        self._log = open(log_path, "w")  # a file, not a pipe that nobody reads while it runs
        quiet = [] if access_log else ["--no-access-log"]
        self.process = subprocess.Popen(
            [sys.executable, "-m", "portrait_cutout", "serve", "--port", "0", *quiet, *args],
            stdout=self._log, stderr=subprocess.STDOUT, env={**os.environ, **(env or {})},
        )
        self.port = self._wait_for_port()

    def _wait_for_port(self, timeout=120.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            match = READY.search(self.log())
            if match:
                port = int(match.group(1))
                while time.monotonic() < deadline:  # the socket listens a moment after the line
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                    try:
                        conn.request("GET", "/healthz")
                        conn.getresponse().read()
                        return port
                    except ConnectionRefusedError:
                        time.sleep(0.05)
                    finally:
                        conn.close()
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        self.stop()
        raise AssertionError(f"the service did not start:\n{self.log()}")

    def log(self):
        with open(self.log_path) as file:
            return file.read()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def request(self, method, path, body=None, headers=None, timeout=120):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            data = response.read()
        finally:
            conn.close()
        return response.status, dict(response.getheaders()), _decoded(data, response.getheader("content-type", ""))

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()
        return self.process.returncode


class _Tracebacks(logging.Handler):
    """The service's log lines that carry a traceback."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.seen = []

    def emit(self, record):
        if record.exc_info:
            self.seen.append(self.format(record))


class App(_Client):
    """The service's app (create_app) in this process, its lifespan (the worker pool) run from
    entering to leaving: requests go to it through its ASGI interface, as uvicorn would give
    them. An exception that the app does not answer is raised in the test that caused it, and
    a traceback that it logs fails the end."""

    def __init__(self, config):
        from starlette.testclient import TestClient

        from portrait_cutout.server.app import create_app

        self.app = create_app(config)
        self.client = TestClient(self.app, base_url="http://127.0.0.1")
        self._tracebacks = _Tracebacks()
        self._logger = logging.getLogger("portrait_cutout.server")

    def __enter__(self):
        self._logger.addHandler(self._tracebacks)
        self.client.__enter__()
        return self

    def __exit__(self, *exc_info):
        try:
            self.client.__exit__(*exc_info)
        finally:
            self._logger.removeHandler(self._tracebacks)
        if exc_info[0] is None:
            assert not self._tracebacks.seen, "\n".join(self._tracebacks.seen)

    def request(self, method, path, body=None, headers=None, timeout=None):  # no socket to time out
        response = self.client.request(method, path, content=body, headers=headers or {})
        return response.status_code, dict(response.headers), _decoded(response.content,
                                                                     response.headers.get("content-type", ""))


def multipart(fields, file=None, name="file", filename="photo.png", content_type="image/png"):
    """A multipart/form-data body and its content type."""
    boundary = uuid.uuid4().hex
    parts = []
    for key, value in fields:
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{key}"\r\n\r\n{value}\r\n'.encode())
    if file is not None:
        parts.append(
            f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
            f"Content-Type: {content_type}\r\n\r\n".encode() + file + b"\r\n"
        )
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), {"Content-Type": f"multipart/form-data; boundary={boundary}"}
