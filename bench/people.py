"""Everyone in the picture: group photographs cut out by the matting model alone ("before") and
with the people found first ("after", the people extra), against a known truth.

    python bench/people.py                 # bench/people.md, bench/people.json, bench/people.jpg
    python bench/people.py --repeats 5     # more timed runs a photograph (3 by default)
    python bench/people.py --no-write      # print only
    python bench/people.py --sources DIR --hopper FILE   # remake bench/people/ from the originals

Each scene is composed from the pictures in bench/people/ (SOURCES.md names their origin and
licence): person "sprites" of a known alpha pasted, back to front, onto a photograph without
people, except "street", a frame of a street scene as it was filmed, whose truth is the
difference from the scene without anyone in it. A composed scene's truth is exact by
construction: each person is what their alpha shows of them once those in front are pasted
over them; the background is where the sum of everyone's alpha is below 0.5.

For each scene, before and after:

- per person, the share of their true area (visible alpha >= 0.5) that the result's matte holds
  (alpha >= 0.5), and the mean over the scene's people;
- the number of people the result's notices report ("N people found"; one when the result has a
  subject and no such notice, none without a subject);
- the share of the background wrongly kept (result >= 0.5 where the truth is background);
- the time of `Remover.cutout(scene, mask=True)`, wall clock on the default threads, median of
  interleaved runs, against one matting inference (`Remover.matte` on the same scene, with the
  people path answered no).

"Before" is the same Remover with `portrait_cutout.remover.people.needs_people` answering False:
the matting model's matte and its own reading, as without the extra. The people models load once
per process, at the first photograph that needs them: their load (torch imported, the detector
and the segmenter read from the local Hugging Face cache) is timed apart, before any scene.

`--sources` remakes bench/people/ from the original pictures (OpenCV's sample data folder, as
Debian's opencv-doc installs it, and matplotlib's sample photograph): the pictures re-encoded as
JPEG at quality 90, each sprite's alpha worked out from those JPEGs (see SOURCES).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import sys
import time
from dataclasses import dataclass, field

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
# Run as a script, bench/ is first on the path, and its kernels.py would stand for the `kernels`
# package that transformers imports.
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != HERE]
ROOT = os.path.join(HERE, os.pardir)
PICTURES = os.path.join(HERE, "people")
RESULTS_JSON = os.path.join(HERE, "people.json")
RESULTS_MD = os.path.join(HERE, "people.md")
SHEET = os.path.join(HERE, "people.jpg")
ASTRONAUT = os.path.join(ROOT, "samples", "astronaut.png")
QUALITY = 90

# -- the sources -------------------------------------------------------------------------------------

# What each sprite's alpha is and where it comes from; SOURCES.md says the same for a reader.
#   matte: the matting model's own matte of the picture (checked by eye: it holds the person whole)
#   outline: the segmenter's outline from a box and points placed by hand, its stray pieces and
#            holes taken out (the model the people path uses itself: it flatters "after")
#   moving: the difference from the scene without anyone in it (a video's median frame)
SOURCES = {
    "astronaut": "matte",
    "hopper": "matte",
    "messi": "matte",
    "office-left": "outline",
    "office-right": "outline",
    "walkers": "moving",
}
# The segmenter's prompts on basketball1 (640x480): a box around each man, points on him (1) and
# off him (0). The man on the left: head, shirt, jeans; not the ball. The man on the right,
# turned away: hair, back, the hands before him; not the chair behind him.
OUTLINE_PROMPTS = {
    "office-left": ((25, 75, 165, 478), [(80, 250), (90, 110), (100, 400), (75, 200), (128, 195), (140, 158),
                                         (150, 120)], [1, 1, 1, 1, 1, 1, 0]),
    "office-right": ((432, 20, 640, 480), [(560, 80), (570, 300), (460, 240), (470, 360)], [1, 1, 1, 0]),
}
# The street video's frames used: 552 (a scene of its own, five people, and the sprites of two
# walking together) and 648 (two more sprites: a woman walking, a man in black).
VIDEO_FRAMES = (552, 648)
MOVING_LEVEL = 30  # 8-bit difference from the empty scene, in any channel, that is someone moving
MOVING_AREA = 250  # pixels: a person in these frames is 60 to 150 pixels tall


def _write_jpeg(path: str, image: np.ndarray) -> np.ndarray:
    """Writes `image` as JPEG at QUALITY and returns what a reader decodes from it."""
    cv2.imwrite(path, image, [cv2.IMWRITE_JPEG_QUALITY, QUALITY])
    return cv2.imread(path)


def _outline(rgb: np.ndarray, box, points, labels) -> np.ndarray:
    import torch
    from transformers import SamModel, SamProcessor

    from portrait_cutout.people import SEGMENTER

    processor, model = SamProcessor.from_pretrained(SEGMENTER), SamModel.from_pretrained(SEGMENTER).eval()
    with torch.inference_mode():
        given = processor(rgb, input_boxes=[[list(box)]], input_points=[[[list(p) for p in points]]],
                          input_labels=[[labels]], return_tensors="pt")
        output = model(**given, multimask_output=False)
    masks = processor.image_processor.post_process_masks(output.pred_masks, given["original_sizes"],
                                                         given["reshaped_input_sizes"], binarize=False)
    return _solid(masks[0][0, 0].float().numpy() > 0)


def _solid(mask: np.ndarray) -> np.ndarray:
    """A mask's largest part with its holes filled: 0 or 255."""
    count, labels, stats, _ = cv2.connectedComponentsWithStats(mask.astype(np.uint8), connectivity=8)
    if count <= 1:
        return np.zeros(mask.shape, np.uint8)
    largest = 1 + int(np.argmax(stats[1:, cv2.CC_STAT_AREA]))
    part = (labels == largest).astype(np.uint8)
    outer, _ = cv2.findContours(part, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
    solid = np.zeros_like(part)
    cv2.drawContours(solid, outer, -1, 255, cv2.FILLED)
    return solid


IGNORED = 255  # a street's label for what moves and is not one of its people: neither them nor background


def _moving(frame: np.ndarray, empty: np.ndarray) -> np.ndarray:
    """Everyone moving in a frame of the street: labels 1.. left to right, 0 for the scene, and
    IGNORED for the rest of what moves (the tape, someone half hidden by a sign, people too small
    to be told from their shadows), grown by two pixels."""
    difference = np.abs(frame.astype(np.int16) - empty.astype(np.int16)).max(axis=2)
    mask = cv2.morphologyEx((difference > MOVING_LEVEL).astype(np.uint8), cv2.MORPH_CLOSE, np.ones((5, 5), np.uint8))
    count, labels, stats, _ = cv2.connectedComponentsWithStats(mask, connectivity=8)
    # People are taller than they are wide; the warning tape that flutters in the wind is not.
    people = [i for i in range(1, count)
              if stats[i, cv2.CC_STAT_AREA] >= MOVING_AREA
              and stats[i, cv2.CC_STAT_HEIGHT] > 1.2 * stats[i, cv2.CC_STAT_WIDTH]]
    people.sort(key=lambda i: stats[i, cv2.CC_STAT_LEFT])
    out = np.where(cv2.dilate(mask, np.ones((5, 5), np.uint8)) > 0, IGNORED, 0).astype(np.uint8)
    for number, i in enumerate(people, 1):
        out[_solid(labels == i) > 0] = number
    return out


def make_sources(data: str, hopper: str) -> None:
    """bench/people/ from the originals: `data`, OpenCV's sample data folder; `hopper`,
    matplotlib's grace_hopper.jpg."""
    from portrait_cutout import Remover

    os.makedirs(PICTURES, exist_ok=True)
    remover = Remover()

    def matte(name: str, image: np.ndarray) -> None:
        with Before():  # the matting model's own matte, where it holds the person whole
            alpha = remover.matte(image)
        cv2.imwrite(os.path.join(PICTURES, f"{name}-alpha.png"), np.round(alpha * 255).astype(np.uint8))

    matte("astronaut", cv2.imread(ASTRONAUT))
    matte("hopper", _write_jpeg(os.path.join(PICTURES, "hopper.jpg"), cv2.imread(hopper)))
    matte("messi", _write_jpeg(os.path.join(PICTURES, "messi.jpg"), cv2.imread(os.path.join(data, "messi5.jpg"))))

    office = _write_jpeg(os.path.join(PICTURES, "office.jpg"), cv2.imread(os.path.join(data, "basketball1.png")))
    rgb = cv2.cvtColor(office, cv2.COLOR_BGR2RGB)
    for name, (box, points, labels) in OUTLINE_PROMPTS.items():
        cv2.imwrite(os.path.join(PICTURES, f"{name}-alpha.png"), _outline(rgb, box, points, labels))

    for name in ("leuvenA", "building", "home"):
        _write_jpeg(os.path.join(PICTURES, f"{name}.jpg"), cv2.imread(os.path.join(data, f"{name}.jpg")))

    video = cv2.VideoCapture(os.path.join(data, "vtest.avi"))
    frames, wanted = [], {}
    index = 0
    while True:
        ok, frame = video.read()
        if not ok:
            break
        if index % 4 == 0:
            frames.append(frame)
        if index in VIDEO_FRAMES:
            wanted[index] = frame
        index += 1
    # The scene with nobody in it: the median of every fourth frame (people keep walking).
    empty = np.median(np.stack(frames), axis=0).astype(np.uint8)
    for number, frame in wanted.items():
        labels = _moving(frame, empty)
        _write_jpeg(os.path.join(PICTURES, f"street-{number}.jpg"), frame)
        cv2.imwrite(os.path.join(PICTURES, f"street-{number}-people.png"), labels)
        print(f"street frame {number}: {labels[labels != IGNORED].max()} people", file=sys.stderr)


# -- the sprites and the scenes ----------------------------------------------------------------------


@dataclass
class Sprite:
    """A person: their pixels and alpha (0..1), cut to the alpha's bounding box."""

    name: str
    image: np.ndarray
    alpha: np.ndarray
    truth: str  # how the alpha was obtained (SOURCES' keys' values)


def _cut(name: str, image: np.ndarray, alpha: np.ndarray, truth: str) -> Sprite:
    ys, xs = np.nonzero(alpha >= 0.02)
    y0, y1, x0, x1 = ys.min(), ys.max() + 1, xs.min(), xs.max() + 1
    return Sprite(name, image[y0:y1, x0:x1], alpha[y0:y1, x0:x1], truth)


def _picture(name: str) -> np.ndarray:
    path = os.path.join(PICTURES, name)
    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if image is None:
        raise SystemExit(f"{path} is missing: run with --sources first")
    return image


def sprites() -> dict[str, Sprite]:
    found = {}
    for name, picture in (("astronaut", None), ("hopper", "hopper.jpg"), ("messi", "messi.jpg"),
                          ("office-left", "office.jpg"), ("office-right", "office.jpg")):
        image = cv2.imread(ASTRONAUT) if picture is None else _picture(picture)
        alpha = _picture(f"{name}-alpha.png").astype(np.float32) / 255
        found[name] = _cut(name, image, alpha, SOURCES[name])
    # The street's people: the difference mask softened by a pixel, as a camera's edge is.
    frame, labels = _picture("street-552.jpg"), _picture("street-552-people.png")
    for number, label in (("pair-left", 2), ("pair-right", 3)):
        found[number] = _cut(number, frame, cv2.GaussianBlur((labels == label).astype(np.float32), (3, 3), 0), "moving")
    frame, labels = _picture("street-648.jpg"), _picture("street-648-people.png")
    for number, label in (("woman", 2), ("man-in-black", 3)):
        found[number] = _cut(number, frame, cv2.GaussianBlur((labels == label).astype(np.float32), (3, 3), 0), "moving")
    return found


@dataclass
class Place:
    """A sprite in a scene: its height as a share of the scene's, its centre (or right edge) and
    its bottom as shares of the scene's width and height, mirrored or not."""

    sprite: str
    height: float
    x: float
    bottom: float = 1.0
    mirror: bool = False
    right: bool = False  # x is the sprite's right edge (a person cut off by the frame stays so)


@dataclass
class Scene:
    name: str
    what: str
    background: str
    places: list[Place] = field(default_factory=list)
    size: tuple[int, int] | None = None  # the background scaled to (width, height)
    grey: bool = False
    blur: float = 0.0


SCENES = [
    Scene("booth", "three half-length portraits side by side, shoulders overlapping", "leuvenA.jpg",
          [Place("hopper", 0.86, 0.5), Place("astronaut", 0.8, 0.19), Place("astronaut", 0.8, 0.81, mirror=True)],
          size=(1200, 560), blur=8.0),
    Scene("office", "two men, one full length, one turned away and cut off by the frame", "building.jpg",
          [Place("office-left", 0.62, 0.22, 0.95), Place("office-right", 1.0, 1.0, right=True)], grey=True),
    Scene("street", "a street filmed from above: five small people walking (not composed)", "street-552.jpg"),
    Scene("square", "a footballer, a smaller one further back, a pair and a woman walking, all full length",
          "leuvenA.jpg",
          [Place("messi", 0.25, 0.76, 0.8, mirror=True), Place("pair-left", 0.2, 0.58, 0.9),
           Place("pair-right", 0.2, 0.64, 0.9), Place("woman", 0.22, 0.12, 0.97), Place("messi", 0.45, 0.36, 0.96)]),
    Scene("visit", "a half-length portrait in front, two small people walking behind", "building.jpg",
          [Place("man-in-black", 0.2, 0.62, 0.86), Place("woman", 0.24, 0.82, 0.9, mirror=True),
           Place("astronaut", 0.7, 0.24)]),
    Scene("players", "three full-length figures, one of them a grey photograph", "home.jpg",
          [Place("messi", 0.35, 0.84, 0.86, mirror=True), Place("messi", 0.45, 0.55, 0.95),
           Place("office-left", 0.7, 0.18, 0.98, mirror=True)], size=(768, 576)),
]


@dataclass
class Truth:
    """A person in a scene as the truth has them: where they are seen, and how their alpha was had."""

    name: str
    mask: np.ndarray  # bool, the scene's size
    truth: str  # SOURCES' values

    @property
    def height(self) -> int:
        rows = np.flatnonzero(self.mask.any(axis=1))
        return int(rows[-1] + 1 - rows[0]) if rows.size else 0


@dataclass
class Composed:
    scene: Scene
    image: np.ndarray
    people: list[Truth]  # left to right
    background: np.ndarray  # true background: bool
    before: np.ndarray | None = None  # the results' 8-bit masks, for the sheet
    after: np.ndarray | None = None


def compose(scene: Scene, found: dict[str, Sprite]) -> Composed:
    image = _picture(scene.background)
    if scene.name == "street":
        labels = _picture("street-552-people.png")
        count = int(labels[labels != IGNORED].max())
        people = [Truth(f"walker {n}", labels == n, "moving") for n in range(1, count + 1)]
        return Composed(scene, image, people, labels == 0)
    if scene.size:
        image = cv2.resize(image, scene.size, interpolation=cv2.INTER_AREA if scene.size[0] < image.shape[1]
                           else cv2.INTER_CUBIC)
    if scene.blur:
        image = cv2.GaussianBlur(image, (0, 0), scene.blur)
    if scene.grey:
        image = cv2.cvtColor(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY), cv2.COLOR_GRAY2BGR)
    h, w = image.shape[:2]
    canvas = image.astype(np.float32)
    alphas = []
    for place in scene.places:
        sprite = found[place.sprite]
        scale = place.height * h / sprite.alpha.shape[0]
        size = (max(1, round(sprite.alpha.shape[1] * scale)), max(1, round(sprite.alpha.shape[0] * scale)))
        how = cv2.INTER_AREA if scale < 1 else cv2.INTER_CUBIC
        pixels = cv2.resize(sprite.image, size, interpolation=how).astype(np.float32)
        alpha = np.clip(cv2.resize(sprite.alpha, size, interpolation=how), 0, 1)
        if place.mirror:
            pixels, alpha = pixels[:, ::-1], alpha[:, ::-1]
        if scene.grey:
            pixels = cv2.cvtColor(cv2.cvtColor(pixels, cv2.COLOR_BGR2GRAY), cv2.COLOR_GRAY2BGR)
        left = round(place.x * w - (size[0] if place.right else size[0] / 2))
        top = round(place.bottom * h) - size[1]
        full = np.zeros((h, w), np.float32)
        x0, y0, x1, y1 = max(0, left), max(0, top), min(w, left + size[0]), min(h, top + size[1])
        full[y0:y1, x0:x1] = alpha[y0 - top:y1 - top, x0 - left:x1 - left]
        a = full[y0:y1, x0:x1, None]
        canvas[y0:y1, x0:x1] = pixels[y0 - top:y1 - top, x0 - left:x1 - left] * a + canvas[y0:y1, x0:x1] * (1 - a)
        alphas.append((place, full))
    # Each person as they are seen: their alpha less what those pasted after them cover.
    people = []
    for i, (place, alpha) in enumerate(alphas):
        seen = alpha.copy()
        for _, front in alphas[i + 1:]:
            seen *= 1 - front
        name = place.sprite + (" (mirrored)" if place.mirror else "")
        sprite = found[place.sprite]
        people.append(Truth(name, seen >= 0.5, sprite.truth))
    people.sort(key=lambda p: int(np.argmax(p.mask.any(axis=0))))
    total = 1 - np.prod([1 - a for _, a in alphas], axis=0)
    image = np.clip(canvas + 0.5, 0, 255).astype(np.uint8)
    return Composed(scene, image, people, total < 0.5)


# -- the measures ------------------------------------------------------------------------------------

COUNT = re.compile(r"(\d+) people found")


def counted(cut) -> int:
    """The number of people the notices report."""
    for notice in cut.notices:
        if notice.kind == "several-people":
            found = COUNT.search(notice.message)
            if found:
                return int(found.group(1))
    return 0 if any(n.kind == "no-subject" for n in cut.notices) or cut.subject <= 0 else 1


def measure(composed: Composed, cut) -> dict:
    kept = cut.image >= 128  # the 8-bit mask: alpha >= 0.5
    assert kept.shape == composed.background.shape, (kept.shape, composed.background.shape)
    people = {p.name: float(np.count_nonzero(kept & p.mask)) / max(1, np.count_nonzero(p.mask))
              for p in composed.people}
    return {
        "people": people,
        "mean": statistics.fmean(people.values()),
        "counted": counted(cut),
        "notices": [n.message for n in cut.notices],
        "background kept": float(np.count_nonzero(kept & composed.background))
        / max(1, np.count_nonzero(composed.background)),
    }


class Before:
    """The matting model alone: the people path's question answered no for every photograph."""

    def __init__(self):
        import portrait_cutout.remover as remover

        self._module, self._own = remover.people, remover.people.needs_people

    def __enter__(self):
        self._module.needs_people = lambda matte: False

    def __exit__(self, *exc):
        self._module.needs_people = self._own


def run(repeats: int) -> dict:
    from portrait_cutout import Remover, people
    from portrait_cutout.remover import people_view

    if not people.available():
        raise SystemExit("the people extra is not installed: make venv-people, then install .[people] there")
    load = [os.getloadavg()[0]]
    remover = Remover()
    found = sprites()
    scenes = [compose(scene, found) for scene in SCENES]
    # The people models, as the first photograph that needs them loads them.
    start = time.perf_counter()
    import torch  # noqa: F401
    import transformers  # noqa: F401
    imported = time.perf_counter() - start
    start = time.perf_counter()
    finder = people.finder(remover._models, remover._threads)
    loaded = time.perf_counter() - start
    rows = []
    for composed in scenes:
        image = composed.image
        small = remover._small_matte(image)
        with Before():
            before = remover.cutout(image, mask=True)
        after = remover.cutout(image, mask=True)
        times: dict[str, list[float]] = {"matte": [], "before": [], "after": []}
        with Before():  # the matting model's matte alone: one inference
            remover.matte(image)  # warm: the first inference of a new size sets up its buffers
        for _ in range(repeats):
            for kind in times:
                start = time.perf_counter()
                if kind == "matte":
                    with Before():
                        remover.matte(image)
                elif kind == "before":
                    with Before():
                        remover.cutout(image, mask=True)
                else:
                    remover.cutout(image, mask=True)
                times[kind].append(time.perf_counter() - start)
        # What the people path sees, as Remover._everyone asks for it: the detector's people, and
        # those that it keeps (people.keep: a crowd or passers-by far behind the subject are left out).
        view = people_view(image)
        detected = people.boxes_at([(f.box, f.score) for f in finder.people(view)], view,
                                   (small.shape[1], small.shape[0]))
        kept = people.keep(detected, False, small)
        row = {"scene": composed.scene.name, "what": composed.scene.what,
               "size": f"{image.shape[1]}x{image.shape[0]}", "people": len(composed.people),
               "truth": {p.name: {"truth": p.truth, "height": p.height} for p in composed.people},
               "people path taken": bool(people.needs_people(small)),
               "detected": len(detected), "kept": len(kept), "outlined": sum(not people.holds(small, p) for p in kept),
               "before": measure(composed, before), "after": measure(composed, after),
               "ms": {k: statistics.median(v) * 1e3 for k, v in times.items()},
               "fastest ms": {k: min(v) * 1e3 for k, v in times.items()}}
        rows.append(row)
        print(f"  {row['scene']}: before {row['before']['mean']:.0%}, after {row['after']['mean']:.0%}",
              file=sys.stderr, flush=True)
        composed.before, composed.after = before.image, after.image  # for the sheet
    load.append(os.getloadavg()[0])
    import torch

    return {"rows": rows, "backend": remover.backend, "torch threads": torch.get_num_threads(),
            "import ms": imported * 1e3, "load ms": loaded * 1e3, "load average": load,
            "repeats": repeats, "_scenes": scenes}


# -- the report --------------------------------------------------------------------------------------


def _percent(value: float) -> str:
    return f"{value * 100:.0f}"


def table(report: dict) -> str:
    """One line a scene."""
    lines = ["| scene | size | people | path | detected, kept, outlined | mean covered (%) | people counted "
             "| background kept (%) | matte ms | before ms | after ms (fastest) | after / matte |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in report["rows"]:
        b, a, ms, fastest = r["before"], r["after"], r["ms"], r["fastest ms"]
        lines.append(
            f"| {r['scene']} | {r['size']} | {r['people']} | {'people' if r['people path taken'] else 'matte only'} "
            f"| {r['detected']}, {r['kept']}, {r['outlined']} | {_percent(b['mean'])} -> {_percent(a['mean'])} "
            f"| {b['counted']} -> {a['counted']} "
            f"| {b['background kept'] * 100:.1f} -> {a['background kept'] * 100:.1f} "
            f"| {ms['matte']:.0f} | {ms['before']:.0f} | {ms['after']:.0f} ({fastest['after']:.0f}) "
            f"| {ms['after'] / ms['matte']:.1f} |")
    rows = report["rows"]
    means = [statistics.fmean(v for r in rows for v in r[k]["people"].values()) for k in ("before", "after")]
    lines.append(f"| all | | {sum(r['people'] for r in rows)} | | | {_percent(means[0])} -> {_percent(means[1])} "
                 "| | | | | | |")
    return "\n".join(lines)


def person_table(report: dict) -> str:
    """One line a person: how their truth was had, their height in the scene, what each path holds."""
    lines = ["| scene | person | truth | height (px) | covered before (%) | covered after (%) |",
             "|---|---|---|---|---|---|"]
    for r in report["rows"]:
        for name, truth in r["truth"].items():
            lines.append(f"| {r['scene']} | {name} | {truth['truth']} | {truth['height']} "
                         f"| {_percent(r['before']['people'][name])} | {_percent(r['after']['people'][name])} |")
    return "\n".join(lines)


def summary(report: dict) -> str:
    load = report["load average"]
    return (f"Matting on {report['backend']}; people models on PyTorch, {report['torch threads']} threads (its "
            f"default). Loading the people models, once per process: {report['import ms'] / 1e3:.1f} s to import "
            f"torch and transformers, then {report['load ms'] / 1e3:.1f} s to load the detector and the segmenter "
            f"from the local Hugging Face cache; not in the times below. Times: wall clock, median of "
            f"{report['repeats']} interleaved runs (the fastest in brackets); load average {load[0]:.1f} at the "
            f"start, {load[1]:.1f} at the end.")


def sheet(scenes: list[Composed], path: str) -> np.ndarray:
    """Before | after for each scene: the cut-out on grey, each true person's outline in yellow."""
    width = 360
    rows = []
    for composed in scenes:
        h, w = composed.image.shape[:2]
        height = round(h * width / w)
        panels = []
        for alpha8, label in ((composed.before, "before"), (composed.after, "after")):
            a = alpha8.astype(np.float32)[..., None] / 255
            shown = (composed.image.astype(np.float32) * a + 128 * (1 - a)).astype(np.uint8)
            for person in composed.people:
                outline, _ = cv2.findContours(person.mask.astype(np.uint8), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
                cv2.drawContours(shown, outline, -1, (0, 230, 255), max(1, round(w / width)))
            shown = cv2.resize(shown, (width, height), interpolation=cv2.INTER_AREA)
            text = f"{composed.scene.name}: {label}"
            (tw, th), _ = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, 0.45, 1)
            cv2.rectangle(shown, (0, 0), (tw + 10, th + 10), (0, 0, 0), cv2.FILLED)
            cv2.putText(shown, text, (5, th + 5), cv2.FONT_HERSHEY_SIMPLEX, 0.45, (255, 255, 255), 1, cv2.LINE_AA)
            panels.append(shown)
        rows.append(np.hstack([panels[0], np.full((height, 4, 3), 255, np.uint8), panels[1]]))
        rows.append(np.full((4, rows[-1].shape[1], 3), 255, np.uint8))
    picture = np.vstack(rows[:-1])
    cv2.imwrite(path, picture, [cv2.IMWRITE_JPEG_QUALITY, 85])
    return picture


HOW = """\
## How the scenes and their truth were made

The pictures are in `bench/people/` (`SOURCES.md`: origin and licence of each), re-encoded as JPEG
at quality 90; `python bench/people.py --sources DIR --hopper FILE` remakes them and their alphas.
Backgrounds without people: `leuvenA.jpg` (a street in Leuven; blurred by a Gaussian of 8 pixels for
the booth), `building.jpg` (made grey for the office), `home.jpg` (enlarged to 768x576), from
OpenCV's sample data. People, each a sprite with its own alpha:

- `astronaut` (samples/astronaut.png, NASA, public domain), `hopper` (Grace Hopper, US Navy, public
  domain, matplotlib's sample photograph), `messi` (OpenCV's messi5.jpg): the alpha is the matting
  model's own matte of the whole picture, checked by eye to hold the person whole (the astronaut's
  matte holds the helmet in her arm, which counts as her; Messi's leaves out the ball). The
  astronaut and Hopper are cut off by their pictures' lower edge (Hopper by its sides too) and stand
  on the scene's lower edge.
- `office-left` (full length) and `office-right` (turned away, cut off by the right and lower edge)
  from OpenCV's basketball1.png: the matting model holds neither (of the man on the left it keeps the
  legs, of the man on the right nothing, even on crops of each), so their alpha is the segmenter's
  outline (SAM, `facebook/sam-vit-base`, the model the people path itself uses), prompted by a box and
  points placed by hand, its stray pieces and holes taken out, checked by eye (it leaves out the
  ball, and takes in a little of the chair behind the man on the right). Drawn by the same model,
  these people's "after" figures are flattered: the path is likely to outline them as their truth
  was outlined.
- `street` is not composed: frame 552 of OpenCV's vtest.avi (a street filmed from above), its five
  people found as the difference from the street with nobody in it (the median of every fourth frame
  of the video), more than 30 levels in any channel, closed by 5 pixels, holes filled; parts of 250
  pixels or more, 1.2 times as tall as wide. What else moves (the warning tape, a man half hidden by
  the sign) and a ring of two pixels around each person are neither person nor background in the
  measures. Its truth is as good as that difference: a shadow at a foot or a coat as dark as the
  road is wrong by a few pixels. `pair-left`, `pair-right` (two people walking
  together, frame 552), `woman` and `man-in-black` (frame 648) are sprites made the same way, softened
  by a pixel, scaled down or up a little.

A composed scene is exact by construction: the sprites are pasted back to front, each person's truth
is what their alpha shows once those in front cover them (>= 0.5), the background is where the
combined alpha is below 0.5; the pasted pixels are the sprite's own, so a part its alpha leaves out
(the ball, a hand) is not in the scene at all. Some sprites are mirrored (marked so), and each is
scaled to the height given as a share of the scene.
"""


# What the figures and the contact sheet show (the coverage figures are the same at every run: the
# scenes and the models are; the times are not).
READING = """\
## What it shows

- **street**: the matting model holds one of five small walkers, in part (15 % on average); the people
  path finds six (the sixth, half hidden by a sign, is left out of the measures), outlines them all
  and holds 81 to 93 % of each, keeping no more background.
- **square**, **visit**: the detector finds every small person walking (5 of 5, 4 boxes for 3), but
  the path keeps only the largest: a person whose box is under a tenth of the largest box's area is
  taken for a crowd far behind (`merge.BACKGROUND`), and an outstretched footballer's or a
  half-length portrait's box is wide. People 0.3 to 0.5 times the largest one's height are dropped
  and stay at 0 to 6 %, as before. Where a person is kept and not held (the smaller footballer in
  the square), the segmenter's outline takes him from 42 to 96 %.
- **visit**: the detector gives the astronaut two boxes (with and without the helmet in her arm,
  scores 0.96 and 0.81), both kept: the notices say "2 people found" of her alone.
- **booth**: all three are held, so each keeps the matte within their grown box; the helmets in the
  astronauts' arms reach past their boxes into the gap before Hopper's, and what of one connected
  matte lies outside every box is dropped: a straight vertical slit through each helmet (92 and 96 %
  where the matte alone had 100 %), plain in the contact sheet.
- **office**: the matte covers a fifth of the frame and its own reading says nothing, so the path
  is not taken and no notice tells of the second man. The matting model holds both men on this
  background (in the original photograph it keeps the left one's legs alone), all but the left
  one's head, which both results lose. Their truth is the segmenter's.
- **players**: the path is taken and everyone is held: the same matte, the count put right (2 -> 3).
- Time: the people path runs the detector on every photograph it looks at (booth, visit, players:
  the detector alone), and the segmenter as well when someone is not held (street, square), on
  PyTorch's default threads, one for each core: on a machine shared with other work, as this one
  is, its times swing with the load far more than the matting model's (the fastest run in brackets).
"""


def markdown(report: dict) -> str:
    return "\n".join([
        "# Everyone in the picture: group photographs, before and after", "",
        "Made by `bench/people.py`. \"Before\": the matting model alone; \"after\": the people path "
        "(the detector's boxes, the segmenter's outlines where the matting model does not hold someone, "
        "merged with the matte), taken only when the matte leaves doubt (\"path\": which one the scene got). "
        "\"Covered\": the share of each person's true area that the result's matte holds (alpha >= 0.5). "
        "\"People counted\": as the result's notices say. \"Background kept\": the share of the true "
        "background the result keeps. Times against one matting inference (`Remover.matte` with the people path answered no).", "",
        summary(report), "", table(report), "",
        "\"Detected, kept, outlined\": the people the detector finds (score 0.7 or more), those the path keeps, "
        "and those of them the matting model does not hold, whom the segmenter outlines (it runs only when "
        "there is one). "
        "Each person (truth: how their alpha was had, below; \"outline\" flatters the after figure):", "",
        person_table(report), "",
        "![before | after for each scene](people.jpg)", "",
        "The contact sheet (`people.jpg`): each scene's cut-out on grey, before on the left, after on the "
        "right, with each true person's outline in yellow.", "",
        READING, HOW])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=3, help="timed runs a scene (median)")
    parser.add_argument("--no-write", action="store_true", help="print only, leave bench/people.* as they are")
    parser.add_argument("--sources", metavar="DIR",
                        help="remake bench/people/ from OpenCV's sample data folder DIR (with --hopper)")
    parser.add_argument("--hopper", metavar="FILE", help="matplotlib's mpl-data/sample_data/grace_hopper.jpg")
    args = parser.parse_args()
    if args.sources:
        if not args.hopper:
            parser.error("--sources needs --hopper")
        make_sources(args.sources, args.hopper)
        return 0
    report = run(args.repeats)
    scenes = report.pop("_scenes")
    print(summary(report))
    print(table(report))
    print(person_table(report))
    if not args.no_write:
        with open(RESULTS_JSON, "w") as file:
            json.dump(report, file, indent=1)
        with open(RESULTS_MD, "w") as file:
            file.write(markdown(report) + "\n")
        sheet(scenes, SHEET)
    return 0


if __name__ == "__main__":
    sys.exit(main())
