"""Video: its speed, and steady mattes.

Speed: a clip of the sample (still, with sensor noise) at 640x360, 1280x720 and 1920x1080,
converted to WebM, transparent WebM, MP4 and transparent MOV by Remover.remove_video with one
frame on each core, in frames a second, against the model alone at the clip's working size on
one core and on every core (one frame a core at once, as the conversion runs it).

Steady mattes: each candidate stabiliser on the real model's mattes of clips made from
the sample photograph, against the per-frame matte: flicker where nothing moves, lag and error
where the subject moves, what is left behind when it jumps, and its cost.

    python bench/video.py            # both parts: bench/video.json
    python bench/video.py --only speed   # or --only steady
    python bench/video.py --quick    # 640x360 only, 30 frames a clip

The clips are sequences of frames (no encoding), each with sensor noise of 2.5 levels (Gaussian,
new in every frame):

- still: the photograph, at 0.9 of the frame's height on a grey canvas;
- pan: the same moving 2.35 pixels a frame to the right (at 640 wide; in proportion at 1280),
  sub-pixel steps, as a camera's pan over a print;
- move: the subject alone, cut out by the model's matte of the photograph, moving as fast over a
  still background (the photograph with the subject painted out), as a person walks;
- zoom: the photograph growing by 0.6 % a frame about the canvas's centre;
- jump: the photograph still for 20 frames, then 40 pixels to the right (at 640 wide) for 20, then
  mirrored (a cut, without a reset) for 20.

Each frame is shrunk to the model's working size as the Remover shrinks it, the model run on it,
and each candidate given the small frame and its matte. Figures are mean absolute differences in
8-bit levels inside the edge band (pixels where 0.05 < alpha < 0.95 in either matte compared,
dilated 3 pixels):

- flicker: between consecutive frames of the still;
- own: between the stabilised matte and that frame's own matte;
- truth: between the stabilised matte and the true matte: the clip's per-frame mattes brought
  to one position (the motion is known), averaged, and moved to each frame's true position, which
  is what the model gives there on average, without its flicker;
- jitter: the flicker of the difference from the truth (what of the flicker is left on a moving
  clip);
- lag: the delay, in frames (fractions too), at which the true matte best matches the stabilised
  one (0: in place; a matte trailing the subject by one frame gives 1);
- jump: the opacity left where the subject was, and missing where it has come, as a share of
  those areas, at the frame of the jump and the next;
- cost: CPU time per frame, OpenCV on one thread, median over the clips.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from fractions import Fraction
from typing import Callable

import cv2
import numpy as np

from portrait_cutout import Remover
from portrait_cutout.compose import resize
from portrait_cutout.video.steady import Steadier

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, os.pardir, "samples", "astronaut.png")
RESULTS = os.path.join(HERE, "video.json")
SIZES = [(640, 360), (1280, 720)]
SENSOR = 2.5  # the noise's standard deviation, 8-bit levels
CANVAS = (118, 122, 126)
BAND = np.ones((7, 7), np.uint8)  # the edge band's dilation: 3 pixels


# -- clips -----------------------------------------------------------------------------------------


def placement(kind: str, w: int, h: int, t: int) -> np.ndarray:
    """The affine map from the photograph's pixels to the frame's at frame t."""
    k = w / 640
    if kind == "zoom":
        s = 0.7 * h / 512 * (1 + 0.006 * t)
        return np.array([[s, 0, (w - 512 * s) / 2], [0, s, h - 512 * s]])
    s = 0.9 * h / 512
    if kind == "still":
        x = (w - 512 * s) / 2
    elif kind == "jump":
        x = (w - 512 * s) / 2 + (40 * k if t >= 20 else 0)
    else:  # pan, move
        x = 20 * k + 2.35 * k * t
    return np.array([[s, 0, x], [0, s, h - 512 * s]])


class Clip:
    def __init__(self, kind: str, size: tuple[int, int], frames: int, smalls, mattes, maps):
        self.kind, self.size, self.frames = kind, size, frames
        self.smalls, self.mattes, self.maps = smalls, mattes, maps  # maps: photograph -> working size


def make_clips(remover: Remover, frames: int, sizes) -> list[Clip]:
    photo = cv2.imread(SAMPLE)
    mirrored = np.ascontiguousarray(photo[:, ::-1])
    alpha = remover.matte(photo)
    hole = cv2.dilate((alpha > 0.02).astype(np.uint8), np.ones((25, 25), np.uint8)) * 255
    backdrop = cv2.inpaint(photo, hole, 9, cv2.INPAINT_TELEA)
    rng = np.random.default_rng(1)
    clips = []
    for w, h in sizes:
        work = remover._working(w, h)
        sx, sy = work[0] / w, work[1] / h  # pixel centres: x_work = (x + 0.5) * sx - 0.5
        to_work = np.array([[sx, 0, 0.5 * sx - 0.5], [0, sy, 0.5 * sy - 0.5], [0, 0, 1]])
        back = cv2.resize(backdrop, (w, h), interpolation=cv2.INTER_CUBIC).astype(np.float32)
        for kind in ("still", "pan", "move", "zoom", "jump"):
            smalls, mattes, maps = [], [], []
            for t in range(frames):
                a = placement(kind, w, h, t)
                source = mirrored if kind == "jump" and t >= 40 else photo
                if kind == "move":
                    fg = cv2.warpAffine(photo, a, (w, h), flags=cv2.INTER_CUBIC).astype(np.float32)
                    opacity = cv2.warpAffine(alpha, a, (w, h), flags=cv2.INTER_LINEAR)[..., None]
                    frame = fg * opacity + back * (1 - opacity)
                else:
                    frame = cv2.warpAffine(source, a, (w, h), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_CONSTANT,
                                           borderValue=CANVAS).astype(np.float32)
                frame += rng.normal(0, SENSOR, frame.shape).astype(np.float32)
                frame = np.clip(frame + 0.5, 0, 255).astype(np.uint8)
                small = resize(frame, *work)
                smalls.append(small)
                mattes.append(remover._run(small).astype(np.float32))
                maps.append((to_work @ np.vstack([a, [0, 0, 1]]))[:2])
            clips.append(Clip(kind, (w, h), frames, smalls, mattes, maps))
            print(f"  {kind} {w}x{h}: {frames} frames matted", file=sys.stderr, flush=True)
    return clips


# -- the truth and the measures --------------------------------------------------------------------


def aligned_mean(clip: Clip) -> np.ndarray:
    """The clip's per-frame mattes brought to the photograph's own position and averaged."""
    return np.mean([cv2.warpAffine(m, a, (512, 512), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP)
                    for m, a in zip(clip.mattes, clip.maps)], axis=0)


def at(mean: np.ndarray, a: np.ndarray, shape) -> np.ndarray:
    return cv2.warpAffine(mean, a, (shape[1], shape[0]), flags=cv2.INTER_LINEAR)


def truths(clip: Clip) -> list[np.ndarray]:
    mean = aligned_mean(clip)
    return [at(mean, a, clip.mattes[0].shape) for a in clip.maps]


def band(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    inside = ((a > 0.05) & (a < 0.95)) | ((b > 0.05) & (b < 0.95))
    return cv2.dilate(inside.astype(np.uint8), BAND) > 0


def mad(a: np.ndarray, b: np.ndarray, where: np.ndarray) -> float:
    return float(np.abs(a - b)[where].mean()) * 255


def flicker(out) -> float:
    return statistics.fmean(mad(out[t], out[t - 1], band(out[t], out[t - 1])) for t in range(1, len(out)))


def against(out, reference) -> float:
    return statistics.fmean(mad(o, r, band(o, r)) for o, r in zip(out, reference))


def jitter(out, truth) -> float:
    e = [o - r for o, r in zip(out, truth)]
    return statistics.fmean(float(np.abs(e[t] - e[t - 1])[band(truth[t], truth[t - 1])].mean()) * 255
                            for t in range(1, len(out)))


def lag(out, clip: Clip, mean: np.ndarray) -> float:
    """The delay k (frames) for which the truth at t - k best matches the output at t: a search
    over quarter frames, refined by a parabola. The clips' motion is linear in t."""
    first, last = clip.maps[0], clip.maps[-1]
    step = (last - first) / (len(clip.maps) - 1)
    delays = np.arange(-1.0, 3.01, 0.25)
    errors = []
    for k in delays:
        found = []
        for t in range(5, len(out)):
            truth = at(mean, first + step * (t - k), out[t].shape)
            found.append(mad(out[t], truth, band(out[t], truth)))
        errors.append(statistics.fmean(found))
    i = int(np.argmin(errors))
    if 0 < i < len(delays) - 1:
        a, b, c = errors[i - 1], errors[i], errors[i + 1]
        if a - 2 * b + c > 0:
            return float(delays[i] + 0.5 * (a - c) / (a - 2 * b + c) * 0.25)
    return float(delays[i])


def jump_measures(out, clip: Clip) -> dict:
    """Opacity left behind and missing (% of those areas) at the jump (frame 20) and the cut
    (frame 40), that frame and the next; each part's truth the mean of its own mattes."""
    parts = [np.mean(clip.mattes[a:a + 20], axis=0) for a in (0, 20, 40)]
    found = {}
    for name, (old, new), start in (("jump", parts[0:2], 20), ("cut", parts[1:3], 40)):
        gone, came = (old > 0.5) & (new < 0.05), (new > 0.5) & (old < 0.05)
        found[name] = {
            "left behind": [float(out[t][gone].mean()) * 100 for t in (start, start + 1)],
            "missing": [float(1 - out[t][came].mean()) * 100 for t in (start, start + 1)],
        }
    return found


# -- the candidates --------------------------------------------------------------------------------


class PerFrame:
    """Each frame's own matte: the baseline."""

    def __call__(self, small, matte):
        return matte.copy()


class Average:
    """An exponential average of fixed weight."""

    def __init__(self, weight: float = 0.6):
        self.weight, self.past = weight, None

    def __call__(self, small, matte):
        self.past = matte.copy() if self.past is None else self.weight * self.past + (1 - self.weight) * matte
        return self.past.copy()


class LocalChange:
    """An exponential average whose weight falls with the frame's local change (grey, 5x5)."""

    def __init__(self, most: float = 0.9, trust: float = 4.0):
        self.most, self.trust, self.past, self.grey = most, trust, None, None

    def __call__(self, small, matte):
        grey = cv2.cvtColor(small, cv2.COLOR_BGR2GRAY).astype(np.float32)
        if self.past is None:
            self.past, self.grey = matte.copy(), grey
            return matte.copy()
        change = cv2.blur(np.abs(grey - self.grey), (5, 5))
        weight = self.most * np.exp(-(change / self.trust) ** 2)
        self.past, self.grey = weight * self.past + (1 - weight) * matte, grey
        return self.past.copy()


class DeadBand:
    """Hysteresis on alpha: a change smaller than the band is ignored, a larger one taken less
    the band."""

    def __init__(self, width: float = 0.04):
        self.width, self.past = width, None

    def __call__(self, small, matte):
        if self.past is None:
            self.past = matte.copy()
        else:
            d = matte - self.past
            self.past = self.past + np.sign(d) * np.maximum(np.abs(d) - self.width, 0)
        return self.past.copy()


class GreyFlow:
    """The previous matte carried along the flow as Steadier does, trusted by the grey difference
    (absolute, averaged over 5x5): the first version of Steadier."""

    def __init__(self, most: float = 0.9, trust: float = 6.0):
        self.flow = cv2.DISOpticalFlow.create(cv2.DISOPTICAL_FLOW_PRESET_ULTRAFAST)
        self.most, self.trust, self.past, self.grey, self.grid = most, trust, None, None, None

    def __call__(self, small, matte):
        grey = cv2.cvtColor(small, cv2.COLOR_BGR2GRAY)
        if self.past is None:
            self.past, self.grey = matte.copy(), grey
            return matte.copy()
        h, w = grey.shape
        if self.grid is None:
            self.grid = np.dstack(np.meshgrid(np.arange(w, dtype=np.float32), np.arange(h, dtype=np.float32)))
        where = self.flow.calc(grey, self.grey, None) + self.grid
        carried = cv2.remap(self.past, where, None, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
        seen = cv2.remap(self.grey, where, None, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
        change = cv2.blur(cv2.absdiff(grey, seen), (5, 5)).astype(np.float32)
        weight = self.most * np.exp(-(change / self.trust) ** 2)
        self.past, self.grey = weight * carried + (1 - weight) * matte, grey
        return self.past.copy()


CANDIDATES: dict[str, Callable[[], Callable]] = {
    "per-frame (none)": PerFrame,
    "average, weight 0.6": Average,
    "average by local change": LocalChange,
    "dead band 0.04": DeadBand,
    "flow, grey difference": GreyFlow,
    "Steadier, trust 2": lambda: Steadier(trust=2.0),
    "Steadier (default)": Steadier,
    "Steadier, strength 2": lambda: Steadier(strength=2.0),
}


def run(make: Callable[[], Callable], clip: Clip) -> tuple[list[np.ndarray], list[float]]:
    steadier = make()
    out, times = [], []
    for small, matte in zip(clip.smalls, clip.mattes):
        start = time.process_time()
        out.append(steadier(small, matte))
        times.append(time.process_time() - start)
    return out, times


def model_ms(remover: Remover, small: np.ndarray, clock=time.process_time, rounds: int = 10) -> float:
    """The model's time for one frame at the working size, median of `rounds`."""
    remover._run(small)
    times = []
    for _ in range(rounds):
        start = clock()
        remover._run(small)
        times.append(clock() - start)
    return statistics.median(times) * 1e3


def steady(args) -> dict:
    sizes = SIZES[:1] if args.quick else SIZES
    frames = args.frames or (30 if args.quick else 60)
    load = [os.getloadavg()[0]]
    remover = Remover()
    print(f"clips ({remover.backend}):", file=sys.stderr)
    clips = make_clips(remover, max(frames, 60), sizes)  # the jump needs its 60
    for clip in clips:
        if clip.kind != "jump":
            clip.smalls, clip.mattes, clip.maps = clip.smalls[:frames], clip.mattes[:frames], clip.maps[:frames]
    reference = {id(c): truths(c) for c in clips if c.kind != "jump"}
    means = {id(c): aligned_mean(c) for c in clips if c.kind in ("pan", "move", "zoom")}
    threads = cv2.getNumThreads()
    rows = []
    for name, make in CANDIDATES.items():
        for w, h in sizes:
            row: dict = {"candidate": name, "size": f"{w}x{h}"}
            times: list[float] = []
            cv2.setNumThreads(1)
            outs = {}
            try:
                for clip in (c for c in clips if c.size == (w, h)):
                    outs[clip.kind], t = run(make, clip)
                    times += t
            finally:
                cv2.setNumThreads(threads)
            for clip in (c for c in clips if c.size == (w, h)):
                out = outs[clip.kind]
                if clip.kind == "jump":
                    row["jump"] = jump_measures(out, clip)
                    continue
                truth = reference[id(clip)]
                found = {"own": against(out, clip.mattes), "truth": against(out, truth), "jitter": jitter(out, truth)}
                if clip.kind == "still":
                    found["flicker"] = flicker(out)
                else:
                    found["lag"] = lag(out, clip, means[id(clip)])
                row[clip.kind] = found
            row["ms"] = statistics.median(times) * 1e3
            rows.append(row)
            print(f"  {name} {w}x{h}: done", file=sys.stderr, flush=True)
    wall = model_ms(remover, clips[0].smalls[0], time.perf_counter)
    one = Remover(threads=1)
    cv2.setNumThreads(1)
    try:
        inference = model_ms(one, clips[0].smalls[0])
    finally:
        cv2.setNumThreads(threads)
    load.append(os.getloadavg()[0])
    return {"frames": frames, "sensor noise": SENSOR, "backend": remover.backend,
            "working size": list(remover._working(*sizes[0])), "model CPU ms, one thread": inference,
            "model wall ms, default threads": wall, "load average": load, "rows": rows}


# -- speed: the conversion against the model alone ------------------------------------------------

SPEED_SIZES = ((640, 360), (1280, 720), (1920, 1080))


def noisy_still(width: int, height: int, frames: int):
    """The still clip's frames at full size: the photograph on the canvas, new noise each frame."""
    photo = cv2.imread(SAMPLE)
    a = placement("still", width, height, 0)
    rng = np.random.default_rng(2)
    base = cv2.warpAffine(photo, a, (width, height), flags=cv2.INTER_CUBIC, borderValue=CANVAS).astype(np.float32)
    for _ in range(frames):
        yield np.clip(base + rng.normal(0, SENSOR, base.shape) + 0.5, 0, 255).astype(np.uint8)


def _clip_file(folder: str, width: int, height: int, frames: int) -> str:
    """The still clip encoded as H.264 at 30000/1001 frames a second."""
    import av

    path = os.path.join(folder, f"clip-{width}x{height}.mp4")
    if os.path.exists(path):
        return path
    with av.open(path, "w") as out:
        stream = out.add_stream("libx264", rate=Fraction(30000, 1001))
        context = stream.codec_context
        context.width, context.height, context.pix_fmt = width, height, "yuv420p"
        context.options = {"preset": "ultrafast", "crf": "18"}
        for index, image in enumerate(noisy_still(width, height, frames)):
            frame = av.VideoFrame.from_ndarray(image, format="bgr24")
            frame.pts, frame.time_base = index, Fraction(1001, 30000)
            for packet in stream.encode(frame):
                out.mux(packet)
        for packet in stream.encode(None):
            out.mux(packet)
    return path


def model_rate(remover, width: int, height: int, threads: int, frames: int) -> float:
    """Frames a second of the model alone at the clip's working size: `threads` frames at once."""
    from concurrent.futures import ThreadPoolExecutor

    small = cv2.resize(next(noisy_still(width, height, 1)), remover._working(width, height),
                       interpolation=cv2.INTER_AREA)
    remover._run(small)
    with ThreadPoolExecutor(threads) as pool:
        start = time.perf_counter()
        list(pool.map(lambda _: remover._run(small), range(frames)))
        return frames / (time.perf_counter() - start)


def conversion_rate(remover, source: str, target: str, frames: int, jobs: int, **options) -> float:
    start = time.perf_counter()
    report = remover.remove_video(source, target, jobs=jobs, **options)
    assert report.frames == frames, report
    return frames / (time.perf_counter() - start)


def speed(frames: int, quick: bool) -> list[dict]:
    from portrait_cutout import Remover
    from portrait_cutout.runtime.resources import available_cores

    cores = available_cores()
    remover = Remover(threads=1, backend="onnxruntime")
    rows = []
    sizes = SPEED_SIZES[:1] if quick else SPEED_SIZES
    with tempfile.TemporaryDirectory() as folder:
        for width, height in sizes:
            source = _clip_file(folder, width, height, frames)
            row = {"size": f"{width}x{height}", "working": "x".join(map(str, remover._working(width, height))),
                   "model, 1 core": model_rate(remover, width, height, 1, max(8, frames // 4)),
                   "model, every core": model_rate(remover, width, height, cores, frames)}
            for name, options in (("webm", {}), ("webm transparent", {"background": "transparent"}),
                                  ("mp4", {}), ("mov transparent", {"background": "transparent"})):
                extension = name.split()[0]
                row[name] = conversion_rate(remover, source, os.path.join(folder, f"out.{extension}"), frames,
                                            cores, **options)
            row["load"] = os.getloadavg()[0]
            rows.append(row)
    return rows


def speed_table(rows: list[dict]) -> str:
    names = ["model, 1 core", "model, every core", "webm", "webm transparent", "mp4", "mov transparent"]
    lines = ["| clip | working size | " + " | ".join(names) + " | load |", "|---" * (len(names) + 3) + "|"]
    for row in rows:
        lines.append(f"| {row['size']} | {row['working']} | " + " | ".join(f"{row[n]:.1f}" for n in names)
                     + f" | {row['load']:.1f} |")
    return "\n".join(lines)


def table(report: dict) -> str:
    lines = [
        "| candidate | frame | still: flicker | still: vs truth | pan: vs own | pan: vs truth | pan: jitter "
        "| pan: lag | move: vs truth | move: jitter | move: lag | zoom: vs truth | zoom: lag "
        "| jump: left behind, missing (%) | CPU ms |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    base = {r["size"]: r for r in report["rows"] if r["candidate"] == "per-frame (none)"}
    for r in report["rows"]:
        b = base[r["size"]]
        ratio = b["still"]["flicker"] / max(r["still"]["flicker"], 1e-9)
        j = r["jump"]["jump"]
        lines.append(
            f"| {r['candidate']} | {r['size']} | {r['still']['flicker']:.2f}"
            + (f" ({ratio:.1f}x less)" if r is not b else "")
            + f" | {r['still']['truth']:.2f} | {r['pan']['own']:.2f} | {r['pan']['truth']:.2f}"
            f" | {r['pan']['jitter']:.2f}"
            f" | {r['pan']['lag']:.2f} | {r['move']['truth']:.2f} | {r['move']['jitter']:.2f} | {r['move']['lag']:.2f}"
            f" | {r['zoom']['truth']:.2f} | {r['zoom']['lag']:.2f}"
            f" | {j['left behind'][0]:.1f}, {j['left behind'][1]:.1f}; {j['missing'][0]:.1f}, {j['missing'][1]:.1f}"
            f" | {r['ms']:.2f} |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="640x360 only, 30 frames a clip")
    parser.add_argument("--frames", type=int, help="frames a clip (the jump keeps its 60)")
    parser.add_argument("--no-write", action="store_true",
                        help=f"print only, leave {os.path.basename(RESULTS)} as it is")
    parser.add_argument("--only", choices=("steady", "speed"), help="one of the two parts")
    args = parser.parse_args()
    report = {}
    if os.path.exists(RESULTS):
        with open(RESULTS) as file:
            report = json.load(file)
    if args.only != "steady":
        report["speed"] = speed(args.frames or (30 if args.quick else 120), args.quick)
        print("frames a second: the model alone at the working size, and the conversions on every core")
        print(speed_table(report["speed"]))
    if args.only == "speed":
        if not args.no_write and not args.quick:
            with open(RESULTS, "w") as file:
                json.dump(report, file, indent=1)
        return 0
    report["steady"] = steady(args)
    s = report["steady"]
    print(f"model: {s['backend']} at {s['working size'][0]}x{s['working size'][1]}, "
          f"{s['model CPU ms, one thread']:.0f} CPU ms a frame on one thread, "
          f"{s['model wall ms, default threads']:.0f} ms wall time on its default threads; "
          f"load average {s['load average'][0]:.1f} at the start, {s['load average'][1]:.1f} at the end")
    print(table(s))
    if not args.no_write and not args.quick:
        with open(RESULTS, "w") as file:
            json.dump(report, file, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
