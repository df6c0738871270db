"""Runs one photograph in a fresh process and prints its peak resident memory (KiB) before and
after the call, for bench/run.py."""

import os
import resource
import tempfile

import portrait_main
import reference


def main(source: str, contender: str) -> None:
    remover = portrait_main.VantelPortraitMain(None)
    remover._image(source, os.path.join(tempfile.gettempdir(), "bench-warm.jpg"), (64, 64))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    target = os.path.join(tempfile.gettempdir(), f"bench-peak-{os.getpid()}.jpg")
    if contender == "portrait_main":
        remover._image(source, target)
    else:
        reference.image(remover._session, source, target)
    os.remove(target)
    print(before, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
