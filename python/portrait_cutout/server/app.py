"""The HTTP side: routes, the token, the limits and the JSON errors."""

from __future__ import annotations

import asyncio
import base64
import hmac
import json
import logging
import uuid
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from dataclasses import fields
from importlib import resources
from typing import Any
from urllib.parse import unquote_plus

from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import FileResponse, JSONResponse, Response
from starlette.datastructures import UploadFile
from starlette.exceptions import HTTPException as StarletteHTTPException
from starlette.formparsers import MultiPartParser
from starlette.requests import ClientDisconnect
from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from .. import version
from ..codec import FORMATS
from ..errors import KINDS, incident, is_allocation_failure
from ..request import Request as CutoutRequest
from .browsers import Guard, Hosts
from .options import ServiceError, admit, check_fields, describe, parse_request
from .pool import ClientGone, Pool, WorkerDied, WorkerTimeout
from .sending import Sending
from .settings import Settings

log = logging.getLogger("portrait_cutout.server")

# The answers to /v1/id-photo that hold the sheet too, for a client that was sent the photo alone.
SHEET_LINK = ('</v1/id-photo>; rel="alternate"; type="multipart/mixed"; title="the photo and its sheet", '
              '</v1/id-photo>; rel="alternate"; type="application/json"; title="the report, the photo and its sheet"')
ID_PHOTO_ANSWERS = ("multipart/mixed", "application/json")


def id_photo_answer(accept: str) -> str | None:
    """Which of ID_PHOTO_ANSWERS the Accept header asks for (the one of the higher q, else the
    one named first), or None for the image alone: */* and image/* ask for no other."""
    best, best_q = None, 0.0
    for item in accept.split(","):
        kind, *parameters = (piece.strip() for piece in item.split(";"))
        if kind.lower() not in ID_PHOTO_ANSWERS:
            continue
        q = 1.0
        for parameter in parameters:
            name, _, value = parameter.partition("=")
            if name.strip().lower() == "q":
                try:
                    q = float(value)
                except ValueError:
                    q = 0.0
        if q > best_q:
            best, best_q = kind.lower(), q
    return best


def multipart_mixed(parts: list[tuple[bytes, str, str]]) -> tuple[bytes, str]:
    """A multipart/mixed body (RFC 2046) of (data, media type, file name) parts, and its
    boundary: one that none of the parts holds."""
    while True:
        boundary = f"portrait-main-{uuid.uuid4().hex}"
        if not any(boundary.encode() in data for data, _, _ in parts):
            break
    chunks = []
    for data, media_type, name in parts:
        chunks += [f"--{boundary}\r\nContent-Type: {media_type}\r\n"
                   f'Content-Disposition: inline; filename="{name}"\r\nContent-Length: {len(data)}\r\n\r\n'.encode(),
                   data, b"\r\n"]
    chunks.append(f"--{boundary}--\r\n".encode())
    return b"".join(chunks), boundary

STATIC = resources.files(__package__) / "static"

# A form's file stays in memory, as a raw body does, rather than going to a temporary file on
# disk past 1 MiB: the body is bounded by --max-bytes all the same, and no upload is written out.
MultiPartParser.spool_max_size = 0


ServiceConfig = Settings  # the service's settings (server.settings), by the name they had here


class _TooLarge(Exception):
    pass


def answer(error: ServiceError) -> JSONResponse:
    return error_response(error.status, error.code, error.message, error.headers)


def error_response(status: int, code: str, message: str, headers: dict[str, str] | None = None) -> JSONResponse:
    # A refused request's connection is closed: what is left of its body is not worth reading.
    return JSONResponse({"error": code, "message": message}, status_code=status,
                        headers={**(headers or {}), "Connection": "close"})


# Query fields whose values are secrets, by a word in their name: a token sent in the query
# (which is refused, the token goes in the Authorization header) is never written to a log.
_SECRET_WORDS = ("token", "secret", "password", "auth")


def mask_secrets(text: str) -> str:
    """A request's path and query with the values of its secret-looking fields masked."""
    path, mark, query = text.partition("?")
    if not mark:
        return text
    fields = []
    for field in query.split("&"):
        name, equals, _ = field.partition("=")
        secret = equals and any(word in unquote_plus(name).lower() for word in _SECRET_WORDS)
        fields.append(f"{name}=***" if secret else field)
    return f"{path}?{'&'.join(fields)}"


class MaskSecrets(logging.Filter):
    """For uvicorn's access log, whose lines give each request's path and query as an argument."""

    def filter(self, record: logging.LogRecord) -> bool:
        if isinstance(record.args, tuple):
            record.args = tuple(mask_secrets(a) if isinstance(a, str) else a for a in record.args)
        return True


def mask_access_log() -> None:
    """The access log's lines masked (MaskSecrets); a logger's filters outlast the logging
    configuration that uvicorn applies once it is set up."""
    logger = logging.getLogger("uvicorn.access")
    if not any(isinstance(f, MaskSecrets) for f in logger.filters):
        logger.addFilter(MaskSecrets())


class _Service(FastAPI):
    """FastAPI, with what a browser may do checked (browsers.Guard) outside all of it, so
    that every answer has the security headers, FastAPI's own answers to faults too."""

    guard: Any = None  # Guard's arguments but the app, set by create_app

    def build_middleware_stack(self) -> ASGIApp:
        return Guard(super().build_middleware_stack(), *self.guard)


class HeadAsGet:
    """HEAD answered wherever GET is: the GET's status and headers without its body."""

    def __init__(self, app: ASGIApp):
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http" or scope["method"] != "HEAD":
            await self.app(scope, receive, send)
            return

        async def headers_only(message: Message) -> None:
            if message["type"] == "http.response.body":
                if message.get("more_body", False):
                    return
                message = {"type": "http.response.body", "body": b"", "more_body": False}
            await send(message)

        await self.app({**scope, "method": "GET"}, receive, headers_only)


async def _gone(receive: Receive) -> None:
    """Returns when the client has gone; for after its body has been read."""
    while (await receive())["type"] != "http.disconnect":
        pass


# Starlette's own refusals (no such route, another method, ...), by their status.
_HTTP_KINDS = {400: "bad_request", 401: "unauthorized", 404: "not_found", 405: "method_not_allowed",
               413: "too_many_bytes", 415: "media_type", 422: "option"}


def _limited(receive: Receive, limit: int) -> Receive:
    """The ASGI receive channel, cut off once the body passes `limit` bytes."""
    received = 0

    async def wrapped() -> Message:
        nonlocal received
        message = await receive()
        if message["type"] == "http.request":
            received += len(message.get("body", b""))
            if received > limit:
                raise _TooLarge
        return message

    return wrapped


OPTIONS = [f.name for f in fields(CutoutRequest)]
_REQUEST_BODY = {
    "description": "The image (PNG, JPEG, WebP, TIFF or BMP) as the raw body, or as the file field of a "
                   "multipart form whose other fields are the options.",
    "required": True,
    "content": {
        "image/*": {"schema": {"type": "string", "format": "binary"}},
        "application/octet-stream": {"schema": {"type": "string", "format": "binary"}},
        "multipart/form-data": {
            "schema": {
                "type": "object",
                "required": ["file"],
                "properties": {"file": {"type": "string", "format": "binary"},
                               **{name: {"type": "string"} for name in OPTIONS}},
            }
        },
    },
}


def _parameter(option: dict[str, Any]) -> dict[str, Any]:
    """An option of the request model as an OpenAPI query parameter."""
    if option["control"] == "flag":
        schema: dict[str, Any] = {"type": "boolean", "default": False}
    else:
        schema = {"type": "string"}
        if option["default"]:
            schema["default"] = option["default"]
        if "choices" in option:
            schema["enum"] = option["choices"]
    return {"name": option["name"], "in": "query", "schema": schema, "description": option["help"]}


_PARAMETERS = [_parameter(option) for option in describe()["options"]]
_ERROR = {"content": {"application/json": {"schema": {
    "type": "object", "properties": {"error": {"type": "string"}, "message": {"type": "string"}}}}}}


def _error_responses(described: list[tuple[int, str]]) -> dict[int, dict[str, Any]]:
    """An endpoint's documented failures, each answered with the service's JSON error."""
    return {status: {"description": text, **_ERROR} for status, text in described}


def create_app(config: Settings) -> FastAPI:
    config = config.resolved()  # the one place: what is left open is chosen here, once
    pool = Pool(config)
    token = config.token.encode() if config.token else None

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        await pool.start()
        if config.on_ready:
            config.on_ready()
        try:
            yield
        finally:
            await pool.stop()

    # FastAPI's own /docs would load Swagger UI from a public CDN into the origin where the page
    # keeps its token: the package's own page (static/docs.html) reads the OpenAPI description.
    app = _Service(
        title="portrait-main",
        summary="Takes the background out of portrait photographs.",
        version=version(),
        lifespan=lifespan,
        docs_url=None,
        redoc_url=None,
    )
    app.state.pool = pool
    app.state.settings = config
    app.guard = (config.browsers, Hosts.of(config.browsers, config.host), answer)
    app.add_middleware(Sending)  # the answers' bytes in the pool's bound until sent
    app.add_middleware(HeadAsGet)
    mask_access_log()

    @app.exception_handler(ServiceError)
    async def service_error(request: Request, error: ServiceError) -> JSONResponse:
        return answer(error)

    @app.exception_handler(StarletteHTTPException)
    async def http_error(request: Request, error: StarletteHTTPException) -> JSONResponse:
        kind = _HTTP_KINDS.get(error.status_code)
        return error_response(error.status_code, KINDS[kind].code if kind else "error", str(error.detail),
                              getattr(error, "headers", None))

    @app.exception_handler(RequestValidationError)
    async def validation_error(request: Request, error: RequestValidationError) -> JSONResponse:
        return answer(ServiceError("option", "; ".join(str(e.get("msg")) for e in error.errors())))

    @app.exception_handler(Exception)
    async def internal_error(request: Request, error: Exception) -> JSONResponse:
        if is_allocation_failure(error):
            log.error("out of memory: %s", error)
            return answer(out_of_memory())
        return answer(fault("internal error", error))

    def fault(what: str, error: BaseException | None = None) -> ServiceError:
        """A 500 whose answer gives only the id under which the log has what happened (and,
        for an exception here, its traceback)."""
        number = incident()
        log.error("%s [id %s]", what, number, exc_info=error)
        return ServiceError("internal", f"internal error; the service's log has it under id {number}",
                            {"X-Error-Id": number})

    def model_unavailable(what: str) -> ServiceError:
        """A model a request needs that the service cannot have (the ID photo's face models are
        looked for per request): the operator's to mend, so the answer gives its code and an id,
        and the log the model's name and the places it was looked for, which are the server's."""
        number = incident()
        log.error("model unavailable: %s [id %s]", what, number)
        return ServiceError("model", f"a model this request needs is not available to the service; its log says "
                                     f"which, under id {number}", {"X-Error-Id": number})

    def out_of_memory() -> ServiceError:
        return ServiceError("memory", "the service had no memory for this request; it may fit later",
                            {"Retry-After": str(pool.retry_after())})

    def authorise(request: Request) -> None:
        if token is None:
            return
        scheme, _, given = request.headers.get("authorization", "").partition(" ")
        if scheme.lower() != "bearer" or not hmac.compare_digest(given.strip().encode(), token):
            raise ServiceError("unauthorized", "a valid bearer token is needed: Authorization: Bearer <token>",
                               {"WWW-Authenticate": "Bearer"})

    def declared_length(request: Request) -> int:
        """The most bytes the body may have: its Content-Length, refused over the limit before
        any of it is read; a chunked body's, the limit."""
        limit = config.limits.max_bytes
        length = request.headers.get("content-length")
        if length is not None and length.isdigit():  # uvicorn has refused any other
            if int(length) > limit:
                raise ServiceError("too_many_bytes", f"the request has {length} bytes, over the limit of {limit}")
            return int(length)
        return limit if "transfer-encoding" in request.headers else 0

    def no_place(kind: str, client: str, what: str) -> ServiceError:
        if kind == "client_busy":
            message = f"{client or 'this address'} has its share of the {what} already; try again later"
        else:
            message = f"the {what} is full; try again later"
        return ServiceError(kind, message, {"Retry-After": str(pool.retry_after())})

    async def read_image(request: Request, fields: list[tuple[str, str]],
                         form: bool) -> tuple[bytes, list[tuple[str, str]]]:
        """The image and the option fields of the query and, for a form, of the form."""
        limit = config.limits.max_bytes
        bounded = Request(request.scope, _limited(request.receive, limit))
        try:
            async with asyncio.timeout(config.read_timeout):
                if form:
                    parsed = await bounded.form(max_files=1, max_fields=len(OPTIONS) + 1)
                    files = [v for v in parsed.values() if isinstance(v, UploadFile)]
                    if not files:
                        raise ServiceError("no_image", "the form has no file field with the image")
                    data = await files[0].read()
                    fields = fields + [(k, v) for k, v in parsed.multi_items() if isinstance(v, str)]
                    await parsed.close()
                else:  # any other type, curl's default form type too: the body is the image
                    data = await bounded.body()
        except _TooLarge:
            raise ServiceError("too_many_bytes", f"the request is over the limit of {limit} bytes") from None
        except ClientDisconnect:
            raise ServiceError("disconnected", "the client went away before the body was complete") from None
        except TimeoutError:
            raise ServiceError("timeout", f"the body took longer than {config.read_timeout:g} s to arrive") from None
        return data, fields

    async def work(request: Request, id_photo: bool) -> tuple[str, Any, Any]:
        """Admits the request, runs it on a worker and maps its failures: (kind, result, job).

        What the request's head tells is checked before any of its body is read, so that a
        refused request's body is never read, and a client that asked to be told first
        (Expect: 100-continue, which uvicorn answers at the first read) is told instead: the
        token, the query's options, the length. Its body is then received in an upload's
        place, under its deadline and the byte limit, and the request takes a place in the
        queue only once its body is complete and checked: a slow client holds no worker's place."""
        authorise(request)
        fields = list(request.query_params.multi_items())
        form = request.headers.get("content-type", "").split(";")[0].strip().lower() == "multipart/form-data"
        if form:
            parse_request(fields)  # the form's own fields are known once it is read
        else:
            check_fields(fields, id_photo)
        length = declared_length(request)
        client = request.client.host if request.client else ""
        refused = pool.admit_upload(client, length)
        if refused:
            raise no_place(refused, client, "uploads being received")
        try:
            data, fields = await read_image(request, fields, form)
            job = admit(data, fields, config.limits, config.worker.backend, id_photo, pool.memory_bound)
            refused = pool.admit(client)
            if refused:
                raise no_place(refused, client, "queue")
        finally:
            pool.release_upload(client, length)
        try:
            try:
                kind, result = await pool.run(data, job, _gone(request.receive))
            except ClientGone:
                raise ServiceError("disconnected", "the client went away before its request was worked on") from None
            except WorkerDied as error:
                raise ServiceError("worker_died", f"the worker died while it had this request ({error}); "
                                   "it has been replaced") from None
            except WorkerTimeout as error:
                raise ServiceError("worker_timeout", str(error)) from None
        finally:
            pool.release(client)
        if kind == "memory":
            log.error("worker out of memory: %s", result)
            raise out_of_memory()
        if kind == "model":
            raise model_unavailable(result)
        if kind != "ok":
            if KINDS[kind].status >= 500:  # a fault, not a refusal: its words are for the log alone
                raise fault(f"worker error: {result}")
            raise ServiceError(kind, result)
        return kind, result, job

    @app.post(
        "/v1/remove",
        summary="The photograph with its background taken out",
        openapi_extra={"requestBody": _REQUEST_BODY, "parameters": _PARAMETERS},
        response_class=Response,
        responses={
            200: {"description": "The cut-out, in the output format; its notices, when it has any (several "
                                 "people, a piece cut off by the edge, an unsure matte), as a JSON list of "
                                 "{kind, message} in X-Notices",
                  "content": {f.media_type: {"schema": {"type": "string", "format": "binary"}}
                              for f in FORMATS.values()}},
            **_error_responses([
                (400, "Damaged or truncated image"), (401, "Missing or wrong token"),
                (403, "From another origin's page that --cors-origins does not allow"), (408, "Body too slow"),
                (413, "Too many bytes or pixels"), (415, "Not an image"), (422, "Unknown or bad option"),
                (429, "This address holds its share of the uploads or of the queue; see Retry-After"),
                (502, "The worker died with the request"),
                (503, "Queue or uploads full, or no memory for the request now; see Retry-After"),
                (504, "The worker took too long")]),
        },
    )
    async def remove(request: Request) -> Response:
        _, (image, notices), job = await work(request, id_photo=False)
        headers = {"Content-Disposition": f'inline; filename="cutout.{job.format}"'}
        if notices:  # what a person should look at: "2 people found", a piece cut off by the edge, ...
            headers["X-Notices"] = json.dumps(notices, separators=(",", ":"))
        return Response(image, media_type=job.media_type, headers=headers)

    @app.post(
        "/v1/id-photo",
        summary="An ID photo to a standard: the head placed by the face, at the standard's size and DPI",
        openapi_extra={"requestBody": _REQUEST_BODY, "parameters": _PARAMETERS},
        response_class=Response,
        responses={
            200: {"description": "The ID photo (JPEG, or PNG), its report as JSON in X-Id-Photo-Report; with "
                                 "Accept: multipart/mixed, the photo and then the sheet as the parts of one answer; "
                                 "with Accept: application/json, the report, the photo and the sheet (base64, its "
                                 "sheet_media_type: an image's or application/pdf) as JSON. The photo alone, for a "
                                 "request with a sheet, names those two in its Link header",
                  "content": {"image/jpeg": {"schema": {"type": "string", "format": "binary"}},
                              "image/png": {"schema": {"type": "string", "format": "binary"}},
                              "multipart/mixed": {"schema": {"type": "string", "format": "binary"}},
                              "application/json": {"schema": {"type": "object"}}}},
            **_error_responses([
                (400, "Damaged or truncated image"), (401, "Missing or wrong token"),
                (403, "From another origin's page that --cors-origins does not allow"), (408, "Body too slow"),
                (413, "Too many bytes or pixels"), (415, "Not an image"),
                (422, "Unknown or bad option; no face or several (face_refused); over max_kb or, strict, a notice "
                      "(id_photo_refused)"),
                (429, "This address holds its share of the uploads or of the queue; see Retry-After"),
                (502, "The worker died with the request"),
                (503, "Queue or uploads full, or no memory now; see Retry-After"),
                (504, "The worker took too long")]),
        },
    )
    async def id_photo(request: Request) -> Response:
        _, (photo, sheet, report), job = await work(request, id_photo=True)
        wanted = id_photo_answer(request.headers.get("accept", ""))
        if wanted == "application/json":
            return JSONResponse({"report": report, "media_type": job.media_type,
                                 "photo": base64.b64encode(photo).decode(),
                                 "sheet": None if sheet is None else base64.b64encode(sheet).decode(),
                                 "sheet_media_type": None if sheet is None else job.sheet_media_type})
        headers = {"X-Id-Photo-Report": json.dumps(report, separators=(",", ":"))}
        if wanted == "multipart/mixed":
            parts = [(photo, job.media_type, f"id-photo.{job.format}")]
            if sheet is not None:
                parts.append((sheet, job.sheet_media_type, f"id-photo-sheet.{job.sheet_extension}"))
            body, boundary = multipart_mixed(parts)
            return Response(body, media_type=f'multipart/mixed; boundary="{boundary}"', headers=headers)
        if sheet is not None:
            # The photo alone, to a client that asked for no other answer: the sheet it asked
            # for is in the answers this link names.
            headers["Link"] = SHEET_LINK
        return Response(photo, media_type=job.media_type,
                        headers={"Content-Disposition": f'inline; filename="id-photo.{job.format}"', **headers})

    @app.get("/v1/options", summary="The options of /v1/remove, for a form to offer them")
    async def options() -> JSONResponse:
        return JSONResponse(describe())

    @app.get("/healthz", summary="Whether the service and its workers are up")
    async def healthz() -> JSONResponse:
        health = pool.health()
        alive = sum(w["alive"] for w in health["workers"])
        health["status"] = "ok" if alive == len(health["workers"]) else "degraded"
        return JSONResponse(health, status_code=200 if alive else 503)

    @app.get("/", include_in_schema=False)
    async def page() -> FileResponse:
        return FileResponse(str(STATIC / "index.html"), media_type="text/html")

    @app.get("/docs", include_in_schema=False)
    async def docs() -> FileResponse:
        return FileResponse(str(STATIC / "docs.html"), media_type="text/html")

    app.mount("/static", StaticFiles(directory=str(STATIC)), name="static")
    return app
