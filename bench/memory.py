"""The memory one cut-out adds, per path, measured for the model in portrait_cutout.limits.

    python bench/memory.py             # every case: bench/memory-BACKEND.json, and the table and the fit printed
    python bench/memory.py --quick     # one small case per path, to keep the script working
    python bench/memory.py --only transparent,id_photo   # those paths' cases again, the others' rows kept

Each case runs in a fresh process: the Remover (or the class, for exact) is made and warmed up
with two cut-outs of a 512x512 photograph, as a worker is after its first photograph; then one
cut-out of the case's photograph (a JPEG file to a JPEG file, as the command does; a PNG file
for a transparent result, and from a PNG file where the case says so) runs, and the peak
resident size (VmHWM) after it, less the peak before it, is what the cut-out added. An ID
photo is made the same way, file to file, with its print sheet where the case asks for one.
The added bytes are then fitted, per path, as

    photo x the photograph's pixels + result x the result's pixels + model x the model input's pixels

by least squares; limits.COSTS holds the figures rounded up. Each row is printed beside what
limits.memory_need says of it (the model), which must stay above it.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, os.pardir, "samples", "astronaut.png")

# path, photograph (width, height), options; sizes chosen so that the photograph's share, the
# result's and the model's can be told apart (large photograph and small result, and the other
# way round), and so that none needs more than about 8 GiB.
CASES = [
    ("cutout", (1000, 1000), {}),
    ("cutout", (3000, 2000), {}),
    ("cutout", (6000, 4000), {}),
    ("cutout", (6000, 4000), {"size": [640, 480]}),
    ("cutout", (6000, 4000), {"size": 1000, "background": "transparent"}),
    ("cutout", (1000, 1000), {"size": [4000, 4000]}),
    ("cutout", (1000, 1000), {"size": [6000, 6000]}),
    ("exact", (1000, 1000), {}),
    ("exact", (3000, 2000), {}),
    ("exact", (6000, 4000), {}),
    ("exact", (1000, 1000), {"size": [1024, 1024]}),
    ("exact", (1000, 1000), {"size": [1536, 1536]}),
    ("exact", (1000, 1000), {"size": [2048, 2048]}),
    ("exact", (1000, 1000), {"size": [3072, 3072]}),  # about 7.5 GiB
    ("exact", (6000, 4000), {"size": [640, 480]}),
    ("refine_edges", (1000, 1000), {}),
    ("refine_edges", (3000, 2000), {}),
    ("refine_edges", (6000, 4000), {}),
    ("refine_edges", (1000, 1000), {"size": [4000, 4000]}),
    # Transparent at the photograph's size: BGRA, the matte's own plane and a PNG's bytes, more
    # than an opaque result's.
    ("transparent", (3000, 2000), {}),
    ("transparent", (6000, 4000), {}),
    ("transparent", (8000, 6000), {}),
    ("transparent", (6000, 4000), {"input": "png"}),
    ("transparent", (6000, 4000), {"size": 1000}),
    ("transparent", (1000, 1000), {"size": [4000, 4000]}),
    ("transparent", (1000, 1000), {"size": [6000, 6000]}),
    ("transparent", (6000, 4000), {"via": "service"}),  # bytes in, the result's bytes pickled as the worker does
    ("transparent", (8000, 6000), {"via": "service"}),
    # With a camera's grain, a lossless result is several times the bytes; and a PNG in, a PNG out.
    ("transparent", (6000, 4000), {"noise": 4}),
    ("transparent", (8000, 6000), {"noise": 4}),
    ("transparent", (8000, 6000), {"input": "png-alpha", "noise": 4, "via": "service"}),
    ("cutout", (6000, 4000), {"input": "png", "output": "png", "noise": 4}),
    ("cutout", (8000, 6000), {"input": "png", "output": "png", "noise": 4}),
    ("cutout", (8000, 6000), {"input": "png-alpha", "output": "png", "noise": 4, "via": "service"}),
    # ID photos: the photograph whole, the face found and the crop at the standard's size; the
    # sheet is the paper at the DPI.
    ("id_photo", (3000, 2000), {"id_photo": "eu"}),
    ("id_photo", (6000, 4000), {"id_photo": "eu"}),
    ("id_photo", (8000, 6000), {"id_photo": "eu"}),
    ("id_photo", (6000, 4000), {"id_photo": "eu", "sheet": "4x6in"}),
    ("id_photo", (6000, 4000), {"id_photo": "eu", "sheet": "A4", "dpi": 600}),
    ("id_photo", (6000, 4000), {"id_photo": "eu", "background": "transparent"}),
]
PATHS = ("cutout", "exact", "refine_edges", "transparent", "id_photo")
QUICK = [next(case for case in CASES if case[0] == path) for path in PATHS]


def request_of(path: str, options: dict):
    """The Request a case makes (its options but the input's format)."""
    from portrait_cutout.request import Request

    fields = {k: tuple(v) if isinstance(v, list) else v for k, v in options.items()
              if k not in ("input", "via", "noise", "output")}
    if path == "transparent":
        fields["background"] = "transparent"
    return Request(exact=path == "exact", refine_edges=path == "refine_edges", **fields)


def peak_kib() -> int:
    # VmHWM, not getrusage: ru_maxrss keeps the parent's size across fork and exec.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def child(case: dict) -> None:
    import cv2

    from portrait_cutout import Remover

    folder = case["folder"]
    request = request_of(case["path"], case["options"])
    remover = Remover(backend=case["backend"], threads=case["threads"], max_pixels=None)
    warm = os.path.join(folder, "warm.jpg")
    cv2.imwrite(warm, cv2.imread(SAMPLE))
    lossless = request.background.transparent or case["options"].get("output") == "png"
    out = os.path.join(folder, "out.png" if lossless else "out.jpg")
    if request.id_photo is not None:
        options = {k: v for k, v in request.id_photo_options().items() if k != "strict"}
        for _ in range(2):  # the model's and the face detector's buffers, as in a worker after its first photograph
            remover.id_photo_file(warm, os.path.join(folder, "warm-out.jpg"), request.id_photo)
        before = peak_kib()
        remover.id_photo_file(case["source"], out, request.id_photo, **options)
    else:
        for _ in range(2):  # the model's buffers at the working size, as in a worker after its first photograph
            remover.remove_file(warm, os.path.join(folder, "warm-out.jpg"), exact=request.exact,
                                refine_edges=request.refine_edges)
        before = peak_kib()
        if case["options"].get("via") == "service":
            # As the service's worker: the request's bytes in, the encoded result's bytes pickled
            # for the pipe back (multiprocessing's Connection.send).
            from portrait_cutout.codec import Photo

            with open(case["source"], "rb") as file:
                data = file.read()
            encoded, _ = remover.render(Photo(data), request, os.path.splitext(out)[1][1:])
            reply = pickle.dumps(("ok", encoded), protocol=pickle.HIGHEST_PROTOCOL)
            del data, encoded, reply
        else:
            remover.remove_file(case["source"], out, request)
    print(json.dumps({"before_kib": before, "peak_kib": peak_kib()}))


def make_photo(folder: str, width: int, height: int, kind: str = "jpg", noise: float = 0) -> str:
    """The sample enlarged; kind "png-alpha": a PNG with an alpha channel; noise: a camera's
    grain of that many levels (the enlarged sample alone is smoother than a photograph, and a
    lossless file of it far smaller)."""
    import cv2

    extension = "png" if kind.startswith("png") else kind
    path = os.path.join(folder, f"photo-{width}x{height}-{kind}-{noise:g}.{extension}")
    if not os.path.exists(path):
        image = cv2.resize(cv2.imread(SAMPLE), (width, height), interpolation=cv2.INTER_CUBIC)
        if noise:
            grain = np.random.default_rng(0).normal(0, noise, image.shape).astype(np.float32)
            image = np.clip(image + grain, 0, 255).astype(np.uint8)
        if kind == "png-alpha":
            image = cv2.cvtColor(image, cv2.COLOR_BGR2BGRA)
        cv2.imwrite(path, image)
    return path


def terms(path: str, size: tuple[int, int], options: dict) -> tuple[int, int, int]:
    """(photograph, result, model input) pixels, as limits counts them (an ID photo's result:
    the photo and its sheet)."""
    from portrait_cutout import limits

    request = request_of(path, options)
    out = limits.output_size(request, *size)
    model = limits.model_size(request, *size)
    return size[0] * size[1], out[0] * out[1] + limits.sheet_pixels(request), model[0] * model[1]


def model_need(path: str, size: tuple[int, int], options: dict) -> int:
    """What limits.memory_need says the case needs."""
    from portrait_cutout import limits

    return limits.memory_need(request_of(path, options), *size)


def fit(rows: list[dict]) -> dict[str, dict[str, float]]:
    """Bytes per pixel of each term, per path, by least squares (refine_edges: on top of the cut-out)."""
    found = {}
    cutout = None
    for path in PATHS:
        chosen = [r for r in rows if r["path"] == path]
        if not chosen:
            continue
        added = np.array([r["added_kib"] * 1024.0 for r in chosen])
        if path == "refine_edges" and cutout is not None:
            # What the estimate adds to the cut-out of the same photograph and result.
            added -= np.array([cutout["photo"] * r["pixels"][0] + cutout["result"] * r["pixels"][1]
                               for r in chosen])
            a = np.array([[r["pixels"][1], 1.0] for r in chosen])
            (result, fixed), *_ = np.linalg.lstsq(a, added, rcond=None)
            found[path] = {"result": float(result), "fixed_mib": float(fixed) / 2**20}
            continue
        a = np.array([r["pixels"] for r in chosen], float)
        if path != "exact":  # the model runs at about the same size whatever the photograph
            a = a[:, :2]
        coefficients, *_ = np.linalg.lstsq(a, added, rcond=None)
        found[path] = dict(zip(("photo", "result", "model"), (float(c) for c in coefficients)))
        if path == "cutout":
            cutout = found[path]
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--backend", default="onnxruntime")
    parser.add_argument("--threads", type=int, default=1, help="inference threads (default 1, a pool's worker)")
    parser.add_argument("--output", help="where the figures go (default: bench/memory-BACKEND.json)")
    parser.add_argument("--only", help="these paths' cases alone (comma-separated: " + ", ".join(PATHS) +
                                      "); the output's rows of the other paths are kept")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return 0
    only = set(args.only.split(",")) if args.only else set(PATHS)
    if only - set(PATHS):
        parser.error(f"no such path: {', '.join(sorted(only - set(PATHS)))}")
    output = args.output or os.path.join(HERE, f"memory-{args.backend}.json")
    rows = []
    if args.only and os.path.exists(output):
        with open(output) as file:
            rows = [row for row in json.load(file)["rows"] if row["path"] not in only]
    with tempfile.TemporaryDirectory(prefix="bench-memory-") as folder:
        for path, size, options in QUICK if args.quick else CASES:
            if path not in only:
                continue
            if path == "exact" and args.backend != "onnxruntime":
                continue  # the class runs its own ONNX Runtime session, whatever the backend
            source = make_photo(folder, *size, options.get("input", "jpg"), options.get("noise", 0))
            case = {"path": path, "source": source, "options": options, "backend": args.backend,
                    "threads": args.threads, "folder": folder}
            result = subprocess.run([sys.executable, __file__, "--child", json.dumps(case)], capture_output=True,
                                    text=True, check=True)
            measured = json.loads(result.stdout.strip().splitlines()[-1])
            row = {"path": path, "photo": list(size), "options": options, "backend": args.backend,
                   "pixels": list(terms(path, size, options)),
                   "added_kib": measured["peak_kib"] - measured["before_kib"], **measured}
            rows.append(row)
            need = model_need(path, size, options)
            print(f"{path:13} {size[0]}x{size[1]:<6} {json.dumps(options):40} added {row['added_kib'] / 1024:8.0f} MiB"
                  f", the model {need / 2**20:6.0f} MiB ({row['added_kib'] * 1024 / need:4.0%})"
                  f" (peak {row['peak_kib'] / 1024:.0f} MiB; pixels {row['pixels']})", flush=True)
    found = fit(rows)
    for path, coefficients in found.items():
        print(path, {k: round(v, 1) for k, v in coefficients.items()})
    if not args.quick:
        with open(output, "w") as file:
            json.dump({"rows": rows, "fit": found, "threads": args.threads}, file, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
