"""How many workers a batch runs on, with how many threads each: the pool's size from the cores,
the batch and the memory a cut-out needs, and the photographs' sizes from their headers."""

import cv2
import numpy as np
import pytest

from portrait_cutout.batch.sizing import largest_photo
from portrait_cutout.runtime.resources import MIB, Plan, plan_pool, thread_shares, worker_memory
from portrait_cutout.headers import Header

GIB = 1 << 30
SMALL = 20 << 20  # what a cut-out of a photograph of a few megapixels needs


@pytest.mark.parametrize(
    "photos, need, options, expected",
    [
        (1, SMALL, {}, Plan(1, (15,))),
        (16, SMALL, {}, Plan(4, (4, 4, 4, 3))),  # a small batch: fewer workers, the cores shared
        (500, SMALL, {}, Plan(15, (1,) * 15)),  # a large one: a worker per core
        (500, GIB, {"memory": 8 * GIB}, Plan(4, (4, 4, 4, 3))),  # bounded by memory: 85 % of 8 GiB in 1.6 GiB
        (500, 32 * GIB, {"memory": 8 * GIB}, Plan(1, (15,))),  # not even one fits: the command has refused it
        (500, SMALL, {"jobs": 8}, Plan(8, (2,) * 7 + (1,))),  # the leftover cores handed out
        (500, SMALL, {"threads": 2}, Plan(7, (2,) * 7)),
        (500, GIB, {"jobs": 12, "threads": 2, "memory": GIB}, Plan(12, (2,) * 12)),  # given: kept
        (3, SMALL, {"jobs": 15}, Plan(3, (1, 1, 1))),  # no idle workers, still a thread each
    ],
    ids=["one", "small-batch", "large-batch", "memory", "none-fits", "jobs", "threads", "both-given",
         "jobs-over-photos"],
)
def test_plan(photos, need, options, expected):
    options = {"cores": 15, "memory": 64 * GIB, **options}
    assert plan_pool(photos, need, "openvino", **options) == expected


def test_memory_per_worker_is_its_model_and_one_cut_out():
    assert worker_memory(GIB, "onnxruntime") == worker_memory(0, "onnxruntime") + GIB
    assert worker_memory(0, "openvino") > worker_memory(0, "onnxruntime") >= 300 * MIB


@pytest.mark.parametrize("cores, jobs", [(15, 8), (15, 4), (16, 16), (15, 1), (7, 3), (8, 3)])
def test_thread_shares_use_every_core_once(cores, jobs):
    threads = thread_shares(jobs, cores)
    assert len(threads) == jobs and sum(threads) == cores and max(threads) - min(threads) <= 1
    assert list(threads) == sorted(threads, reverse=True)  # the last is the smallest: the uniform count


def test_thread_shares_give_each_worker_one_at_least():
    assert thread_shares(16, 8) == (1,) * 16


@pytest.mark.parametrize("ext", [".jpg", ".png", ".webp", ".bmp", ".tiff", ".ppm"])
def test_largest_photo_from_the_header(tmp_path, ext):
    path = str(tmp_path / f"photo{ext}")
    assert cv2.imwrite(path, np.zeros((37, 53, 3), np.uint8))
    found = largest_photo([path])
    assert found is not None and found.pixels >= 37 * 53  # PNM without a header read: its size, an upper bound
    if ext != ".ppm":
        assert (found.width, found.height) == (53, 37)


def test_a_file_without_a_header_counts_as_its_bytes(tmp_path):
    path = tmp_path / "photo.exr"
    path.write_bytes(b"v/1\x01" + bytes(996))
    assert largest_photo([str(path)]) == Header(32, 32)  # the smallest square of at least as many pixels as bytes
    assert largest_photo([str(tmp_path / "gone.png")]) is None


def test_largest_photo_reads_the_largest_files(tmp_path):
    paths = []
    for i, (w, h) in enumerate([(40, 30), (300, 200), (64, 64)]):
        paths.append(str(tmp_path / f"{i}.png"))
        cv2.imwrite(paths[-1], np.random.default_rng(i).integers(0, 256, (h, w, 3), dtype=np.uint8))
    assert largest_photo(paths + [str(tmp_path / "gone.png")]) == Header(300, 200)
