"""Runs one photograph in a fresh process and prints its peak resident memory (KiB) before and
after the call, for bench/run.py."""

import os
import tempfile

import cv2
import numpy as np

import portrait_main
import reference
from portrait_cutout import Remover


def peak_kib() -> int:
    # VmHWM, not getrusage: ru_maxrss keeps the parent's size across fork and exec.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def main(source: str, contender: str) -> None:
    remover = Remover() if contender == "Remover" else portrait_main.VantelPortraitMain(None)
    run = remover.remove_file if contender == "Remover" else remover._image
    # A tiny photograph first: the model's own buffers at the working size count as "before".
    tiny = os.path.join(tempfile.gettempdir(), f"bench-tiny-{os.getpid()}.png")
    cv2.imwrite(tiny, np.zeros((8, 8, 3), np.uint8))
    run(tiny, tiny)
    run(tiny, tiny)  # ONNX Runtime grows its buffers once more on the second run
    os.remove(tiny)
    before = peak_kib()
    target = os.path.join(tempfile.gettempdir(), f"bench-peak-{os.getpid()}.jpg")
    if contender != "plain Python":
        run(source, target)
    else:
        reference.image(remover._session, source, target)
    os.remove(target)
    print(before, peak_kib())
