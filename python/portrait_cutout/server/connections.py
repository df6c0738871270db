"""The connections: deadlines, bounds on how many are open, and the HTTP server's own refusals
as JSON.

uvicorn parses HTTP (with h11) and runs the app; it has no deadline for a request's headers (a
connection that sends nothing, or one byte at a time, is kept for ever), none for a client that
reads nothing of its answer (the transport buffers the whole answer, however large, until the
client takes it), no bound per client address, and its own refusals are plain text. The
protocol class made here, which uvicorn takes as its `http` setting, adds those and leaves the
parsing to uvicorn:

- a request's headers must be complete within `header_timeout` seconds of the connection being
  opened or of the previous answer; an idle connection is closed then, one with half a request
  gets 408 first;
- a client that takes nothing of its answer for `send_timeout` seconds (what the transport
  holds for it does not shrink) is dropped: the connection is reset and what was queued for it
  freed. A stopping service waits for answers being sent, so this bounds the stop too;
- beyond `per_client` requests in progress from one address, a new one gets 429. A connection
  counts from its opening, or from the first byte of its next request, until its answer is
  sent; one idle between requests does not (as nginx's limit_conn counts). Behind a trusted
  proxy (`forwarded_allow_ips`) the address is the client's, X-Forwarded-For's last hop that is
  no trusted proxy, counted from the request's headers; the proxy's own connections are not
  counted;
- at `max_connections` open, a new connection makes room: the oldest of those without a
  request in progress (idle, silent, or with half its headers; the last get 503) is closed.
  Only when every open connection has a request in progress does the new one get 503;
- 429 and 503 come with Retry-After, answered at once and closed;
- every connection that the server closes after an answer lingers: the sending side is shut
  first and what the client still sends is read and dropped for a moment, so that an answer
  given before the request was read (a 413 on Content-Length) reaches the client instead of
  being lost to a reset.
"""

from __future__ import annotations

import asyncio
import ipaddress
import json
import logging
import math
import socket
import struct
from collections import Counter, OrderedDict
from http import HTTPStatus
from typing import Any

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

from ..errors import KINDS
from .browsers import SECURITY_HEADERS
from .settings import ConnectionLimits, Network

log = logging.getLogger("portrait_cutout.server")

RESET = struct.pack("ii", 1, 0)  # SO_LINGER on, 0 s: close() resets and drops what is unsent


def json_refusal(status: int, code: str, message: str, retry_after: int | None = None) -> tuple[list[tuple[bytes, bytes]], bytes]:
    """The headers and body of a refusal in the service's JSON form; the connection is closed after it."""
    body = json.dumps({"error": code, "message": message}, separators=(",", ":")).encode()
    headers = [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
               (b"connection", b"close"), *((k.lower().encode(), v.encode()) for k, v in SECURITY_HEADERS.items())]
    if retry_after is not None:
        headers.append((b"retry-after", str(retry_after).encode()))
    return headers, body


def _address(text: str) -> ipaddress.IPv4Address | ipaddress.IPv6Address | None:
    """An address as a connection or X-Forwarded-For gives it (with or without a port, IPv6 in
    brackets or not), IPv4 mapped into IPv6 as IPv4; None if it is none."""
    text = text.strip()
    if text.startswith("["):
        text = text[1:].partition("]")[0]
    elif text.count(":") == 1:
        text = text.partition(":")[0]
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        return None
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        return address.ipv4_mapped
    return address


def trusted(address: str, proxies: tuple[Network, ...]) -> bool:
    ip = _address(address)
    return ip is not None and any(ip in network for network in proxies)


def forwarded_client(peer: str, headers: list[tuple[bytes, bytes]], proxies: tuple[Network, ...]) -> str:
    """The client of a request that trusted proxy `peer` passes on: X-Forwarded-For's last hop
    that is no trusted proxy (each proxy appends the address it was reached from, so the hops
    before that one are whatever the client wrote); the first if all are trusted; the peer
    itself if it names none. An entry that is not an address stands for itself, cut short."""
    hops = [hop.strip() for name, value in headers if name == b"x-forwarded-for"
            for hop in value.decode("latin-1").split(",") if hop.strip()]
    if not hops:
        return peer
    chosen = next((hop for hop in reversed(hops) if not trusted(hop, proxies)), hops[0])
    ip = _address(chosen)
    return str(ip) if ip is not None else chosen[:64]


class _Books:
    """What the connections of one server keep in common."""

    def __init__(self, limits: ConnectionLimits):
        self.limits = limits
        self.proxies = limits.proxies
        self.per_client: Counter[str] = Counter()  # requests in progress by address
        # The connections open without a request in progress, the first to be closed for a new
        # one first: those closing after an answer, then the others by how long they have waited.
        self.waiting: OrderedDict[_ServiceProtocol, None] = OrderedDict()
        self.ending: set[_ServiceProtocol] = set()  # closed for good, their connection_lost to come


class _Transport:
    """The connection's transport, whose close() shuts the sending side and waits for the
    client's end (or `linger` seconds) before it closes the socket, and which tells its
    protocol when what it writes is left waiting for the client."""

    def __init__(self, transport: asyncio.Transport, protocol: _ServiceProtocol, linger: float):
        self._transport = transport
        self._protocol = protocol
        self.linger = linger
        self.lingering = False
        self.written = 0  # bytes written to it in all
        self._timer: asyncio.TimerHandle | None = None

    def __getattr__(self, name: str) -> Any:
        return getattr(self._transport, name)

    @property
    def sent(self) -> int:
        """Bytes passed on to the system: the client has taken them, or its socket will."""
        return self.written - self._transport.get_write_buffer_size()

    def buffered(self) -> int:
        return self._transport.get_write_buffer_size()

    @property
    def closed(self) -> bool:
        """Closed for good (not lingering): the socket goes once what is buffered is sent."""
        return self._transport.is_closing()

    def write(self, data: bytes | bytearray | memoryview) -> None:
        self._transport.write(data)
        self.written += len(data)
        if self._transport.get_write_buffer_size():
            self._protocol._sending()

    def is_closing(self) -> bool:
        return self.lingering or self._transport.is_closing()

    def close(self) -> None:
        if self.is_closing():
            return
        if self.linger <= 0 or not self._transport.can_write_eof():
            self._transport.close()
            return
        try:
            self._transport.write_eof()  # after what is buffered has been sent
        except OSError:  # the client is gone already
            self._transport.close()
            return
        self.lingering = True
        self._transport.resume_reading()
        self._timer = self._protocol.loop.call_later(self.linger, self.end)
        self._protocol._settle()

    def end(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._transport.close()

    def reset(self) -> None:
        """Closes the connection at once: a reset, with what was still to be sent dropped,
        here and in the system's buffers."""
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        sock = self._transport.get_extra_info("socket")
        try:
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
        except OSError:
            pass
        self._transport.abort()


class _ServiceProtocol(H11Protocol):
    books: _Books

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        self._deadline: asyncio.TimerHandle | None = None
        self._send_check: asyncio.TimerHandle | None = None
        self._counted: str | None = None  # the address whose requests in progress this one counts in
        self._refusal: tuple[str, str, int | None] | None = None  # for the request the app is about to get
        self._cycle_seen: object = None
        self._wire = _Transport(transport, self, self.books.limits.linger)
        super().connection_made(self._wire)  # type: ignore[arg-type]
        self._app, self.app = self.app, self._app_or_refusal  # type: ignore[method-assign, assignment]
        peer = self.client[0] if self.client else None
        self._peer = peer
        self._proxied = peer is not None and trusted(peer, self.books.proxies)
        limits = self.books.limits
        if peer is not None and not self._proxied and not self._count(peer):
            self._refuse("client_connections", f"more than {limits.per_client} requests in progress from {peer}", 1)
        elif len(self.connections) - len(self.books.ending) > limits.max_connections and not self._make_room():
            self._refuse("connections", "the service has too many open connections; try again later",
                         math.ceil(limits.header_timeout))
        else:
            self._wait()
            self._arm()

    def connection_lost(self, exc: Exception | None) -> None:
        self._disarm()
        self._stop_watching()
        self._uncount()
        self.books.waiting.pop(self, None)
        self.books.ending.discard(self)
        super().connection_lost(exc)
        self._wire.end()

    def data_received(self, data: bytes) -> None:
        if self._wire.lingering:
            return  # after the answer that closes the connection: read and dropped
        if self._counted is None and self._peer is not None and not self._proxied:
            # The first byte of a request on a connection that was idle: in progress from now.
            if not self._count(self._peer):
                self._refuse("client_connections",
                             f"more than {self.books.limits.per_client} requests in progress from {self._peer}", 1)
                return
        super().data_received(data)

    def eof_received(self) -> bool | None:
        if self._wire.lingering:
            self._wire.end()
        return super().eof_received()

    def handle_events(self) -> None:
        super().handle_events()
        if self.cycle is not None and self.cycle is not self._cycle_seen:  # a request's headers, complete
            self._cycle_seen = self.cycle
            self.books.waiting.pop(self, None)
            if self._proxied and self._peer is not None:
                client = forwarded_client(self._peer, self.headers, self.books.proxies)
                if not self._count(client):
                    self._uncount()  # refused: not in progress
                    self._refusal = ("client_connections",
                                     f"more than {self.books.limits.per_client} requests in progress from {client}", 1)
        if self._in_request():
            self._disarm()

    def on_response_complete(self) -> None:
        super().on_response_complete()
        self._settle()

    def send_400_response(self, msg: str) -> None:
        self._refuse("bad_request", f"not a valid HTTP request ({msg.rstrip('.').lower()})")

    def shutdown(self) -> None:
        self._wire.linger = 0  # the service is stopping: no waiting for late bytes
        super().shutdown()

    def resume_writing(self) -> None:
        super().resume_writing()
        if not self._wire.buffered():
            self._settle()

    # -- requests in progress ----------------------------------------------------------------

    def _in_request(self) -> bool:
        return self.cycle is not None and not self.cycle.response_complete

    def _count(self, address: str) -> bool:
        """Counts this connection's request in progress for `address`; False if that is one
        over the bound."""
        self._uncount()
        self._counted = address
        self.books.per_client[address] += 1
        bound = self.books.limits.per_client
        return not bound or self.books.per_client[address] <= bound

    def _uncount(self) -> None:
        if self._counted is not None:
            self.books.per_client[self._counted] -= 1
            if self.books.per_client[self._counted] <= 0:
                del self.books.per_client[self._counted]
            self._counted = None

    def _settle(self) -> None:
        """Once an answer is all sent (or none is on its way): no request is in progress here
        any more, and the connection waits for its next one, or for its end."""
        if self._in_request() or self._wire.buffered() or self._wire.closed:
            return
        self._uncount()
        self.books.waiting.pop(self, None)
        self.books.waiting[self] = None
        if self._wire.lingering:
            self.books.waiting.move_to_end(self, last=False)  # answered and on its way out: first to go
        else:
            self._arm()

    def _wait(self) -> None:
        self.books.waiting[self] = None

    async def _app_or_refusal(self, scope: Any, receive: Any, send: Any) -> None:
        """The app, or the refusal that the request's headers decided on (behind a proxy, where
        the client is known from them only)."""
        refusal, self._refusal = self._refusal, None
        if refusal is None:
            await self._app(scope, receive, send)
            return
        kind, message, retry_after = refusal
        headers, body = json_refusal(KINDS[kind].status, KINDS[kind].code, message, retry_after)
        await send({"type": "http.response.start", "status": KINDS[kind].status, "headers": headers})
        await send({"type": "http.response.body", "body": body, "more_body": False})

    # -- room for a new connection -----------------------------------------------------------

    def _make_room(self) -> bool:
        """Closes the first connection of the waiting ones with nothing left to send; False if
        every open connection has a request in progress, or an answer still being sent."""
        victim = next((other for other in self.books.waiting if other is not self and not other._wire.buffered()),
                      None)
        if victim is None:
            return False
        victim._make_way()
        return True

    def _make_way(self) -> None:
        """Closed for a new connection: one with half a request is told why (503)."""
        self.books.waiting.pop(self, None)
        self.books.ending.add(self)
        self._disarm()
        self._uncount()
        if not self._wire.lingering and self.conn.their_state is h11.IDLE and self.conn.trailing_data[0]:
            self._write_refusal("connections", "the service has too many open connections; try again later",
                                math.ceil(self.books.limits.header_timeout))
        self._wire.end()

    # -- the deadlines -----------------------------------------------------------------------

    def _arm(self) -> None:
        self._disarm()
        if not self.transport.is_closing():
            self._deadline = self.loop.call_later(self.books.limits.header_timeout, self._expired)

    def _disarm(self) -> None:
        if self._deadline is not None:
            self._deadline.cancel()
            self._deadline = None

    def _expired(self) -> None:
        self._deadline = None
        if self.transport.is_closing() or self._in_request():
            return
        if self.conn.their_state is h11.IDLE and self.conn.trailing_data[0]:
            self._refuse("timeout", f"the request's headers took longer than {self.books.limits.header_timeout:g} s")
        else:  # idle between requests
            self.transport.close()

    def _sending(self) -> None:
        """What was written waits for the client: watched until it has gone."""
        if self._send_check is None:
            self._sent_mark, self._sent_since = self._wire.sent, self.loop.time()
            self._send_check = self.loop.call_later(self._send_step, self._check_sending)

    @property
    def _send_step(self) -> float:
        return min(1.0, self.books.limits.send_timeout / 4)

    def _stop_watching(self) -> None:
        if self._send_check is not None:
            self._send_check.cancel()
            self._send_check = None

    def _check_sending(self) -> None:
        self._send_check = None
        buffered = self._wire.buffered()
        if not buffered:
            self._settle()
            return
        now = self.loop.time()
        if self._wire.sent != self._sent_mark:
            self._sent_mark, self._sent_since = self._wire.sent, now
        elif now - self._sent_since >= self.books.limits.send_timeout:
            self._drop(buffered)
            return
        self._send_check = self.loop.call_later(self._send_step, self._check_sending)

    def _drop(self, buffered: int) -> None:
        log.warning("%s read nothing of its answer for %g s: dropped, with %.1f MiB unsent", self._peer or "a client",
                    self.books.limits.send_timeout, buffered / (1 << 20))
        self.books.waiting.pop(self, None)
        self.books.ending.add(self)
        self._disarm()
        self._uncount()
        self._wire.reset()

    # -- refusals ----------------------------------------------------------------------------

    def _write_refusal(self, kind: str, message: str, retry_after: int | None = None) -> None:
        status = KINDS[kind].status
        headers, body = json_refusal(status, KINDS[kind].code, message, retry_after)
        try:
            response = h11.Response(status_code=status, headers=headers, reason=HTTPStatus(status).phrase)
            self.transport.write(self.conn.send(response) or b"")
            self.transport.write(self.conn.send(h11.Data(data=body)) or b"")
            self.transport.write(self.conn.send(h11.EndOfMessage()) or b"")
        except h11.LocalProtocolError:  # an answer had begun: the close alone must do
            pass

    def _refuse(self, kind: str, message: str, retry_after: int | None = None) -> None:
        """Answers with the kind's status (errors.KINDS) before (or instead of) the request, then
        closes the connection."""
        self._disarm()
        self._write_refusal(kind, message, retry_after)
        self.transport.close()
        self._settle()


def protocol_class(limits: ConnectionLimits) -> type[H11Protocol]:
    """uvicorn's `http` protocol with these limits; the counts are the server's own."""
    return type("ServiceProtocol", (_ServiceProtocol,), {"books": _Books(limits)})


__all__ = ["ConnectionLimits", "forwarded_client", "json_refusal", "protocol_class", "trusted"]
