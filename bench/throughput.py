"""The command's throughput on a batch against the machine's inference-only best.

For batches of photographs of 512x512 (60 and 300 of them), 4 MP and 12 MP: photos per second
of `portrait-main` on a folder (the automatic choice of workers and threads, and fixed
--jobs/--threads pairs), with its start-up and from its first result to its last (the marginal
rate), and the seconds until its first photograph is written; against it, the model alone run
by N processes of one thread (ONNX Runtime and OpenVINO) and by one process with every core.

    python bench/throughput.py           # the full run, a few minutes; prints a Markdown table
    python bench/throughput.py --quick   # 512x512 only, a small batch (a smoke test)
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

from portrait_cutout.backends import installed_backends, load_backend, resolve_backend
from portrait_cutout.remover import working_size
from portrait_cutout import Request
from portrait_cutout.runtime.resources import available_cores, plan_pool
from portrait_cutout.limits import memory_need

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, os.pardir, "samples", "astronaut.png")
SIZES = {"512x512": (512, 512), "4 MP": (2448, 1632), "12 MP": (4240, 2832)}
# (size, photographs): a short batch, where the start-up weighs, and a long one; a few rounds of
# one worker per core at the larger sizes.
BATCHES = [("512x512", 60), ("512x512", 300), ("4 MP", 75), ("12 MP", 60)]


def make_batch(folder: str, size: tuple[int, int], count: int) -> str:
    """`count` JPEG photographs of `size`, from the sample, each a little different."""
    os.makedirs(folder, exist_ok=True)
    base = cv2.resize(cv2.imread(SAMPLE), size, interpolation=cv2.INTER_CUBIC)
    for i in range(count):
        shifted = np.roll(base, i * 7, axis=1)  # not byte-identical files
        cv2.imwrite(os.path.join(folder, f"photo-{i:03d}.jpg"), shifted, [cv2.IMWRITE_JPEG_QUALITY, 92])
    return folder


def run_command(source: str, out: str, args: list[str], count: int) -> dict:
    """Wall time of the command on the folder, the time until its first result appears, and
    the rate from the first result to the last (the batch without the start-up)."""
    command = [sys.executable, "-m", "portrait_cutout", source, "-o", out, "--quiet", *args]
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    first = last = None
    while process.poll() is None:
        if last is None and os.path.isdir(out):
            # Results appear under their name only when complete; partial files are hidden.
            done = sum(not name.startswith(".") for name in os.listdir(out))
            if done and first is None:
                first = time.perf_counter() - start
            if done == count:
                last = time.perf_counter() - start
        time.sleep(0.005)
    wall = time.perf_counter() - start
    first = wall if first is None else first
    last = wall if last is None else last
    stderr = process.stderr.read() if process.stderr else ""
    written = len([n for n in os.listdir(out) if not n.startswith(".")]) if os.path.isdir(out) else 0
    if process.returncode != 0 or written != count:
        raise RuntimeError(f"{' '.join(command)} failed ({process.returncode}, {written} of {count}): {stderr}")
    steady = (count - 1) / (last - first) if last > first else count / wall
    return {"photos_per_s": count / wall, "wall_s": wall, "first_s": first, "steady_per_s": steady}


def _inference_worker(backend, threads, shape, seconds, barrier, results) -> None:
    engine = load_backend(None, backend, threads)
    tensor = np.random.default_rng(0).uniform(-1, 1, shape).astype(np.float32)
    engine.run(tensor)
    engine.run(tensor)
    barrier.wait()
    times = []
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        t = time.perf_counter()
        engine.run(tensor)
        times.append(time.perf_counter() - t)
    results.put((len(times) / (time.perf_counter() - start), statistics.median(times)))


def inference_only(backend: str, processes: int, threads: int, shape: tuple[int, ...], seconds: float) -> dict:
    """Inferences per second of the whole machine: `processes` processes of `threads` threads,
    all started together after their models are loaded and warmed up."""
    context = multiprocessing.get_context("spawn")
    barrier = context.Barrier(processes)
    results = context.Queue()
    workers = [
        context.Process(target=_inference_worker, args=(backend, threads, shape, seconds, barrier, results))
        for _ in range(processes)
    ]
    for worker in workers:
        worker.start()
    rates = [results.get(timeout=seconds + 300) for _ in workers]
    for worker in workers:
        worker.join()
    return {"photos_per_s": sum(r for r, _ in rates), "latency_s": statistics.median(t for _, t in rates)}


def command_configs(cores: int, quick: bool) -> list[tuple[str, list[str]]]:
    if quick:  # a pool of workers, and the photographs done in the command's own process
        return [("automatic", []), ("--jobs 1", ["--jobs", "1"])]
    configs = [("automatic", []), ("automatic, ONNX Runtime", ["--backend", "onnxruntime"])]
    for jobs, threads in [(1, None), (cores, 1), (cores + 3, 1), (cores // 2, None), (cores // 3, 3)]:
        args = ["--jobs", str(jobs)] + (["--threads", str(threads)] if threads else [])
        configs.append((" ".join(args), args))
    return configs


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="512x512 only, a small batch and short runs")
    parser.add_argument("--repeats", type=int, default=1, metavar="N",
                        help="runs of each configuration, taken in turn; the best is kept (a busy machine)")
    parser.add_argument("--json", metavar="PATH", help="also write the figures as JSON")
    parser.add_argument("--sizes", nargs="+", choices=list(SIZES), help="only these sizes' batches")
    options = parser.parse_args()

    cores = available_cores()
    seconds = 1.0 if options.quick else 8.0
    backends = installed_backends()
    results: dict = {"cores": cores, "backends": backends, "load_before": os.getloadavg()[0], "sizes": {}}
    print(f"{cores} cores; backends: {', '.join(backends)}; load average {os.getloadavg()[0]:.1f}", flush=True)
    batches = [("512x512", 8)] if options.quick else [b for b in BATCHES if not options.sizes or b[0] in options.sizes]
    inference: dict = {}
    with tempfile.TemporaryDirectory() as work:
        for size_label, count in batches:
            label = f"{size_label}, {count} photographs"
            width, height = SIZES[size_label]
            source = make_batch(os.path.join(work, f"{size_label.replace(' ', '')}-{count}"), (width, height), count)
            ww, wh = working_size(width, height)
            shape = (1, 3, wh, ww)
            need = memory_need(Request(), width, height)
            chosen = {b: plan_pool(count, need, b) for b in backends}
            row: dict = {
                "photos": count, "working_size": [ww, wh], "inference": {}, "command": {},
                "automatic": {b: [p.jobs, list(p.threads)] for b, p in chosen.items()},
            }
            print(f"  {label}: automatic: " + ", ".join(f"{b} {p.jobs} workers, threads {set(p.threads)}" for b, p in chosen.items()))
            processes = 2 if options.quick else cores
            runs: dict = {"inference": inference.setdefault(size_label, {}), "command": {}}
            measure_inference = not runs["inference"]  # once per size
            for repeat in range(options.repeats):
                # The model alone: the machine's best is one single-threaded process per core.
                for backend in backends if measure_inference else []:
                    for procs, threads in [(processes, 1), (1, processes)]:
                        key = f"{backend} {procs}x{threads}"
                        r = inference_only(backend, procs, threads, shape, seconds)
                        runs["inference"].setdefault(key, []).append(r)
                        print(f"  {size_label}: {key}: {r['photos_per_s']:.1f}/s", flush=True)
                for i, (name, args) in enumerate(command_configs(cores, options.quick)):
                    out = os.path.join(work, "out", f"{size_label.replace(' ', '')}-{count}", f"{i}-{repeat}")
                    r = run_command(source, out, args, count)
                    runs["command"].setdefault(name, []).append(r)
                    print(f"  {label}: {name}: {r['photos_per_s']:.2f}/s ({r['steady_per_s']:.2f}/s after the first), "
                          f"first after {r['first_s']:.2f} s", flush=True)
            for kind, configs in runs.items():
                for key, values in configs.items():
                    best = max(values, key=lambda r: r["photos_per_s"])
                    row[kind][key] = {**best, "runs": values}
                    if kind == "command":
                        row[kind][key]["first_s"] = min(r["first_s"] for r in values)
            results["sizes"][label] = row
    results["load_after"] = os.getloadavg()[0]
    print()
    print(f"load average {results['load_before']:.1f} before, {results['load_after']:.1f} after; best of {options.repeats}")
    print(table(results))
    if options.json:
        with open(options.json, "w") as file:
            json.dump(results, file, indent=1)


def table(results: dict) -> str:
    lines = []
    for label, row in results["sizes"].items():
        best_key = max(row["inference"], key=lambda k: row["inference"][k]["photos_per_s"])
        best = row["inference"][best_key]["photos_per_s"]
        ww, wh = row["working_size"]
        lines += [
            f"**{label}** (the model at {ww}x{wh})",
            "",
            "| how it runs | photos/s, start-up included | of the inference-only best | after the first photograph (marginal) | first photograph done after |",
            "|---|---|---|---|---|",
        ]
        for key, r in row["inference"].items():
            procs, threads = key.split()[1].split("x")
            how = f"inference only, {key.split()[0]}, {procs} process{'es' if procs != '1' else ''} of {threads} thread{'s' if threads != '1' else ''}"
            lines.append(f"| {how} | {r['photos_per_s']:.1f} | {r['photos_per_s'] / best:.0%} | | |")
        for name, r in row["command"].items():
            steady = r["steady_per_s"]
            lines.append(
                f"| command, {name} | {r['photos_per_s']:.2f} | {r['photos_per_s'] / best:.0%} "
                f"| {steady:.2f} ({steady / best:.0%}) | {r['first_s']:.2f} s |"
            )
        lines.append("")
    return "\n".join(lines)


if __name__ == "__main__":
    main()
