"""Removes the background from one photograph with the default model, twice: the class's own
result and the result-first pipeline's. demo.py INPUT OUTPUT [WxH] writes OUTPUT and OUTPUT's
name with "-cutout" added."""

import os
import sys
import time

import portrait_main
from portrait_cutout import Remover


def main(argv: list[str]) -> int:
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    source, target = argv[1], argv[2]
    size = tuple(int(v) for v in argv[3].split("x")) if len(argv) == 4 else None
    os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
    stem, extension = os.path.splitext(target)
    for label, load, run, output in [
        ("VantelPortraitMain._image", lambda: portrait_main.VantelPortraitMain(None),
         lambda r, out: r._image(source, out, size), target),
        ("portrait_cutout.Remover", Remover, lambda r, out: r.remove_file(source, out, size=size),
         f"{stem}-cutout{extension}"),
    ]:
        started = time.perf_counter()
        remover = load()
        loaded = time.perf_counter()
        run(remover, output)
        done = time.perf_counter()
        print(f"{label}: model loaded in {loaded - started:.2f} s; {source} -> {output} in {done - loaded:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
