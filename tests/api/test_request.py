"""The one request model through its three front-ends: the API's keywords (Remover), the
command's arguments (portrait-main, in process) and the service's fields (its admission, in
process). One table of requests: every front-end accepts or refuses each the same way, before
anything is decoded or run; each refusal names what to change, and with that change all three
accept. The wiring of each front-end to a real process is tested once per kind of exit in
test_cli.py and test_server.py."""

from __future__ import annotations

import importlib.util
from dataclasses import dataclass, field, fields, replace
from typing import Any

import cv2
import pytest

from conftest import photo, png_claiming
from portrait_cutout import Remover, limits, request as request_model
from portrait_cutout.batch import cli, plan
from portrait_cutout.runtime import resources
from portrait_cutout.batch.inputs import UsageError
from portrait_cutout.batch.worker import BatchRemover
from portrait_cutout.exact import ExactRemover
from portrait_cutout.idphoto import IdPhotoOptions
from portrait_cutout.batch.arguments import COMMAND
from portrait_cutout.remover import API
from portrait_cutout.request import RemoveOptions, Request, option_of
from portrait_cutout.server.options import SERVICE, Limits, ServiceError, admit, describe, parse_request

GIB = 1 << 30
HAS_OPENVINO = importlib.util.find_spec("openvino") is not None
HAS_PYMATTING = importlib.util.find_spec("pymatting") is not None


class Reached(BaseException):
    """The front-end got as far as decoding or running the model: it accepted the request.
    (Not an Exception: the command's worker reports those as the file's failure.)"""


@pytest.fixture(autouse=True)
def no_work(monkeypatch):
    """Every way into the work stops with Reached."""

    def reach(*args, **kwargs):
        raise Reached

    for owner, name in [(Remover, "render"), (Remover, "_cut"), (Remover, "_exact_remover"),
                        (Remover, "render_id_photo"), (Remover, "_id_photo_images"),
                        (ExactRemover, "write"), (request_model.codec, "imdecode")]:
        monkeypatch.setattr(owner, name, reach)


@dataclass(frozen=True)
class Case:
    options: dict[str, Any] = field(default_factory=dict)  # the API's keywords
    photo: tuple[str, int, int] = ("png", 64, 48)  # the input's format and the size its header gives
    output: str | None = None  # the result's file name (remove_file, -o); for the service, its format field
    backend: str = "auto"
    memory: int | None = None  # bytes available, where a case is about memory
    refused: str | None = None  # in every front-end's refusal; None: accepted
    fix: dict[str, Any] | None = None  # what the refusal says to change (an option's None: leave it out);
    # None for a refusal that no request can mend
    names_fix: bool = True  # the refusal spells the fix in its front-end's words


def fixed(case: Case) -> Case:
    assert case.fix is not None
    options = dict(case.options)
    changes = {}
    for name, value in case.fix.items():
        if name in ("output", "backend"):
            changes[name] = value
        elif value is None:
            options.pop(name)
        else:
            options[name] = value
    return replace(case, options=options, refused=None, fix=None, **changes)


CASES = [
    ("plain", Case()),
    ("id-photo", Case({"id_photo": "35x45mm"})),
    ("id-photo-every-option", Case({"id_photo": "us", "dpi": 600, "max_kb": 240, "sheet": "a6", "strict": True,
                                    "background": "#ddeeff"})),
    ("id-photo-transparent-png", Case({"id_photo": "eu", "background": "transparent"})),
    ("id-photo-of-a-webp", Case({"id_photo": "eu"}, photo=("webp", 64, 48))),
    ("dpi-without-id-photo", Case({"dpi": 600}, refused="applies to ID photos", fix={"dpi": None})),
    ("sheet-and-max-kb-without-id-photo", Case({"sheet": "a4", "max_kb": 50}, refused="apply to ID photos",
                                               fix={"sheet": None, "max_kb": None})),
    ("id-photo-with-size", Case({"id_photo": "eu", "size": (300, 400)}, refused="gives the standard's size",
                                fix={"size": None})),
    ("id-photo-with-mask-and-exact", Case({"id_photo": "eu", "mask": True, "exact": True},
                                          refused="gives the standard's size", fix={"mask": None, "exact": None})),
    ("id-photo-as-webp", Case({"id_photo": "eu", "format": "webp"}, refused="written as JPEG or PNG",
                              fix={"format": "jpg"})),
    ("id-photo-transparent-jpeg", Case({"id_photo": "eu", "background": "transparent", "format": "jpg"},
                                       refused="a transparent background needs PNG", fix={"format": "png"})),
    ("id-photo-max-kb-in-png", Case({"id_photo": "eu", "max_kb": 100, "format": "png"},
                                    refused="lowers a JPEG's quality", fix={"format": None}, names_fix=False)),
    ("id-photo-dpi-too-low", Case({"id_photo": "eu", "dpi": 60}, refused="must be a whole number from 72 to 1200",
                                  fix={"dpi": 300}, names_fix=False)),
    ("id-photo-max-kb-below-one", Case({"id_photo": "eu", "max_kb": 0.5}, refused="a number of KB, 1 or more",
                                       fix={"max_kb": 240}, names_fix=False)),
    ("id-photo-sheet-too-small", Case({"id_photo": "eu", "sheet": "20x20mm"}, refused="does not fit on a",
                                      fix={"sheet": "a6"}, names_fix=False)),
    ("id-photo-sheet-too-large-at-the-dpi", Case({"id_photo": "eu", "sheet": "600x600mm", "dpi": 1200},
                                                 refused="use a lower DPI", fix={"dpi": 300}, names_fix=False)),
    ("id-photo-pdf-sheet-with-its-margin", Case({"id_photo": "eu", "sheet": "a4", "sheet_format": "pdf",
                                                 "sheet_margin": 3})),
    ("sheet-margin-and-format-without-a-sheet", Case({"id_photo": "eu", "sheet_margin": 3, "sheet_format": "pdf"},
                                                     refused="apply to a print sheet",
                                                     fix={"sheet_margin": None, "sheet_format": None})),
    ("sheet-margin-without-id-photo", Case({"sheet_margin": 3}, refused="applies to ID photos",
                                           fix={"sheet_margin": None})),
    ("sheet-margin-too-wide-for-the-paper", Case({"id_photo": "eu", "sheet": "80x100mm", "sheet_margin": 25},
                                                 refused="does not fit on a", fix={"sheet_margin": 5},
                                                 names_fix=False)),
    ("sheet-margin-beyond-its-range", Case({"id_photo": "eu", "sheet": "a4", "sheet_margin": 31},
                                           refused="sheet_margin must be a number of mm from 0 to 30",
                                           fix={"sheet_margin": 5}, names_fix=False)),
    ("sheet-format-unknown", Case({"id_photo": "eu", "sheet": "a4", "sheet_format": "tiff"},
                                  refused="sheet_format must be one of jpg, png, pdf", fix={"sheet_format": "pdf"},
                                  names_fix=False)),
    ("upload", Case({"id_photo": "us-visa-online", "max_kb": 200})),
    ("upload-at-another-dpi", Case({"id_photo": "us-visa-online", "dpi": 600}, refused="is a digital upload of "
                                   "600x600 pixels", fix={"dpi": None})),
    ("upload-on-a-sheet", Case({"id_photo": "uk-online", "sheet": "4x6in"}, refused="not printed",
                               fix={"sheet": None})),
    ("upload-as-png", Case({"id_photo": "india-evisa", "format": "png"}, refused="its rule takes as a JPEG",
                           fix={"format": "jpg"})),
    ("upload-over-its-kb", Case({"id_photo": "us-visa-online", "max_kb": 500}, refused="at most 240 KB",
                                fix={"max_kb": None})),
    ("id-photo-of-a-photograph-over-the-limit", Case({"id_photo": "eu"}, photo=("png", 30000, 30000),
                                                     refused="more than the limit of 200 megapixels")),
    ("every-option-that-goes-together",
     Case({"size": (300, 400), "background": (10, 20, 30), "align": "top", "format": "webp"})),
    ("transparent-png", Case({"background": "transparent"})),
    ("transparent-jpeg-input", Case({"background": "transparent"}, photo=("jpg", 64, 48),
                                    refused="a transparent background needs PNG, WebP or TIFF output, not JPEG",
                                    fix={"format": "png"})),
    ("transparent-jpeg-format", Case({"background": "transparent", "format": "jpg"},
                                     refused="a transparent background needs PNG, WebP or TIFF output",
                                     fix={"format": "png"})),
    ("transparent-jpeg-file", Case({"background": "transparent"}, output="out.jpg",
                                   refused="a transparent background needs PNG, WebP or TIFF output",
                                   fix={"output": "out.png"})),
    ("transparent-mask-in-jpeg", Case({"background": "transparent", "mask": True}, photo=("jpg", 64, 48))),
    ("mask-in-gif", Case({"mask": True, "format": "gif"}, refused="a mask needs PNG, JPEG or WebP output, not GIF",
                         fix={"format": "png"})),
    ("unknown-file-format", Case(output="c7.txt", refused="unknown output format", fix={"output": "c7.png"})),
    ("exact", Case({"exact": True, "size": (300, 250), "format": "webp"})),
    ("exact-on-white-said", Case({"exact": True, "background": "white"})),
    ("exact-with-mask", Case({"exact": True, "mask": True}, refused="gives the class's own result",
                             fix={"mask": None})),
    ("exact-with-colour", Case({"exact": True, "background": "black"}, refused="gives the class's own result",
                               fix={"background": None})),
    ("exact-with-align", Case({"exact": True, "size": (300, 400), "align": "top"},
                              refused="gives the class's own result", fix={"align": None})),
    ("exact-with-refined-edges", Case({"exact": True, "refine_edges": True}, refused="gives the class's own result",
                                      fix={"exact": None} if HAS_PYMATTING else {"refine_edges": None})),
    ("quality-jpeg", Case({"quality": 80}, photo=("jpg", 64, 48))),
    ("lossless-webp", Case({"quality": "lossless", "format": "webp"})),
    ("lossless-png", Case({"quality": "lossless"})),  # PNG is lossless anyway
    ("lossless-jpeg", Case({"quality": "lossless"}, photo=("jpg", 64, 48), refused="JPEG has no lossless mode",
                           fix={"format": "png"})),
    ("lossless-jpeg-file", Case({"quality": "lossless"}, output="out.jpg", refused="JPEG has no lossless mode",
                                fix={"output": "out.webp"})),
    ("exact-with-quality", Case({"exact": True, "quality": 80}, photo=("jpg", 64, 48),
                                refused="gives the class's own result", fix={"quality": None})),
    ("refined-edges-with-mask", Case({"refine_edges": True, "mask": True}, refused="a mask has none",
                                     fix={"mask": None})),
    ("box-over-the-limit", Case({"size": (20000, 20000)}, refused="more than the limit of 200 megapixels",
                                fix={"size": (2000, 2000)}, names_fix=False)),
    ("longer-side-within-the-limit-as-fitted", Case({"size": 15000}, photo=("png", 6000, 4000))),  # 150 MP
    ("longer-side-over-the-limit-as-fitted", Case({"size": 20000}, photo=("png", 6000, 4000),  # 267 MP
                                                  refused="the result would be 20000 x 13333", fix={"size": 15000},
                                                  names_fix=False)),
    # The limit is the front-end's own setting, named in the refusal; no option of the request helps.
    ("photograph-over-the-limit", Case(photo=("png", 30000, 30000), refused="30000 x 30000 is 900 megapixels, "
                                       "more than the limit of 200 megapixels")),
    ("exact-box-over-the-memory", Case({"exact": True, "size": (6000, 6000)}, memory=24 * GIB,
                                       refused="would need about", fix={"size": (1200, 1600)}, names_fix=False)),
    ("large-photograph-over-the-memory", Case(photo=("png", 12000, 12000), memory=3 * GIB // 2,
                                              refused="12000 x 12000 would need about", fix={"size": 600},
                                              names_fix=False)),
]
if HAS_PYMATTING:
    CASES.append(("refined-edges", Case({"refine_edges": True, "size": (300, 400)})))
    CASES.append(("id-photo-refined-edges-as-it-is-anyway", Case({"id_photo": "eu", "refine_edges": True})))
if HAS_OPENVINO:
    CASES += [
        ("exact-on-openvino", Case({"exact": True}, backend="openvino", refused="runs the class's own ONNX Runtime",
                                   fix={"exact": None})),
        ("openvino", Case({"size": 300}, backend="openvino")),
    ]


def photograph(tmp_path, case: Case) -> Any:
    kind, width, height = case.photo
    path = tmp_path / f"photo.{kind}"
    if width * height > 10**6:  # a header that claims the size: nothing is decoded
        assert kind == "png"
        path.write_bytes(png_claiming(width, height))
    else:
        assert cv2.imwrite(str(path), photo(width, height))
    return path


@pytest.fixture(scope="module")
def removers(models):
    made: dict[str, Remover] = {}

    def get(backend: str) -> Remover:
        if backend not in made:
            made[backend] = Remover(models["ones"], backend=backend)
        return made[backend]

    return get


def via_api(case: Case, tmp_path, removers, capsys) -> str | None:
    remover = removers(case.backend)
    path = photograph(tmp_path, case)
    options = dict(case.options)
    standard = options.pop("id_photo", None)
    try:
        if standard is not None and case.output:
            remover.id_photo_file(path, tmp_path / case.output, standard, **options)
        elif standard is not None:
            remover.id_photo(path.read_bytes(), standard, **options)
        elif case.output:
            remover.remove_file(path, tmp_path / case.output, **options)
        else:
            remover.remove(path.read_bytes(), **options)
    except ValueError as error:
        return str(error)
    except Reached:
        return None
    raise AssertionError("neither refused nor at work")


def text(name: str, value: Any) -> str:
    """The option's value as the command's argument and the service's field spell it; a value
    that the API refuses as it stands (dpi=60), so that the text front-ends refuse it too."""
    try:
        return option_of(name).show(option_of(name).check(value))
    except ValueError:
        return str(value)


def arguments(options: dict[str, Any]) -> list[str]:
    args = []
    for name, value in options.items():
        flag = "--" + name.replace("_", "-")
        if option_of(name).control == "flag":
            args += [flag] if value else []
        else:
            args += [flag, text(name, value)]
    return args


def via_command(case: Case, tmp_path, models, capsys) -> str | None:
    path = photograph(tmp_path, case)
    argv = [str(path), "-o", str(tmp_path / (case.output or "out")), "--model", models["ones"],
            *arguments(case.options), *([] if case.backend == "auto" else ["--backend", case.backend])]
    try:
        args = cli.build_parser().parse_args(argv)
        batch = plan.prepare(args)
    except SystemExit:
        return capsys.readouterr().err.strip().splitlines()[-1]
    except UsageError as error:
        return str(error)
    # Accepted up front; each photograph's own refusals come in its worker, before it is decoded.
    job = batch.jobs[0]
    try:
        outcome = BatchRemover(batch.settings).process(job.source, job.target)
    except Reached:
        return None
    assert outcome.status == "failed", outcome
    return outcome.reason


def via_service(case: Case, tmp_path, models, capsys) -> str | None:
    data = photograph(tmp_path, case).read_bytes()
    fields = [(name, text(name, value)) for name, value in case.options.items()
              if option_of(name).control != "flag" or value]
    if case.output:
        fields.append(("format", case.output.rpartition(".")[2]))
    try:
        admit(data, fields, Limits(), case.backend, id_photo="id_photo" in case.options)
    except ServiceError as error:
        assert error.status in (413, 422), error.message
        return error.message
    return None


FRONT_ENDS = {"api": (via_api, API), "command": (via_command, COMMAND), "service": (via_service, SERVICE)}


@pytest.fixture
def run(tmp_path, models, removers, capsys, monkeypatch):
    def verdict(front_end: str, case: Case) -> str | None:
        # What this machine has free moves with the other work on it: each case says its own.
        memory = 64 * GIB if case.memory is None else case.memory
        monkeypatch.setattr(limits, "available_memory", lambda: memory)
        monkeypatch.setattr(resources, "available_memory", lambda: memory)
        function, _ = FRONT_ENDS[front_end]
        folder = tmp_path / front_end
        folder.mkdir(exist_ok=True)
        return function(case, folder, removers if front_end == "api" else models, capsys)

    return verdict


# The API makes an ID photo with Remover.id_photo (or id_photo_file), the standard its argument
# and the other options its keywords.
ROUTES = [pytest.param(front_end, case, id=f"{name}-{front_end}") for name, case in CASES for front_end in FRONT_ENDS]


@pytest.mark.parametrize("front_end, case", ROUTES)
def test_one_table_through_every_front_end(run, front_end, case):
    refusal = run(front_end, case)
    if case.refused is None:
        assert refusal is None, refusal
        return
    assert refusal is not None and case.refused in refusal, refusal
    if case.fix is None:
        return
    if case.names_fix:
        dialect = FRONT_ENDS[front_end][1]
        for name, value in case.fix.items():
            if name == "output":
                assert value.rpartition(".")[2] in refusal
            else:  # the value to give, or the option to leave out, in this front-end's words
                shown = case.options[name] if value is None else value
                assert dialect.spell(name, getattr(Request(**{name: shown}), name)) in refusal, refusal
    # What the refusal says to do is accepted, by every front-end.
    assert run(front_end, fixed(case)) is None


# -- the text grammar: the command's arguments and the service's fields ------------------------

class Refused(str):
    """A fragment of the refusal."""


GRAMMAR = [
    # option, text, the value it gives, or Refused
    ("size", "600x800", (600, 800)),
    ("size", " 600 X 800 ", (600, 800)),
    ("size", "1024", 1024),
    ("size", "0x5", Refused("sizes must be positive")),
    ("size", "wide", Refused("expected WxH or N")),
    ("size", "10x", Refused("expected WxH or N")),
    ("size", "\u0663\u0660\u0660", Refused("expected WxH or N")),  # Arabic-Indic digits
    ("size", "3\uff10\uff10", Refused("expected WxH or N")),  # full-width digits
    ("size", "1234567890", Refused("expected WxH or N")),
    ("background", "transparent", request_model.Background(None)),
    ("background", "#336699", request_model.Background((0x33, 0x66, 0x99))),
    ("background", "#FFF", request_model.WHITE),
    ("background", "Navy", request_model.Background((0, 0, 128))),
    ("background", "chartreuse", Refused("unknown background")),
    ("background", "#12345", Refused("unknown background")),
    ("align", "top", "top"),
    ("align", "left", Refused("expected one of auto, center, bottom, top")),
    ("format", "PNG", "png"),
    ("format", ".jpeg", "jpeg"),
    ("format", "doc", Refused("unknown output format 'doc'")),
    ("format", "exr", Refused("unknown output format")),
    ("id_photo", "EU", "eu"),
    ("id_photo", "icao", "icao"),
    ("id_photo", "35x45mm", "35x45mm"),
    ("id_photo", "2x2in", "2x2in"),
    ("id_photo", "passport", Refused("unknown ID-photo standard 'passport'")),
    ("id_photo", "1x1mm", Refused("not between 5 and 300 mm")),
    ("dpi", "600", 600),
    ("dpi", "30", Refused("from 72 to 1200")),
    ("dpi", "3e2", Refused("expected a whole number of dots per inch")),
    ("max_kb", "240", 240.0),
    ("max_kb", "0.5", Refused("1 or more")),
    ("max_kb", "lots", Refused("expected a number of KB")),
    ("sheet", "A6", "a6"),
    ("sheet", "4x6in", "4x6in"),
    ("sheet", "poster", Refused("sheet")),
    ("sheet_margin", "3", 3.0),
    ("sheet_margin", " 4.5 mm ", 4.5),
    ("sheet_margin", "0", 0.0),
    ("sheet_margin", "-1", Refused("expected a number of mm")),
    ("sheet_margin", "45", Refused("from 0 to 30")),
    ("sheet_format", "PDF", "pdf"),
    ("sheet_format", ".jpeg", "jpg"),
    ("sheet_format", "gif", Refused("must be one of jpg, png, pdf")),
    ("id_photo", "DS-160", "ds-160"),
    ("id_photo", "china", "china"),
    ("quality", "90", 90),
    ("quality", " LossLess ", "lossless"),
    ("quality", "", None),
    ("quality", "0", Refused("from 1 to 100")),
    ("quality", "101", Refused("from 1 to 100")),
    ("quality", "high", Refused("expected a whole number from 1 to 100, or lossless")),
    ("quality", "9\uff10", Refused("expected a whole number")),  # full-width digit
    ("quality", "85.5", Refused("expected a whole number")),
]


def command_value(name, text, tmp_path, capsys):
    argv = ["photo.png", "-o", str(tmp_path / "out"), "--" + name.replace("_", "-"), text]
    try:
        return getattr(cli.build_parser().parse_args(argv), name)
    except SystemExit:
        return Refused(capsys.readouterr().err.strip().splitlines()[-1])


def service_value(name, text):
    try:
        return getattr(parse_request([(name, text)]), name)
    except ServiceError as error:
        assert error.status == 422
        return Refused(error.message)


def api_value(name, text):
    try:
        return getattr(Request(**{name: text}), name)
    except ValueError as error:
        return Refused(str(error))


@pytest.mark.parametrize("name, text, expected", GRAMMAR, ids=[f"{n}={t!r}" for n, t, _ in GRAMMAR])
def test_one_text_grammar_for_every_front_end(name, text, expected, tmp_path, capsys):
    # The API takes the same text where a keyword is given as a string ("600x800", "90").
    for got in (command_value(name, text, tmp_path, capsys), service_value(name, text), api_value(name, text)):
        if isinstance(expected, Refused):
            assert isinstance(got, str) and expected in got, got
        else:
            assert got == expected


@pytest.mark.parametrize("text, value", [("true", True), ("1", True), ("ON", True), ("no", False), ("", False),
                                         ("perhaps", "expected true or false")])
def test_flags_in_fields(text, value):
    # The command's flags are there or not; the service's fields and the page's say which.
    got = service_value("mask", text)
    assert got == value if isinstance(value, bool) else isinstance(got, Refused) and value in got


@pytest.mark.parametrize(
    "options, message",
    [
        ({"size": True}, "size must be"),
        ({"size": (0, 10)}, "size must be"),
        ({"size": "600 by 800"}, "expected WxH or N in whole pixels, such as 600x800"),
        ({"size": b"600x800"}, "size must be"),  # text is a str
        ({"background": (1, 2, 300)}, "in 0..255"),
        ({"align": "left"}, "align: expected one of auto, center, bottom, top, got 'left'"),
        ({"mask": 1}, "mask: expected True or False"),
        ({"format": "xyz"}, "unknown output format 'xyz'"),
        ({"quality": 0}, "quality must be a whole number from 1 to 100"),
        ({"quality": True}, "quality must be"),
        ({"quality": 90.0}, "quality must be"),
        ({"quality": "best"}, "quality: expected a whole number from 1 to 100, or lossless"),
        ({"dpi": "600"}, "applies to ID photos"),  # read as 600, and refused as dpi=600 is
    ],
    ids=["bool-size", "zero-size", "text-size-misspelt", "bytes-size", "colour-out-of-range", "bad-align", "int-flag", "bad-format",
         "zero-quality", "bool-quality", "float-quality", "word-quality", "text-dpi-without-id-photo"],
)
def test_python_values_the_api_refuses(removers, options, message):
    with pytest.raises(ValueError, match=message):
        removers("auto").remove(cv2.imencode(".png", photo(8, 8))[1].tobytes(), **options)


CALLS = {  # each function that takes the options, called with a misspelt one
    "remove": lambda remover, path, tmp: remover.remove(path.read_bytes(), sise=600),
    "remove_file": lambda remover, path, tmp: remover.remove_file(path, tmp / "out.png", sise=600),
    "cutout": lambda remover, path, tmp: remover.cutout(cv2.imread(str(path)), sise=600),
    "id_photo": lambda remover, path, tmp: remover.id_photo(path.read_bytes(), "eu", dip=600),
    "id_photo_file": lambda remover, path, tmp: remover.id_photo_file(path, tmp / "id.jpg", "eu", dip=600),
}


@pytest.mark.parametrize("called", list(CALLS))
def test_an_unknown_keyword_names_the_function_called_and_its_options(removers, tmp_path, called):
    with pytest.raises(TypeError) as caught:
        CALLS[called](removers("auto"), photograph(tmp_path, Case()), tmp_path)
    message = str(caught.value)
    misspelt = "dip" if called.startswith("id_photo") else "sise"
    assert message.startswith(f"{called}() got an unexpected keyword argument '{misspelt}'; the options are "), message
    listed = message.rpartition("the options are ")[2].split(", ")
    if called.startswith("id_photo"):  # those an ID photo takes
        assert listed == list(IdPhotoOptions.__annotations__) and "dpi" in listed and "size" not in listed
    else:
        assert listed == [f.name for f in fields(Request)]
    assert "Request" not in message


def test_unknown_and_repeated_options(removers, tmp_path, capsys):
    with pytest.raises(TypeError, match="remove\\(\\) got an unexpected keyword argument 'colour'"):
        removers("auto").remove(b"", colour="red")
    assert "unrecognized arguments: --colour" in command_value("colour", "red", tmp_path, capsys)
    assert "unknown option 'colour'; the options are size, background" in service_value("colour", "red")
    with pytest.raises(ServiceError, match="given more than once"):
        parse_request([("size", "10"), ("size", "20")])


@pytest.mark.parametrize("name, remove_file", [("disagree.jpg", False), ("disagree.jpg", True)],
                         ids=["command", "remove_file"])
def test_a_format_that_disagrees_with_the_file_name(tmp_path, removers, models, capsys, name, remove_file):
    case = Case({"format": "png"}, output=name)
    refusal = (via_api if remove_file else via_command)(case, tmp_path, removers if remove_file else models, capsys)
    assert "disagrees with the name" in refusal and "end the name with .png" in refusal


# -- adding an option -----------------------------------------------------------------------


@pytest.mark.parametrize("front_end, words", [("api", "call Remover.id_photo"), ("service", "POST the photograph to /v1/id-photo")])
def test_an_id_photo_asked_where_cut_outs_are_made_says_where(tmp_path, removers, front_end, words):
    if front_end == "api":
        with pytest.raises(ValueError, match=words):
            removers("auto").remove(photograph(tmp_path, Case()).read_bytes(), id_photo="eu")
    else:
        with pytest.raises(ServiceError, match=words):
            admit(photograph(tmp_path, Case()).read_bytes(), [("id_photo", "eu")], Limits())


def test_the_typed_options_are_the_requests_fields():
    assert list(RemoveOptions.__annotations__) == [f.name for f in fields(Request)]


def test_each_option_reads_back_what_it_shows():
    request = Request(size=(300, 400), background="#123456", align="bottom", mask=True, format="webp", exact=False,
                      refine_edges=True, quality=70)
    assert Request.parse(request.fields()) == request
    request = Request(id_photo="2x2in", dpi=600, max_kb=99.5, sheet="4x6in", strict=True)
    assert Request.parse(request.fields()) == request
    assert Request.parse(Request(quality="lossless").fields()) == Request(quality="lossless")
    assert Request.parse([]) == Request()


def test_the_page_gets_every_option_from_the_service():
    described = describe()
    assert [o["name"] for o in described["options"]] == [f.name for f in fields(Request)]
    choices = {o["name"]: o.get("choices") for o in described["options"]}
    assert choices["align"] == list(request_model.ALIGNS) and "webp" in choices["format"]
    assert described["media_types"]["image/jpeg"] == "jpg"
