"""Models on the Hugging Face Hub: "hf:OWNER/REPO/FILE[@REVISION]" read, a file looked up in the
Hub's cache, fetched with the standard client, and checked against the checksum the Hub gives
it (its cache names each file by it) or the catalogue's."""

from __future__ import annotations

import hashlib
import os
import re
import sys
import threading
from typing import Any

from .catalogue import Hub
from .contract import ModelError

PREFIX = "hf:"
_NAMED = re.compile(r"hf:(?P<repo>[\w.-]+/[\w.-]+)/(?P<file>[^@]+?)(?:@(?P<revision>[\w./-]+))?")
INSTALL = "pip install huggingface_hub"


def is_hub(named: object) -> bool:
    return isinstance(named, str) and named.startswith(PREFIX)


def parse(named: str) -> Hub:
    """ModelError when `named` is not "hf:OWNER/REPO/FILE[@REVISION]"."""
    found = _NAMED.fullmatch(named)
    if found is None or ".." in found["file"].split("/") or found["file"].startswith("/"):
        raise ModelError(f"{named!r} is not a model on the Hub: write hf:OWNER/REPO/FILE or hf:OWNER/REPO/FILE@REVISION "
                         "(for example hf:OWNER/REPO/onnx/model.onnx@main)")
    return Hub(found["repo"], found["file"], found["revision"] or "main")


def offline() -> bool:
    """$HF_HUB_OFFLINE, read at each call (the client reads it once, at its import)."""
    return os.environ.get("HF_HUB_OFFLINE", "").strip().lower() in ("1", "on", "yes", "true")


def cache_folder() -> str:
    """The Hub's cache as the client finds it ($HF_HUB_CACHE, else $HF_HOME/hub, else
    ~/.cache/huggingface/hub), read at each call."""
    if os.environ.get("HF_HUB_CACHE"):
        return os.environ["HF_HUB_CACHE"]
    home = os.environ.get("HF_HOME") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "huggingface")
    return os.path.join(home, "hub")


def _client() -> Any:
    try:
        import huggingface_hub
    except ImportError:
        raise ModelError(f"models from the Hub need the Hugging Face client ({INSTALL})") from None
    return huggingface_hub


def cached(hub: Hub) -> str | None:
    """The file in the Hub's cache, without asking the Hub; None when it is not there."""
    try:
        client = _client()
    except ModelError:
        return None
    found = client.try_to_load_from_cache(hub.repo, hub.file, cache_dir=cache_folder(), revision=hub.revision)
    return found if isinstance(found, str) and os.path.isfile(found) else None


_progress_lock = threading.Lock()


def download(hub: Hub, *, progress: bool = False, force: bool = False) -> str:
    """The file fetched into the Hub's cache (the client locks each file, so that several
    processes fetching at once share one download), checked against the Hub's checksum.
    ModelError, naming the file and why, when it cannot be had."""
    client = _client()
    if offline():
        raise ModelError(f"{hub.reference()} is not in the Hub's cache ({cache_folder()}) and HF_HUB_OFFLINE is set")
    from huggingface_hub import errors
    from huggingface_hub.utils import are_progress_bars_disabled, disable_progress_bars, enable_progress_bars

    show = progress and sys.stderr.isatty()
    with _progress_lock:
        before = are_progress_bars_disabled()
        (enable_progress_bars if show else disable_progress_bars)()
        try:
            path = client.hf_hub_download(hub.repo, hub.file, revision=hub.revision, cache_dir=cache_folder(),
                                          force_download=force, endpoint=os.environ.get("HF_ENDPOINT") or None)
        except errors.RepositoryNotFoundError:
            raise ModelError(f"{hub.reference()}: no repository {hub.repo} on the Hub (or it is private)") from None
        except errors.RevisionNotFoundError:
            raise ModelError(f"{hub.reference()}: the repository {hub.repo} has no revision {hub.revision!r}") from None
        except errors.LocalEntryNotFoundError as error:
            # The client's word for "the Hub did not answer and the cache has no copy"; it is a kind
            # of EntryNotFoundError, so it comes first, or no connection would read as no such file.
            cause = error.__cause__ or error.__context__
            said = [f"HF_ENDPOINT={os.environ['HF_ENDPOINT']}"] if os.environ.get("HF_ENDPOINT") else []
            said += [_last_line(cause)] if cause else []
            raise ModelError(f"{hub.reference()}: cannot reach the Hub" + (f" ({'; '.join(said)})" if said else "")
                             + f", and the file is not in its cache ({cache_folder()})") from None
        except errors.EntryNotFoundError:
            raise ModelError(f"{hub.reference()}: the repository {hub.repo} has no file {hub.file}") from None
        except errors.HfHubHTTPError as error:
            status = getattr(getattr(error, "response", None), "status_code", None)
            raise ModelError(f"{hub.reference()}: the Hub refused it (HTTP {status or 'error'}): "
                             "it may not be served from here") from None
        except (OSError, ValueError) as error:  # no connection, a full disk, a lock that cannot be made
            raise ModelError(f"{hub.reference()}: cannot fetch it: {_last_line(error)}") from None
        finally:
            (disable_progress_bars if before else enable_progress_bars)()
    if not isinstance(path, str):
        raise ModelError(f"{hub.reference()}: the Hub gave no file")
    return path


def _last_line(error: BaseException) -> str:
    lines = [line for line in str(error).splitlines() if line.strip()]
    return lines[-1] if lines else type(error).__name__


_sums: dict[tuple[str, int, int, int], str] = {}
_sums_lock = threading.Lock()


def sha256_of(path: str) -> str:
    """The file's SHA-256, kept for this process while the file stays as it is."""
    info = os.stat(path)
    key = (os.path.realpath(path), info.st_size, info.st_mtime_ns, info.st_ino)
    with _sums_lock:
        if key in _sums:
            return _sums[key]
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        while chunk := file.read(1 << 20):
            digest.update(chunk)
    value = digest.hexdigest()
    with _sums_lock:
        _sums[key] = value
    return value


def hub_checksum(path: str) -> tuple[str, str] | None:
    """What the Hub says the cached file at `path` is: ("sha256", hex) for a large file, whose
    blob the cache names by its SHA-256; ("git", hex) for a small one, named by its git blob
    id. None when the cache keeps no such name (a copy, not a link into its blobs)."""
    name = os.path.basename(os.path.realpath(path))
    if re.fullmatch(r"[0-9a-f]{64}", name):
        return ("sha256", name)
    if re.fullmatch(r"[0-9a-f]{40}", name):
        return ("git", name)
    return None


def git_blob_id(path: str) -> str:
    digest = hashlib.sha1(usedforsecurity=False)
    digest.update(b"blob %d\0" % os.path.getsize(path))
    with open(path, "rb") as file:
        while chunk := file.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def matches_hub(path: str) -> bool | None:
    """Whether a file from the Hub's cache is the file the Hub serves (None: cannot tell)."""
    said = hub_checksum(path)
    if said is None:
        return None
    kind, value = said
    return (sha256_of(path) if kind == "sha256" else git_blob_id(path)) == value


__all__ = ["PREFIX", "cache_folder", "cached", "download", "git_blob_id", "hub_checksum", "is_hub", "matches_hub",
           "offline", "parse", "sha256_of"]
