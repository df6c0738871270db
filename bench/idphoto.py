"""ID photos: what they measure against each standard, what they cost against a plain cut-out,
and the README's pictures.

    python bench/idphoto.py               # all three: bench/idphoto.md, docs/idphoto-*.jpg
    python bench/idphoto.py --table       # the measurements only
    python bench/idphoto.py --speed       # the cost only
    python bench/idphoto.py --pictures    # the pictures only (PNG copies with --preview FOLDER)
    python bench/idphoto.py --fringe      # the old background's colour in the edges, before and after

The measurements are made afresh on each result (tests/idphoto_cases.py: the landmark model run
again on the ID photo for the chin, the eyes and the roll, its pixels for the crown). The cost is
CPU time on one thread (OpenCV and the inference backend), median of interleaved runs, file in
to file out: it hardly moves with the load of a shared machine.
"""

from __future__ import annotations

import argparse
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

from portrait_cutout import Remover, parse_background  # noqa: E402
from portrait_cutout.idphoto import PRESETS, make, parse_standard  # noqa: E402
from portrait_cutout.idphoto.standards import MM_PER_INCH  # noqa: E402

DOCS = os.path.join(ROOT, "docs")
RESULTS = os.path.join(HERE, "idphoto.md")
SPEED = os.path.join(HERE, "idphoto-speed.md")
STANDARDS = [*PRESETS, "35x45mm", "2x2in"]


# -- measurements ----------------------------------------------------------------------------------


def measurements(remover: Remover) -> list[dict]:
    sample = cases.sample()
    rows = []
    for variant, (_, build) in cases.VARIANTS.items():
        photo = build(sample)
        small = remover._small_matte(photo)  # once per photograph: the same matte every standard sees
        for name in STANDARDS:
            standard = parse_standard(name)
            result, report = make(photo, standard, lambda _: small)
            m = cases.measure(result, parse_background(standard.background).bgr, report.dpi)
            rows.append({"variant": variant, "standard": name, "measured": m, "report": report, "std": standard})
    return rows


def _within(value: float, rng: tuple[float, float]) -> bool:
    return rng[0] - 1e-9 <= value <= rng[1] + 1e-9


def table_markdown(rows: list[dict]) -> str:
    out = ["# ID photos measured", "", "Each standard on every variant of the sample (tests/idphoto_cases.py), "
           "measured afresh on the result: the landmark model run again for the chin, eyes and roll, the "
           "result's pixels for the top of the hair; the skull, for the standards that leave the hair out, "
           "estimated from the landmarks found afresh. At 300 dpi (a digital upload at its own).", "",
           "## Per standard, over all variants", "",
           "| standard | size (mm) | head range (mm) | head measured (mm) | eye line range (mm from bottom) | "
           "eye line measured | top margin measured (mm) | off centre, most (mm) | roll, most (deg) | all within |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    for name in STANDARDS:
        sel = [r for r in rows if r["standard"] == name]
        std = sel[0]["std"]
        heads = [r["measured"].head_mm(std.crown) for r in sel]
        eyes = [r["measured"].eye_mm for r in sel]
        tops = [r["measured"].top_mm for r in sel]
        ok = all(_within(r["measured"].head_mm(std.crown), std.head_mm) and _within(r["measured"].eye_mm, std.eye_range)
                 and _within(r["measured"].top_mm, std.top_range) for r in sel)
        out.append(
            f"| {name} | {std.width_mm:.1f} x {std.height_mm:.1f} | {std.head_mm[0]:.1f}-{std.head_mm[1]:.1f} | "
            f"{min(heads):.2f}-{max(heads):.2f} | {std.eye_range[0]:.1f}-{std.eye_range[1]:.1f} | "
            f"{min(eyes):.2f}-{max(eyes):.2f} | {min(tops):.2f}-{max(tops):.2f} | "
            f"{max(r['measured'].off_centre_mm for r in sel):.2f} | "
            f"{max(abs(r['measured'].roll) for r in sel):.2f} | {'yes' if ok else 'NO'} |"
        )
    shown = ["eu", "us", "canada", "china-1inch", "35x45mm"]
    out += ["", "## Variant by standard", "", "Head height / eye line above the bottom / roll left, measured.", "",
            "| variant | " + " | ".join(shown) + " |", "|---|" + "---|" * len(shown)]
    for variant in cases.VARIANTS:
        cells = []
        for name in shown:
            row = next(r for r in rows if r["variant"] == variant and r["standard"] == name)
            m = row["measured"]
            cells.append(f"{m.head_mm(row['std'].crown):.1f} / {m.eye_mm:.1f} / {m.roll:+.1f}")
        out.append(f"| {variant} | " + " | ".join(cells) + " |")
    out += ["", "## Per variant", "", "| variant | standard | head (mm) | eye line (mm) | top margin (mm) | "
            "off centre (mm) | roll after (deg) | roll corrected (deg) | notices |", "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        m, rep = r["measured"], r["report"]
        notes = ", ".join(n.kind for n in rep.notices) or "-"
        out.append(f"| {r['variant']} | {r['standard']} | {m.head_mm(r['std'].crown):.2f} | {m.eye_mm:.2f} | {m.top_mm:.2f} | "
                   f"{m.off_centre_mm:.2f} | {m.roll:+.2f} | {rep.roll:+.2f} | {notes} |")
    return "\n".join(out) + "\n"


# -- cost ------------------------------------------------------------------------------------------


def speed(sizes_mp: list[float], repeats: int) -> str:
    cv2.setNumThreads(1)
    remover = Remover(threads=1)
    sample = cases.sample()
    lines = ["| photograph | plain cut-out (ms) | cut-out in 413x531 (ms) | ID photo, EU (ms) | with sheet (ms) | "
             "ID / plain | ID / 413x531 |", "|---|---|---|---|---|---|---|"]
    with tempfile.TemporaryDirectory() as folder:
        for mp in sizes_mp:
            w = round(math.sqrt(mp * 1e6 * 3 / 4))
            h = round(w * 4 / 3)
            # A portrait-shaped photograph: the sample over a taller frame, enlarged.
            frame = cv2.copyMakeBorder(sample, 0, 171, 0, 0, cv2.BORDER_REPLICATE)
            photo = cv2.resize(frame, (w, h), interpolation=cv2.INTER_CUBIC if w > 512 else cv2.INTER_AREA)
            source = os.path.join(folder, f"photo-{mp}.jpg")
            cv2.imwrite(source, photo, [cv2.IMWRITE_JPEG_QUALITY, 95])
            target = os.path.join(folder, "out.jpg")
            contenders = {
                "plain": lambda: remover.remove_file(source, target),
                "box": lambda: remover.remove_file(source, target, size=(413, 531)),
                "id": lambda: remover.id_photo_file(source, target, "eu"),
                "sheet": lambda: remover.id_photo_file(source, target, "eu", sheet="4x6in"),
            }
            for run in contenders.values():  # warm-up: models loaded, buffers grown
                run()
            times: dict[str, list[float]] = {k: [] for k in contenders}
            for n in range(repeats):
                order = list(contenders)[n % 4 :] + list(contenders)[: n % 4]
                for key in order:
                    start = time.process_time()
                    contenders[key]()
                    times[key].append((time.process_time() - start) * 1000)
            med = {k: statistics.median(v) for k, v in times.items()}
            lines.append(f"| {w}x{h} ({mp:g} MP) | {med['plain']:.0f} | {med['box']:.0f} | {med['id']:.0f} | "
                         f"{med['sheet']:.0f} | {med['id'] / med['plain']:.2f} | {med['id'] / med['box']:.2f} |")
    return "\n".join(lines) + "\n"


# -- edges -----------------------------------------------------------------------------------------

EDGES = os.path.join(HERE, "idphoto-edges.md")
FRINGE_STANDARDS = ["eu", "uk", "us", "china"]


def _framed(remover: Remover, photo: np.ndarray, matte, standard: str):
    """A function that frames an image of the photograph's size as the ID photo frames the
    photograph: its own map, turned and scaled."""
    from portrait_cutout.compose import resize
    from portrait_cutout.idphoto import face_model, geometry
    from portrait_cutout.idphoto.pipeline import find_face
    from portrait_cutout.idphoto.warp import sample as warp

    h, w = photo.shape[:2]
    shrunk = resize(photo, *remover._working(w, h))
    head = geometry.measure_head(find_face(face_model(), photo, shrunk), matte(shrunk), photo.shape)
    plan = geometry.place(head, parse_standard(standard), 300)
    return lambda image: warp(image, plan.matrix, plan.size_px)


def fringe(remover: Remover) -> tuple[str, np.ndarray]:
    """The sample's cut-out in front of gold and blue curtains, made into ID photos on white with
    and without the foreground's colours estimated (without: as where pymatting is missing), and
    the old background's colour left in the edge band of each: its tint (how far the result lies
    from the same made in front of neutral grey, toward the curtains' hue, in a*b* units) and
    its colour distance from the curtains (CIE76). With a picture of the hair, before and after."""
    from portrait_cutout.idphoto import finish

    sample = cases.sample()
    cut = remover.remove(sample, background="transparent", refine_edges=True)
    alpha = cut[..., 3].astype(np.float32) / 255
    matte = lambda small: cv2.resize(alpha, small.shape[1::-1], interpolation=cv2.INTER_AREA)  # noqa: E731
    backdrop = cases.curtains(*sample.shape[:2])
    on_curtains, on_grey = cases.pasted(cut, backdrop), cases.pasted(cut, cases.GREY)
    available = finish.edges_available

    def made(photo: np.ndarray, standard: str, refined: bool) -> np.ndarray:
        finish.edges_available = available if refined else (lambda: False)
        try:
            return make(photo, standard, matte, background="white")[0]
        finally:
            finish.edges_available = available

    lines = ["| standard | edge band (px) | tint before: mean / 90th pct | tint after | colour distance from the "
             "curtains before (dE) | after | estimate (ms) |", "|---|---|---|---|---|---|---|"]
    picture = None
    for name in FRINGE_STANDARDS:
        band_alpha = make(on_curtains, name, matte, background="transparent")[0][..., 3]
        band = (band_alpha > 5) & (band_alpha < 250)
        frame = _framed(remover, on_curtains, matte, name)
        behind = frame(np.clip(backdrop + 0.5, 0, 255).astype(np.uint8))  # the curtains behind each pixel
        cells = {}
        for refined in (False, True):
            result = made(on_curtains, name, refined)
            cells[refined] = (cases.tint(result, made(on_grey, name, refined), behind, band),
                              float(np.linalg.norm(cases.lab(result) - cases.lab(behind), axis=2)[band].mean()), result)
        times = []
        rgb_alpha = band_alpha.astype(np.float32) / 255
        for _ in range(5):
            start = time.process_time()
            finish.clean_colours(cells[False][2], rgb_alpha)
            times.append((time.process_time() - start) * 1000)
        (t0, d0, raw), (t1, d1, clean) = cells[False], cells[True]
        lines.append(f"| {name} | {int(band.sum())} | {t0[0]:.2f} / {t0[1]:.2f} | {t1[0]:.2f} / {t1[1]:.2f} | "
                     f"{d0:.1f} | {d1:.1f} | {statistics.median(times):.0f} |")
        if picture is None:
            top = raw.shape[0] * 3 // 5
            crop = lambda image: cv2.resize(image[:top], None, fx=1.5, fy=1.5, interpolation=cv2.INTER_CUBIC)  # noqa: E731
            picture = side_by_side([caption(crop(frame(on_curtains)), ["in front of the curtains"]),
                                    caption(crop(raw), ["on white, colours as they were"]),
                                    caption(crop(clean), ["on white, the subject's own colours"])])
    assert picture is not None
    return "\n".join(lines) + "\n", picture


# -- pictures --------------------------------------------------------------------------------------


def _dashed_h(image: np.ndarray, y: float, colour: tuple[int, int, int], dash: int = 8) -> None:
    yi = int(round(y))
    for x in range(0, image.shape[1], 2 * dash):
        cv2.line(image, (x, yi), (min(x + dash, image.shape[1] - 1), yi), colour, 1, cv2.LINE_AA)


def with_guides(result: np.ndarray, report, standard, dpi: int) -> np.ndarray:
    """The ID photo with the standard's ranges drawn over it: where the crown may be for the
    head's allowed heights (red band), the eye line's range (green), the centre line (blue)."""
    out = result.copy()
    per_mm = dpi / MM_PER_INCH
    h, w = out.shape[:2]
    chin_y = h - report.chin_mm * per_mm
    crown_y = chin_y - report.head_mm * per_mm  # to the top of the hair, or of the skull, as the standard measures
    overlay = out.copy()
    # The crown's band: chin fixed, head between the standard's least and most.
    cv2.rectangle(overlay, (0, int(chin_y - standard.head_mm[1] * per_mm)), (w - 1, int(chin_y - standard.head_mm[0] * per_mm)),
                  (60, 60, 230), -1)
    eye_lo, eye_hi = standard.eye_range
    cv2.rectangle(overlay, (0, int(h - eye_hi * per_mm)), (w - 1, int(h - eye_lo * per_mm)), (60, 200, 60), -1)
    out = cv2.addWeighted(overlay, 0.22, out, 0.78, 0)
    _dashed_h(out, crown_y, (40, 40, 200))
    _dashed_h(out, chin_y, (40, 40, 200))
    _dashed_h(out, h - report.eye_mm * per_mm, (30, 140, 30))
    for y in range(0, h, 16):
        cv2.line(out, (w // 2, y), (w // 2, min(y + 8, h - 1)), (200, 120, 40), 1, cv2.LINE_AA)
    return out


def caption(image: np.ndarray, lines: list[str], width: int | None = None) -> np.ndarray:
    width = width or image.shape[1]
    band = np.full((10 + 20 * len(lines), width, 3), 255, np.uint8)
    for n, text in enumerate(lines):
        cv2.putText(band, text, (6, 22 + 20 * n), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (40, 40, 40), 1, cv2.LINE_AA)
    if image.shape[1] < width:
        image = cv2.copyMakeBorder(image, 0, 0, 0, width - image.shape[1], cv2.BORDER_CONSTANT, value=(255, 255, 255))
    return np.vstack([band, image])


def side_by_side(images: list[np.ndarray], gap: int = 10) -> np.ndarray:
    height = max(i.shape[0] for i in images)
    parts = []
    for n, image in enumerate(images):
        if n:
            parts.append(np.full((height, gap, 3), 255, np.uint8))
        parts.append(cv2.copyMakeBorder(image, 0, height - image.shape[0], 0, 0, cv2.BORDER_CONSTANT,
                                        value=(255, 255, 255)))
    return np.hstack(parts)


def fit_height(image: np.ndarray, height: int) -> np.ndarray:
    scale = height / image.shape[0]
    return cv2.resize(image, (round(image.shape[1] * scale), height), interpolation=cv2.INTER_AREA)


def framed(image: np.ndarray) -> np.ndarray:
    return cv2.copyMakeBorder(image, 1, 1, 1, 1, cv2.BORDER_CONSTANT, value=(170, 170, 170))


def pictures(remover: Remover, preview: str | None) -> list[str]:
    sample = cases.sample()
    written = []
    panels = []
    for variant, standard_name in (("sample", "eu"), ("turned-12-cw", "us")):
        photo = cases.VARIANTS[variant][1](sample)
        standard = parse_standard(standard_name)
        made = remover.id_photo(photo, standard)
        r = made.report
        guided = with_guides(made.image, r, standard, r.dpi)
        panels.append(caption(fit_height(photo, 400), [f"before: {cases.VARIANTS[variant][0][:44]}",
                                                       f"{photo.shape[1]}x{photo.shape[0]} px"]))
        panels.append(caption(framed(fit_height(made.image, 400)), [f"{standard.title}", f"{r.size_px[0]}x{r.size_px[1]} px, {r.dpi} dpi"]))
        panels.append(caption(framed(fit_height(guided, 400)), [f"head {r.head_mm:.1f} mm, eyes {r.eye_mm:.1f} mm",
                                                                f"roll {r.roll:+.1f} deg levelled"]))
    top = side_by_side(panels[:3])
    bottom = side_by_side(panels[3:])
    width = max(top.shape[1], bottom.shape[1])
    pad = lambda im: cv2.copyMakeBorder(im, 0, 12, 0, width - im.shape[1], cv2.BORDER_CONSTANT, value=(255, 255, 255))  # noqa: E731
    both = np.vstack([pad(top), pad(bottom)])
    path = os.path.join(DOCS, "idphoto-before-after.jpg")
    cv2.imwrite(path, both, [cv2.IMWRITE_JPEG_QUALITY, 88])
    written.append(path)

    made = remover.id_photo(sample, "eu", sheet="4x6in")
    sheet = made.sheet
    shown = caption(framed(cv2.resize(sheet, (sheet.shape[1] // 2, sheet.shape[0] // 2), interpolation=cv2.INTER_AREA)),
                    [f"4x6 in sheet at {made.report.dpi} dpi: {made.report.copies} copies of the EU photo,",
                     "a 5 mm margin, cut lines on their edges"])
    path = os.path.join(DOCS, "idphoto-sheet.jpg")
    cv2.imwrite(path, shown, [cv2.IMWRITE_JPEG_QUALITY, 88])
    written.append(path)
    if preview:
        os.makedirs(preview, exist_ok=True)
        for p in written:
            cv2.imwrite(os.path.join(preview, os.path.basename(p)[:-4] + ".png"), cv2.imread(p))
    return written


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--table", action="store_true")
    parser.add_argument("--speed", action="store_true")
    parser.add_argument("--pictures", action="store_true")
    parser.add_argument("--fringe", action="store_true")
    parser.add_argument("--preview", help="also write PNG copies of the pictures here")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--sizes", default="0.26,4,12", help="megapixels, comma-separated")
    args = parser.parse_args()
    every = not (args.table or args.speed or args.pictures or args.fringe)
    if every or args.table:
        text = table_markdown(measurements(Remover()))
        with open(RESULTS, "w") as file:
            file.write(text)
        print(text)
    if every or args.speed:
        text = ("# ID photos: cost against a plain cut-out\n\nCPU time on one thread, file to file, median of "
                f"{args.repeats} interleaved runs.\n\n" + speed([float(s) for s in args.sizes.split(",")], args.repeats))
        with open(SPEED, "w") as file:
            file.write(text)
        print(text)
    if every or args.fringe:
        table, picture = fringe(Remover())
        text = ("# ID photos: the old background's colour in the edges\n\nThe sample's cut-out in front of gold and "
                "blue curtains (tests/idphoto_cases.py), each standard's ID photo on white, before (the colours as "
                "they were, as without pymatting) and after (the subject's own colours estimated at the ID photo's "
                "size, the default). Edge band: the pixels whose matte is between 2 % and 98 %. Tint: how far the "
                "result lies from the same ID photo made in front of neutral grey, toward the curtains' hue behind "
                "each pixel (a*b* units; 0: none of the curtains' colour). Estimate: CPU time of the estimate on one "
                "ID photo, median of 5.\n\n" + table)
        with open(EDGES, "w") as file:
            file.write(text)
        path = os.path.join(DOCS, "idphoto-edges.jpg")
        cv2.imwrite(path, picture, [cv2.IMWRITE_JPEG_QUALITY, 90])
        print(text)
        print("wrote", path)
    if every or args.pictures:
        for path in pictures(Remover(), args.preview):
            print("wrote", path)


if __name__ == "__main__":
    main()
