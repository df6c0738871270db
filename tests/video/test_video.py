"""Videos cut out: every frame, its timing and its sound kept, transparency where the container
carries it, the options refused where they mean nothing for a clip, and damaged clips refused
with nothing left behind."""

import os
import shutil
import signal
from fractions import Fraction

import av
import cv2
import numpy as np
import pytest

from conftest import SAMPLE
from portrait_cutout import Remover
from portrait_cutout.errors import OptionError
from portrait_cutout.video import VideoError
from videos import NTSC, make_clip, read_back

BLUE = (160, 80, 32)  # #2050a0, in OpenCV's order


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    """Two seconds at 30000/1001 frames a second, with a tone."""
    path = tmp_path_factory.mktemp("clips") / "clip.mp4"
    make_clip(path, width=320, height=180, count=60)
    return path


@pytest.fixture(scope="module")
def video_remover():
    return Remover(threads=1, backend="onnxruntime")


def _hidden(folder):
    return [name for name in os.listdir(folder) if name.startswith(".")]


def _assert_cut_out(image, transparent):
    """The subject opaque at the picture's centre, the background at its top corners."""
    h, w = image.shape[:2]
    centre, corners = image[h * 3 // 4, w // 2], [image[4, 4], image[4, w - 5]]
    if transparent:
        assert centre[3] > 245 and all(corner[3] < 10 for corner in corners), (centre, corners)
    else:
        assert all(np.abs(corner[:3].astype(int) - BLUE).max() < 12 for corner in corners), corners
        assert np.abs(centre[:3].astype(int) - BLUE).max() > 40


@pytest.mark.parametrize("name, background, codec, alpha_formats, sound", [
    ("clip.webm", "transparent", "vp9", {"yuva420p"}, "opus"),
    ("clip.mov", "transparent", "prores", {"yuva444p12le", "yuva444p10le"}, "aac"),
    ("clip.mp4", "#2050a0", "h264", {"yuv420p"}, "aac"),
], ids=["webm-transparent", "mov-transparent", "mp4-on-a-colour"])
def test_the_command_keeps_every_frame_the_rate_and_the_sound(clip, run_command, tmp_path, name, background, codec,
                                                              alpha_formats, sound):
    target = tmp_path / name
    ended = run_command(clip, "-o", target, "--background", background)
    assert ended.returncode == 0, ended.stderr
    source, result = read_back(clip), read_back(target)
    assert result["codec"] == codec and result["formats"] <= alpha_formats
    assert len(result["images"]) == len(source["images"]) == 60
    assert result["rate"] == NTSC == source["rate"]
    assert result["times"] == pytest.approx(source["times"], abs=0.0011)  # WebM keeps milliseconds
    ((kind, seconds),) = result["sound"]
    assert kind == sound and seconds == pytest.approx(source["sound"][0][1], abs=0.03)
    for image in (result["images"][0], result["images"][-1]):
        _assert_cut_out(image, background == "transparent")
    assert _hidden(tmp_path) == []


def test_a_transparent_mp4_is_refused_with_the_containers_that_carry_it(clip, run_command, tmp_path):
    ended = run_command(clip, "-o", tmp_path / "clip.mp4", "--background", "transparent")
    assert ended.returncode == 2 and ".webm" in ended.stderr and ".mov" in ended.stderr
    assert os.listdir(tmp_path) == []


def test_a_mask_video_and_a_box(clip, video_remover, tmp_path):
    report = video_remover.remove_video(clip, tmp_path / "mask.webm", mask=True)
    image = read_back(tmp_path / "mask.webm")["images"][30]
    assert report.size == (320, 180) and image[170, 160, 0] > 240 and image[5, 5, 0] < 15
    report = video_remover.remove_video(clip, tmp_path / "box.mp4", size=(200, 200), background="#2050a0")
    images = read_back(tmp_path / "box.mp4")["images"]
    assert report.size == (200, 200) and images[0].shape[:2] == (200, 200)
    _assert_cut_out(images[0], False)


def test_irregular_timestamps_are_kept(tmp_path, video_remover):
    """A phone's variable frame rate: each frame's time as it was, none rounded to a rate."""
    source = tmp_path / "vfr.mkv"
    stamps = [0, 1, 3, 4, 7, 8, 12, 13, 14, 20]  # in 1/1000 s units of 30 ms steps below
    with av.open(str(source), "w") as out:
        stream = out.add_stream("libx264", rate=30)
        stream.codec_context.width, stream.codec_context.height, stream.codec_context.pix_fmt = 160, 96, "yuv420p"
        stream.codec_context.time_base = Fraction(1, 1000)
        photo = cv2.resize(cv2.imread(SAMPLE), (160, 96))
        for stamp in stamps:
            frame = av.VideoFrame.from_ndarray(photo, format="bgr24")
            frame.pts, frame.time_base = stamp * 30, Fraction(1, 1000)
            for packet in stream.encode(frame):
                out.mux(packet)
        for packet in stream.encode(None):
            out.mux(packet)
    video_remover.remove_video(source, tmp_path / "vfr.webm")
    assert read_back(tmp_path / "vfr.webm")["times"] == pytest.approx([s * 0.030 for s in stamps], abs=0.0011)


@pytest.mark.parametrize("colour", [(1, 2), (1, 1), (5, 1)], ids=["bt709-full", "bt709-limited", "bt601"])
def test_the_colour_space_and_range_are_carried_over(tmp_path, video_remover, colour):
    source = tmp_path / "tagged.mp4"
    make_clip(source, width=320, height=180, count=3, sound=None, colour=colour)
    video_remover.remove_video(source, tmp_path / "out.mp4")
    with av.open(str(tmp_path / "out.mp4")) as out:
        context = out.streams.video[0].codec_context
        assert (int(context.colorspace), int(context.color_range)) == colour
    # The orange suit as the source shows it, after both conversions to and from YUV.
    before, after = read_back(source)["images"][1], read_back(tmp_path / "out.mp4")["images"][1]
    suit = (slice(140, 170), slice(120, 150))
    assert np.abs(before[suit].mean((0, 1)) - after[suit].mean((0, 1))).max() < 4


def test_the_rotation_a_phone_stores_is_applied(tmp_path, video_remover):
    source = tmp_path / "phone.mp4"
    frames = make_clip(source, width=320, height=180, count=3, sound=None, rotate=90)  # shown turned left
    report = video_remover.remove_video(source, tmp_path / "mask.webm", mask=True)
    assert report.size == (180, 320)
    got = read_back(tmp_path / "mask.webm")["images"][1][..., 0] > 128
    with av.open(str(tmp_path / "mask.webm")) as out:
        assert out.streams.video[0].codec_context.width == 180

    def overlap(turned):
        expected = video_remover.matte(np.ascontiguousarray(turned)) > 0.5
        return (got & expected).sum() / (got | expected).sum()

    right, wrong = overlap(np.rot90(frames[1], 1)), overlap(np.rot90(frames[1], -1))
    assert right > 0.75 and right > wrong + 0.25, (right, wrong)


def test_an_odd_size_is_kept_in_webm_and_made_even_for_h264(tmp_path, video_remover):
    source = tmp_path / "odd.webm"
    make_clip(source, width=161, height=97, count=8, codec="libvpx-vp9", sound=None)
    assert video_remover.remove_video(source, tmp_path / "odd-out.webm").size == (161, 97)
    report = video_remover.remove_video(source, tmp_path / "odd.mp4")
    assert report.size == (160, 96) and "odd" in report.notices[0]
    assert read_back(tmp_path / "odd.mp4")["images"][0].shape[:2] == (96, 160)


@pytest.mark.parametrize("options, says", [
    ({"id_photo": "eu"}, "ID photos are made from photographs"),
    ({"exact": True}, "exact=True is for photographs"),
    ({"format": "png"}, "names a photograph's format"),
    ({"quality": "lossless"}, "give a video a quality from 1 to 100"),
    ({"dpi": 600}, "for ID photos"),
], ids=["id-photo", "exact", "format", "lossless", "dpi"])
def test_options_that_mean_nothing_for_a_video_are_refused(clip, video_remover, tmp_path, options, says):
    with pytest.raises(OptionError, match=says):
        video_remover.remove_video(clip, tmp_path / "out.webm", **options)
    assert os.listdir(tmp_path) == []


def _truncated(clip, folder):
    # The WebM muxer writes its length first: cut short, the clip says how long it should be.
    whole = folder / "whole.webm"
    Remover(threads=1, backend="onnxruntime").remove_video(clip, whole)
    cut = folder / "cut.webm"
    cut.write_bytes(whole.read_bytes()[: whole.stat().st_size * 2 // 3])
    whole.unlink()
    return cut


def _audio_only(folder):
    path = folder / "sound.mp4"  # a video's name, and sound alone in it
    with av.open(str(path), "w") as out:
        stream = out.add_stream("aac", rate=48000, layout="stereo")
        frame = av.AudioFrame.from_ndarray(np.zeros((2, 1024), np.float32), format="fltp", layout="stereo")
        frame.sample_rate, frame.pts = 48000, 0
        for packet in [*stream.encode(frame), *stream.encode(None)]:
            out.mux(packet)
    return path


@pytest.mark.parametrize("make, says", [
    (_truncated, "truncated or damaged"),
    (lambda clip, folder: (folder / "text.mp4").write_text("not a video") and folder / "text.mp4",
     "not a video that can be read"),
    (lambda clip, folder: (folder / "head.mp4").write_bytes(clip.read_bytes()[:5000]) and folder / "head.mp4",
     "not a video that can be read"),
    (lambda clip, folder: _audio_only(folder), "has no video stream"),
], ids=["truncated-webm", "text-named-mp4", "mp4-cut-before-its-index", "sound-only"])
def test_a_damaged_clip_fails_alone_with_nothing_written(clip, run_command, tmp_path, make, says):
    inputs = tmp_path / "in"
    inputs.mkdir()
    bad = make(clip, inputs)
    shutil.copyfile(SAMPLE, inputs / "photo.png")
    out = tmp_path / "out"
    ended = run_command(inputs, bad, "-o", out, "--background", "#2050a0")
    assert ended.returncode == 1 and says in ended.stderr and "Traceback" not in ended.stderr, ended.stderr
    assert "1 written" in ended.stderr
    assert sorted(os.listdir(out)) == ["photo.png"]


def test_a_video_is_told_by_its_content_whatever_its_name(clip, run_command, tmp_path):
    renamed = tmp_path / "clip.bin"
    shutil.copyfile(clip, renamed)
    ended = run_command(renamed, "-o", tmp_path / "out.webm")
    assert ended.returncode == 0, ended.stderr
    assert len(read_back(tmp_path / "out.webm")["images"]) == 60
    # In a folder too, beside what is neither a photograph nor a video.
    (tmp_path / "notes.txt").write_text("not a video")
    ended = run_command(tmp_path, "-o", tmp_path / "out", "--background", "#2050a0")
    assert ended.returncode == 0 and "ignored: " in ended.stderr and "notes.txt" in ended.stderr, ended.stderr
    assert sorted(os.listdir(tmp_path / "out")) == ["clip.mp4", "out.webm"]


def test_deep_colour_and_4_2_2_are_read_with_a_notice(tmp_path, video_remover):
    source = tmp_path / "deep.mov"
    make_clip(source, count=4, pix_fmt="yuv422p10le", sound=None)
    report = video_remover.remove_video(source, tmp_path / "out.webm", background="#2050a0")
    assert report.frames == 4 and "more than 8 bits per channel" in report.notices[0]
    _assert_cut_out(read_back(tmp_path / "out.webm")["images"][2], False)


@pytest.mark.parametrize("option, value, says", [
    ("--max-duration", "1.5", "over the limit of 1.5 s (--max-duration)"),
    ("--max-megapixels", "0.05", "--max-megapixels"),
], ids=["duration", "pixels-per-frame"])
def test_the_limits_refuse_a_clip_before_any_frame(clip, run_command, tmp_path, option, value, says):
    ended = run_command(clip, "-o", tmp_path / "out.webm", option, value)
    assert ended.returncode == 1 and says in ended.stderr, ended.stderr
    assert sorted(os.listdir(tmp_path)) == []


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_a_signal_during_a_clip_leaves_no_partial_file(clip, start, tmp_path, signum):
    command = start(str(clip), "-o", str(tmp_path / "out.webm"), checkpoints=["video-frames"])
    command.wait_for("checkpoint: video-frames")
    assert _hidden(tmp_path)  # the partial file, being written
    command.send(signum, True)
    status, stderr = command.end()
    assert status == 128 + signum, stderr
    assert os.listdir(tmp_path) == []


def test_the_service_answers_a_video_with_415_and_where_to_go(clip):
    from portrait_cutout.server.settings import Settings
    from service import App

    with App(Settings(workers=1, threads=1)) as app:
        answer = app.client.post("/v1/remove", content=clip.read_bytes())
    assert answer.status_code == 415
    assert "portrait-main clip.mp4 -o clip.webm" in answer.json()["message"]
