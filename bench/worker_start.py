"""What starting a pool's workers costs: the command's pool of N workers, each given one
photograph of 512x512, forked from the fork server (the pool's way) or spawned (the way it
falls back to), taken in turn.

For each run: the CPU seconds of each worker from its start to its first result written
(imports, the model, the photograph: its own CPU time, which the load of a shared machine moves
far less than wall time), and the wall time from creating the pool to the last result. The fork
server's own imports (once per command) are not in the workers' figures.

    python bench/worker_start.py [--workers 15] [--runs 3] [--backend openvino]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, os.pardir, "samples", "astronaut.png")


def job_cpu(job) -> float:
    """In a worker: the job done as the pool does it, then the worker's CPU seconds so far."""
    from portrait_cutout.batch import local

    outcome = local._run(job)
    assert outcome.status == "written", outcome
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def one_run(workers: int, backend: str, spawn: bool, folder: str) -> dict:
    """In a process of its own, as the command would be."""
    from multiprocessing import forkserver

    import cv2

    from portrait_cutout import Request
    from portrait_cutout.batch import local
    from portrait_cutout.batch.inputs import Job
    from portrait_cutout.batch.worker import Settings
    from portrait_cutout.runtime.signals import shielded_children

    if spawn:  # a fork server that is not the package's: the pool spawns its workers
        forkserver.ensure_running()
    photo = cv2.resize(cv2.imread(SAMPLE), (512, 512), interpolation=cv2.INTER_AREA)
    jobs = []
    for i in range(workers):
        source = os.path.join(folder, f"in-{i}.jpg")
        cv2.imwrite(source, photo)
        jobs.append(Job(source, os.path.join(folder, "out", f"{i}.jpg")))
    settings = Settings(model=None, request=Request(), threads=1, skip_existing=False, backend=backend)
    load = os.getloadavg()[0]
    start = time.perf_counter()
    with local.WorkerPool(workers, settings, [1]) as pool:
        with shielded_children():
            futures = [pool.submit(job_cpu, job) for job in jobs]
        cpu = [future.result() for future in futures]
        method = pool._mp_context.get_start_method()  # type: ignore[attr-defined]
    wall = time.perf_counter() - start
    assert method == ("spawn" if spawn else "forkserver"), method
    return {"method": method, "wall_s": wall, "cpu_s": cpu, "load": load}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=15)
    parser.add_argument("--runs", type=int, default=3, help="runs of each way, taken in turn")
    parser.add_argument("--backend", default="openvino")
    parser.add_argument("--json", metavar="PATH")
    parser.add_argument("--one", choices=["fork-server", "spawn"], help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.one:
        with tempfile.TemporaryDirectory() as folder:
            print(json.dumps(one_run(options.workers, options.backend, options.one == "spawn", folder)))
        return
    results: dict[str, list[dict]] = {"fork-server": [], "spawn": []}
    for _ in range(options.runs):
        for way in results:
            command = [sys.executable, __file__, "--one", way, "--workers", str(options.workers),
                       "--backend", options.backend]
            run = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
            results[way].append(run)
            print(f"{way}: wall {run['wall_s']:.2f} s, CPU per worker {statistics.median(run['cpu_s']):.2f} s "
                  f"(load {run['load']:.0f})", flush=True)
    print()
    print(f"| {options.workers} workers, {options.backend} | CPU per worker to its first result (median of all) | "
          "wall, pool created to last result (median of runs) | load average |")
    print("|---|---|---|---|")
    for way, runs in results.items():
        cpu = statistics.median(c for run in runs for c in run["cpu_s"])
        wall = statistics.median(run["wall_s"] for run in runs)
        loads = [run["load"] for run in runs]
        print(f"| {way} | {cpu:.2f} s | {wall:.2f} s | {min(loads):.0f} to {max(loads):.0f} |")
    if options.json:
        with open(options.json, "w") as file:
            json.dump(results, file, indent=1)


if __name__ == "__main__":
    main()
