"""portrait-main models: the catalogue listed with where each model is found, models fetched
ahead of time (for images and machines that will be offline), and the copies found checked."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence

from ..commandline import CommandParser, version
from ..errors import EXIT_FAILED, EXIT_OK, KINDS
from . import MODELS, ModelError, Status, fetch, status, verify
from .locate import FOLDER_VARIABLE, MODELS_HELP

PROG = "portrait-main models"


def build_parser() -> CommandParser:
    parser = CommandParser(
        prog=PROG, version=version(),
        description="The models portrait-main knows, and where each is found: a folder named by --models or "
                    f"${FOLDER_VARIABLE}, the copy installed beside the package, or the Hugging Face cache.",
    )
    parser.add_argument("--models", metavar="DIR", help=MODELS_HELP)
    actions = parser.add_subparsers(dest="action", metavar="ACTION")
    listing = actions.add_parser("list", help="every model, its purpose, size, licence and where it is found "
                                              "(the default)")
    listing.add_argument("--json", action="store_true", help="as JSON, one object per model")
    getting = actions.add_parser("fetch", help="download models into the Hugging Face cache ahead of time")
    getting.add_argument("names", nargs="*", metavar="NAME",
                         help="catalogued names or hf:OWNER/REPO/FILE[@REVISION] (default: every model a hub serves)")
    getting.add_argument("--quiet", action="store_true", help="no progress bar")
    checking = actions.add_parser("verify", help="check each model found against the catalogue's size and SHA-256")
    checking.add_argument("--json", action="store_true", help="as JSON, one object per model")
    for sub in (listing, getting, checking):
        sub.add_argument("--models", metavar="DIR", default=argparse.SUPPRESS, help=MODELS_HELP)
    return parser


def megabytes(size: int) -> str:
    return f"{size / 1e6:.1f} MB" if size >= 1e6 else f"{size / 1e3:.0f} kB"


def _row(row: Status) -> dict[str, object]:
    model = row.model
    found: dict[str, object] = {"name": model.name, "purpose": model.purpose, "file": model.file, "size": model.size,
                                "licence": model.licence, "sha256": model.sha256,
                                "hub": model.hub.reference() if model.hub else None,
                                "where": row.where, "path": row.path}
    if row.path is not None and row.problem is not None:
        found["problem"] = row.problem
    return found


def _table(rows: list[Status], checked: bool) -> str:
    lines = [("NAME", "PURPOSE", "SIZE", "LICENCE", "FOUND")]
    for row in rows:
        if row.path is None:
            found = "not found"
        else:
            found = f"{row.where}: {row.path}"
            if checked:
                found = f"{'differs' if row.problem else 'ok'} ({found})"
        lines.append((row.model.name, row.model.purpose, megabytes(row.model.size), row.model.licence, found))
    widths = [max(len(line[i]) for line in lines) for i in range(4)]
    return "\n".join("  ".join(cell.ljust(width) for cell, width in zip(line, widths)) + "  " + line[4]
                     for line in lines)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    argv = list(sys.argv[2:] if argv is None else argv)
    if any(arg in ("-o", "--output") or arg.startswith("--output=") for arg in argv):
        return parser.refuse("'models' is this command; to cut out the photographs of a folder named models, "
                             "write ./models")
    args = parser.parse_args(argv)
    action = args.action or "list"
    try:
        if action == "fetch":
            names = args.names or [model.name for model in MODELS if model.hub is not None]
            if not names:
                print(f"{PROG}: nothing to fetch: no hub is known to serve the catalogue's models; name a model "
                      "(hf:OWNER/REPO/FILE), or see where each is found with portrait-main models", file=sys.stderr)
            for name, path in zip(names, fetch(*names, progress=not args.quiet, models=args.models)):
                print(f"{name}: {path}")
            return EXIT_OK
        checked = action == "verify"
        rows = verify(args.models) if checked else status(args.models)
    except ModelError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return KINDS["model"].exit_code
    if getattr(args, "json", False):
        print(json.dumps([_row(row) for row in rows], indent=2))
    else:
        print(_table(rows, checked))
        for row in rows:
            if checked and row.problem:
                print(f"{PROG}: {row.problem}", file=sys.stderr)
    return EXIT_FAILED if checked and any(row.problem for row in rows) else EXIT_OK


__all__ = ["build_parser", "main"]
