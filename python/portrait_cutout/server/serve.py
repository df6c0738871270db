"""`portrait-main serve`: the arguments, the listening socket and uvicorn."""

from __future__ import annotations

import argparse
import asyncio
import ipaddress
import os
import signal
import socket
import sys
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import replace
from types import FrameType
from typing import TYPE_CHECKING

from .. import version
from ..backends import BACKEND_CHOICES, BACKEND_HELP
from ..commandline import CommandParser
from ..errors import install_hint
from ..limits import LIMIT_OPTION, pixel_limit
from ..models.contract import ModelError
from ..models.catalogue import FACE_MODELS
from ..models.locate import MODEL_HELP, MODELS_HELP, find, find_all
from ..runtime import signals, workerstart
from ..runtime.resources import MEMORY_SHARE
from .settings import MAX_WORKER_MARGIN, Admission, Browsers, ConnectionLimits, Limits, Settings, networks

if TYPE_CHECKING:  # the pool needs the web stack, which a service without its extra lacks (run says so)
    from .pool import Pool

TOKEN_VARIABLE = "PORTRAIT_MAIN_TOKEN"


def _number(kind: type = int, *, zero: bool = False):
    """An argument's type: a number of `kind`, positive; with `zero`, 0 or more and finite (a
    limit that 0 lifts)."""

    def parse(text: str):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
        if zero and not 0 <= value < float("inf"):
            raise argparse.ArgumentTypeError(f"must be 0 or more, got {text!r}")
        if not zero and not value > 0:
            raise argparse.ArgumentTypeError(f"must be positive, got {text!r}")
        return value

    return parse


def _port(text: str) -> int:
    """A TCP port, 1 to 65535, or 0 for one the system picks. (The socket layer would take
    99999 modulo 65536 without a word, and listen on a port nobody asked for.)"""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a port number, got {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"a port is 1 to 65535 (0: a free one), not {value}")
    return value


def _share(text: str) -> float:
    """A share: more than 0, at most 1."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"must be more than 0 and at most 1, got {text!r}")
    return value


def _names(text: str) -> tuple[str, ...]:
    """A list separated by commas."""
    return tuple(name.strip() for name in text.split(",") if name.strip())


def _bytes(text: str) -> int:
    """A size in bytes: 8G, 512M, 8GiB, or a plain number of bytes."""
    number = text.strip().upper().removesuffix("IB").removesuffix("B")
    scale = 1
    if number[-1:] in "KMGT" and number[-1:]:
        scale = 1 << (10 * ("KMGT".index(number[-1]) + 1))
        number = number[:-1]
    try:
        value = int(float(number) * scale)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a size such as 8G or 512M, got {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text!r}")
    return value


def _networks(text: str) -> tuple[str, ...]:
    """Trusted proxies: addresses and networks with commas between them."""
    try:
        found = networks(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    if not found:
        raise argparse.ArgumentTypeError("expected an address or a network")
    return found


def build_parser() -> CommandParser:
    """The command line, whose defaults are the settings' own (server.settings)."""
    default = Settings()
    limits, connections, admission = default.limits, default.connections, default.admission
    parser = CommandParser(
        prog="portrait-main serve",
        description="An HTTP service that takes the background out of photographs, with a web page at /.",
        version=version(),
    )
    parser.add_argument("--host", default=default.host, help=f"address to listen on (default {default.host})")
    parser.add_argument("--port", type=_port, default=default.port,
                        help=f"port (default {default.port}; 0 picks a free one)")
    parser.add_argument("--workers", type=_number(), default=default.workers, metavar="N",
                        help="worker processes, each with its own model (default: planned as the command plans its "
                             "pool for photographs that keep coming, from the cores and the memory available)")
    parser.add_argument("--threads", type=_number(), default=default.threads, metavar="T",
                        help="inference threads per worker (default: the cores divided among the workers)")
    parser.add_argument("--backend", choices=BACKEND_CHOICES, default=default.backend, help=BACKEND_HELP)
    parser.add_argument("--model", metavar="MODEL", default=default.model, help=MODEL_HELP)
    parser.add_argument("--models", metavar="DIR", default=default.models, help=MODELS_HELP)
    parser.add_argument("--queue", type=_number(zero=True), default=default.queue, metavar="N",
                        help=f"requests that may wait for a worker; beyond that 503 (default {default.queue})")
    token = parser.add_mutually_exclusive_group()
    token.add_argument("--token", help=f"require this bearer token; any user of the machine can read it in ps, so "
                                       f"prefer --token-file or {TOKEN_VARIABLE}")
    token.add_argument("--token-file", metavar="PATH",
                       help=f"require the bearer token in this file (its first line; or set {TOKEN_VARIABLE})")
    parser.add_argument("--max-bytes", type=_number(), default=limits.max_bytes, metavar="N",
                        help=f"largest request body (default {limits.max_bytes})")
    pixels = parser.add_mutually_exclusive_group()
    megapixels = (limits.max_pixels or 0) / 1e6
    pixels.add_argument(LIMIT_OPTION, type=_number(float, zero=True), default=megapixels, metavar="MP",
                        help=f"largest image and result, in megapixels, as for the command (default {megapixels:g}, "
                             "as for the API; 0: no limit)")
    pixels.add_argument("--max-pixels", type=_number(zero=True), metavar="N",
                        help=f"the same limit in pixels: an alias of {LIMIT_OPTION}")
    parser.add_argument("--max-memory", type=_bytes, default=default.max_memory, metavar="SIZE",
                        help="memory the cut-outs in progress may need at once, by the measured memory model (8G, "
                             "512M); a request that needs more is refused with 413, one that fits later waits in the "
                             f"queue (default: {MEMORY_SHARE * 100:.0f}%% of the memory available once the workers "
                             "are up)")
    parser.add_argument("--worker-memory", type=_bytes, default=default.worker_memory, metavar="SIZE",
                        help="how far above its size at start a worker's resident memory may stay after a request; "
                             "beyond, the worker is replaced (default: --max-memory divided among the workers, at "
                             f"most {MAX_WORKER_MARGIN >> 30}G)")
    parser.add_argument("--timeout", type=_number(float), default=default.timeout, metavar="S",
                        help=f"seconds a worker may take for one request before it is replaced (default "
                             f"{default.timeout:g})")
    parser.add_argument("--read-timeout", type=_number(float), default=default.read_timeout, metavar="S",
                        help=f"seconds a client may take to send its image (default {default.read_timeout:g})")
    parser.add_argument("--header-timeout", type=_number(float), default=connections.header_timeout, metavar="S",
                        help="seconds a client may take to send a request's headers, from its connection or the "
                             f"previous answer; an idle connection is closed then (default {connections.header_timeout:g})")
    parser.add_argument("--send-timeout", type=_number(float), default=connections.send_timeout, metavar="S",
                        help="seconds a client may take nothing of its answer; then it is dropped and what was "
                             f"queued for it freed (default {connections.send_timeout:g})")
    parser.add_argument("--max-connections", type=_number(), default=connections.max_connections, metavar="N",
                        help="open connections in all; at the bound, the oldest one without a request in progress "
                             "is closed for a new one, and only if every one has a request in progress is the new "
                             f"one refused with 503 (default {connections.max_connections})")
    parser.add_argument("--max-connections-per-client", type=int, default=connections.per_client, metavar="N",
                        help="requests in progress from one address (a connection idle between requests does not "
                             "count); beyond, 429; 0: no bound (behind a reverse proxy, give --forwarded-allow-ips) "
                             f"(default {connections.per_client})")
    parser.add_argument("--forwarded-allow-ips", type=_networks, default=connections.forwarded_allow_ips,
                        metavar="LIST",
                        help="reverse proxies whose X-Forwarded-For and X-Forwarded-Proto are believed: addresses or "
                             "networks with commas between them (127.0.0.1,10.0.0.0/8); a request through one counts "
                             "for its client's address, X-Forwarded-For's last hop that is no proxy of the list "
                             "(default: none; every client is the address its connection comes from)")
    parser.add_argument("--max-uploads", type=_number(), default=admission.uploads, metavar="N",
                        help="request bodies being received at once, apart from the queue: a request takes its place "
                             f"in the queue once its body has arrived; beyond, 503 (default {admission.uploads})")
    parser.add_argument("--upload-memory", type=_bytes, default=admission.upload_memory, metavar="SIZE",
                        help="bytes the bodies being received may hold at once, each counted by its Content-Length "
                             f"(--max-bytes if it is chunked), never less than --max-bytes; beyond, 503 (default "
                             f"{admission.upload_memory >> 20}M)")
    parser.add_argument("--client-share", type=_share, default=admission.client_share, metavar="F",
                        help="the most of the uploads, of their memory and of the queue that one address may hold "
                             f"(at least one request); beyond, 429; 1: no bound (default {admission.client_share:g})")
    parser.add_argument("--allowed-hosts", type=_names, default=default.browsers.allowed_hosts, metavar="H,...",
                        help="the names a request's Host header may give, separated by commas (*.example.com for the "
                             "names under it, * for any); others get 400 (default: the --host address, localhost, "
                             "127.0.0.1 and [::1]; listening on 0.0.0.0 or ::, any address too)")
    parser.add_argument("--cors-origins", type=_names, default=default.browsers.cors_origins, metavar="O,...",
                        help="other origins whose pages may send requests, separated by commas "
                             "(https://shop.example; * for any); a POST from any other origin's page gets 403 "
                             "(default: none)")
    parser.add_argument("--log-level", default=default.log_level,
                        choices=["critical", "error", "warning", "info", "debug"],
                        help=f"how much the service logs on stderr (default {default.log_level})")
    parser.add_argument("--no-access-log", action="store_false", dest="access_log", default=default.access_log,
                        help="no line per request")
    return parser


def settings_of(args: argparse.Namespace, token: str | None = None) -> Settings:
    """The settings that a command line gives (build_parser's), with its token read (read_token)."""
    if args.max_pixels is not None:  # the alias, in pixels
        max_pixels = args.max_pixels or None
    else:
        max_pixels = pixel_limit(args.max_megapixels)
    return Settings(
        host=args.host,
        port=args.port,
        workers=args.workers,
        threads=args.threads,
        model=args.model,
        models=args.models,
        backend=args.backend,
        queue=args.queue,
        timeout=args.timeout,
        read_timeout=args.read_timeout,
        token=token,
        limits=Limits(max_bytes=args.max_bytes, max_pixels=max_pixels),
        connections=ConnectionLimits(header_timeout=args.header_timeout, max_connections=args.max_connections,
                                     per_client=max(0, args.max_connections_per_client),
                                     send_timeout=args.send_timeout,
                                     forwarded_allow_ips=args.forwarded_allow_ips),
        admission=Admission(uploads=args.max_uploads, upload_memory=args.upload_memory,
                            client_share=args.client_share),
        browsers=Browsers(allowed_hosts=args.allowed_hosts, cors_origins=args.cors_origins),
        max_memory=args.max_memory,
        worker_memory=args.worker_memory,
        log_level=args.log_level,
        access_log=args.access_log,
    )


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def bind(host: str, port: int) -> socket.socket:
    family, kind, proto, _, address = socket.getaddrinfo(host.strip("[]"), port, type=socket.SOCK_STREAM,
                                                         flags=socket.AI_PASSIVE)[0]
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(address)
    sock.set_inheritable(True)
    return sock


def read_token(args: argparse.Namespace) -> str | None:
    if args.token_file:
        try:
            with open(args.token_file, encoding="utf-8") as file:
                token = file.readline().strip()
        except OSError as error:
            raise OSError(f"cannot read the token file {args.token_file}: {error.strerror}") from None
        if not token:
            raise ValueError(f"the token file {args.token_file} is empty")
        return token
    return args.token or os.environ.get(TOKEN_VARIABLE) or None


def main(argv: Sequence[str] | None = None) -> int:
    # First: a signal from here on stops the service once it has started (portrait_cutout.runtime.signals).
    with signals.caught() as caught:
        return _main(argv, caught)


def _main(argv: Sequence[str] | None, caught: signals.Caught) -> int:
    args = build_parser().parse_args(argv)
    signals.checkpoint("parsed")
    try:
        token = read_token(args)
    except (OSError, ValueError) as error:
        print(f"portrait-main serve: {error}", file=sys.stderr)
        return 2
    return run(settings_of(args, token), caught)


def run(settings: Settings, caught: signals.Caught) -> int:
    """The service with these settings, until a signal that `caught` reads stops it: 0 once it
    has started and stopped, 1 if it never started, 2 if it cannot (no web stack, no socket)."""
    try:
        import uvicorn

        from .app import create_app
        from .connections import protocol_class
    except ImportError as error:
        print(f"portrait-main serve: error: the service needs the server extra ({error.name} is missing): "
              f"{install_hint('server')}", file=sys.stderr)
        return 2
    try:
        settings = replace(settings, model=find(settings.model, settings.models))
    except ModelError as error:
        print(f"portrait-main serve: cannot use the model: {error}", file=sys.stderr)
        return 2
    try:  # looked for, not loaded: the workers load them for their first ID photo
        find_all(FACE_MODELS, settings.models, download=False)
    except ModelError as error:
        print(f"portrait-main serve: warning: /v1/id-photo will answer model_unavailable: {error}", file=sys.stderr)
    if not settings.token and not is_loopback(settings.host):
        print(f"portrait-main serve: warning: listening on {settings.host} without a token; anyone who can reach it "
              f"can use it (give --token or set {TOKEN_VARIABLE})", file=sys.stderr)
    try:
        sock = bind(settings.host, settings.port)
    except OSError as error:
        print(f"portrait-main serve: cannot listen on {settings.host}:{settings.port}: {error}", file=sys.stderr)
        return 2
    host, port = sock.getsockname()[:2]
    shown = f"[{host}]" if ":" in host else host

    def ready() -> None:
        started = app.state.settings
        print(f"portrait-main serve: http://{shown}:{port}/ with {started.workers} workers of {started.threads} "
              "threads", file=sys.stderr, flush=True)
        if settings.on_ready is not None:
            settings.on_ready()

    app = create_app(replace(settings, on_ready=ready))
    server = _Server(caught, app.state.pool, uvicorn.Config(
        app,
        http=protocol_class(settings.connections),
        # uvloop would point the wake-up descriptor at its own socket, away from `caught`.
        loop="asyncio",
        log_level=settings.log_level,
        access_log=settings.access_log,
        server_header=False,
        timeout_keep_alive=settings.connections.header_timeout,  # type: ignore[arg-type]
        # X-Forwarded-For only from the proxies given (uvicorn would trust 127.0.0.1 by default:
        # any local process could name any client).
        proxy_headers=bool(settings.connections.forwarded_allow_ips),
        forwarded_allow_ips=list(settings.connections.forwarded_allow_ips) or None,
    ))
    try:
        server.run(sockets=[sock])
    finally:
        app.state.pool.kill()  # those that a forced stop or a failed start left
    return 0 if server.started else 1


try:
    import uvicorn as _uvicorn

    class _Server(_uvicorn.Server):
        def __init__(self, caught: signals.Caught, pool: Pool, config: _uvicorn.Config) -> None:
            super().__init__(config)
            self._caught = caught
            self._pool = pool

        def handle_exit(self, sig: int, frame: FrameType | None) -> None:
            if self.should_exit and sig == signal.SIGINT:
                # A second Ctrl+C ends the service at once, the requests in progress abandoned,
                # as it does the batch. (uvicorn's own forced exit would still wait for the
                # connections whose request is in a worker: Python's server waits for its
                # connections since 3.12.) What the pool's stop and the interpreter's end would
                # remove goes first: the workers' folders, and multiprocessing's with the fork
                # server's socket.
                self._pool.kill()
                workerstart.remove_temporary_folder()
                os._exit(128 + sig)
            if not self.should_exit:
                signals.checkpoint("stopping", wait=False)
            super().handle_exit(sig, frame)

        @contextmanager
        def capture_signals(self) -> Iterator[None]:
            """The signals come from `caught`, which has kept them since the command's first
            line, to uvicorn's handle_exit as its own handlers would give them: the first ends
            the service (once started, if it is starting) after the requests it has, a second
            Ctrl+C at once. uvicorn's handlers would begin only here, and would raise the
            signal again at the end: a stop asked for by a signal is a normal exit here."""
            loop = asyncio.get_running_loop()
            descriptor = self._caught.fileno()
            loop.add_reader(descriptor, self._caught.read_pending, lambda signum: self.handle_exit(signum, None))
            try:
                yield
            finally:
                loop.remove_reader(descriptor)
except ImportError:  # reported by main
    pass
