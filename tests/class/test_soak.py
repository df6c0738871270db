"""Many calls on every path: no growth in Python objects or resident memory, argument references
unchanged; and threads, each with its own instance or sharing one."""

import gc
import os
import sys
import threading

import cv2
import numpy as np
import pytest

import portrait_main
from conftest import photo

C = portrait_main.VantelPortraitMain
ROUNDS = 3000
# AddressSanitizer holds freed memory in quarantine, so resident memory says nothing under it.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


class FailingSession:
    def run(self, names, feed):
        raise RuntimeError("the model failed")


@pytest.fixture(scope="module")
def setting(tmp_path_factory, models):
    d = tmp_path_factory.mktemp("soak")
    source = str(d / "p.png")
    cv2.imwrite(source, photo(24, 16))
    remover = C(models["half"])
    failing = object.__new__(C)
    failing._session = FailingSession()
    return {
        "dir": d,
        "source": source,
        "target": str(d / "out.png"),
        "missing": str(d / "missing.png"),
        "unwritable": str(d / "no-folder" / "out.png"),
        "remover": remover,
        "failing": failing,
        "image": photo(24, 16),
        "model": models["half"],
    }


def _call(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except Exception:
        pass


PATHS = {
    "image-success": lambda s: s["remover"]._image(s["source"], s["target"], (32, 32)),
    "image-default-size": lambda s: s["remover"]._image(s["source"], s["target"]),
    "image-missing-file": lambda s: _call(s["remover"]._image, s["missing"], s["target"]),
    "image-bad-size": lambda s: _call(s["remover"]._image, s["source"], s["target"], 512),
    "image-too-many-values": lambda s: _call(s["remover"]._image, s["source"], s["target"], (32, 32, 3)),
    "image-failing-session": lambda s: _call(s["failing"]._image, s["source"], s["target"]),
    "image-unwritable": lambda s: _call(s["remover"]._image, s["source"], s["unwritable"]),
    "binding-too-many": lambda s: _call(s["remover"]._image, 1, 2, 3, 4),
    "binding-missing": lambda s: _call(s["remover"]._image, s["source"]),
    "binding-unexpected": lambda s: _call(s["remover"]._image, s["source"], s["target"], bogus=1),
    "binding-duplicate": lambda s: _call(s["remover"]._process_image, s["image"], resize_img=s["image"]),
    "binding-dict-not-string": lambda s: _call(lambda: s["remover"]._process_image(**{1: 2})),
    "process-letterbox": lambda s: s["remover"]._process_image(s["image"]),
    "process-bad-target": lambda s: _call(C._process_image, s["failing"], s["image"]),
    "set-model-missing-file": lambda s: _call(s["failing"]._set_model, s["missing"]),
}
SLOW = {"image-success": 1000, "image-default-size": 400, "image-failing-session": 1000, "image-unwritable": 1000,
        "image-too-many-values": 1000}


@pytest.mark.parametrize("path", PATHS)
def test_no_growth(setting, path):
    step = PATHS[path]
    rounds = SLOW.get(path, ROUNDS) // (4 if UNDER_ASAN else 1)  # a leak per call still shows
    setting["failing"]._input_size = "pass-through"
    setting["remover"]._input_size = (32, 40)
    for _ in range(rounds):  # the libraries' caches and allocators settle first
        step(setting)
    gc.collect()
    blocks, objects, rss = sys.getallocatedblocks(), len(gc.get_objects()), resident_bytes()
    for _ in range(rounds):
        step(setting)
    gc.collect()
    # A reference leaked per call would show as at least `rounds` blocks; what the libraries'
    # caches still do after the warm-up stays far below that.
    assert sys.getallocatedblocks() - blocks < rounds // 2
    assert len(gc.get_objects()) - objects < 20
    assert UNDER_ASAN or resident_bytes() - rss < 8 * 2**20


def test_argument_references_are_unchanged(setting):
    remover = setting["remover"]
    image, source, target, size = setting["image"], setting["source"], setting["target"], (32, 32)
    before = [sys.getrefcount(x) for x in (image, source, target, size, remover)]
    for _ in range(50):
        remover._image(source, target, size)
        remover._process_image(image)
        _call(remover._process_image, image, resize_img=image)
        _call(remover._image, source, target, size, 4)
        _call(C._image, remover, source=source)
    remover._input_size = None  # drop the reference that the last call stored
    assert [sys.getrefcount(x) for x in (image, source, target, size, remover)] == before


def _photos(tmp_path, count):
    paths = []
    for i in range(count):
        path = str(tmp_path / f"p{i}.png")
        cv2.imwrite(path, photo(40 + i, 30 + 2 * i, seed=i))
        paths.append(path)
    return paths


SIZES = [None, (64, 64), (96, 32), [32, 64]]


def run_threads(work, count):
    threads = [threading.Thread(target=work, args=(w,)) for w in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def test_threads_with_their_own_instances_match_one_thread(models, tmp_path):
    sources = _photos(tmp_path, 8)
    expected = {}
    single = C(models["first_channel"])
    for i, source in enumerate(sources):
        target = str(tmp_path / f"single{i}.png")
        single._image(source, target, SIZES[i % 4])
        expected[i] = cv2.imread(target)

    errors = []

    def work(worker):
        try:
            remover = C(models["first_channel"])
            for _ in range(3):
                for i, source in enumerate(sources):
                    target = str(tmp_path / f"t{worker}-{i}.png")
                    remover._image(source, target, SIZES[i % 4])
                    if not np.array_equal(cv2.imread(target), expected[i]):
                        errors.append((worker, i))
        except Exception as error:  # reported below, in the main thread
            errors.append(error)

    run_threads(work, 4)
    assert errors == []


def test_threads_sharing_one_instance_do_not_crash(models, tmp_path):
    sources = _photos(tmp_path, 4)
    shared = C(models["half"])
    errors = []

    def work(worker):
        for round_ in range(20):
            try:
                shared._image(sources[round_ % 4], str(tmp_path / f"s{worker}.png"), SIZES[(worker + round_) % 4])
                shared._process_image(photo(10, 10))
            except (ValueError, TypeError, cv2.error):
                pass  # another thread's working size can show through: allowed, not a crash
            except Exception as error:
                errors.append(error)

    run_threads(work, 6)
    assert errors == []
