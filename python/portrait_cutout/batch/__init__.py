"""portrait-main: takes the background out of folders of portrait photographs.

The command runs the cut-out pipeline (or, with --exact, the class) over many files, in worker
processes when asked, with progress, per-file error reports and atomic writes. `portrait-main serve` runs the HTTP service;
`portrait-main models` lists, fetches and checks the models; `portrait-main completion` writes
a shell's completion script.
"""

import argparse
import sys

from portrait_cutout.runtime import signals

from . import cli


def main(argv=None):
    """The command; without argv, this process's command line, whose signals it then keeps
    to the process's end (caught on the package's first line already when the process was
    started as the command: portrait_cutout.runtime.signals)."""
    if argv is None:
        signals.catch()
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["serve"]:
        from portrait_cutout.server import main as serve

        return serve(argv[1:])
    if argv[:1] == ["models"]:
        from portrait_cutout.models.command import main as models

        return models(argv[1:])
    if argv[:1] == ["completion"]:
        return write_completion(argv[1:])
    return cli.main(argv)


def parsers() -> dict[str, argparse.ArgumentParser]:
    """Each command line's parser, by the word that starts it ("" for the photographs')."""
    from portrait_cutout.models.command import build_parser as models
    from portrait_cutout.server.serve import build_parser as serve

    from .completion import build_parser as completion

    return {"": cli.build_parser(), "serve": serve(), "models": models(), "completion": completion()}


def write_completion(argv: list[str]) -> int:
    """`portrait-main completion bash|zsh`: the script on standard output."""
    from portrait_cutout import version

    from .completion import build_parser, script

    args = build_parser().parse_args(argv)
    sys.stdout.write(script(args.shell, parsers(), version()))
    return 0


__all__ = ["main"]
