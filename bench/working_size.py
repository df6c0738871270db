"""Working-size rules compared on the sample photograph and crops of it with other proportions:
"area 512 x 512" (the photograph's proportions, about 512 * 512 pixels) against "shorter side
512". Each rule's matte is compared with a reference matte, and the inference is timed.

    python bench/working_size.py [--pictures FOLDER]

The reference for a crop is the same crop of the matte of the whole sample photograph at
512 x 512, the model's own training size and the square frame both rules agree on; a second
reference averages the model over four scales and their mirror images on the crop itself.
Mattes are compared at the crop's size enlarged to a longer side of 3000 pixels.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import cv2
import numpy as np

from portrait_cutout import Remover
from portrait_cutout.backends import MODEL_STEP
from portrait_cutout.compose import composite, parse_background, resize
from portrait_cutout.remover import model_input, working_size

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, os.pardir, "samples", "astronaut.png")
LONGER_SIDE = 3000  # the crops are enlarged to the size of a camera's photograph

# name: (x, y, width, height) of the crop of the 512 x 512 sample
CROPS = {
    "square 1:1 (the sample)": (0, 0, 512, 512),
    "portrait 2:3": (50, 0, 341, 512),
    "landscape 3:2": (0, 0, 512, 341),
    "half-length 4:5, off the bottom": (96, 0, 256, 320),
    "tall 1:2": (110, 0, 256, 512),
}


def shorter_side(width: int, height: int, side: int = 512, step: int = MODEL_STEP) -> tuple[int, int]:
    scale = side / min(width, height)
    return (max(step, round(width * scale / step) * step), max(step, round(height * scale / step) * step))


RULES = {"area 512 x 512": working_size, "shorter side 512": shorter_side}


def matte_at(backend, image: np.ndarray, size: tuple[int, int]) -> np.ndarray:
    small = backend.run(model_input(resize(image, *size)))
    alpha = cv2.resize(small, (image.shape[1], image.shape[0]), interpolation=cv2.INTER_LINEAR)
    return np.clip(alpha, 0.0, 1.0, out=alpha)


def ensemble(backend, image: np.ndarray) -> np.ndarray:
    """The model averaged over four working areas and their mirror images."""
    h, w = image.shape[:2]
    mattes = []
    for pixels in (384**2, 448**2, 576**2, 640**2):
        size = working_size(w, h, pixels)
        mattes.append(matte_at(backend, image, size))
        mattes.append(matte_at(backend, image[:, ::-1].copy(), size)[:, ::-1])
    return np.mean(mattes, axis=0)


def scores(matte: np.ndarray, reference: np.ndarray) -> dict:
    """Mean absolute difference (8-bit levels), the IoU of the subjects (matte > 0.5), the
    opacity added where the reference is background (< 0.05) and the opacity lost where it is
    subject (> 0.95), each as a share of the reference subject's area."""
    subject = reference > 0.5
    area = float(subject.sum())
    ours = matte > 0.5
    return {
        "mad": float(np.abs(matte - reference).mean() * 255),
        "iou": float((ours & subject).sum() / max(1.0, (ours | subject).sum())),
        "stray": float(matte[reference < 0.05].sum() / area),
        "holes": float((1 - matte[reference > 0.95]).sum() / area),
    }


def inference_ms(sizes, rounds: int = 5) -> dict:
    """CPU milliseconds of one inference at each size on one thread (the work, which the load of
    a shared machine hardly moves), the sizes interleaved round by round."""
    backend = Remover(threads=1)._backend
    tensors = {size: np.zeros((1, 3, size[1], size[0]), np.float32) for size in sizes}
    times: dict = {size: [] for size in sizes}
    for tensor in tensors.values():
        backend.run(tensor)
    for _ in range(rounds):
        for size, tensor in tensors.items():
            start = time.process_time()
            backend.run(tensor)
            times[size].append(time.process_time() - start)
    return {size: statistics.median(values) * 1e3 for size, values in times.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pictures", help="folder for the cut-outs of each crop by each rule, side by side")
    args = parser.parse_args()
    backend = Remover()._backend
    sample = cv2.imread(SAMPLE)
    whole = matte_at(backend, sample, (512, 512))
    white = parse_background("white")
    rows = []
    for name, (x, y, w, h) in CROPS.items():
        scale = LONGER_SIDE / max(w, h)
        size = (round(w * scale), round(h * scale))
        photo = cv2.resize(sample[y : y + h, x : x + w], size, interpolation=cv2.INTER_CUBIC)
        references = {
            "whole": cv2.resize(whole[y : y + h, x : x + w], size, interpolation=cv2.INTER_LINEAR),
            "ensemble": ensemble(backend, photo),
        }
        pictures = []
        for rule, choose in RULES.items():
            work = choose(*size)
            matte = matte_at(backend, photo, work)
            row = {"crop": name, "rule": rule, "work": work}
            for ref_name, reference in references.items():
                row[ref_name] = scores(matte, reference)
            rows.append(row)
            pictures.append(composite(photo, matte, white))
        if args.pictures:
            os.makedirs(args.pictures, exist_ok=True)
            side = cv2.resize(np.hstack(pictures), None, fx=0.25, fy=0.25, interpolation=cv2.INTER_AREA)
            slug = name.split()[0] + "-" + name.split()[1].replace(":", "x").strip(",")
            cv2.imwrite(os.path.join(args.pictures, f"working-size-{slug}.png"), side)
    cost = inference_ms(sorted({row["work"] for row in rows}))
    print("| crop | rule | working size | inference (CPU ms, one thread) | vs whole-frame matte: MAD, IoU, stray, holes "
          "| vs ensemble: MAD, IoU, stray, holes |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        cells = []
        for ref_name in ("whole", "ensemble"):
            s = row[ref_name]
            cells.append(f"{s['mad']:.2f}, {s['iou']:.4f}, {s['stray']:.2%}, {s['holes']:.2%}")
        w, h = row["work"]
        print(f"| {row['crop']} | {row['rule']} | {w}x{h} | {cost[row['work']]:.0f} | {cells[0]} | {cells[1]} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
