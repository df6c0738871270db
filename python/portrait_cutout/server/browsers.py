"""What a browser may do with the service: which hosts it answers for, which other origins'
pages may send it photographs, and the headers that keep its page to itself.

A service on a loopback port is reachable from every page the machine's browser opens: a page
of evil.example can POST a photograph to it (a "simple" request needs no preflight), or,
once its own name resolves to 127.0.0.1 (DNS rebinding), read the answers as its own. So:

- the Host header must name a host the service answers for (--allowed-hosts): a rebound name
  is refused before anything else is done;
- a request other than GET and HEAD from another origin's page (its Origin header) is refused
  unless --cors-origins allows that origin; an allowed one gets the CORS headers, and its
  preflights are answered; the others' are refused;
- every answer says that the page may run only its own files, be framed by no one, and send no
  referrer, and that no content type is to be guessed (SECURITY_HEADERS).
"""

from __future__ import annotations

import ipaddress
from collections.abc import Callable, Iterable
from urllib.parse import urlsplit

from starlette.datastructures import Headers
from starlette.responses import Response
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from .options import ServiceError
from .settings import Browsers

# The page loads its script and style sheet from /static and fetches from its own origin; its
# results are shown and offered for download as blob: URLs, which only its own script can make
# (and read). Nothing else, and no inline code.
CONTENT_SECURITY_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
                           "connect-src 'self' blob:; form-action 'self'; base-uri 'none'; frame-ancestors 'none'")
SECURITY_HEADERS = {
    "Content-Security-Policy": CONTENT_SECURITY_POLICY,
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",  # frame-ancestors, for the browsers that read only this
    "Referrer-Policy": "no-referrer",
    "Cross-Origin-Opener-Policy": "same-origin",
    "Cross-Origin-Resource-Policy": "same-origin",
}
# What an allowed origin's page may send and read.
CORS_METHODS = "GET, HEAD, POST"
CORS_REQUEST_HEADERS = "Authorization, Content-Type, Accept"
CORS_EXPOSED_HEADERS = "Content-Disposition, Link, Retry-After, WWW-Authenticate, X-Error-Id, X-Id-Photo-Report, X-Notices"
CORS_MAX_AGE = "600"

LOOPBACK_NAMES = ("localhost", "127.0.0.1", "[::1]")
_SAFE_METHODS = {"GET", "HEAD"}
_DEFAULT_PORTS = {"http": 80, "https": 443}


def _bracketed(name: str) -> str:
    """An IPv6 address as a Host header gives it, in brackets; any other name as it is."""
    name = name.strip().lower().rstrip(".")
    bare = name.strip("[]")
    try:
        if ipaddress.ip_address(bare).version == 6:
            return f"[{ipaddress.ip_address(bare).compressed}]"
    except ValueError:
        pass
    return name


def split_host(value: str) -> tuple[str, int | None]:
    """A Host header's name (lower case, an IPv6 address in brackets) and port (None: none given)."""
    value = value.strip().lower()
    if value.startswith("["):
        name, _, rest = value.partition("]")
        name, port = name + "]", rest.removeprefix(":")
    else:
        name, _, port = value.rpartition(":") if value.count(":") == 1 else (value, "", "")
    return _bracketed(name), int(port) if port.isdigit() else None


def _is_address(name: str) -> bool:
    try:
        ipaddress.ip_address(name.strip("[]"))
        return True
    except ValueError:
        return False


class Hosts:
    """The names a Host header may give: exact names, "*.example.com" for those under
    example.com, "*" for any; `any_address`: any IP address too (a service listening on all)."""

    def __init__(self, patterns: Iterable[str], any_address: bool = False):
        self.patterns = tuple(_bracketed(p) if not p.strip().startswith("*") else p.strip().lower()
                              for p in patterns if p.strip())
        self.any_address = any_address

    @classmethod
    def of(cls, settings: Browsers, listening: str) -> Hosts:
        """The allowed hosts, or by default those of the address listened on: that address and
        the loopback names; listening on all addresses, any address (a name, which is what a
        rebinding page would need, must be allowed by --allowed-hosts)."""
        if settings.allowed_hosts is not None:
            return cls(settings.allowed_hosts)
        everywhere = listening.strip("[]") in ("", "0.0.0.0", "::")
        return cls((*LOOPBACK_NAMES, *(() if everywhere else (listening,))), any_address=everywhere)

    def allows(self, host: str) -> bool:
        name, _ = split_host(host)
        if not name:
            return False
        if self.any_address and _is_address(name):
            return True
        return any(p == "*" or p == name or (p.startswith("*.") and name.endswith(p[1:])) for p in self.patterns)


def origin_key(origin: str) -> str | None:
    """An origin as compared: scheme://name[:port], the scheme's default port left out; None
    for one that is no URL's origin ("null", from a sandboxed frame or a file)."""
    try:
        parts = urlsplit(origin.strip())
        port = parts.port
    except ValueError:
        return None
    if parts.scheme not in _DEFAULT_PORTS or not parts.hostname:
        return None
    name = _bracketed(parts.hostname)
    return f"{parts.scheme}://{name}" + (f":{port}" if port and port != _DEFAULT_PORTS[parts.scheme] else "")


def same_origin(origin: str, host: str | None) -> bool:
    """Whether a page of `origin` is the service's own, as reached by the request's Host: the
    same name and port (the scheme is the origin's own: behind a proxy that ends TLS the
    service sees plain HTTP, with the Host the browser gave)."""
    key = origin_key(origin)
    if key is None or not host:
        return False
    scheme = key.partition("://")[0]
    name, port = split_host(host)
    port = port if port != _DEFAULT_PORTS[scheme] else None
    return key == f"{scheme}://{name}" + (f":{port}" if port else "")


class Guard:
    """The app behind the checks above: its answers with the security headers, and the CORS
    headers for an allowed origin; a refusal answered with `answer`, the service's JSON error."""

    def __init__(self, app: ASGIApp, settings: Browsers, hosts: Hosts, answer: Callable[[ServiceError], Response]):
        self.app = app
        self.hosts = hosts
        self.answer = answer
        self.any_origin = "*" in settings.cors_origins
        self.origins = {key for key in map(origin_key, settings.cors_origins) if key}

    def _allowed_origin(self, origin: str) -> bool:
        return self.any_origin or origin_key(origin) in self.origins

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        headers = Headers(scope=scope)
        host, origin = headers.get("host"), headers.get("origin")
        refusal: ServiceError | None = None
        # A request without a Host header comes from no browser (HTTP/1.0 health checks).
        if host is not None and not self.hosts.allows(host):
            refusal = ServiceError("host", f"this service does not answer for the host {split_host(host)[0]!r}; "
                                           "it can be allowed with --allowed-hosts")
        cross = origin is not None and not same_origin(origin, host)
        allowed = cross and origin is not None and self._allowed_origin(origin)
        extra = dict(SECURITY_HEADERS)
        if allowed:
            extra.update({"Access-Control-Allow-Origin": str(origin), "Access-Control-Expose-Headers": CORS_EXPOSED_HEADERS})
        if self.any_origin or self.origins:  # the answer's headers depend on it: a cache must know
            extra["Vary"] = "Origin"
        if refusal is None and cross and scope["method"] == "OPTIONS" and "access-control-request-method" in headers:
            if allowed:
                preflight = Response(status_code=204, headers={
                    **extra, "Access-Control-Allow-Methods": CORS_METHODS,
                    "Access-Control-Allow-Headers": CORS_REQUEST_HEADERS, "Access-Control-Max-Age": CORS_MAX_AGE})
                await preflight(scope, receive, send)
                return
            refusal = ServiceError("origin", f"pages of {origin} may not use this service; their origin can be "
                                             "allowed with --cors-origins")
        elif refusal is None and cross and not allowed and scope["method"] not in _SAFE_METHODS:
            refusal = ServiceError("origin", f"pages of {origin} may not send requests to this service; their "
                                             "origin can be allowed with --cors-origins")
        if refusal is not None:
            await self.answer(refusal)(scope, receive, _with_headers(send, extra))
            return
        await self.app(scope, receive, _with_headers(send, extra))


def _with_headers(send: Send, extra: dict[str, str]) -> Send:
    """`send`, with `extra` added to the answer's headers where it has none of that name."""
    encoded = [(name.lower().encode("latin-1"), value.encode("latin-1")) for name, value in extra.items()]

    async def sending(message: Message) -> None:
        if message["type"] == "http.response.start":
            present = {name.lower() for name, _ in message.get("headers", [])}
            message = {**message, "headers": [*message.get("headers", []),
                                              *((n, v) for n, v in encoded if n not in present)]}
        await send(message)

    return sending


__all__ = ["CONTENT_SECURITY_POLICY", "SECURITY_HEADERS", "Guard", "Hosts", "origin_key", "same_origin", "split_host"]
