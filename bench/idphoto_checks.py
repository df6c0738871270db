"""ID photos' appearance checks: every check's value beside its limit, on the sample and on
variants of it with one known fault each (tests/idphoto_cases.py CHECKED), and what the checks
cost against the ID photo's own time.

    python bench/idphoto_checks.py                      # both: bench/idphoto-checks.md
    python bench/idphoto_checks.py --values             # the values only
    python bench/idphoto_checks.py --speed              # the cost only
    python bench/idphoto_checks.py --photos FOLDER      # photographs of one's own as well
    python bench/idphoto_checks.py --pictures FOLDER    # each variant beside its ID photo, as PNG

The cost is CPU time on one thread (OpenCV and the inference backend), the median of
interleaved runs: the checks alone (checks.run on a face already found) against a whole ID photo,
file to file.
"""

from __future__ import annotations

import argparse
import glob
import math
import os
import statistics
import sys
import tempfile
import time

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, os.pardir)
sys.path.insert(0, os.path.join(ROOT, "tests"))
import idphoto_cases as cases  # noqa: E402

from portrait_cutout import Remover  # noqa: E402
from portrait_cutout.idphoto import checks, face_model, geometry, make, parse_standard  # noqa: E402
from portrait_cutout.idphoto.pipeline import find_faces  # noqa: E402

RESULTS = os.path.join(HERE, "idphoto-checks.md")
STANDARDS = ("eu", "us")
SHORT = {  # the table's column heads
    "mouth-open": "mouth", "teeth": "teeth", "eyes-open": "eyes", "gaze": "gaze", "yaw": "yaw", "pitch": "pitch",
    "roll": "roll", "lighting": "light", "glare": "glare", "background-shadow": "bg", "exposure": "expo",
    "clipping": "clip", "sharpness": "sharp", "resolution": "res", "runs-out": "cut mm", "other-faces": "faces",
}


def photographs(extra: str | None) -> dict[str, tuple[str, np.ndarray]]:
    sample = cases.sample()
    found = {name: (about, build(sample)) for name, (about, build) in cases.CHECKED.items()}
    if extra:
        for path in sorted(glob.glob(os.path.join(extra, "*"))):
            image = cv2.imread(path, cv2.IMREAD_COLOR)
            if image is not None:
                found[os.path.basename(path)] = ("a photograph of one's own", image)
    return found


def _cell(check) -> str:
    if check.value is None:
        return "-"
    unit = check.unit
    text = f"{check.value * 100:.1f}%" if unit == "share" else f"{check.value:g}"
    return f"**{text}**" if check.verdict == "fail" else text


def _limit(check) -> str:
    if check.verdict == "not-applied":
        return "n/a"
    fmt = (lambda v: f"{v * 100:g}%") if check.unit == "share" else (lambda v: f"{v:g}")
    if check.least is not None and check.most is not None:
        return f"±{fmt(check.most)}" if check.least == -check.most else f"{fmt(check.least)}-{fmt(check.most)}"
    return f"≤{fmt(check.most)}" if check.most is not None else f"≥{fmt(check.least)}"


def values(remover: Remover, extra: str | None, pictures: str | None) -> str:
    rows = []
    limits: dict[str, list[str]] = {}
    for name, (about, photo) in photographs(extra).items():
        small = remover._small_matte(photo)
        made = {std: make(photo, std, lambda _: small) for std in STANDARDS}
        eu = made["eu"][1]
        for std in STANDARDS:
            limits.setdefault(std, [_limit(c) for c in made[std][1].checks])
        fails = {std: ", ".join(n.kind for n in made[std][1].notices) or "none" for std in STANDARDS}
        rows.append(f"| {name} | " + " | ".join(_cell(c) for c in eu.checks) + f" | {fails['eu']} | {fails['us']} |")
        if pictures:
            os.makedirs(pictures, exist_ok=True)
            shown = cv2.resize(photo, (round(photo.shape[1] * 531 / photo.shape[0]), 531), interpolation=cv2.INTER_AREA)
            cv2.imwrite(os.path.join(pictures, f"{name}.png"), np.hstack([shown, made["eu"][0]]))
    heads = [SHORT[c] for c in checks.CHECK_NAMES]
    lines = ["| photograph | " + " | ".join(heads) + " | notices (eu) | notices (us) |",
             "|---|" + "---|" * (len(heads) + 2)]
    for std in STANDARDS:
        lines.append(f"| *limit, {std}* | " + " | ".join(limits[std]) + " | | |")
    lines += rows
    about = "\n".join(f"- `{name}`: {text}" for name, (text, _) in cases.CHECKED.items())
    return "\n".join(lines) + "\n\nThe variants:\n\n" + about + "\n"


def speed(sizes_mp: list[float], repeats: int) -> str:
    cv2.setNumThreads(1)
    remover = Remover(threads=1)
    faces = face_model()
    base = cases.level(cases.sample())
    std = parse_standard("eu")
    lines = ["| photograph | ID photo, EU, file to file (ms) | the checks (ms) | checks / ID photo |", "|---|---|---|---|"]
    with tempfile.TemporaryDirectory() as folder:
        for mp in sizes_mp:
            w = round(math.sqrt(mp * 1e6 * 3 / 4))
            h = round(w * 4 / 3)
            frame = cv2.copyMakeBorder(base, 0, base.shape[0] // 3, 0, 0, cv2.BORDER_REPLICATE)
            photo = cv2.resize(frame, (w, h), interpolation=cv2.INTER_CUBIC if w > frame.shape[1] else cv2.INTER_AREA)
            source = os.path.join(folder, f"photo-{mp}.jpg")
            cv2.imwrite(source, photo, [cv2.IMWRITE_JPEG_QUALITY, 95])
            target = os.path.join(folder, "out.jpg")
            face, others = find_faces(faces, photo)
            small = remover._small_matte(photo)
            head = geometry.measure_head(face, small, photo.shape)
            plan = geometry.place(head, std, 300)
            contenders = {
                "id": lambda: remover.id_photo_file(source, target, "eu"),
                "checks": lambda: checks.run(photo, face, others, small, head, plan, std, 300, faces),
            }
            for run in contenders.values():
                run()
            times: dict[str, list[float]] = {k: [] for k in contenders}
            for n in range(repeats):
                for key in (list(contenders) if n % 2 == 0 else list(contenders)[::-1]):
                    start = time.process_time()
                    for _ in range(1 if key == "id" else 10):
                        contenders[key]()
                    times[key].append((time.process_time() - start) * 1000 / (1 if key == "id" else 10))
            med = {k: statistics.median(v) for k, v in times.items()}
            lines.append(f"| {w}x{h} ({mp:g} MP) | {med['id']:.0f} | {med['checks']:.1f} | {med['checks'] / med['id']:.3f} |")
    return "\n".join(lines) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--values", action="store_true", help="the checks' values only")
    parser.add_argument("--speed", action="store_true", help="the cost only")
    parser.add_argument("--photos", help="a folder of photographs to check as well")
    parser.add_argument("--pictures", help="write each photograph beside its EU ID photo here")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--sizes", default="0.26,4,12", help="megapixels of the photographs timed")
    args = parser.parse_args()
    both = not (args.values or args.speed)
    parts = []
    if args.values or both:
        text = values(Remover(), args.photos, args.pictures)
        print(text)
        parts.append("## Each check's value beside its limit\n\nBold: failed. Values measured on the EU photo "
                     "(the cut and the faces in its frame; the others are the same for every standard).\n\n" + text)
    if args.speed or both:
        sizes = [float(v) for v in args.sizes.split(",")]
        text = speed(sizes, args.repeats)
        print(text)
        parts.append("## What the checks cost\n\nCPU time on one thread, median of interleaved runs.\n\n" + text)
    if both:
        with open(RESULTS, "w", encoding="utf-8") as file:
            file.write("# ID photos: the appearance checks\n\nWritten by `python bench/idphoto_checks.py`.\n\n"
                       + "\n".join(parts))


if __name__ == "__main__":
    main()
