"""The connections: deadlines, bounds on how many are open, and the HTTP server's own refusals
as JSON.

uvicorn parses HTTP (with h11) and runs the app; it has no deadline for a request's headers (a
connection that sends nothing, or one byte at a time, is kept for ever), no bound per client
address, and its own refusals are plain text. The protocol class made here, which uvicorn takes
as its `http` setting, adds those and leaves the parsing to uvicorn:

- a request's headers must be complete within `header_timeout` seconds of the connection being
  opened or of the previous answer; an idle connection is closed then, one with half a request
  gets 408 first;
- beyond `per_client` open connections from one address, a new one gets 429, and beyond
  `max_connections` in all, 503; both with Retry-After, answered at once and closed;
- every connection that the server closes after an answer lingers: the sending side is shut
  first and what the client still sends is read and dropped for a moment, so that an answer
  given before the request was read (a 413 on Content-Length) reaches the client instead of
  being lost to a reset.
"""

from __future__ import annotations

import asyncio
import json
import math
from http import HTTPStatus
from collections import Counter
from typing import Any

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

from ..errors import KINDS
from .browsers import SECURITY_HEADERS
from .settings import ConnectionLimits


def json_refusal(status: int, code: str, message: str, retry_after: int | None = None) -> tuple[list[tuple[bytes, bytes]], bytes]:
    """The headers and body of a refusal in the service's JSON form; the connection is closed after it."""
    body = json.dumps({"error": code, "message": message}, separators=(",", ":")).encode()
    headers = [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
               (b"connection", b"close"), *((k.lower().encode(), v.encode()) for k, v in SECURITY_HEADERS.items())]
    if retry_after is not None:
        headers.append((b"retry-after", str(retry_after).encode()))
    return headers, body


class _LingeringTransport:
    """The connection's transport, whose close() shuts the sending side and waits for the
    client's end (or `linger` seconds) before it closes the socket."""

    def __init__(self, transport: asyncio.Transport, loop: asyncio.AbstractEventLoop, linger: float):
        self._transport = transport
        self._loop = loop
        self.linger = linger
        self.lingering = False
        self._timer: asyncio.TimerHandle | None = None

    def __getattr__(self, name: str) -> Any:
        return getattr(self._transport, name)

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
        self._timer = self._loop.call_later(self.linger, self.end)

    def end(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._transport.close()


class _ServiceProtocol(H11Protocol):
    limits: ConnectionLimits
    open_per_client: Counter[str]

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        self._deadline: asyncio.TimerHandle | None = None
        self._lingering = _LingeringTransport(transport, self.loop, self.limits.linger)
        super().connection_made(self._lingering)  # type: ignore[arg-type]
        self._address = self.client[0] if self.client else None
        if self._address is not None:
            self.open_per_client[self._address] += 1
        limits = self.limits
        if len(self.connections) > limits.max_connections:
            self._refuse("connections", "the service has too many open connections; try again later",
                         math.ceil(limits.header_timeout))
        elif limits.per_client and self._address is not None and self.open_per_client[self._address] > limits.per_client:
            self._refuse("client_connections",
                         f"more than {limits.per_client} open connections from {self._address}", 1)
        else:
            self._arm()

    def connection_lost(self, exc: Exception | None) -> None:
        self._disarm()
        if self._address is not None:
            self.open_per_client[self._address] -= 1
            if self.open_per_client[self._address] <= 0:
                del self.open_per_client[self._address]
            self._address = None
        super().connection_lost(exc)
        self._lingering.end()

    def data_received(self, data: bytes) -> None:
        if self._lingering.lingering:
            return  # after the answer that closes the connection: read and dropped
        super().data_received(data)

    def eof_received(self) -> bool | None:
        if self._lingering.lingering:
            self._lingering.end()
        return super().eof_received()

    def handle_events(self) -> None:
        super().handle_events()
        if self._in_request():
            self._disarm()

    def on_response_complete(self) -> None:
        super().on_response_complete()
        if not self._in_request():
            self._arm()

    def send_400_response(self, msg: str) -> None:
        self._refuse("bad_request", f"not a valid HTTP request ({msg.rstrip('.').lower()})")

    def shutdown(self) -> None:
        self._lingering.linger = 0  # the service is stopping: no waiting for late bytes
        super().shutdown()

    # -- the deadline ------------------------------------------------------------------------

    def _in_request(self) -> bool:
        return self.cycle is not None and not self.cycle.response_complete

    def _arm(self) -> None:
        self._disarm()
        if not self.transport.is_closing():
            self._deadline = self.loop.call_later(self.limits.header_timeout, self._expired)

    def _disarm(self) -> None:
        if self._deadline is not None:
            self._deadline.cancel()
            self._deadline = None

    def _expired(self) -> None:
        self._deadline = None
        if self.transport.is_closing() or self._in_request():
            return
        if self.conn.their_state is h11.IDLE and self.conn.trailing_data[0]:
            self._refuse("timeout", f"the request's headers took longer than {self.limits.header_timeout:g} s")
        else:  # idle between requests
            self.transport.close()

    def _refuse(self, kind: str, message: str, retry_after: int | None = None) -> None:
        """Answers with the kind's status (errors.KINDS) before (or instead of) the request, then
        closes the connection."""
        self._disarm()
        status = KINDS[kind].status
        headers, body = json_refusal(status, KINDS[kind].code, message, retry_after)
        try:
            response = h11.Response(status_code=status, headers=headers, reason=HTTPStatus(status).phrase)
            self.transport.write(self.conn.send(response) or b"")
            self.transport.write(self.conn.send(h11.Data(data=body)) or b"")
            self.transport.write(self.conn.send(h11.EndOfMessage()) or b"")
        except h11.LocalProtocolError:  # an answer had begun: the close alone must do
            pass
        self.transport.close()


def protocol_class(limits: ConnectionLimits) -> type[H11Protocol]:
    """uvicorn's `http` protocol with these limits; the counts per address are the service's own."""
    return type("ServiceProtocol", (_ServiceProtocol,), {"limits": limits, "open_per_client": Counter()})


__all__ = ["ConnectionLimits", "json_refusal", "protocol_class"]
