"""The hot folder's latency: from a photograph's arrival in the watched folder to its result.

`portrait-main IN -o OUT --watch` on an empty folder; once it says it is watching, the sample
photograph (512x512, and made up to a camera's 4 MP JPEG) is renamed in, one at a time, as
camera software does, and the time until its result appears is taken; then a burst of 15 at
once. Against it: one cut-out's time in one process with the threads of one of the watch's
workers (decoding, the model, compositing, encoding and writing), the least a watch can take.

    python bench/watch_latency.py           # a few minutes; prints a Markdown table
    python bench/watch_latency.py --quick   # 512x512 and the automatic pool only
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import replace

import cv2
import numpy as np

from portrait_cutout.batch import cli, plan
from portrait_cutout.runtime.resources import Plan
from portrait_cutout.batch.worker import BatchRemover

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, os.pardir, "samples", "astronaut.png")
SIZES = {"512x512": ((512, 512), ".png"), "4 MP": ((2448, 1632), ".jpg")}
ONE_AT_A_TIME = 12
BURST = 15
SAFETY = 300


def photographs(folder: str, size: tuple[int, int], extension: str, count: int) -> list[str]:
    os.makedirs(folder, exist_ok=True)
    base = cv2.resize(cv2.imread(SAMPLE), size, interpolation=cv2.INTER_CUBIC)
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"shot-{i:03d}{extension}")
        cv2.imwrite(path, np.roll(base, i * 7, axis=1))  # not byte-identical files
        paths.append(path)
    return paths


class Watch:
    def __init__(self, source: str, out: str, args: list[str]) -> None:
        command = [sys.executable, "-m", "portrait_cutout", source, "-o", out, "--watch", *args]
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.watching = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.watching.wait(SAFETY):
            raise RuntimeError("the watch did not start")

    def _read(self) -> None:
        for line in self.process.stderr:
            if line.startswith("watching "):
                self.watching.set()
            elif line.startswith("failed:"):
                print(line, end="", file=sys.stderr)

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(SAFETY)


def wait_for(path: str) -> float:
    deadline = time.perf_counter() + SAFETY
    while not os.path.exists(path):
        if time.perf_counter() > deadline:
            raise RuntimeError(f"no result {path}")
        time.sleep(0.002)
    return time.perf_counter()


def arrive(photo: str, folder: str) -> tuple[float, str]:
    """Copied under a temporary name and renamed in: (the moment of arrival, its name)."""
    name = os.path.basename(photo)
    temporary = os.path.join(folder, name + ".part")
    with open(photo, "rb") as source, open(temporary, "wb") as target:
        target.write(source.read())
    os.rename(temporary, os.path.join(folder, name))
    return time.perf_counter(), name


def measure(label: str, size_name: str, args: list[str], work: str) -> dict:
    size, extension = SIZES[size_name]
    shots = photographs(os.path.join(work, "shots"), size, extension, ONE_AT_A_TIME + BURST)
    source, out = os.path.join(work, "in"), os.path.join(work, "out")
    os.makedirs(source)
    watch = Watch(source, out, args)
    try:
        latencies = []
        for photo in shots[:ONE_AT_A_TIME]:
            arrived, name = arrive(photo, source)
            latencies.append(wait_for(os.path.join(out, name)) - arrived)
        first, _ = arrive(shots[ONE_AT_A_TIME], source)
        names = [arrive(photo, source)[1] for photo in shots[ONE_AT_A_TIME + 1:]]
        last = max(wait_for(os.path.join(out, name)) for name in [os.path.basename(shots[ONE_AT_A_TIME]), *names])
    finally:
        watch.stop()
    return {"label": label, "size": size_name, "latencies": latencies, "burst": last - first}


def watch_plan(work: str) -> tuple[Plan, object]:
    """The pool and the settings that `--watch` plans on an empty folder, as the command does."""
    os.makedirs(work, exist_ok=True)
    folder = tempfile.mkdtemp(dir=work)
    batch = plan.prepare(cli.build_parser().parse_args([folder, "-o", os.path.join(folder, "out"), "--watch"]))
    assert batch.pool is not None
    return batch.pool, batch.settings


def one_cutout(size_name: str, work: str) -> float:
    """The best of five cut-outs in one process with one watch worker's threads, after a warm-up."""
    pool, settings = watch_plan(work)
    size, extension = SIZES[size_name]
    [photo] = photographs(os.path.join(work, "single"), size, extension, 1)
    remover = BatchRemover(replace(settings, threads=pool.threads[0]))
    times = []
    for i in range(6):
        start = time.perf_counter()
        remover.process(photo, os.path.join(work, "single", f"result-{i}{extension}"))
        times.append(time.perf_counter() - start)
    return min(times[1:])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    quick = parser.parse_args().quick
    with tempfile.TemporaryDirectory() as work:
        pool, _ = watch_plan(work)
    cases = [(f"automatic ({pool.jobs} workers of {'/'.join(map(str, pool.threads))} threads)", [])]
    if not quick:
        cases += [("`--jobs 1` (one process, every core)", ["--jobs", "1"]),
                  ("`--jobs 15 --threads 1`", ["--jobs", "15", "--threads", "1"]),
                  ("automatic, `--poll 1`", ["--poll", "1"])]
    sizes = ["512x512"] if quick else list(SIZES)
    print(f"load average at the start: {os.getloadavg()[0]:.1f}")
    heads = [f"{size}: arrival to result, median (min-max); burst of {BURST}" for size in sizes]
    print("| | " + " | ".join(heads) + " |")
    print("|---|" + "---|" * len(sizes))
    with tempfile.TemporaryDirectory() as work:
        cells = []
        for size in sizes:
            cells.append(f"{one_cutout(size, os.path.join(work, 'one-' + size.replace(' ', ''))):.2f} s")
        print(f"| one cut-out, one worker's threads ({pool.threads[0]}) | " + " | ".join(cells) + " |")
        for label, args in cases:
            cells = []
            for size in sizes:
                folder = os.path.join(work, f"{len(cells)}-{abs(hash(label))}")
                result = measure(label, size, args, folder)
                lat = result["latencies"]
                cells.append(f"{statistics.median(lat):.2f} s ({min(lat):.2f}-{max(lat):.2f}); "
                             f"{result['burst']:.1f} s")
            print(f"| {label} | " + " | ".join(cells) + " |", flush=True)
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
