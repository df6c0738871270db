"""What a browser may do with the service, in process: the Host and Origin headers set as a
browser would set them (DNS rebinding, another site's page posting a photograph), CORS for the
origins allowed, the security headers on every answer, /docs from the package alone. The page
itself in a real browser under its policy: test_page."""

import re

import pytest

from portrait_cutout.server.browsers import Hosts
from portrait_cutout.server.settings import Browsers, Settings
from service import App

SHOP = "https://shop.example"


@pytest.fixture(scope="module")
def png():
    from conftest import SAMPLE

    with open(SAMPLE, "rb") as file:
        return file.read()


@pytest.fixture(scope="module")
def service():
    """Listening on 127.0.0.1 (the default), with the shop's pages allowed to use it."""
    with App(Settings(workers=1, threads=1, browsers=Browsers(cors_origins=(SHOP,)))) as app:
        yield app


# -- the Host header -------------------------------------------------------------------------


@pytest.mark.parametrize("host, allowed", [
    ("127.0.0.1", True),
    ("127.0.0.1:8000", True),
    ("localhost:8000", True),
    ("LocalHost", True),
    ("[::1]:8000", True),
    ("evil.example", False),  # a name rebound to 127.0.0.1
    ("evil.example:8000", False),
    ("localhost.evil.example", False),
    ("127.0.0.1.evil.example:8000", False),
], ids=lambda value: str(value))
def test_a_host_the_service_does_not_answer_for_is_refused(service, png, host, allowed):
    done = service.health()["done"]
    status, _, answer = service.request("GET", "/healthz", headers={"Host": host})
    assert status == (200 if allowed else 400), answer
    status, _, answer = service.remove(png, "size=64", {"Host": host})
    if allowed:
        assert status == 200
        assert service.health()["done"] == done + 1
    else:
        assert (status, answer["error"]) == (400, "host_not_allowed")
        assert "--allowed-hosts" in answer["message"]
        assert service.health()["done"] == done  # never worked on


@pytest.mark.parametrize("allowed, listening, host, expected", [
    (None, "0.0.0.0", "192.168.1.5:8000", True),  # listening on all addresses: any address
    (None, "::", "[fe80::1]:8000", True),
    (None, "0.0.0.0", "localhost:8000", True),
    (None, "0.0.0.0", "evil.example:8000", False),  # but no name
    (None, "192.168.1.5", "192.168.1.5:8000", True),  # the address listened on
    (None, "192.168.1.5", "192.168.1.6:8000", False),
    (None, "photos.lan", "photos.lan:8000", True),
    (None, "::1", "[0:0::1]:8000", True),
    (("photos.example",), "0.0.0.0", "Photos.Example:443", True),
    (("photos.example",), "0.0.0.0", "localhost", False),  # the list given is the whole list
    (("photos.example",), "0.0.0.0", "10.0.0.1", False),
    (("*.shop.example",), "127.0.0.1", "eu.shop.example", True),
    (("*.shop.example",), "127.0.0.1", "shop.example", False),
    (("*.shop.example",), "127.0.0.1", "evilshop.example", False),
    (("*",), "127.0.0.1", "anything.example", True),
], ids=lambda value: str(value))
def test_the_hosts_allowed(allowed, listening, host, expected):
    assert Hosts.of(Browsers(allowed_hosts=allowed), listening).allows(host) == expected


# -- other origins ---------------------------------------------------------------------------


@pytest.mark.parametrize("origin, allowed", [
    (None, True),  # not a browser's page: curl, a program
    ("http://127.0.0.1", True),  # the service's own page
    (SHOP, True),  # allowed by --cors-origins
    ("http://evil.example", False),
    ("null", False),  # a sandboxed frame, a file
    ("http://127.0.0.1:9999", False),  # another port is another origin
    ("http://shop.example", False),  # and another scheme
    ("https://shop.example:8443", False),
], ids=lambda value: str(value))
def test_posts_from_other_origins_pages_are_refused(service, png, origin, allowed):
    done = service.health()["done"]
    # A "simple" request, which a page may send without asking first.
    headers = {"Content-Type": "text/plain", **({"Origin": origin} if origin else {})}
    status, head, answer = service.remove(png, "size=64", headers)
    cross = origin not in (None, "http://127.0.0.1")
    if allowed:
        assert status == 200
        assert head.get("access-control-allow-origin") == (origin if cross else None)
        assert service.health()["done"] == done + 1
    else:
        assert (status, answer["error"]) == (403, "origin_not_allowed")
        assert "access-control-allow-origin" not in head
        assert service.health()["done"] == done
    assert head["vary"] == "Origin"  # the answers differ by it, for a cache


def test_an_allowed_origins_page_may_read_the_answers_headers(service, png):
    status, head, _ = service.request("POST", "/v1/id-photo?id_photo=eu", png, {"Origin": SHOP})
    assert status == 200 and head["access-control-allow-origin"] == SHOP
    exposed = {name.strip().lower() for name in head["access-control-expose-headers"].split(",")}
    assert {"x-id-photo-report", "retry-after", "x-error-id"} <= exposed


def test_reading_from_another_origin_is_left_to_the_browser(service):
    # A GET changes nothing: it is answered, without the header that would let the page read it.
    status, head, _ = service.request("GET", "/v1/options", headers={"Origin": "http://evil.example"})
    assert status == 200 and "access-control-allow-origin" not in head


@pytest.mark.parametrize("origin, status", [(SHOP, 204), ("http://evil.example", 403)], ids=["allowed", "other"])
def test_preflights_are_answered_for_the_allowed_origins_alone(service, origin, status):
    got, head, _ = service.request("OPTIONS", "/v1/remove", headers={
        "Origin": origin, "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "authorization, content-type"})
    assert got == status
    if status == 204:
        assert head["access-control-allow-origin"] == origin
        assert "POST" in head["access-control-allow-methods"]
        assert {"authorization", "content-type"} <= {h.strip().lower() for h in
                                                     head["access-control-allow-headers"].split(",")}
    else:
        assert "access-control-allow-origin" not in head


# -- the headers of every answer -------------------------------------------------------------


@pytest.mark.parametrize("method, path, headers, status", [
    ("GET", "/", {}, 200),
    ("GET", "/static/app.js", {}, 200),
    ("GET", "/docs", {}, 200),
    ("GET", "/openapi.json", {}, 200),
    ("GET", "/healthz", {}, 200),
    ("GET", "/nowhere", {}, 404),
    ("POST", "/v1/remove?bogus=1", {}, 422),
    ("GET", "/", {"Host": "evil.example"}, 400),
    ("POST", "/v1/remove", {"Origin": "http://evil.example"}, 403),
    ("OPTIONS", "/v1/remove", {"Origin": SHOP, "Access-Control-Request-Method": "POST"}, 204),
], ids=["page", "script", "docs", "openapi", "health", "not_found", "bad_option", "host", "origin", "preflight"])
def test_every_answer_keeps_the_page_to_itself(service, method, path, headers, status):
    got, head, _ = service.request(method, path, b"" if method == "POST" else None, headers)
    assert got == status
    policy = dict(directive.strip().split(" ", 1) for directive in head["content-security-policy"].split(";"))
    assert policy["default-src"] == "'none'"
    assert policy["script-src"] == policy["style-src"] == "'self'"
    assert policy["connect-src"] == "'self' blob:"  # the page's own results
    assert policy["frame-ancestors"] == "'none'"
    assert head["x-content-type-options"] == "nosniff"
    assert head["x-frame-options"] == "DENY"
    assert head["referrer-policy"] == "no-referrer"


def test_the_docs_are_the_packages_own(service):
    """Nothing of another origin is loaded where the page keeps its token: /docs, and the page
    that links to it, name only the service's own paths."""
    for path in ("/", "/docs"):
        status, _, page = service.request("GET", path)
        assert status == 200
        links = re.findall(rb'(?:src|href)="([^"]*)"', page)
        assert links and all(link.startswith(b"/") and not link.startswith(b"//") for link in links), links
    _, _, page = service.request("GET", "/")
    assert b'href="/docs"' in page
    _, _, script = service.request("GET", "/static/docs.js")
    assert not re.search(rb"https?://", script)
    assert b'fetch("/openapi.json")' in script
    assert service.request("GET", "/redoc")[0] == 404
