"""Clips made from the sample photograph for the video tests: a still with sensor noise, at
30000/1001 frames a second, with a tone as its sound."""

from fractions import Fraction

import av
import cv2
import numpy as np

from conftest import SAMPLE

NTSC = Fraction(30000, 1001)


def frames_of(width, height, count, *, seed=0, pan=0.0):
    """The sample on a grey canvas, a new sensor noise each frame; `pan`: pixels moved per frame."""
    photo = cv2.imread(SAMPLE)
    scale = height / photo.shape[0]
    person = cv2.resize(photo, (round(photo.shape[1] * scale), height), interpolation=cv2.INTER_AREA)
    random = np.random.default_rng(seed)
    for index in range(count):
        canvas = np.full((height, width, 3), 128, np.uint8)
        left = (width - person.shape[1]) // 2 + round(index * pan)
        left = max(0, min(width - person.shape[1], left))
        canvas[:, left:left + person.shape[1]] = person
        noise = random.normal(0, 2.5, canvas.shape)
        yield np.clip(canvas + noise, 0, 255).astype(np.uint8)


def make_clip(path, *, width=320, height=180, count=30, rate=NTSC, codec="libx264", pix_fmt="yuv420p",
              sound="aac", sound_rate=48000, rotate=None, pan=0.0, colour=None):
    """A clip at `path`; sound None: none; colour: (colour space, range) as FFmpeg numbers
    them, the frames made with that matrix and the stream tagged so. Returns the frames (BGR)."""
    written = []
    with av.open(str(path), "w") as out:
        video = out.add_stream(codec, rate=rate)
        context = video.codec_context
        context.width, context.height, context.pix_fmt = width, height, pix_fmt
        if codec == "libx264":
            context.options = {"preset": "ultrafast", "crf": "18"}
        if rotate is not None:
            video.set_display_rotation(rotate)  # counter-clockwise degrees, as FFmpeg counts them
        if colour is not None:
            context.colorspace, context.color_range = colour
        audio = None
        if sound is not None:
            audio = out.add_stream(sound, rate=sound_rate, layout="stereo")
        for index, image in enumerate(frames_of(width, height, count, pan=pan)):
            written.append(image)
            frame = av.VideoFrame.from_ndarray(image, format="bgr24")
            if colour is not None:
                frame = frame.reformat(format=pix_fmt, dst_colorspace=colour[0], dst_color_range=colour[1])
                frame.colorspace, frame.color_range = colour
            frame.pts = index
            frame.time_base = 1 / rate
            for packet in video.encode(frame):
                out.mux(packet)
        for packet in video.encode(None):
            out.mux(packet)
        if audio is not None:
            samples = round(count / rate * sound_rate)
            t = np.arange(samples) / sound_rate
            tone = (0.2 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)
            size = audio.codec_context.frame_size or 1024
            fmt = audio.codec_context.codec.audio_formats[0].name
            resampler = av.AudioResampler(format=fmt, layout="stereo", rate=sound_rate)
            for start in range(0, samples, size):
                chunk = np.stack([tone[start:start + size]] * 2)
                frame = av.AudioFrame.from_ndarray(np.ascontiguousarray(chunk), format="fltp", layout="stereo")
                frame.sample_rate = sound_rate
                frame.pts = start
                for converted in resampler.resample(frame):
                    for packet in audio.encode(converted):
                        out.mux(packet)
            for packet in audio.encode(None):
                out.mux(packet)
    return written


def read_back(path):
    """What a decoder reads of a clip: its frames (as `fmt` arrays), frame rate, timestamps in
    seconds, and its sound streams' codecs and lengths in seconds."""
    with av.open(str(path)) as clip:
        video = clip.streams.video[0]
        rate = video.average_rate
        codec = video.codec_context.name
        decoder = "libvpx-vp9" if codec == "vp9" else None
        frames, times = [], []
        if decoder:
            context = av.CodecContext.create(decoder, "r")
            for packet in clip.demux(video):  # its last, empty packet flushes the decoder
                for frame in context.decode(packet):
                    frames.append(frame)
            packets_times = None
        else:
            for frame in clip.decode(video):
                frames.append(frame)
                times.append(float(frame.pts * video.time_base))
            packets_times = times
        images = [frame.to_ndarray(format="bgra" if "a" in frame.format.name.replace("gray", "") else "bgr24")
                  for frame in frames]
        formats = {frame.format.name for frame in frames}
    lengths = []
    with av.open(str(path)) as clip:
        for stream in clip.streams.audio:
            total = sum(frame.samples for frame in clip.decode(stream))
            lengths.append((stream.codec_context.name, total / stream.codec_context.sample_rate))
    with av.open(str(path)) as clip:
        video = clip.streams.video[0]
        stamps = [float(p.pts * video.time_base) for p in clip.demux(video) if p.pts is not None]
    return {"images": images, "rate": rate, "codec": codec, "formats": formats, "sound": lengths,
            "times": sorted(stamps) if packets_times is None else packets_times}
