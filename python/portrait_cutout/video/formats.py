"""The video containers a cut-out may be written in, and what goes in each: the picture's codec
and pixel format (with alpha where the container can carry it), the sound's codec when it
cannot be copied, and the encoders' settings."""

from __future__ import annotations

import os
from dataclasses import dataclass, field

from ..errors import OptionError

# Names a folder's videos are found by (a file given by name is taken by its content).
VIDEO_EXTENSIONS = (".mp4", ".m4v", ".mov", ".webm", ".mkv", ".avi", ".mpg", ".mpeg", ".ts", ".mts", ".wmv", ".flv")


@dataclass(frozen=True)
class Container:
    name: str  # as --format and the file's extension say it
    muxer: str  # FFmpeg's
    codec: str  # the picture's, opaque
    pix_fmt: str
    alpha_codec: str | None  # None: it cannot carry transparency
    alpha_pix_fmt: str | None
    audio_codec: str  # what sound is encoded to when its own codec cannot be copied
    copies: frozenset[str] = field(default_factory=frozenset)  # sound codecs copied as they are


CONTAINERS: dict[str, Container] = {
    "webm": Container("webm", "webm", "libvpx-vp9", "yuv420p", "libvpx-vp9", "yuva420p", "libopus",
                      frozenset({"opus", "vorbis"})),
    "mov": Container("mov", "mov", "libx264", "yuv420p", "prores_ks", "yuva444p10le", "aac",
                     frozenset({"aac", "mp3", "alac", "pcm_s16le", "pcm_s24le", "pcm_f32le", "ac3", "opus"})),
    "mp4": Container("mp4", "mp4", "libx264", "yuv420p", None, None, "aac",
                     frozenset({"aac", "mp3", "alac", "ac3", "opus"})),
}
ALIASES = {"m4v": "mp4", "qt": "mov"}


def container_named(name: str) -> Container | None:
    name = name.lower().lstrip(".")
    return CONTAINERS.get(ALIASES.get(name, name))


def container_of_path(path: str) -> Container | None:
    return container_named(os.path.splitext(path)[1])


def choose(target: str, transparent: bool) -> Container:
    """The container the target's name asks for; OptionError when it is none, or when the
    result is transparent and the container cannot carry it."""
    found = container_of_path(target)
    if found is None:
        raise OptionError(f"{os.path.basename(target)}: a video is written as .webm, .mov or .mp4 "
                          f"(not {os.path.splitext(target)[1] or 'a name without an extension'})")
    if transparent and found.alpha_codec is None:
        raise OptionError(f"an MP4 cannot carry transparency: write the video as .webm (VP9 with alpha) or .mov "
                          f"(ProRes 4444), or give the background a colour")
    return found


def default_container(source: str, transparent: bool) -> str:
    """A folder's video is written in the container it came in when that is one of ours and can
    hold the result; else WebM when transparent, MP4 otherwise."""
    own = container_of_path(source)
    if own is not None and (own.alpha_codec is not None or not transparent):
        return own.name
    return "webm" if transparent else "mp4"


def looks_like_video(data: bytes) -> bool:
    """Whether the bytes begin as the common video containers do (MP4 and MOV, Matroska and
    WebM, AVI, MPEG), without opening them."""
    start = data[:16]
    return (start[4:8] in (b"ftyp", b"moov", b"mdat", b"wide", b"free") or start[:4] == b"\x1a\x45\xdf\xa3"
            or (start[:4] == b"RIFF" and start[8:12] == b"AVI ") or start[:4] in (b"\x00\x00\x01\xba", b"\x00\x00\x01\xb3"))


# Quality 0..100 (the request's) to the encoders' own scales; None: their defaults below.
def encoder_options(codec: str, quality: int | None, threads: int) -> dict[str, str]:
    """Settings for the speed that keeps up with the model: libvpx-vp9's defaults are many times
    slower than the model (its good-quality, two-pass, single-row settings)."""
    if codec == "libvpx-vp9":
        crf = 32 if quality is None else round(63 - quality * 0.58)
        return {"deadline": "realtime", "cpu-used": "8", "row-mt": "1", "crf": str(crf), "b": "0",
                "threads": str(threads), "auto-alt-ref": "0", "lag-in-frames": "0"}
    if codec == "libx264":
        crf = 20 if quality is None else round(51 - quality * 0.4)
        return {"preset": "veryfast", "crf": str(crf), "threads": str(threads)}
    if codec == "prores_ks":
        return {"profile": "4", "threads": str(threads)}  # 4444; its quality is the profile's
    return {}


__all__ = ["ALIASES", "CONTAINERS", "Container", "VIDEO_EXTENSIONS", "choose", "container_named", "container_of_path",
           "default_container", "encoder_options", "looks_like_video"]
