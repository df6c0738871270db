"""Removes the background from one photograph with the default model: demo.py INPUT OUTPUT [WxH]."""

import os
import sys
import time

import portrait_main


def main(argv: list[str]) -> int:
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    source, target = argv[1], argv[2]
    size = tuple(int(v) for v in argv[3].split("x")) if len(argv) == 4 else None
    os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
    started = time.perf_counter()
    remover = portrait_main.VantelPortraitMain(None)
    loaded = time.perf_counter()
    remover._image(source, target, size)
    done = time.perf_counter()
    print(f"model loaded in {loaded - started:.2f} s; {source} -> {target} in {done - loaded:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
