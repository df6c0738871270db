"""The models: one catalogue (what each is, where it is found, how it is fed), one way to find
one, and fetching ahead of time and checking what is there.

    from portrait_cutout import models
    models.status()                 # every catalogued model and where it is found now
    models.fetch("modnet")          # into the Hugging Face cache, ahead of time
    models.verify()                 # the copies found, against the catalogue's checksums
    models.find("hf:OWNER/REPO/model.onnx")  # a model of one's own, checked before any photograph
"""

from __future__ import annotations

import os
from dataclasses import dataclass

from . import hub as hubs
from .catalogue import CATALOGUE, DEFAULT, MODELS, Hub, Model
from .contract import MATTING, Contract, ModelError
from .locate import FOLDER_VARIABLE, Located, catalogued, differs, find, find_catalogued, folder, places, ways

PathLike = str | os.PathLike[str]


@dataclass(frozen=True)
class Status:
    """A catalogued model and where it is found now: the first place it is looked for that
    holds a file (None: nowhere), and whether that file is the catalogue's."""

    model: Model
    where: str | None
    path: str | None
    problem: str | None = None  # why the file found is not the catalogue's (checked only by verify)


def status(models: PathLike | None = None, *, check: bool = False) -> list[Status]:
    """Every catalogued model and where it is found, without asking the Hub; `check`: each
    file found compared with the catalogue's size and SHA-256."""
    chosen = folder(models)
    rows = []
    for model in MODELS:
        row = Status(model, None, None)
        for where, path in places(model, chosen):
            if os.path.isfile(path):
                row = Status(model, where, path, differs(model, path) if check else None)
                break
        rows.append(row)
    return rows


def verify(models: PathLike | None = None) -> list[Status]:
    """status(check=True): what is found and whether each is the catalogue's file."""
    return status(models, check=True)


def fetch(*names: str, progress: bool = False, models: PathLike | None = None) -> list[str]:
    """The files of the models named (catalogued names, or hf:OWNER/REPO/FILE[@REVISION]), each
    fetched into the Hugging Face cache unless it is there already, and checked against its
    checksum (it is not loaded: whether it is a matting model is told when it is used); no
    names: every catalogued model that a hub serves. A copy in the cache that differs is
    fetched again. A catalogued model no hub serves is only looked for, in `models` (else
    $PORTRAIT_CUTOUT_MODELS) and beside the package."""
    wanted = list(names) or [model.name for model in MODELS if model.hub is not None]
    fetched = []
    for name in wanted:
        if hubs.is_hub(name):
            hub, known = hubs.parse(name), None
        else:
            known = catalogued(name)
            if known.hub is None:
                try:  # nothing to fetch if it is here already
                    fetched.append(find_catalogued(name, folder(models), download=False).path)
                    continue
                except ModelError:
                    raise ModelError(f"no hub is known to serve {name} ({known.file}); to provide it: "
                                     + ways(known)) from None
            hub = known.hub
        fetched.append(_fetch_one(hub, known, progress))
    return fetched


def _fetch_one(hub: Hub, known: Model | None, progress: bool) -> str:
    path = hubs.cached(hub)
    for force in (False, True):
        if path is None or force:
            path = hubs.download(hub, progress=progress, force=force)
        bad = differs(known, path) if known else \
            (f"{path} differs from the file the Hub serves" if hubs.matches_hub(path) is False else None)
        if not bad:
            return path
    raise ModelError(f"{hub.reference()} fetched again, and still {bad}: refused")


__all__ = ["CATALOGUE", "DEFAULT", "FOLDER_VARIABLE", "MATTING", "MODELS", "Contract", "Hub", "Located", "Model",
           "ModelError", "Status", "fetch", "find", "find_catalogued", "folder", "status", "verify"]
