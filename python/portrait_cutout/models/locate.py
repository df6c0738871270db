"""Finding a model, one way for every front-end: a path the caller gives; a folder the user
chooses (--models, $PORTRAIT_CUTOUT_MODELS); the copy installed beside the package; the
Hugging Face cache; a download from the Hub. A file found under a catalogued name is checked
against the catalogue's SHA-256, and one that differs is refused, never run."""

from __future__ import annotations

import importlib.util
import os
from collections.abc import Sequence
from dataclasses import dataclass

from .catalogue import CATALOGUE, DEFAULT, MATTING_PURPOSE, Model
from .contract import Contract, ModelError, fitted, ports_of, read_description
from . import hub as hubs

FOLDER_VARIABLE = "PORTRAIT_CUTOUT_MODELS"
# The command's and the service's words for --model and --models.
MODEL_HELP = ("the matting model: an ONNX file, hf:OWNER/REPO/FILE[@REVISION] on the Hugging Face Hub, or a name "
              "from the catalogue (default: modnet; see portrait-main models)")
MODELS_HELP = (f"a folder holding the models under their own names (modnet.onnx; for ID photos the face models too), "
               f"looked in first (default: ${FOLDER_VARIABLE}; see portrait-main models)")


@dataclass(frozen=True)
class Located:
    """A model file ready to load, and how to feed it. Picklable: a front-end finds the model
    once and hands this to its workers, which then neither search nor check again."""

    path: str
    contract: Contract
    where: str  # "given", "folder", "installed", "hub cache", "downloaded"
    name: str | None = None  # the catalogue's name, when it is a catalogued model

    @property
    def catalogued(self) -> Model | None:
        return CATALOGUE.get(self.name) if self.name else None


def folder(setting: str | os.PathLike[str] | None = None) -> str | None:
    """The models folder the user chose: `setting`, else $PORTRAIT_CUTOUT_MODELS; None: none."""
    if setting:
        return os.fspath(setting)
    return os.environ.get(FOLDER_VARIABLE) or None


def installed_path(model: Model) -> str | None:
    """Where a source install puts `model` (None when the package cannot tell): the matting
    model beside the extension module, as the class's own default is; the face models inside
    portrait_cutout.idphoto."""
    if model.installed == "module":
        module = importlib.util.find_spec("portrait_main")
        if module is None or not module.origin:
            return None
        return os.path.join(os.path.dirname(os.path.abspath(module.origin)), model.file)
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(package, "idphoto", "models", model.file)


def catalogued(name: str, purpose: str | None = None) -> Model:
    model = CATALOGUE.get(name)
    if model is None:
        raise ModelError(f"no model {name!r} in the catalogue; it has {', '.join(CATALOGUE)}")
    if purpose is not None and model.purpose != purpose:
        raise ModelError(f"{name} is a {model.purpose} model, not a {purpose} one")
    return model


def places(model: Model, chosen: str | None) -> list[tuple[str, str]]:
    """Where `model` may be, in the order it is looked for, without asking the Hub:
    (where, path) pairs; the Hub's cache only when the file is there."""
    found = []
    if chosen:
        found.append(("folder", os.path.join(os.path.abspath(chosen), model.file)))
    installed = installed_path(model)
    if installed:
        found.append(("installed", installed))
    if model.hub is not None:
        cached = hubs.cached(model.hub)
        if cached:
            found.append(("hub cache", cached))
    return found


def differs(model: Model, path: str) -> str | None:
    """Why the file at `path` is not the catalogue's `model`; None when it is."""
    size = os.path.getsize(path)
    if size != model.size:
        return f"{path} is {size:,} bytes, not the {model.size:,} bytes of the catalogue's {model.name}"
    digest = hubs.sha256_of(path)
    if digest != model.sha256:
        return f"{path} has SHA-256 {digest}, not the catalogue's {model.sha256} for {model.name}"
    return None


def _checked(model: Model, where: str, path: str) -> Located:
    problem = differs(model, path)
    if problem:
        again = "fetch or copy it again" if model.hub is not None else "copy it again"
        own = (", or give a model of your own by its path (--model PATH, or model=PATH)"
               if model.purpose == MATTING_PURPOSE else "")
        raise ModelError(f"{problem}: refused. A damaged or other file: {again}{own}")
    return Located(path, model.contract, where, model.name)


def ways(model: Model) -> str:
    """The three ways to provide `model`, for a message."""
    fetch = (f"fetch it from the Hub ahead of time (portrait-main models fetch {model.name}, or "
             f"portrait_cutout.models.fetch({model.name!r}))" if model.hub is not None else
             "install the package from a source checkout (pip install .), which puts it beside the package")
    # --model names the matting model alone: the face models come from the folder or the install.
    path = "give the file's path (--model PATH, or model=PATH); " if model.purpose == MATTING_PURPOSE else ""
    return f"put {model.file} in a folder and name that folder (--models DIR, or ${FOLDER_VARIABLE}); {path}or {fetch}"


def find_catalogued(name: str, chosen: str | None = None, *, download: bool = True, progress: bool = False,
                    purpose: str | None = None) -> Located:
    """The catalogued model `name`, found in order; ModelError naming what was tried and how
    to provide it when it is nowhere."""
    model = catalogued(name, purpose)
    chosen = folder(chosen)
    tried = []
    for where, path in places(model, chosen):
        if os.path.isfile(path):
            return _checked(model, where, path)
        tried.append(path)
    if model.hub is not None:
        if download and not hubs.offline():
            return _checked(model, "downloaded", hubs.download(model.hub, progress=progress))
        tried.append(f"{model.hub.reference()} in the Hub's cache ({hubs.cache_folder()}; HF_HUB_OFFLINE is set)"
                     if download else f"{model.hub.reference()} in the Hub's cache")
    elif not chosen:
        tried.append(f"no models folder (${FOLDER_VARIABLE} is not set)")
    raise ModelError(f"the {model.purpose} model {name} was not found (tried {'; '.join(tried)}). "
                     f"To provide it: {ways(model)}")


def find_all(names: Sequence[str], chosen: str | None = None, *, download: bool = True,
             progress: bool = False) -> dict[str, Located]:
    """Each catalogued model of `names` (the face models an ID photo needs), found in order;
    one ModelError that names every one missing, when any is."""
    found, missing = {}, []
    for name in names:
        try:
            found[name] = find_catalogued(name, chosen, download=download, progress=progress)
        except ModelError as error:
            if "was not found" not in error.message:
                raise  # a file that differs, a hub that refuses: said as it is
            missing.append(CATALOGUE[name])
    if not missing:
        return found
    if len(missing) == 1:
        return {**found, **{missing[0].name: find_catalogued(missing[0].name, chosen, download=download)}}
    files = ", ".join(model.file for model in missing)
    place = f"the folder {folder(chosen)}" if folder(chosen) else f"a models folder (--models DIR, or ${FOLDER_VARIABLE})"
    raise ModelError(f"{len(missing)} models were not found: {', '.join(m.name for m in missing)}. To provide them: "
                     f"put {files} in {place}, or install the package from a source checkout (pip install .), "
                     "which puts them beside the package")


def identify(path: str, where: str, shown: str | None = None) -> Located:
    """A model file of the caller's own: a catalogued model if its checksum says so and no
    description beside it says otherwise; else its contract from what the file declares and
    what its description adds. ModelError, before any photograph, when it is no matting model
    (named as `shown`, else by its path)."""
    described = read_description(path)
    if not described and os.path.getsize(path) in {m.size for m in CATALOGUE.values()}:
        digest = hubs.sha256_of(path)
        for model in CATALOGUE.values():
            if model.sha256 == digest:
                if model.purpose != MATTING_PURPOSE:
                    raise ModelError(f"{path} is the catalogue's {model.name}, a {model.purpose} model, not a matting one")
                return Located(path, model.contract, where, model.name)
    ports = ports_of(path)
    return Located(path, fitted(shown or path, ports.inputs, ports.outputs, described), where)


def from_hub(named: str, *, download: bool = True, progress: bool = False) -> Located:
    """A model named hf:OWNER/REPO/FILE[@REVISION]: from the Hub's cache, else fetched; checked
    against the checksum the Hub gives it, then identified as any file of one's own."""
    hub = hubs.parse(named)
    path = hubs.cached(hub)
    where = "hub cache"
    if path is None:
        if not download:
            raise ModelError(f"{named} is not in the Hub's cache ({hubs.cache_folder()})")
        path, where = hubs.download(hub, progress=progress), "downloaded"
    if hubs.matches_hub(path) is False:
        raise ModelError(f"{path}: the cached copy of {named} differs from the file the Hub serves: refused. "
                         f"Fetch it again (portrait-main models fetch {named})")
    return identify(path, where, named)


def find(model: str | os.PathLike[str] | Located | None = None, models: str | os.PathLike[str] | None = None, *,
         download: bool = True, progress: bool = False) -> Located:
    """The matting model to load: `model` as a path, "hf:OWNER/REPO/FILE[@REVISION]", a
    catalogued name, or None for the default; `models`: the folder the user chose (else
    $PORTRAIT_CUTOUT_MODELS). ModelError saying what was tried when it cannot be had."""
    if isinstance(model, Located):
        return model
    if not model:
        return find_catalogued(DEFAULT, os.fspath(models) if models else None, download=download, progress=progress,
                               purpose=MATTING_PURPOSE)
    named = os.fspath(model)
    if hubs.is_hub(named):
        return from_hub(named, download=download, progress=progress)
    if named in CATALOGUE and not os.path.exists(named):
        return find_catalogued(named, os.fspath(models) if models else None, download=download, progress=progress,
                               purpose=MATTING_PURPOSE)
    if not os.path.isfile(named):
        what = ("a folder, not a model file (a folder of models is --models DIR, or models=DIR)" if os.path.isdir(named)
                else "no such file")
        raise ModelError(f"{named}: {what}; --model takes an ONNX file, hf:OWNER/REPO/FILE, or one of the catalogue's "
                         f"names ({', '.join(n for n, m in CATALOGUE.items() if m.purpose == MATTING_PURPOSE)})")
    return identify(named, "given")


__all__ = ["FOLDER_VARIABLE", "MODELS_HELP", "MODEL_HELP", "Located", "catalogued", "differs", "find", "find_all", "find_catalogued", "folder", "from_hub",
           "identify", "installed_path", "places", "ways"]
