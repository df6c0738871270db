"""What a cut-out may cost: the result's size from the fit, the memory model, the memory this
process may use (cgroup and MemAvailable), and the refusals built on them."""

import json
import os

import pytest

from portrait_cutout import limits
from portrait_cutout.runtime import resources
from portrait_cutout.headers import Header
from portrait_cutout.request import Request

GIB = 1 << 30


@pytest.mark.parametrize(
    "width, height, size, result",
    [
        (6000, 4000, None, (6000, 4000)),
        (6000, 4000, 15000, (15000, 10000)),  # the longer side: what the fit gives, not 15000 squared
        (4000, 6000, 600, (400, 600)),
        (6000, 4000, (600, 800), (600, 800)),  # a box is the box, bands and all
        (10000, 1, 512, (512, 1)),
    ],
    ids=["as-is", "longer-side-landscape", "longer-side-portrait", "box", "thin-strip"],
)
def test_the_result_is_counted_as_the_fit_gives_it(width, height, size, result):
    assert limits.result_size(width, height, size) == result


def test_memory_grows_with_each_term_of_its_path():
    cutout = limits.memory_need(Request(), 6000, 4000)
    assert limits.memory_need(Request(size=(640, 480)), 6000, 4000) < cutout  # a smaller result
    assert limits.memory_need(Request(size=(6000, 6000)), 1000, 1000) > limits.memory_need(Request(), 1000, 1000)
    assert limits.memory_need(Request(refine_edges=True), 6000, 4000) > cutout
    # The class runs the model at the box: its tensors are what an exact box costs.
    exact = limits.memory_need(Request(exact=True, size=(6000, 6000)), 512, 512)
    assert exact > 20 * GIB and limits.box_need(Request(exact=True, size=(6000, 6000))) > 20 * GIB
    assert limits.memory_need(Request(size=(6000, 6000)), 512, 512) < exact / 10


def test_a_box_over_the_memory_is_refused_naming_need_and_have(monkeypatch):
    monkeypatch.setattr(limits, "available_memory", lambda: 16 * GIB)
    request = Request(exact=True, size=(6000, 6000))
    need = limits.box_need(request)
    refusal = limits.box_refusal(request, "--size 6000x6000 with --exact", 200_000_000, "--max-megapixels", 1)
    assert refusal == (f"--size 6000x6000 with --exact would need about {need / GIB:.1f} GiB of memory, and "
                       "16.0 GiB is available: ask for a smaller box")
    small = Request(exact=True, size=(1200, 1600))
    assert limits.box_refusal(small, "--size", 200_000_000, "--max-megapixels", 1) is None
    several = limits.box_refusal(small, "--size", 200_000_000, "--max-megapixels", 8)
    assert several is None or "in each of 8 workers" in several and "fewer workers" in several
    assert limits.box_refusal(request, "--size", 200_000_000, "--max-megapixels", None) is None  # elsewhere
    assert limits.box_refusal(Request(size=6000), "--size", 200_000_000, "--max-megapixels", 1) is None  # per photo
    over = limits.box_refusal(Request(size=(20000, 20000)), "--size 20000x20000", 200_000_000, "--max-megapixels", 1)
    assert over == "--size 20000x20000 is 400 megapixels, more than the limit of 200 megapixels (--max-megapixels)"


@pytest.mark.parametrize(
    "found, request_, memory, reason, message",
    [
        (Header(6000, 4000), Request(), 64 * GIB, None, None),
        (Header(30000, 30000), Request(), 64 * GIB, "photo",
         "30000 x 30000 is 900 megapixels, more than the limit of 200 megapixels (LIMIT): a photograph that large "
         "needs a higher LIMIT"),
        (Header(6000, 4000), Request(size=20000), 64 * GIB, "result",
         "the result would be 20000 x 13333, 267 megapixels, more than the limit of 200 megapixels (LIMIT): "
         "ask for a smaller size"),
        (Header(6000, 4000), Request(size=15000), 64 * GIB, None, None),
        (Header(12000, 12000), Request(), GIB // 4, "memory", "12000 x 12000 would need about"),
    ],
    ids=["fits", "photograph-over-the-limit", "result-over-the-limit", "result-within", "memory"],
)
def test_photo_refusals(monkeypatch, found, request_, memory, reason, message):
    monkeypatch.setattr(limits, "available_memory", lambda: memory)
    refusal = limits.photo_refusal(found, request_, 200_000_000, "LIMIT")
    assert (refusal and refusal.reason) == reason
    if message:
        assert refusal.message.startswith(message), refusal.message
    if reason == "memory":
        assert "and 0.2 GiB is available; ask for a smaller size" in refusal.message
        assert limits.photo_refusal(found, request_, 200_000_000, "LIMIT", memory=False) is None


# -- the memory this process may use -----------------------------------------------------------

V2_MOUNTS = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n"
V1_MOUNTS = ("31 25 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
             "32 25 0:28 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n")


@pytest.mark.parametrize(
    "files, expected",
    [
        ({"/proc/self/cgroup": "0::/jobs/this\n", "/proc/self/mountinfo": V2_MOUNTS,
          "/sys/fs/cgroup/jobs/this/memory.max": str(4 * GIB), "/sys/fs/cgroup/jobs/this/memory.current": str(3 * GIB),
          "/sys/fs/cgroup/jobs/this/memory.stat": f"anon 1\ninactive_file {GIB // 2}\n",
          "/sys/fs/cgroup/jobs/memory.max": "max", "/sys/fs/cgroup/jobs/memory.current": str(5 * GIB)},
         GIB + GIB // 2),  # its limit less its usage, its inactive cache counted free; "max" is no limit
        ({"/proc/self/cgroup": "4:memory:/a/b\n2:cpu:/a/b\n", "/proc/self/mountinfo": V1_MOUNTS,
          "/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes": str(9223372036854771712),
          "/sys/fs/cgroup/memory/a/b/memory.usage_in_bytes": str(GIB),
          "/sys/fs/cgroup/memory/a/memory.limit_in_bytes": str(3 * GIB),
          "/sys/fs/cgroup/memory/a/memory.usage_in_bytes": str(2 * GIB)},
         GIB),  # a parent's limit counts; v1's "no limit" is a huge number
        ({"/proc/self/cgroup": "0::/\n", "/proc/self/mountinfo": V2_MOUNTS}, None),  # the root: no limit
        ({}, None),  # no cgroups at all
    ],
    ids=["v2", "v1-parent", "v2-root", "none"],
)
def test_the_cgroup_allows(monkeypatch, files, expected):
    monkeypatch.setattr(resources, "_read", lambda path: files.get(path))
    assert resources._cgroup_available() == expected


def test_available_memory_is_the_smaller_of_the_kernel_and_the_cgroup(monkeypatch):
    monkeypatch.setattr(resources, "_meminfo_available", lambda: 8 * GIB)
    monkeypatch.setattr(resources, "_cgroup_available", lambda: 2 * GIB)
    assert limits.available_memory() == 2 * GIB  # the limits' own name for it
    monkeypatch.setattr(resources, "_cgroup_available", lambda: None)
    assert limits.available_memory() == 8 * GIB
    monkeypatch.setattr(resources, "_meminfo_available", lambda: None)
    assert limits.available_memory() is None


def test_this_machine_tells_its_memory():
    assert limits.available_memory() > 0


BENCH = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "bench")


@pytest.mark.parametrize("backend", ["onnxruntime", "openvino"])
def test_the_model_is_above_every_measured_cut_out(backend):
    # bench/memory.py's recorded figures: a model below any of them would let that cut-out
    # through on a machine that cannot hold it.
    with open(os.path.join(BENCH, f"memory-{backend}.json")) as file:
        rows = json.load(file)["rows"]
    assert rows
    paths = {row["path"] for row in rows}
    assert {"cutout", "transparent", "id_photo"} <= paths, paths
    for row in rows:
        # The Request the case made: its options but how its photograph was made and sent.
        options = {k: tuple(v) if isinstance(v, list) else v for k, v in row["options"].items()
                   if k not in ("input", "via", "noise", "output")}
        if row["path"] == "transparent":
            options["background"] = "transparent"
        request = Request(exact=row["path"] == "exact", refine_edges=row["path"] == "refine_edges", **options)
        assert limits.memory_need(request, *row["photo"]) >= row["added_kib"] * 1024, row


# -- sizes the header reader refuses, and OpenCV's cap ------------------------------------------


@pytest.mark.parametrize("found", [Header(0, 0), Header(0, 4000), Header(6000, 0)], ids=["0x0", "no-columns", "no-rows"])
def test_an_empty_picture_is_left_to_what_reads_it(found):
    # Once a ZeroDivisionError in the working size, a 500 from the service's admission.
    assert limits.photo_refusal(found, Request(), 200_000_000, "LIMIT") is None
    assert limits.memory_need(Request(), found.width, found.height) >= 0


@pytest.mark.parametrize("max_pixels", [None, 10**9], ids=["no-limit", "a-higher-limit"])
def test_a_photograph_over_opencvs_cap_is_refused_before_decoding(monkeypatch, max_pixels):
    monkeypatch.setattr(limits, "decoder_pixel_limit", lambda: 1_000_000)
    refusal = limits.photo_refusal(Header(2000, 1000), Request(), max_pixels, "LIMIT", memory=False)
    assert refusal is not None and refusal.reason == "photo"
    assert "more than the limit of 1.0 megapixels (OPENCV_IO_MAX_IMAGE_PIXELS)" in refusal.message
    assert limits.photo_refusal(Header(1000, 1000), Request(), max_pixels, "LIMIT", memory=False) is None


def test_a_transparent_result_is_counted_as_its_own_path():
    opaque, transparent = Request(), Request(background="transparent")
    assert limits.cost_path(transparent) == "transparent"
    assert limits.cost_path(Request(background="transparent", mask=True)) == "cutout"
    assert limits.cost_path(Request(id_photo="eu", background="transparent")) == "cutout"
    assert limits.memory_need(transparent, 6000, 4000) > limits.memory_need(opaque, 6000, 4000)
