"""The README's pictures of what the cut-out API changes, made with the bundled model:

    python bench/pictures.py [--preview FOLDER]   # writes docs/*.jpg (and PNG copies to FOLDER)
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

import cv2
import numpy as np

import portrait_main
from portrait_cutout import Remover
from portrait_cutout.compose import composite, parse_background

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, os.pardir)
SAMPLE = os.path.join(ROOT, "samples", "astronaut.png")
DOCS = os.path.join(ROOT, "docs")


def caption(image: np.ndarray, text: str) -> np.ndarray:
    """The image with a white band above it holding `text`."""
    band = np.full((34, image.shape[1], 3), 255, np.uint8)
    cv2.putText(band, text, (8, 24), cv2.FONT_HERSHEY_SIMPLEX, 0.62, (40, 40, 40), 1, cv2.LINE_AA)
    return np.vstack([band, image])


def side_by_side(*images: np.ndarray, gap: int = 8) -> np.ndarray:
    height = max(i.shape[0] for i in images)
    parts = []
    for n, image in enumerate(images):
        if n:
            parts.append(np.full((height, gap, 3), 255, np.uint8))
        pad = height - image.shape[0]
        parts.append(cv2.copyMakeBorder(image, 0, pad, 0, 0, cv2.BORDER_CONSTANT, value=(255, 255, 255)))
    framed = np.hstack(parts)
    return cv2.copyMakeBorder(framed, 0, gap, 0, 0, cv2.BORDER_CONSTANT, value=(255, 255, 255))


def fit(image: np.ndarray, height: int) -> np.ndarray:
    scale = height / image.shape[0]
    return cv2.resize(image, (round(image.shape[1] * scale), height), interpolation=cv2.INTER_AREA)


def framed(image: np.ndarray) -> np.ndarray:
    """A thin grey line around a result, so that a white box shows where it ends."""
    return cv2.copyMakeBorder(image, 1, 1, 1, 1, cv2.BORDER_CONSTANT, value=(200, 200, 200))


def checkerboard(h: int, w: int, square: int = 12) -> np.ndarray:
    y, x = np.indices((h, w))
    light = ((y // square + x // square) % 2).astype(bool)
    board = np.full((h, w, 3), 255, np.uint8)
    board[light] = 204
    return board


def over_checkerboard(bgra: np.ndarray) -> np.ndarray:
    alpha = bgra[..., 3:].astype(np.float32) / 255
    board = checkerboard(*bgra.shape[:2]).astype(np.float32)
    return np.rint(bgra[..., :3] * alpha + board * (1 - alpha)).astype(np.uint8)


def box_pictures(work: str, remover: Remover, old) -> np.ndarray:
    """The sample at a 1200x1600 box: the class runs the model at the box (1216x1600, as it
    takes only multiples of 32), the API at the photograph's own proportions."""
    before, after = os.path.join(work, "box-class.png"), os.path.join(work, "box-api.png")
    old._image(SAMPLE, before, (1216, 1600))
    remover.remove_file(SAMPLE, after, size=(1200, 1600))
    return side_by_side(caption(framed(fit(cv2.imread(before), 560)), "_image, box 1216x1600"),
                        caption(framed(fit(cv2.imread(after), 560)), "Remover, box 1200x1600"))


def edge_pictures(work: str, remover: Remover, old) -> np.ndarray:
    """An edge at 1:1 on the sample enlarged to 6000x4000: nearest-neighbour steps against the
    smooth matte."""
    source = os.path.join(work, "large.png")
    cv2.imwrite(source, cv2.resize(cv2.imread(SAMPLE), (6000, 4000), interpolation=cv2.INTER_CUBIC))
    before, after = os.path.join(work, "large-class.png"), os.path.join(work, "large-api.png")
    old._image(source, before)
    remover.remove_file(source, after)
    x, y, w, h = 3950, 2000, 420, 300  # the shoulder against the backdrop
    crops = [cv2.imread(path)[y : y + h, x : x + w] for path in (before, after)]
    return side_by_side(caption(crops[0], "_image, 6000x4000, 1:1"), caption(crops[1], "Remover, 6000x4000, 1:1"))


def background_pictures(remover: Remover) -> np.ndarray:
    image = cv2.imread(SAMPLE)
    coloured = remover.remove(image, background="#1f3a93")
    transparent = remover.remove(image, background="transparent")
    return side_by_side(caption(fit(coloured, 400), 'background="#1f3a93"'),
                        caption(fit(over_checkerboard(transparent), 400), 'background="transparent"'))


def align_pictures(remover: Remover) -> np.ndarray:
    """A half-length portrait in a tall box: centred it ends in a hard cut above a band; the
    default (align="auto") stands it on the bottom of the box."""
    image = cv2.imread(SAMPLE)[:400]  # cut off at the chest
    centred = remover.remove(image, size=(400, 600), align="center")
    standing = remover.remove(image, size=(400, 600))
    return side_by_side(caption(framed(centred), 'size=(400, 600), align="center"'),
                        caption(framed(standing), 'size=(400, 600), align="auto"'))


def edge_colour_pictures(remover: Remover) -> np.ndarray:
    """Hair at 1:1 on a 12 MP photograph over a blue background, with and without the old
    background's colour estimated out (portrait_cutout.edges)."""
    from portrait_cutout.edges import refine_foreground

    image = cv2.resize(cv2.imread(SAMPLE), (3464, 3464), interpolation=cv2.INTER_CUBIC)
    alpha = remover.matte(image)
    blue = parse_background("#1f3a93")
    x, y, w, h = 1050, 60, 400, 300
    plain = composite(image, alpha, blue)[y : y + h, x : x + w]
    refined = composite(refine_foreground(image, alpha), alpha, blue)[y : y + h, x : x + w]
    return side_by_side(caption(plain, "matte only, 12 MP, 1:1"), caption(refined, "with refine_foreground"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--preview", help="also write PNG copies here, to look at")
    args = parser.parse_args()
    remover = Remover()
    old = portrait_main.VantelPortraitMain(None)
    with tempfile.TemporaryDirectory() as work:
        pictures = {
            "api-box-1200x1600": box_pictures(work, remover, old),
            "api-edge-6000x4000": edge_pictures(work, remover, old),
            "api-backgrounds": background_pictures(remover),
            "api-align": align_pictures(remover),
        }
    try:
        pictures["api-edge-colours"] = edge_colour_pictures(remover)
    except ImportError:
        print("pymatting is not installed: no edge-colour picture")
    for name, picture in pictures.items():
        path = os.path.join(DOCS, name + ".jpg")
        cv2.imwrite(path, picture, [cv2.IMWRITE_JPEG_QUALITY, 85])
        print(f"{path}: {picture.shape[1]}x{picture.shape[0]}, {os.path.getsize(path) // 1024} KiB")
        if args.preview:
            os.makedirs(args.preview, exist_ok=True)
            cv2.imwrite(os.path.join(args.preview, name + ".png"), picture)
    return 0


if __name__ == "__main__":
    sys.exit(main())
