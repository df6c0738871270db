"""The background-removal service: `portrait-main serve`, an HTTP API and a web page on top of
Remover, with the work done in worker processes behind a bounded queue.

Needs the optional extra "server" (errors.install_hint gives the command).
"""

from __future__ import annotations

from collections.abc import Sequence


def main(argv: Sequence[str] | None = None) -> int:
    """`portrait-main serve ...`; argv without the word serve. Returns the exit status."""
    # Imported here so that the worker processes, which import this package, load no web stack.
    from .serve import main as serve

    return serve(argv)


__all__ = ["main"]
