"""A clip as it is read: opened with PyAV, its video stream and sound streams, its size as shown
(the rotation phones store applied), frame rate and duration; what is no video, or a damaged
one, refused in words."""

from __future__ import annotations

import os
from dataclasses import dataclass
from fractions import Fraction
from typing import Any

import numpy as np

from ..errors import CutoutError, install_hint


class VideoError(CutoutError):
    """A file that is no video, has no picture, or is damaged or cut short."""

    kind = "video"


def pyav() -> Any:
    try:
        import av
    except ImportError:
        raise CutoutError(f"videos need PyAV: {install_hint('video')}", "option") from None
    return av


def is_video(path: str) -> bool:
    """Whether the file is a video, by its content: FFmpeg finds a moving picture in it (a still
    image, which FFmpeg opens too, is no video)."""
    from ..headers import HeaderError, read_header

    try:
        with open(path, "rb") as file:
            start = file.read(64 * 1024)
    except OSError:
        return False
    try:
        if read_header(start) is not None:
            return False  # an image format the package reads
    except HeaderError:
        return False
    try:
        av = pyav()
    except CutoutError:
        return os.path.splitext(path)[1].lower() in _NAMES
    try:
        with av.open(path) as container:
            stream = next(iter(container.streams.video), None)
            return stream is not None and container.format.name not in _STILL_FORMATS and \
                not (stream.frames == 1 or (stream.duration is None and container.duration is None))
    except Exception:
        return False


# FFmpeg's demuxers of still images: a picture, not a clip.
_STILL_FORMATS = {"image2", "png_pipe", "jpeg_pipe", "bmp_pipe", "tiff_pipe", "webp_pipe", "gif", "apng",
                  "jpegls_pipe", "j2k_pipe", "ppm_pipe", "pgm_pipe", "pam_pipe", "sgi_pipe", "sunrast_pipe",
                  "exr_pipe", "qoi_pipe", "dds_pipe", "xwd_pipe", "pictor_pipe", "psd_pipe", "svg_pipe"}
_NAMES = {".mp4", ".m4v", ".mov", ".webm", ".mkv", ".avi"}


@dataclass
class Clip:
    """An open clip. `width` and `height` are as stored: a phone's rotation is each decoded
    frame's (frame_rotation), which a 90-degree turn swaps."""

    path: str
    container: Any
    video: Any
    audio: list[Any]
    width: int
    height: int
    rate: Fraction | None  # the average frame rate
    duration: float | None  # seconds
    frames: int  # as the container says (0: it does not say)

    def close(self) -> None:
        self.container.close()



def upright(image: np.ndarray, rotation: int) -> np.ndarray:
    """A decoded frame turned clockwise by `rotation` degrees (0, 90, 180 or 270), as it is shown."""
    if rotation == 90:
        return np.ascontiguousarray(np.rot90(image, -1))
    if rotation == 180:
        return np.ascontiguousarray(image[::-1, ::-1])
    if rotation == 270:
        return np.ascontiguousarray(np.rot90(image, 1))
    return image


def open_clip(path: str) -> Clip:
    """VideoError when `path` holds no clip that can be read."""
    av = pyav()
    name = os.path.basename(path)
    try:
        container = av.open(path)
    except FileNotFoundError:
        raise VideoError(f"{name}: no such file") from None
    except av.error.FFmpegError as error:
        raise VideoError(f"{name}: not a video that can be read ({_reason(error)})") from None
    video = next(iter(container.streams.video), None)
    if video is None:
        container.close()
        raise VideoError(f"{name}: the file has no video stream")
    context = video.codec_context
    if not context.width or not context.height:
        container.close()
        raise VideoError(f"{name}: the video stream has no picture size (a damaged file?)")
    video.codec_context.thread_type = "AUTO"  # frames decoded on several threads
    width, height = context.width, context.height
    rate = Fraction(video.average_rate) if video.average_rate else (Fraction(video.guessed_rate) if video.guessed_rate else None)
    duration = None
    if video.duration is not None and video.time_base:
        duration = float(video.duration * video.time_base)
    elif container.duration is not None:
        duration = container.duration / 1_000_000
    return Clip(path, container, video, list(container.streams.audio), width, height, rate, duration,
                video.frames or 0)


def frame_rotation(frame: Any) -> int:
    """The clockwise turn that shows a decoded frame upright, from the display matrix phones
    write (FFmpeg gives its angle counter-clockwise, so the turn is its opposite)."""
    return int(round(-float(frame.rotation or 0) / 90.0)) % 4 * 90


def _reason(error: Exception) -> str:
    text = getattr(error, "strerror", None) or str(error)
    return text.split(":")[-1].strip() if ":" in text else text


__all__ = ["Clip", "VideoError", "frame_rotation", "is_video", "open_clip", "pyav", "upright"]
