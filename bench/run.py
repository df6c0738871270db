"""Benchmarks of portrait_main: time per photograph of the class's `_image`, the plain-Python
pipeline, the cut-out API (`portrait_cutout.Remover`) and the floor, on each installed backend,
per-stage breakdowns, peak memory, and the command's throughput.

    python bench/run.py            # the full run: results in bench/results.json, .md, .png
    python bench/run.py --quick    # the smallest size, one repetition (a smoke test)
    python bench/run.py --one-thread   # times only, on one thread, in CPU seconds:
                                       # results-one-thread.json, .md
    python bench/run.py --one-thread --no-class --sizes 12,24   # the Remover and the floor only

On a shared machine the wall-clock figures move with everybody else's load; on one thread the
CPU time of each call is the work it does, and hardly moves.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

import portrait_main
from portrait_cutout import Remover, codec
from portrait_cutout.backends import installed_backends
from portrait_cutout.compose import composite, pad, parse_background, plan_fit, resize, touches_bottom
from portrait_cutout.remover import model_input, working_size

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, os.pardir, "tests")
sys.path.insert(0, TESTS)  # the plain-Python pipeline is the tests' exactness oracle: one copy, there
import reference  # noqa: E402

SAMPLE = os.path.join(HERE, os.pardir, "samples", "astronaut.png")
MEGAPIXELS = [0.3, 1, 4, 12, 24]
BOX = (640, 480)
clock = time.perf_counter  # time.process_time with --one-thread


def make_photo(folder: str, megapixels: float) -> str:
    side = int(round(math.sqrt(megapixels * 1e6)))
    path = os.path.join(folder, f"photo-{megapixels}mp.jpg")
    if not os.path.exists(path):
        image = cv2.resize(cv2.imread(SAMPLE), (side, side), interpolation=cv2.INTER_CUBIC)
        cv2.imwrite(path, image, [cv2.IMWRITE_JPEG_QUALITY, 95])
    return path


def floor(backend, source: str, target: str, box=None) -> None:
    """What no pipeline can avoid: read, one inference at the working size, write a result of
    the output's size (a crop of the photograph for a box: no resizing counted)."""
    img = cv2.imread(source)
    h, w = img.shape[:2]
    work_w, work_h = working_size(w, h)
    backend.run(np.zeros((1, 3, work_h, work_w), np.float32))
    cv2.imwrite(target, img[: box[1], : box[0]] if box else img)


def contenders(remover, cutouts: dict, with_class: bool) -> dict:
    """The calls timed, by name: the class and plain Python (ONNX Runtime), and the Remover and
    the floor on each backend."""
    runs = {}
    if with_class:
        runs["portrait_main"] = lambda s, t, size: remover._image(s, t, size)
        runs["plain Python"] = lambda s, t, size: reference.image(remover._session, s, t, size)
    for name, cutout in cutouts.items():
        runs[f"Remover ({name})"] = lambda s, t, size, cutout=cutout: cutout.remove_file(s, t, size=size)
        runs[f"floor ({name})"] = lambda s, t, size, cutout=cutout: floor(cutout._backend, s, t, size)
    return runs


def time_per_photo(runs: dict, photos: dict, repeats: int, sizes) -> dict:
    """Seconds per call, contenders interleaved so that the machine's drift hits them alike."""
    results = {}
    with tempfile.TemporaryDirectory() as out:
        for mode, size in sizes:
            for mp, source in photos.items():
                samples = {name: [] for name in runs}
                for name, run in runs.items():  # warm-up
                    run(source, os.path.join(out, "warm.jpg"), size)
                # Small photographs take little beyond the inference, whose own spread then
                # dominates: more runs there.
                order = list(runs.items())
                for _ in range(repeats * 3 if mp <= 1 else repeats):
                    order = order[1:] + order[:1]  # each contender takes each place in turn
                    for name, run in order:
                        start = clock()
                        run(source, os.path.join(out, "out.jpg"), size)
                        samples[name].append(clock() - start)
                results[f"{mode} {mp}"] = {name: summary(values) for name, values in samples.items()}
                print(f"  {mode:>7} {mp:>4} MP: " + ", ".join(
                    f"{n} {results[f'{mode} {mp}'][n]['median'] * 1e3:.0f} ms" for n in runs), flush=True)
    return results


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "runs": len(values)}


def stage_breakdown(session, source: str, repeats: int) -> dict:
    """The plain pipeline's stages, one by one, for one photograph."""
    stages: dict[str, list[float]] = {}
    with tempfile.TemporaryDirectory() as out:
        for _ in range(repeats):
            marks = [("start", clock())]

            def mark(name):
                marks.append((name, clock()))

            img = cv2.imread(source); mark("read")
            raw = cv2.cvtColor(img, cv2.COLOR_BGR2RGB); mark("colour conversion")
            h1, w1, _ = raw.shape
            x = raw.astype(np.float32, copy=False) / 255.0
            x -= [0.5, 0.5, 0.5]
            x /= [0.5, 0.5, 0.5]; mark("normalisation")
            x = cv2.resize(x, (512, 512), interpolation=cv2.INTER_LINEAR); mark("resize")
            x = np.transpose(x, [2, 0, 1])[None, :, :, :]
            mask = session.run(["output"], {"input": x.astype(np.float32)})[0]; mark("inference")
            matte = np.expand_dims(cv2.resize(mask[0, 0], (w1, h1), interpolation=cv2.INTER_NEAREST), axis=-1)
            mark("matte resize")
            frame = matte * img + (1 - matte) * np.full(img.shape, 255.0)
            np.clip(frame, 0, 255, out=frame); mark("composite")
            frame = frame.astype("uint8"); mark("conversion")
            frame = reference.letterbox(frame, BOX); mark("letterbox")
            cv2.imwrite(os.path.join(out, "out.jpg"), frame); mark("write")
            for (_, before), (name, after) in zip(marks, marks[1:]):
                stages.setdefault(name, []).append(after - before)
    return {name: summary(values) for name, values in stages.items()}


def cutout_stages(cutout, source: str, repeats: int, box=None) -> dict:
    """Remover.remove_file's stages, one by one (the same calls as the Remover makes, in the
    same order; for a box, the branch it takes for a photograph larger than the result and the
    model's input). The PNG encode is timed beside the JPEG one, not counted in the total."""
    stages: dict[str, list[float]] = {}
    white = parse_background("white")
    with tempfile.TemporaryDirectory() as out:
        for _ in range(repeats + 1):  # the first run warms up
            marks = [("start", clock())]

            def mark(name):
                marks.append((name, clock()))

            with open(source, "rb") as file:
                data = file.read()
            mark("read")
            upright = codec.upright_size(data) if box else None
            reduce = cutout._reduction(*upright, box) if upright else 1
            img, _ = codec.decode(data, reduce=reduce); mark(f"decode (1/{reduce})" if reduce > 1 else "decode")
            w, h = upright if reduce > 1 else img.shape[1::-1]
            work = working_size(w, h)
            fit = plan_fit(w, h, box, "center", False)
            if box and fit.width * fit.height < work[0] * work[1]:
                small_image = resize(img, *work)
                scaled = resize(small_image, fit.width, fit.height)
            elif box:
                scaled = resize(img, fit.width, fit.height)
                small_image = resize(scaled, *work)
            else:
                scaled, small_image = img, resize(img, *work)
            mark("shrink")
            tensor = model_input(small_image); mark("normalisation")
            matte = np.clip(cutout._backend.run(tensor), 0.0, 1.0); mark("inference")
            fit = plan_fit(w, h, box, "auto", box is not None and touches_bottom(matte))
            alpha = cv2.resize(matte, (fit.width, fit.height), dst=cutout._alpha_buffer(fit.width, fit.height),
                               interpolation=cv2.INTER_LINEAR); mark("matte enlarge")
            result = pad(composite(scaled, alpha, white, out=scaled), fit, white); mark("composite")
            encoded = codec.encode(result, "jpg"); mark("encode")
            with open(os.path.join(out, "out.jpg"), "wb") as file:
                file.write(encoded)
            mark("write")
            codec.encode(result, "png"); mark("PNG encode instead (not counted)")
            for (_, before), (name, after) in zip(marks, marks[1:]):
                stages.setdefault(name, []).append(after - before)
    return {name: summary(values[1:]) for name, values in stages.items()}


def peak_memory(source: str, contender: str) -> dict:
    """Peak resident memory of a fresh process running one photograph, and what the call added."""
    code = f"""
import sys
sys.path[:0] = [{HERE!r}, {TESTS!r}]
import bench_child
bench_child.main({source!r}, {contender!r})
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    before, after = (int(v) for v in result.stdout.split())
    return {"before_mib": before / 1024, "peak_mib": after / 1024, "added_mib": (after - before) / 1024}


def command_throughput(folder: str, runs, count: int) -> dict:
    """Photographs per second of portrait-main on `count` copies of the sample photograph, for
    each set of options in `runs` (local workers, or a local Dask cluster)."""
    photos = os.path.join(folder, "batch")
    os.makedirs(photos, exist_ok=True)
    source = cv2.imread(SAMPLE)
    for i in range(count):
        cv2.imwrite(os.path.join(photos, f"p{i:03d}.png"), np.roll(source, 7 * i, axis=1))
    results = {}
    for label, options in runs:
        with tempfile.TemporaryDirectory() as out:
            start = time.perf_counter()
            subprocess.run([sys.executable, "-m", "portrait_cutout", photos, "-o", out, "--quiet", *options],
                           check=True, capture_output=True)
            elapsed = time.perf_counter() - start
        results[label] = {"seconds": elapsed, "photos_per_second": count / elapsed}
        print(f"  {label}: {count / elapsed:.2f} photos/s", flush=True)
    return results


def ratio_columns(names) -> list[tuple[str, str, str]]:
    """(label, contender, its floor) for each ratio the report shows."""
    columns = []
    if "portrait_main" in names:
        columns.append(("portrait_main / floor", "portrait_main", "floor (onnxruntime)"))
    for name in names:
        if name.startswith("Remover ("):
            backend = name[len("Remover (") : -1]
            columns.append((f"Remover / floor ({backend})", name, f"floor ({backend})"))
    return [c for c in columns if c[2] in names]


def time_table(time: dict) -> list[str]:
    names = list(next(iter(time.values())))
    ratios = ratio_columns(names)
    lines = ["| mode | MP | " + " | ".join(f"{n} (ms)" for n in names) + " | "
             + " | ".join(f"{r[0]} (of the fastest runs)" for r in ratios) + " |",
             "|" + "---|" * (2 + len(names) + len(ratios))]
    for key, row in time.items():
        mode, mp = key.split()
        cells = [f"{row[n]['median'] * 1e3:.0f} (±{(row[n]['max'] - row[n]['min']) * 1e3 / 2:.0f})" for n in names]
        # The ratio of the medians, and of the fastest runs: on a loaded machine the fastest
        # run is the one least slowed by others, nearest to the work itself.
        cells += [f"{row[c]['median'] / row[f]['median']:.2f} ({row[c]['min'] / row[f]['min']:.2f})" for _, c, f in ratios]
        lines.append(f"| {mode} | {mp} | " + " | ".join(cells) + " |")
    return lines


def write_report(results: dict, path_md: str) -> None:
    lines = [f"load average {results['load'][0]:.1f} before, {results['load'][1]:.1f} after", ""]
    lines += time_table(results["time"])
    if results.get("memory"):
        lines += ["", "| MP | peak RSS portrait_main (MiB) | added: portrait_main | plain Python | Remover "
                  "| Remover / portrait_main |", "|---|---|---|---|---|---|"]
    for mp, row in results.get("memory", {}).items():
        added = {name: row[name]["added_mib"] for name in ("portrait_main", "plain Python", "Remover")}
        # At the smallest size the class can add nothing measurable once its model has run twice.
        share = f"{added['Remover'] / added['portrait_main']:.2f}" if added["portrait_main"] >= 1 else ""
        lines.append(f"| {mp} | {row['portrait_main']['peak_mib']:.0f} | {added['portrait_main']:.0f} | "
                     f"{added['plain Python']:.0f} | {added['Remover']:.0f} | {share} |")
    if results.get("stages"):
        total = sum(s["median"] for s in results["stages"].values())
        lines += ["", f"| stage ({results['stage_photo']}) | ms | share |", "|---|---|---|"]
        for name, s in results["stages"].items():
            lines.append(f"| {name} | {s['median'] * 1e3:.1f} | {s['median'] / total:.0%} |")
    for label, table in results.get("cutout_stages", {}).items():
        total = sum(s["median"] for name, s in table.items() if "not counted" not in name)
        lines += ["", f"| Remover stage ({label}) | ms | share |", "|---|---|---|"]
        for name, s in table.items():
            share = "" if "not counted" in name else f"{s['median'] / total:.0%}"
            lines.append(f"| {name} | {s['median'] * 1e3:.1f} | {share} |")
        lines.append(f"| total | {total * 1e3:.1f} | |")
    if results.get("command"):
        lines += ["", "| portrait-main, 48 copies of the sample photograph | photos/s |", "|---|---|"]
        for label, row in results["command"].items():
            lines.append(f"| `{label}` | {row['photos_per_second']:.2f} |")
    with open(path_md, "w") as f:
        f.write("\n".join(lines) + "\n")


def plot(results: dict, path_png: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    names = list(next(iter(results["time"].values())))
    for mode, style in (("default", "-"), ("box", "--")):
        for name in names:
            points = [(float(k.split()[1]), v[name]["median"]) for k, v in results["time"].items()
                      if k.startswith(mode)]
            if points:
                xs, ys = zip(*points)
                left.plot(xs, ys, style, marker="o", label=f"{name} ({mode})")
    left.set(xlabel="megapixels", ylabel="seconds per photograph", title="time per photograph")
    left.legend(fontsize=8)
    xs = [float(mp) for mp in results["memory"]]
    for name in ("portrait_main", "plain Python", "Remover"):
        right.plot(xs, [v[name]["peak_mib"] for v in results["memory"].values()], marker="o", label=name)
    right.set(xlabel="megapixels", ylabel="MiB", title="peak resident memory (fresh process)")
    right.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path_png, dpi=110)


def one_thread_session():
    import onnxruntime as rt

    from portrait_cutout.backends import default_model

    options = rt.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.log_severity_level = 3
    return rt.InferenceSession(default_model(), sess_options=options, providers=["CPUExecutionProvider"])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smallest size, one repetition, no files written")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--one-thread", action="store_true",
                        help="times only, everything on one thread, in CPU seconds (results-one-thread.*)")
    parser.add_argument("--backend", action="append", choices=installed_backends(),
                        help="the Remover's and the floor's backend (repeatable; default: each installed one)")
    parser.add_argument("--no-class", action="store_true", help="leave out the class and plain Python")
    parser.add_argument("--sizes", help="megapixels, comma-separated (default: 0.3,1,4,12,24)")
    parser.add_argument("--modes", default="default,box", help="default (no size), box (640x480), or both")
    parser.add_argument("--out", default=HERE, help="folder for results.json, results.md and results.png")
    args = parser.parse_args()
    megapixels = MEGAPIXELS[:1] if args.quick else MEGAPIXELS
    if args.sizes:
        megapixels = [float(v) if "." in v else int(v) for v in args.sizes.split(",")]
    repeats = 1 if args.quick else args.repeats
    modes = {"default": ("default", None), "box": ("box", BOX)}
    sizes = [("default", None)] if args.quick else [modes[m] for m in args.modes.split(",")]
    backends = args.backend or installed_backends()

    remover = portrait_main.VantelPortraitMain(None)
    if args.one_thread:
        global clock
        clock = time.process_time
        cv2.setNumThreads(1)
        remover._session = one_thread_session()
    cutouts = {}
    for backend in backends:
        cutouts[backend] = Remover(backend=backend, threads=1 if args.one_thread else None)
        if backend == "onnxruntime":
            # One ONNX Runtime session for every contender: a second session's threads, still
            # spinning after its last run, would take cores from whichever contender runs next.
            cutouts[backend]._backend._session = remover._session
    runs = contenders(remover, cutouts, not args.no_class)
    load_before = os.getloadavg()[0]
    print(f"load average {load_before:.1f}; backends {', '.join(backends)}", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        photos = {mp: make_photo(folder, mp) for mp in megapixels}
        print("time per photograph:", flush=True)
        results = {"time": time_per_photo(runs, photos, repeats, sizes)}
        if not args.quick:
            stage_photos = {mp: photos.get(mp) or make_photo(folder, mp) for mp in (12, 24)}
            results["cutout_stages"] = {}
            for backend, cutout in cutouts.items():
                for mp, box in ((12, None), (24, None), (12, BOX)):
                    label = f"{backend}, {mp} MP" + (f", box {box[0]}x{box[1]}" if box else "")
                    results["cutout_stages"][label] = cutout_stages(cutout, stage_photos[mp], repeats, box)
        if args.one_thread:
            results["load"] = [load_before, os.getloadavg()[0]]
            with open(os.path.join(args.out, "results-one-thread.json"), "w") as f:
                json.dump(results, f, indent=1)
            write_report(results, os.path.join(args.out, "results-one-thread.md"))
            print(open(os.path.join(args.out, "results-one-thread.md")).read())
            return 0
        print("peak memory:", flush=True)
        results["memory"] = {str(mp): {name: peak_memory(path, name) for name in ("portrait_main", "plain Python", "Remover")}
                             for mp, path in photos.items()}
        if args.quick:
            print(json.dumps(results["memory"]))
            return 0
        stage_mp = 12
        results["stage_photo"] = f"{stage_mp} MP, box {BOX[0]}x{BOX[1]}"
        results["stages"] = stage_breakdown(remover._session, stage_photos[stage_mp], repeats)
        print("command throughput:", flush=True)
        commands = [(f"--jobs {n}", ["--jobs", str(n)]) for n in (1, 2, 4)]
        try:
            import distributed  # noqa: F401

            commands += [(f"--scheduler local:{n}", ["--scheduler", f"local:{n}"]) for n in (1, 2, 4)]
        except ImportError:
            print("  (distributed is not installed: no cluster figures)")
        results["command"] = command_throughput(folder, commands, 48)
    results["load"] = [load_before, os.getloadavg()[0]]
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    write_report(results, os.path.join(args.out, "results.md"))
    if results.get("memory") and len(photos) > 1:
        plot(results, os.path.join(args.out, "results.png"))
    print(open(os.path.join(args.out, "results.md")).read())
    return 0


if __name__ == "__main__":
    sys.exit(main())
