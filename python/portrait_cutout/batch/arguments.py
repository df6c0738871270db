"""The request's options as the command's arguments, and the command's words for them in its
refusals (--size 600x800, --refine-edges)."""

from __future__ import annotations

import argparse
from collections.abc import Callable
from dataclasses import fields
from typing import Any

from portrait_cutout.request import UNSET, Dialect, Request, option_of


def _spell(name: str, value: Any = UNSET) -> str:
    flag = "--" + name.replace("_", "-")
    if value is UNSET or option_of(name).control == "flag":
        return flag
    return f"{flag} {option_of(name).show(value)}"


COMMAND = Dialect(_spell, "leave out --backend openvino (or --exact)",
                  " (or, for a folder of that name, create it first or end the name with /)")


def _argument_type(parse: Callable[[str], Any]) -> Callable[[str], Any]:
    def convert(text: str) -> Any:
        try:
            return parse(text)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None

    return convert


def add_arguments(parser: argparse.ArgumentParser | argparse._ArgumentGroup) -> None:
    """The request's options as the command's arguments (--size, --background, ..., --refine-edges)."""
    for f in fields(Request):
        o = option_of(f.name)
        flag = "--" + f.name.replace("_", "-")
        if o.control == "flag":
            parser.add_argument(flag, dest=f.name, action="store_true", help=o.help)
        else:
            parser.add_argument(flag, dest=f.name, type=_argument_type(o.parse), default=f.default,
                                metavar=o.metavar, help=o.help)


def from_arguments(args: argparse.Namespace) -> Request:
    """The Request that the command's arguments (as add_arguments made them) ask for."""
    return Request(**{f.name: getattr(args, f.name) for f in fields(Request)})


__all__ = ["COMMAND", "add_arguments", "from_arguments"]
