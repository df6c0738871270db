"""The answers' bytes, counted in the service's memory bound until they are sent.

A worker's answer (the cut-out's bytes) is in the main process from the moment the worker
sends it until the client has read it: a client that reads slowly, or not at all, keeps it
there, however far its request is past the worker. The pool counts it in its bound
(Pool.reserved, as `unsent`) from the worker's answer on and hands the release to the request's
response (`hold`); `Sending`, the ASGI middleware around the app, releases it once the
response has gone to the connection. It sends a large body in chunks: the connection takes the
next only once its buffer has drained, so that "gone to the connection" means sent but for the
last chunk, rather than the whole answer copied into the connection's buffer at once.

Once a large answer has been sent and freed, the C heap's free pages go back to the system
(runtime.resources.trim_heap), and the pool fixes the heap's thresholds as it starts
(runtime.resources.bound_the_heap): otherwise the main process keeps the resident size of its
largest moment.
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from contextvars import ContextVar

from starlette.types import ASGIApp, Message, Receive, Scope, Send

from ..runtime.resources import trim_heap

MIB = 1 << 20
# The most of a body that one send hands to the connection, which copies it: under the heap's
# threshold for a mapping of its own (MAP_ABOVE), so that each chunk reuses the last one's
# memory rather than map and fault in a new one.
CHUNK = 256 << 10
TRIM_AFTER = 16 * MIB  # a body at least this large is followed by a trim

# The releases of the current response: set by Sending for each HTTP request, in the request's
# own context, which the route and the pool's run() share with it.
_releases: ContextVar[list[Callable[[], None]] | None] = ContextVar("portrait_cutout_releases", default=None)


def hold(release: Callable[[], None]) -> bool:
    """Has the current request's response call `release` once it is sent, or once it has
    failed; False where no response is being made (outside Sending): the caller releases."""
    releases = _releases.get()
    if releases is None:
        return False
    releases.append(release)
    return True


class Sending:
    """The app's responses: their holds released once sent, a large body sent in chunks, the
    heap trimmed after a large one."""

    def __init__(self, app: ASGIApp, chunk: int = CHUNK, trim_after: int = TRIM_AFTER) -> None:
        self.app = app
        self.chunk = chunk
        self.trim_after = trim_after

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        releases: list[Callable[[], None]] = []
        token = _releases.set(releases)
        largest = 0

        async def chunked(message: Message) -> None:
            nonlocal largest
            if message["type"] == "http.response.body":
                body = message.get("body", b"")
                largest = max(largest, len(body))
                if len(body) > self.chunk:
                    more = message.get("more_body", False)
                    view = memoryview(body)
                    for start in range(0, len(body), self.chunk):
                        end = start + self.chunk
                        await send({"type": "http.response.body", "body": bytes(view[start:end]),
                                    "more_body": more or end < len(body)})
                    return
            await send(message)

        try:
            await self.app(scope, receive, chunked)
        finally:
            _releases.reset(token)
            for release in releases:
                release()
            releases.clear()
        if largest >= self.trim_after:
            # The body and the answer it was made from are freed by now (the route's frames
            # are gone); the trim, which walks the heap, runs off the event loop.
            await asyncio.to_thread(trim_heap)


__all__ = ["CHUNK", "TRIM_AFTER", "Sending", "hold"]
