"""What portrait-main's command lines share (the photographs', `serve`'s, `models`'s): a usage
error as one line that says what is wrong and where the usage is, and --version (the installed
version, here below the layers that every command line is in).

The usage block argparse prints before each error is most of the screen for portrait-main,
and pushes the one line that helps out of sight: it is shown with --help alone."""

from __future__ import annotations

import argparse
import sys
from typing import NoReturn

from .errors import EXIT_USAGE


def version() -> str:
    """The installed distribution's version (portrait_cutout.version)."""
    from importlib import metadata

    try:
        return metadata.version("portrait-main")
    except metadata.PackageNotFoundError:  # run from a source tree that is not installed
        return "(not installed)"


def usage_line(prog: str, message: str) -> str:
    """A usage error as the command says it: `prog: error: message; run prog --help`. A
    message of several lines (a list of clashes) is whole already, and is left as it is."""
    if "\n" in message:
        return f"{prog}: error: {message}"
    return f"{prog}: error: {message}; run {prog} --help"


class CommandParser(argparse.ArgumentParser):
    """An ArgumentParser whose refusals are one line (usage_line) with exit status 2, and that
    has --version. Subparsers are of this class too (argparse makes them of their parent's)."""

    def __init__(self, *args, version: str | None = None, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        if version is not None:
            self.add_argument("--version", action="version", version=f"%(prog)s {version}",
                              help="print the version and exit")

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, usage_line(self.prog, message) + "\n")

    def refuse(self, message: str) -> int:
        """A usage error found after parsing, said as argparse's own are; its exit status."""
        print(usage_line(self.prog, message), file=sys.stderr)
        return EXIT_USAGE


__all__ = ["CommandParser", "usage_line", "version"]
