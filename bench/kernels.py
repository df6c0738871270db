"""The cut-out's kernels before and after, side by side, and what each change does to the bytes.

For the sample photograph resized to 1 to 24 megapixels (JPEG, as bench/run.py makes them):

- speed: each kernel as it was and as it is, one thread in CPU milliseconds and every core in
  wall milliseconds, interleaved, medians;
- bytes: whether the new kernel gives the same bytes, and where it cannot, the difference of
  the matte (8-bit levels: mean absolute difference, IoU of the mattes cut at 0.5, share of
  pixels moved by more than 8 levels) and of the cut-out against the pipeline as it was.

    python bench/kernels.py            # a few minutes; prints Markdown tables, writes kernels.md
    python bench/kernels.py --quick    # 1 and 4 MP, fewer runs
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import sys
import tempfile
import time

import cv2
import numpy as np

from portrait_cutout import Remover, Request, codec, compose
from portrait_cutout.compose import composite, parse_background
from portrait_cutout.remover import working_size

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, os.pardir, "samples", "astronaut.png")
PHOTOS = {"1 MP": (1000, 1000), "4 MP": (2000, 2000), "12 MP": (3464, 3464), "12 MP 3:2": (4240, 2832),
          "24 MP": (4899, 4899)}
BOXES = [("12 MP", (640, 480)), ("12 MP 3:2", (640, 480)), ("24 MP", (640, 480)), ("4 MP", (640, 480)),
         ("24 MP", 1600)]
DEFAULT_THREADS = cv2.getNumThreads()


# -- the kernels as they were ---------------------------------------------------------------------


def old_decode(data: bytes) -> np.ndarray:
    codec.damage(data)
    return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)


def old_shrink(image: np.ndarray, width: int, height: int) -> np.ndarray:
    return cv2.resize(image, (width, height), interpolation=cv2.INTER_AREA)


def old_composite(image: np.ndarray, alpha: np.ndarray, background) -> np.ndarray:
    """Every pixel blended, in strips of 256 rows, into a new array."""
    rows = min(256, image.shape[0])
    behind = np.empty((rows, *image.shape[1:]), np.uint8)
    behind[...] = np.tile(np.array(background.bgr, np.uint8), (image.shape[1], 1))
    weights = np.empty((rows, image.shape[1]), np.float32)
    out = np.empty_like(image)
    for top in range(0, image.shape[0], rows):
        end = min(top + rows, image.shape[0])
        n = end - top
        inverse = np.subtract(1.0, alpha[top:end], out=weights[:n])
        cv2.blendLinear(image[top:end], behind[:n], alpha[top:end], inverse, dst=out[top:end])
    return out


def old_png(image: np.ndarray) -> bytes:
    return cv2.imencode(".png", image)[1].tobytes()


# -- measuring ------------------------------------------------------------------------------------


def timed(pairs: dict, repeats: int) -> dict:
    """{label: (before, after)} of callables -> {label: {mode: (before ms, after ms)}}: one thread
    in CPU time, then every core in wall time, before and after taken in turn."""
    results: dict = {label: {} for label in pairs}
    for mode, threads, clock in (("one thread", 1, time.process_time), ("every core", DEFAULT_THREADS, time.perf_counter)):
        cv2.setNumThreads(threads)
        for label, calls in pairs.items():
            samples: list[list[float]] = [[], []]
            for call in calls:  # warm-up
                call()
            for _ in range(repeats):
                for i, call in enumerate(calls):
                    start = clock()
                    call()
                    samples[i].append(clock() - start)
            results[label][mode] = tuple(statistics.median(s) * 1e3 for s in samples)
    cv2.setNumThreads(DEFAULT_THREADS)
    return results


def matte_difference(a: np.ndarray, b: np.ndarray) -> dict:
    """Two mattes (floats 0..1, or 8-bit) compared in 8-bit levels."""
    a = a.astype(np.float64) * (255 if a.dtype != np.uint8 else 1)
    b = b.astype(np.float64) * (255 if b.dtype != np.uint8 else 1)
    d = np.abs(a - b)
    union = np.count_nonzero((a >= 127.5) | (b >= 127.5))
    iou = np.count_nonzero((a >= 127.5) & (b >= 127.5)) / union if union else 1.0
    return {"mad": float(d.mean()), "iou": iou, "moved": float(np.mean(d > 8))}


def image_difference(a: np.ndarray, b: np.ndarray) -> dict:
    """Two cut-outs: mean absolute difference in levels, and the share of pixels of which a
    channel moved by more than 8."""
    d = np.abs(a.astype(np.int16) - b)
    moved = d.max(axis=2) > 8 if d.ndim == 3 else d > 8
    return {"mad": float(d.mean()), "moved": float(np.mean(moved))}


def make_photos(folder: str, names) -> dict:
    source = cv2.imread(SAMPLE)
    photos = {}
    for name in names:
        path = os.path.join(folder, name.replace(" ", "_").replace(":", "x") + ".jpg")
        cv2.imwrite(path, cv2.resize(source, PHOTOS[name], interpolation=cv2.INTER_CUBIC), [cv2.IMWRITE_JPEG_QUALITY, 95])
        with open(path, "rb") as file:
            photos[name] = file.read()
    return photos


def as_it_was(run):
    """`run()` with the shrink as it was (one area resize): the reference pipeline."""
    saved = compose.shrink
    compose.shrink = old_shrink
    try:
        return run()
    finally:
        compose.shrink = saved


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--out", default=HERE)
    args = parser.parse_args()
    names = ["1 MP", "4 MP"] if args.quick else list(PHOTOS)
    repeats = 2 if args.quick else args.repeats
    load_before = os.getloadavg()[0]
    remover = Remover(backend="onnxruntime", threads=1)
    white = parse_background("white")
    report: dict = {"load": [load_before], "speed": {}, "bytes": {}}
    with tempfile.TemporaryDirectory() as folder:
        photos = make_photos(folder, names)
        for name, data in photos.items():
            image = old_decode(data)
            h, w = image.shape[:2]
            work = working_size(w, h)
            small = remover._run(compose.shrink(image, *work))
            alpha = cv2.resize(small, (w, h), interpolation=cv2.INTER_LINEAR)
            scratch = image.copy()
            over_white = composite(image, alpha, white)
            transparent = composite(image, alpha, parse_background("transparent"))

            def in_place():
                # The columns come from the matte, not the pixels: compositing the result again
                # does the same work, so the copy need not be restored between runs.
                return composite(scratch, alpha, white, out=scratch)

            pairs = {
                "decode": (lambda: old_decode(data), lambda: codec.decode(data)),
                "shrink to the working size": (lambda: old_shrink(image, *work), lambda: compose.shrink(image, *work)),
                "composite over white": (lambda: old_composite(image, alpha, white), in_place),
                "PNG encode, white": (lambda: old_png(over_white), lambda: codec.encode(over_white, "png")),
                "PNG encode, transparent": (lambda: old_png(transparent), lambda: codec.encode(transparent, "png")),
            }
            if args.quick:
                del pairs["PNG encode, transparent"]
            speed = timed(pairs, repeats)
            report["speed"][name] = speed
            # The bytes: the decoders and the composite must agree; the shrink moves the matte.
            same_decode = np.array_equal(codec.decode(data)[0], image)
            np.copyto(scratch, image)
            same_composite = np.array_equal(in_place(), old_composite(image, alpha, white))
            old_small = remover._run(old_shrink(image, *work))
            png_sizes = [len(old_png(over_white)), len(codec.encode(over_white, "png"))]
            report["bytes"][name] = {
                "decode identical": same_decode,
                "composite identical": same_composite,
                "shrink, matte": matte_difference(small, old_small),
                "PNG bytes, white": png_sizes,
            }
            print(f"{name}: " + "; ".join(f"{k} {v['one thread'][0]:.0f} -> {v['one thread'][1]:.0f} ms" for k, v in speed.items())
                  + f"; decode identical {same_decode}, composite identical {same_composite}, "
                  f"shrink's matte {report['bytes'][name]['shrink, matte']}", flush=True)
        report["boxes"] = {}
        for name, box in BOXES:
            if name not in photos:
                continue
            data = photos[name]
            upright = codec.upright_size(data)
            reduce = remover._reduction(*upright, box)
            full = old_decode(data)
            speed = timed({"decode": (lambda: old_decode(data), lambda: codec.decode(data, reduce=reduce))}, repeats)
            then = as_it_was(lambda: remover.cutout(full, size=box))
            then_mask = as_it_was(lambda: remover.cutout(full, size=box, mask=True))
            now = remover._cut_photo(codec.Photo(data), Request(size=box))
            now_mask = remover._cut_photo(codec.Photo(data), Request(size=box, mask=True))
            label = f"{name} into {box[0]}x{box[1]}" if isinstance(box, tuple) else f"{name} to {box}"
            report["boxes"][label] = {"reduce": reduce, "speed": speed["decode"],
                                      "cut-out": image_difference(now.image, then.image),
                                      "matte": matte_difference(now_mask.image, then_mask.image)}
            print(f"{label}: 1/{reduce}, {report['boxes'][label]}", flush=True)
    report["load"].append(os.getloadavg()[0])
    text = tables(report)
    print(text)
    with open(os.path.join(args.out, "kernels.md"), "w") as file:
        file.write(text)
    with open(os.path.join(args.out, "kernels.json"), "w") as file:
        json.dump(report, file, indent=1, default=str)
    return 0


def tables(report: dict) -> str:
    lines = [f"load average {report['load'][0]:.1f} before, {report['load'][1]:.1f} after; medians of the runs", ""]
    kernels = list(next(iter(report["speed"].values())))
    lines += ["| kernel | photograph | one thread, CPU ms: before -> after | every core, wall ms: before -> after | bytes |",
              "|---|---|---|---|---|"]
    for kernel in kernels:
        for name, speed in report["speed"].items():
            if kernel not in speed:
                continue
            b = report["bytes"][name]
            one, every = speed[kernel]["one thread"], speed[kernel]["every core"]
            if kernel == "decode":
                bytes_ = "identical" if b["decode identical"] else "DIFFERENT"
            elif kernel.startswith("composite"):
                bytes_ = "identical" if b["composite identical"] else "DIFFERENT"
            elif kernel.startswith("shrink"):
                m = b["shrink, matte"]
                bytes_ = f"matte: MAD {m['mad']:.2f}, IoU {m['iou']:.4f}, {m['moved']:.2%} moved > 8"
            elif kernel == "PNG encode, white":
                before, after = b["PNG bytes, white"]
                bytes_ = f"lossless; {before / 1e6:.1f} -> {after / 1e6:.1f} MB"
            else:
                bytes_ = "lossless"
            lines.append(f"| {kernel} | {name} | {one[0]:.0f} -> {one[1]:.0f} ({one[1] / one[0]:.2f}) "
                         f"| {every[0]:.0f} -> {every[1]:.0f} ({every[1] / every[0]:.2f}) | {bytes_} |")
    if report.get("boxes"):
        lines += ["", "| reduced decode | scale | decode, one thread CPU ms | every core, wall ms "
                  "| cut-out against the whole decode's: MAD, moved > 8 | matte: MAD, IoU, moved > 8 |",
                  "|---|---|---|---|---|---|"]
        for label, row in report["boxes"].items():
            one, every = row["speed"]["one thread"], row["speed"]["every core"]
            c, m = row["cut-out"], row["matte"]
            lines.append(f"| {label} | 1/{row['reduce']} | {one[0]:.0f} -> {one[1]:.0f} ({one[1] / one[0]:.2f}) "
                         f"| {every[0]:.0f} -> {every[1]:.0f} ({every[1] / every[0]:.2f}) "
                         f"| {c['mad']:.2f}, {c['moved']:.2%} | {m['mad']:.2f}, {m['iou']:.4f}, {m['moved']:.2%} |")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main())
