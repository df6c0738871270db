"""A clip cut out: decoded, matted, steadied, composited and encoded as a pipeline, frames
across threads and their order kept, a few frames in flight whatever the clip's length; the
sound copied (or re-encoded where the container cannot take its codec) and every frame's
timestamp kept; written under a hidden name beside the target and renamed when whole."""

from __future__ import annotations

import dataclasses
import os
import time
from collections import deque
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, replace
from fractions import Fraction
from typing import TYPE_CHECKING, Any, Protocol

import cv2
import numpy as np

from ..compose import resize, touches_bottom
from ..runtime.resources import available_cores
from ..runtime.signals import checkpoint
from .clip import Clip, VideoError, frame_rotation, open_clip, pyav, upright
from .formats import Container, choose, encoder_options
from .steady import Steadier

if TYPE_CHECKING:
    from ..request import Request


class Remover(Protocol):
    """What a conversion uses of portrait_cutout.Remover: its working size, its model, and its
    composite given a matte."""

    _threads: int | None

    def _working(self, width: int, height: int) -> tuple[int, int]: ...

    def _run(self, small: np.ndarray) -> np.ndarray: ...

    def _cut(self, image: np.ndarray, request: Request, full: tuple[int, int] | None = None, owned: bool = False,
             matte: np.ndarray | None = None) -> Any: ...


@dataclass(frozen=True)
class VideoReport:
    """What a conversion made."""

    frames: int
    frame_rate: Fraction | None  # the average, as the source has it
    duration: float  # seconds, from the first frame's start to the last one's end
    size: tuple[int, int]  # the result's width and height
    container: str  # webm, mov or mp4
    codec: str  # the picture's
    sound: tuple[str, ...]  # per sound stream: "copied (aac)" or "re-encoded (pcm_s16le to aac)"
    seconds: float  # the time it took
    notices: tuple[str, ...] = ()

    def as_dict(self) -> dict[str, Any]:
        """As plain JSON values: the frame rate as the fraction the container gives
        ("30000/1001"), the tuples as lists (the command's --json gives this)."""
        data = dataclasses.asdict(self)
        data["frame_rate"] = None if self.frame_rate is None else str(self.frame_rate)
        data["size"], data["sound"], data["notices"] = list(self.size), list(self.sound), list(self.notices)
        return data


@dataclass(frozen=True)
class Progress:
    frames: int  # done so far
    total: int  # as the container says (0: not known)
    seconds: float


class Stopped(Exception):
    """The caller asked the conversion to stop (Ctrl-C): the partial file is removed."""


def partial_path(target: str) -> str:
    folder, name = os.path.split(target)
    stem, extension = os.path.splitext(name)
    return os.path.join(folder, f".{stem}.partial-{os.getpid()}{extension}")


def convert(
    remover: Remover,
    source: str,
    target: str,
    request: Request,
    *,
    max_pixels: int | None,
    max_duration: float | None,
    limit_option: str,
    duration_option: str,
    jobs: int | None = None,
    on_progress: Callable[[Progress], None] | None = None,
    stopping: Callable[[], bool] | None = None,
    partial: str | None = None,
) -> VideoReport:
    """`source` cut out into `target`, as `request` asks (its rules checked for a video by the
    caller). The limits: each frame's pixels under `max_pixels` (None: none), the clip's length
    under `max_duration` seconds; a refusal names the front-end's options. `jobs`: frames in
    flight on threads (None: from the cores and the Remover's threads). `stopping`: asked
    between frames; true stops it (Stopped). Nothing is left at `target` or beside it unless
    the whole clip was written."""
    from .. import limits
    from ..headers import Header

    started = time.monotonic()
    clip = open_clip(source)
    partial = partial or partial_path(target)
    try:
        name = os.path.basename(source)
        refusal = limits.photo_refusal(Header(clip.width, clip.height), request, max_pixels, limit_option,
                                       memory=max_pixels is not None)
        if refusal is not None:
            raise limits.TooLarge(f"{name}: each frame: {refusal.message}")
        too_long = limits.duration_refusal(name, clip.duration, max_duration, duration_option)
        if too_long:
            raise limits.TooLarge(too_long)
        container = choose(target, request.kind == "alpha")
        return _Conversion(remover, clip, container, request, partial, jobs, on_progress, stopping, started).run(target)
    except BaseException:
        if os.path.exists(partial):
            os.remove(partial)
        raise
    finally:
        clip.close()


class _Conversion:
    def __init__(self, remover: Remover, clip: Clip, container: Container, request: Request, partial: str,
                 jobs: int | None, on_progress: Callable[[Progress], None] | None,
                 stopping: Callable[[], bool] | None, started: float):
        self.av = pyav()
        self.remover, self.clip, self.container, self.request = remover, clip, container, request
        self.partial, self.on_progress, self.stopping, self.started = partial, on_progress, stopping, started
        threads = remover._threads or available_cores()
        self.jobs = jobs or max(2, available_cores() // max(1, threads))
        self.steadier = Steadier()
        self.transparent = request.kind == "alpha"
        self.out: Any = None
        self.stream: Any = None
        self.sound: list[tuple[Any, Any, Any]] = []  # (source stream, output stream, resampler or None)
        self.sound_said: list[str] = []
        self.frames = 0
        self.first_pts: int | None = None
        self.last_end: int | None = None
        self.rotation: int | None = None
        self.size: tuple[int, int] | None = None
        self.notices: list[str] = []
        self.empty = 0  # frames with no subject
        self.sound_end = 0.0  # seconds: where the sound read so far ends

    # -- setting up --------------------------------------------------------------------------

    def _open_output(self, width: int, height: int) -> None:
        av, clip, c = self.av, self.clip, self.container
        self.out = av.open(self.partial, "w", format=c.muxer)
        codec = c.alpha_codec if self.transparent else c.codec
        pix_fmt = c.alpha_pix_fmt if self.transparent else c.pix_fmt
        if self.request.mask:
            pix_fmt = "yuv420p" if codec != "prores_ks" else "yuv444p10le"
        rate = clip.rate or Fraction(30)
        stream = self.out.add_stream(codec, rate=rate, options=encoder_options(codec, self._quality(), self._threads()))
        if codec == "libx264" and (width % 2 or height % 2):
            # 4:2:0 in H.264 needs even sides: one row or column of the result is left out.
            self.notices.append(f"{width}x{height} is odd: H.264 needs even sides, so the result is "
                                f"{width - width % 2}x{height - height % 2} (WebM and MOV keep it)")
            width, height = width - width % 2, height - height % 2
        context = stream.codec_context
        context.width, context.height, context.pix_fmt = width, height, pix_fmt
        stream.time_base = clip.video.time_base
        context.time_base = clip.video.time_base
        source = clip.video.codec_context
        for attribute in ("color_range", "colorspace", "color_primaries", "color_trc"):
            value = getattr(source, attribute, None)
            if value is not None and hasattr(stream.codec_context, attribute):
                try:
                    setattr(stream.codec_context, attribute, value)
                except (TypeError, ValueError, AttributeError):
                    pass
        self.stream = stream
        self.size = (width, height)
        depth = clip.video.codec_context.pix_fmt or ""
        if any(bits in depth for bits in ("p10", "p12", "p14", "p16")):
            self.notices.append(f"{depth}: more than 8 bits per channel, written with 8")
        for audio in clip.audio:
            name = audio.codec_context.name
            if name in c.copies:
                self.sound.append((audio, self.out.add_stream_from_template(audio), None))
                self.sound_said.append(f"copied ({name})")
            else:
                encoder = c.audio_codec
                rate = audio.codec_context.sample_rate or 48000
                if encoder == "libopus" and rate not in (8000, 12000, 16000, 24000, 48000):
                    rate = 48000
                layout = audio.codec_context.layout.name if audio.codec_context.layout else "stereo"
                out = self.out.add_stream(encoder, rate=rate, layout=layout)
                fmt = out.codec_context.codec.audio_formats[0].name if out.codec_context.codec.audio_formats else "fltp"
                resampler = av.AudioResampler(format=fmt, layout=layout, rate=rate)
                self.sound.append((audio, out, resampler))
                self.sound_said.append(f"re-encoded ({name} to {'opus' if encoder == 'libopus' else encoder})")

    def _quality(self) -> int | None:
        quality = self.request.quality
        return quality if isinstance(quality, int) else None

    def _threads(self) -> int:
        return max(1, available_cores() // 2)

    # -- the frames --------------------------------------------------------------------------

    # Each frame's own work runs on the pool's threads: made into BGR and turned upright, shrunk,
    # matted; composited and made into the encoder's YUV. The main thread decodes, steadies
    # (in order), encodes and muxes.

    def _turn(self, frame: Any) -> int:
        if self.rotation is None:  # the first frame's, for the whole clip: its size is set by it
            self.rotation = frame_rotation(frame)
        return self.rotation

    def _matte(self, frame: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        image = frame.to_ndarray(format="bgr24")
        if self.rotation:
            image = upright(image, self.rotation)
        h, w = image.shape[:2]
        small = resize(image, *self.remover._working(w, h))
        return image, small, self.remover._run(small)

    def _composite(self, image: np.ndarray, matte: np.ndarray, request: Request) -> tuple[Any, bool]:
        """The frame to encode, and whether it shows no subject."""
        cut = self.remover._cut(image, request, owned=True, matte=matte)
        picture = cut.image
        assert self.size is not None
        width, height = self.size
        picture = np.ascontiguousarray(picture[:height, :width])
        fmt = "gray" if picture.ndim == 2 else ("bgra" if picture.shape[2] == 4 else "bgr24")
        # Made into YUV with the source's own matrix and range, which it was decoded with and
        # which the stream is tagged with.
        source = self.clip.video.codec_context
        frame = self.av.VideoFrame.from_ndarray(picture, format=fmt).reformat(
            format=self.stream.codec_context.pix_fmt, dst_colorspace=source.colorspace,
            dst_color_range=source.color_range)
        frame.colorspace, frame.color_range = source.colorspace, source.color_range
        return frame, cut.subject == 0

    def _encode(self, frame: Any, pts: int | None) -> None:
        frame.pts = pts if pts is not None else self.frames
        frame.time_base = self.clip.video.time_base
        for packet in self.stream.encode(frame):
            self.out.mux(packet)
        self.frames += 1
        if self.frames == 10:
            checkpoint("video-frames")  # held there by the signal tests, with a partial file written
        if self.on_progress is not None:
            self.on_progress(Progress(self.frames, self.clip.frames, time.monotonic() - self.started))

    def _sound(self, packet: Any) -> None:
        if packet.pts is not None and packet.time_base:
            self.sound_end = max(self.sound_end, float((packet.pts + (packet.duration or 0)) * packet.time_base))
        for source, out, resampler in self.sound:
            if packet.stream is not source:
                continue
            if resampler is None:
                if packet.dts is None:
                    return
                packet.stream = out
                self.out.mux(packet)
            else:
                for decoded in packet.decode():
                    decoded.pts = None
                    for converted in resampler.resample(decoded):
                        for encoded in out.encode(converted):
                            self.out.mux(encoded)
            return

    def run(self, target: str) -> VideoReport:
        av, clip = self.av, self.clip
        request = self.request
        decided = request.align != "auto" or request.size is None
        waiting: deque[tuple[Future[Any], int | None]] = deque()  # the matte of each frame in flight
        composing: deque[tuple[Future[Any], int | None]] = deque()
        audio_kept: list[Any] = []  # sound packets that come before the first frame sets the output up

        def drain(limit: int) -> None:
            nonlocal request, decided
            while len(waiting) > limit or (waiting and waiting[0][0].done()):
                future, pts = waiting.popleft()
                image, small, matte = future.result()
                matte = self.steadier(small, matte)
                if not decided:  # the whole clip placed as its first frame is: no jumps
                    request = replace(request, align="bottom" if touches_bottom(matte) else "center")
                    decided = True
                composing.append((pool.submit(self._composite, image, matte, request), pts))
            while len(composing) > limit or (composing and composing[0][0].done()):
                future, pts = composing.popleft()
                frame, empty = future.result()
                self.empty += empty
                self._encode(frame, pts)

        with ThreadPoolExecutor(self.jobs, thread_name_prefix="video") as pool:
            try:
                for packet in clip.container.demux(clip.video, *clip.audio):
                    if self.stopping is not None and self.stopping():
                        raise Stopped()
                    if packet.stream is not clip.video:
                        if self.out is None:
                            audio_kept.append(packet)
                        else:
                            self._sound(packet)
                        continue
                    for frame in packet.decode():
                        self._take(frame, waiting, pool, audio_kept)
                        drain(self.jobs)
                # (demux ends with an empty packet per stream, whose decode gives what the decoder held)
                drain(0)
            except av.error.FFmpegError as error:
                raise VideoError(f"{os.path.basename(clip.path)}: damaged after {self.frames} frames "
                                 f"({str(error).split(':')[-1].strip()})") from None
            finally:
                for future, *_ in [*waiting, *composing]:
                    future.cancel()
        if self.out is None:
            raise VideoError(f"{os.path.basename(clip.path)}: no frame could be decoded")
        short = self._shortfall()
        if short:
            self.out.close()
            raise VideoError(f"{os.path.basename(clip.path)}: truncated or damaged: {short}")
        for packet in self.stream.encode(None):
            self.out.mux(packet)
        for _, out, resampler in self.sound:
            if resampler is not None:
                for packet in out.encode(None):
                    self.out.mux(packet)
        self.out.close()
        os.replace(self.partial, target)
        if self.empty:
            self.notices.append(f"no subject in {self.empty} of {self.frames} frames")
        duration = 0.0
        if self.first_pts is not None and self.last_end is not None:
            duration = float((self.last_end - self.first_pts) * clip.video.time_base)
        assert self.size is not None
        codec = self.stream.codec_context.name
        return VideoReport(self.frames, clip.rate, duration, self.size, self.container.name, codec,
                           tuple(self.sound_said), time.monotonic() - self.started, tuple(self.notices))

    def _shortfall(self) -> str | None:
        """Why the clip read ended early, or None: fewer frames than its header counts, or its
        streams ending well before the length its header gives (a file cut short is read to
        where it stops without an error)."""
        clip = self.clip
        if clip.frames and self.frames < clip.frames:
            return f"{self.frames} of its {clip.frames} frames could be read"
        container = clip.container
        if container.duration is None or self.last_end is None:
            return None
        start = (container.start_time or 0) / 1_000_000
        reached = max(float(self.last_end * clip.video.time_base), self.sound_end) - start
        expected = container.duration / 1_000_000
        frame = float(1 / clip.rate) if clip.rate else 0.04
        if expected - reached > max(1.5 * frame, 0.05):
            return f"it ends after {reached:.2f} s of the {expected:.2f} s its header gives"
        return None

    def _take(self, frame: Any, waiting: deque[Any], pool: ThreadPoolExecutor, audio_kept: list[Any]) -> None:
        turned = self._turn(frame) in (90, 270)
        if self.out is None:
            width, height = (frame.height, frame.width) if turned else (frame.width, frame.height)
            if self.request.size is not None:
                from ..compose import plan_fit

                fit = plan_fit(width, height, self.request.size, "center", False)
                width, height = fit.width + fit.left + fit.right, fit.height + fit.top + fit.bottom
            self._open_output(width, height)
            for packet in audio_kept:
                self._sound(packet)
            audio_kept.clear()
        pts = frame.pts
        if pts is not None:
            if self.first_pts is None:
                self.first_pts = pts
            duration = frame.duration or (int(1 / (self.clip.rate * self.clip.video.time_base))
                                          if self.clip.rate else 0)
            self.last_end = pts + duration
        waiting.append((pool.submit(self._matte, frame), pts))


__all__ = ["Progress", "Stopped", "VideoReport", "convert", "partial_path"]
