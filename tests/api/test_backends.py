"""Inference backends (ONNX Runtime, OpenVINO): choosing one, running the model, and the command on each."""

import ctypes
import gc
import glob
import importlib.util
import os
import threading

import cv2
import numpy as np
import pytest

from conftest import SAMPLE, UNDER_ASAN, portrait_main_cmd
from portrait_cutout import Remover, backends
from portrait_cutout.models import ModelError
from portrait_cutout.runtime import workerstart
from portrait_cutout.compose import alpha8
from portrait_cutout.batch import cli, plan

# OpenVINO's threading library cannot be loaded under AddressSanitizer (RTLD_DEEPBIND).
HAS_OPENVINO = importlib.util.find_spec("openvino") is not None and not UNDER_ASAN
needs_openvino = pytest.mark.skipif(not HAS_OPENVINO, reason="openvino is not installed, or cannot run under ASan")
INSTALLED = [name for name in backends.installed_backends() if HAS_OPENVINO or name != "openvino"]


def tensor(height, width, seed):
    return np.random.default_rng(seed).uniform(-1, 1, (1, 3, height, width)).astype(np.float32)


# -- choosing a backend ---------------------------------------------------------------------------


def test_auto_is_the_fastest_installed_and_falls_back_without_openvino(monkeypatch):
    monkeypatch.delenv("PORTRAIT_CUTOUT_BACKEND", raising=False)
    assert backends.installed_backends()[-1] == "onnxruntime"
    openvino_installed = importlib.util.find_spec("openvino") is not None
    assert backends.resolve_backend("auto") == ("openvino" if openvino_installed else "onnxruntime")
    monkeypatch.setenv("PORTRAIT_CUTOUT_BACKEND", "onnxruntime")
    assert backends.resolve_backend("auto") == "onnxruntime"
    assert backends.resolve_backend("openvino") == "openvino"  # a name given wins over the variable
    monkeypatch.delenv("PORTRAIT_CUTOUT_BACKEND")
    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name, *a: None if name == "openvino" else real(name, *a))
    assert backends.installed_backends() == ["onnxruntime"]
    assert backends.resolve_backend("auto") == "onnxruntime"
    with pytest.raises(ValueError, match="openvino backend is not installed"):
        backends.load_backend(None, "openvino")


def test_unknown_backend_is_refused():
    with pytest.raises(ValueError, match="unknown backend 'tensorrt'"):
        Remover(backend="tensorrt")


@pytest.mark.parametrize("backend", INSTALLED)
@pytest.mark.parametrize("name, says", [("README.md", "not an ONNX model"),
                                        ("missing.onnx", "no such file")], ids=["not-a-model", "missing"])
def test_a_file_that_is_no_model_is_refused_whatever_the_backend(name, says, backend):
    with pytest.raises(ModelError, match=says):
        backends.load_backend(name, backend)


# -- running the model ----------------------------------------------------------------------------


@pytest.fixture(scope="module", params=INSTALLED)
def first_channel(request, tmp_path_factory):
    """Each installed backend with a model whose matte is the input's first channel, 0..1."""
    from conftest import first_channel_model

    path = first_channel_model(tmp_path_factory.mktemp("fc") / "fc.onnx")
    return backends.load_backend(path, request.param, threads=2)


def test_every_working_size_and_no_result_overwritten_by_the_next(first_channel):
    # More shapes than OpenVINO compiles for one size each, so that the model compiled for any
    # shape runs too; each result is kept while the next runs on the same size.
    shapes = [(64, 64), (96, 64), (64, 96), (128, 32), (32, 160), (64, 64)]
    results = []
    for i, (h, w) in enumerate(shapes):
        for seed in (i, i + 100):
            x = tensor(h, w, seed)
            results.append((x, first_channel.run(x)))
    for x, matte in results:
        assert matte.shape == x.shape[2:]
        np.testing.assert_allclose(matte, (x[0, 0] + 1) / 2, atol=1e-6)


def test_run_from_several_threads_at_once(first_channel):
    errors = []

    def work(seed):
        try:
            for i in range(10):
                h, w = [(64, 64), (96, 64)][(seed + i) % 2]
                x = tensor(h, w, seed * 100 + i)
                np.testing.assert_allclose(first_channel.run(x), (x[0, 0] + 1) / 2, atol=1e-6)
        except Exception as error:  # noqa: BLE001 - reported from the main thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


@pytest.mark.parametrize("threads", [1, 3])
def test_thread_count_is_honoured(threads):
    ort = backends.load_backend(None, "onnxruntime", threads)
    assert ort._session.get_session_options().intra_op_num_threads == threads
    if HAS_OPENVINO:
        compiled = backends.load_backend(None, "openvino", threads)._compiled_for((1, 3, 64, 64))
        assert compiled.get_property("INFERENCE_NUM_THREADS") == threads
        # Pinned threads would put several worker processes on the same cores.
        assert compiled.get_property("ENABLE_CPU_PINNING") is False


# -- OpenVINO's cache of compiled models, and the workers' library threads -------------------------


def cache_files(folder):
    return sorted(os.listdir(folder))


@needs_openvino
def test_compiled_models_are_kept_and_loaded_again(tmp_path):
    folder = str(tmp_path / "cache")
    image = tensor(96, 64, 5)
    first = backends.load_backend(None, "openvino", 1)  # the variable: the test run's folder
    assert first.cache == os.environ["PORTRAIT_CUTOUT_OPENVINO_CACHE"]
    uncached = backends.OpenVinoBackend(backends.default_model(), 1, cache="off")
    assert uncached.cache is None
    expected = uncached.run(image)
    writer = backends.OpenVinoBackend(backends.default_model(), 1, cache=folder)
    np.testing.assert_array_equal(writer.run(image), expected)
    written = cache_files(folder)
    # The compiled model, and the model at that shape in OpenVINO's own files.
    assert [name.rsplit(".", 1)[1] for name in written] == ["blob", "bin", "xml"]
    stamps = [os.stat(os.path.join(folder, name)).st_mtime_ns for name in written]
    reader = backends.OpenVinoBackend(backends.default_model(), 1, cache=folder)
    assert reader._model is None  # the ONNX file is not read again
    np.testing.assert_array_equal(reader.run(image), expected)
    # Loaded, not compiled and written again.
    assert cache_files(folder) == written
    assert [os.stat(os.path.join(folder, name)).st_mtime_ns for name in written] == stamps


def _cut_short(path):
    with open(path, "r+b") as file:
        file.truncate(os.path.getsize(path) // 2)


@needs_openvino
@pytest.mark.parametrize("damage", [
    lambda folder, model: _cut_short(glob.glob(os.path.join(folder, "*.bin"))[0]),
    lambda folder, model: os.remove(glob.glob(os.path.join(folder, "*.bin"))[0]),
    lambda folder, model: _cut_short(glob.glob(os.path.join(folder, "*.xml"))[0]),
    lambda folder, model: [os.remove(path) for path in glob.glob(os.path.join(folder, "*.blob"))],
    lambda folder, model: os.utime(model, ns=(1, 1)),
], ids=["bin-cut-short", "bin-trimmed", "xml-cut-short", "compiled-trimmed", "model-changed"])
def test_a_damaged_or_outdated_cache_gives_the_same_matte(tmp_path, damage):
    """The kept files cut short or trimmed away, or the model file changed since: the model is
    read again where it must be, and the matte is the one without a cache."""
    import shutil

    model = str(tmp_path / "model.onnx")
    shutil.copyfile(backends.default_model(), model)
    folder = str(tmp_path / "cache")
    image = tensor(64, 96, 3)
    expected = backends.OpenVinoBackend(model, 1, cache="off").run(image)
    backends.OpenVinoBackend(model, 1, cache=folder).run(image)
    damage(folder, model)
    np.testing.assert_array_equal(backends.OpenVinoBackend(model, 1, cache=folder).run(image), expected)
    np.testing.assert_array_equal(backends.OpenVinoBackend(model, 1, cache=folder).run(image), expected)


@needs_openvino
def test_a_cache_that_cannot_be_made_is_done_without(tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("not a folder")
    backend = backends.OpenVinoBackend(backends.default_model(), 1, cache=str(blocker / "cache"))
    assert backend.cache is None
    assert backend.run(tensor(64, 64, 1)).shape == (64, 64)


def mapped(start, size):
    """Whether [start, start + size) lies in this process's memory."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            low, high = (int(end, 16) for end in line.split()[0].split("-"))
            if low <= start and start + size <= high:
                return True
    return False


@needs_openvino
@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="reads the memory map in /proc")
@pytest.mark.parametrize("before", ["none", "large", "small"])
@pytest.mark.parametrize("freed", ["first-first", "last-first"])
def test_models_that_come_and_go_leave_the_threads_signal_stack_usable(before, freed):
    """Two models on one thread, freed in either order: the thread's alternate signal stack is
    the one it had, or (where that one is smaller than OpenVINO needs) one that is still
    there; never memory that a freed model gave back."""
    import mmap

    from portrait_cutout.runtime import signalstack

    outcome = {}

    def work():
        room = None
        if before != "none":
            room = mmap.mmap(-1, 1 << 16 if before == "large" else 4096)
            address = ctypes.addressof(ctypes.c_char.from_buffer(room))
            signalstack._set(address, 0, len(room))
        had = signalstack.current()
        first = backends.OpenVinoBackend(backends.default_model(), 1, cache="off")
        first.run(tensor(64, 64, 3))
        second = backends.OpenVinoBackend(backends.default_model(), 1, cache="off")
        second.run(tensor(64, 64, 3))
        if freed == "first-first":
            del first
            gc.collect()
            del second
        else:
            del second
            gc.collect()
            del first
        gc.collect()
        now = signalstack.current()
        outcome.update(had=had, now=now, mapped=mapped(now[0], now[2]))
        signalstack._set(0, signalstack.SS_DISABLE, 0)  # before the room of this test goes
        del room

    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
    had, now = outcome["had"], outcome["now"]
    if before == "small":
        assert now != had and now[2] >= 8192 and outcome["mapped"]
    else:
        assert now == had


@needs_openvino
def test_ctrl_c_after_two_models_in_a_program():
    """A program that made two removers and freed them gets its KeyboardInterrupt (it crashed
    in the signal's handler when the second model put back the first one's signal stack)."""
    import subprocess
    import sys

    code = (
        "import gc, signal, cv2\n"
        # Python's own handler whatever this test was started with (a background job's
        # SIGINT is ignored, and so would the program's be).
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "from portrait_cutout import Remover\n"
        f"image = cv2.imread({SAMPLE!r})\n"
        "a = Remover(backend='openvino'); a.remove(image, size=(64, 64))\n"
        "b = Remover(backend='openvino'); b.remove(image, size=(64, 64))\n"
        "del a; gc.collect(); del b; gc.collect()\n"
        "junk = [bytearray(1 << 16) for _ in range(200)]\n"
        "try:\n"
        "    signal.raise_signal(signal.SIGINT)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stdout) == (0, "interrupted\n"), result.stderr


def _run_from_cache(folder, queue):
    backend = backends.OpenVinoBackend(backends.default_model(), 1, cache=folder)
    queue.put(backend.run(tensor(64, 96, 2)))


@needs_openvino
def test_processes_starting_together_share_an_empty_cache(tmp_path):
    """Several workers compile at once into one folder and read each other's files: all come
    out with the same matte as a process without the cache."""
    import multiprocessing

    folder = str(tmp_path / "cache")
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    workers = [context.Process(target=_run_from_cache, args=(folder, queue)) for _ in range(4)]
    for worker in workers:
        worker.start()
    mattes = [queue.get(timeout=600) for _ in workers]
    for worker in workers:
        worker.join(timeout=600)
    expected = backends.OpenVinoBackend(backends.default_model(), 1, cache="off").run(tensor(64, 96, 2))
    for matte in mattes:
        np.testing.assert_array_equal(matte, expected)
    assert [w.exitcode for w in workers] == [0, 0, 0, 0]


def test_the_oldest_cache_files_go_beyond_the_limit(tmp_path):
    for age, name in enumerate(["newest", "newer", "older", "oldest"]):
        path = tmp_path / name
        path.write_bytes(b"x" * 100)
        os.utime(path, (1_000_000 - age * 1000, 1_000_000 - age * 1000))
    backends.trim_cache(str(tmp_path), limit=250)
    assert cache_files(tmp_path) == ["newer", "newest"]
    backends.trim_cache(str(tmp_path), limit=250)
    assert cache_files(tmp_path) == ["newer", "newest"]


@pytest.mark.parametrize(
    "setting, expected",
    [("off", None), ("OFF", None), ("0", None), ("", None), (None, "default")],
)
def test_the_cache_folder_setting(monkeypatch, tmp_path, setting, expected):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    monkeypatch.delenv(backends.CACHE_VARIABLE, raising=False)
    if setting is not None:
        monkeypatch.setenv(backends.CACHE_VARIABLE, setting)
    folder = backends.openvino_cache()
    if expected is None:
        assert folder is None
    else:
        assert folder == str(tmp_path / "portrait-cutout" / "openvino") and os.path.isdir(folder)
    assert backends.openvino_cache(str(tmp_path / "given")) == str(tmp_path / "given")


def test_worker_environment_sizes_the_library_pools_unless_told_otherwise():
    assert workerstart.worker_environment(None, {}) == {}
    assert workerstart.worker_environment(1, {}) == {name: "1" for name in workerstart.THREAD_VARIABLES}
    given = workerstart.worker_environment(3, {"OMP_NUM_THREADS": "8"})
    assert given["OPENBLAS_NUM_THREADS"] == "3" and "OMP_NUM_THREADS" not in given


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="counts threads in /proc")
def test_a_worker_with_that_environment_starts_no_library_threads():
    """numpy and OpenCV loaded in a process with the environment of a single-threaded worker:
    the process has no threads but its own and at most one helper."""
    import subprocess
    import sys

    code = "import numpy, cv2; print(open('/proc/self/status').read().split('Threads:')[1].split()[0])"
    env = {**os.environ, **workerstart.worker_environment(1, {})}
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert int(result.stdout) <= 2, result.stderr


# The pools' workers, each started as its pool starts them: the variables are there before the
# worker's first import, so OpenBLAS (numpy's) sized its pool by them.
WORKER_THREADS = 2
SAFETY = 300  # seconds: only stops a hung test


def expected_environment() -> dict:
    """What a worker of WORKER_THREADS inference threads sees: what this process has set, else the count."""
    return {name: os.environ.get(name, str(WORKER_THREADS)) for name in workerstart.THREAD_VARIABLES}


def assert_sized(seen: dict, expected: dict) -> None:
    assert seen["environment"] == expected
    if seen["openblas"] is not None:  # numpy built on another BLAS: the variables are what counts
        assert seen["openblas"] == int(expected["OPENBLAS_NUM_THREADS"])


def test_a_batch_worker_starts_with_the_libraries_sized_for_its_share():
    from inside import library_threads
    from portrait_cutout import Request
    from portrait_cutout.batch import local
    from portrait_cutout.batch.worker import Settings
    from portrait_cutout.runtime.signals import shielded_children

    expected, before = expected_environment(), {name: os.environ.get(name) for name in workerstart.THREAD_VARIABLES}
    settings = Settings(model=None, request=Request(), threads=WORKER_THREADS, skip_existing=False, backend="onnxruntime")
    with local.WorkerPool(1, settings, [WORKER_THREADS]) as pool:
        with shielded_children():
            seen = pool.submit(library_threads).result(timeout=SAFETY)
    assert_sized(seen, expected)
    assert seen["opencv"] == WORKER_THREADS
    assert {name: os.environ.get(name) for name in workerstart.THREAD_VARIABLES} == before  # set for the start only


def test_a_service_worker_starts_with_the_libraries_sized_for_its_share(tmp_path):
    from inside import serve_library_threads
    from portrait_cutout.server import pool
    from portrait_cutout.server.settings import Settings

    expected = expected_environment()
    service = pool.Pool(Settings(workers=1, threads=WORKER_THREADS, queue=0, timeout=SAFETY))
    worker = service.workers[0]
    worker.main = serve_library_threads  # started by the pool's own start, running the probe
    worker.scratch = str(tmp_path / "worker")
    worker.start()
    try:
        kind, seen = worker.call(b"", None, SAFETY)
    finally:
        worker.kill()
    assert kind == "ok"
    assert_sized(seen, expected)


@pytest.mark.filterwarnings("ignore:unclosed <socket.socket:ResourceWarning")  # distributed's own, as in test_cluster
@pytest.mark.filterwarnings("ignore:Exception ignored in. <socket.socket:pytest.PytestUnraisableExceptionWarning")
def test_a_local_cluster_worker_starts_with_the_libraries_sized_for_its_share(monkeypatch):
    pytest.importorskip("distributed", reason='the dask extra is not installed: pip install ".[dask]"')
    from inside import library_threads
    from portrait_cutout.batch import cluster
    from portrait_cutout.runtime.signals import shielded_children

    expected = expected_environment()
    for name in workerstart.THREAD_VARIABLES:  # Dask's nannies set them in this process too: put back after
        if name in os.environ:
            monkeypatch.setenv(name, os.environ[name])
        else:
            monkeypatch.delenv(name, raising=False)
    with shielded_children():
        client, local = cluster.connect("local:1", WORKER_THREADS)
    try:
        (seen,) = client.run(library_threads).values()
    finally:
        client.close()
        local.close()
    assert_sized(seen, expected)


# -- the fork server the command starts on its first line ------------------------------------------


@pytest.mark.parametrize("argv, starts", [
    (["in", "-o", "out"], True),
    (["a.jpg", "b.jpg", "-o", "out"], True),
    (["photos/*.jpg", "-o", "out"], True),
    (["a.jpg", "-o", "out"], False),
    (["a.jpg", "-o", "b.jpg"], False),
    (["a.jpg", "--model", "m.onnx", "-o", "out"], False),
    (["in", "-o", "out", "--jobs", "1"], False),
    (["in", "-o", "out", "--jobs=1"], False),
    (["in", "-o", "out", "--scheduler", "local:2"], False),
    (["in", "-o", "out", "--help"], False),
    (["--version"], False),
    (["serve", "--port", "0"], False),
    ([], False),
], ids=["folder", "two-files", "pattern", "one-file", "one-file-over-another", "one-file-and-a-model", "jobs-1",
        "jobs=1", "cluster", "help", "version", "service", "nothing"])
def test_the_command_starts_its_fork_server_early_only_where_a_pool_may_come(tmp_path, monkeypatch, argv, starts):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in").mkdir()
    for name in ("a.jpg", "b.jpg", "m.onnx"):
        (tmp_path / name).write_bytes(b"")
    assert workerstart._may_make_a_pool(argv) is starts


# As the command's own process: the package imported with the command's line, then its main.
EARLY_START = """
import json, os, sys
sys.orig_argv[1:] = ["-m", "portrait_cutout"]
import portrait_cutout
from portrait_cutout.runtime import workerstart
from portrait_cutout.batch import cli
early = workerstart._served.pid
code = cli.main(sys.argv[1:])
try:
    os.kill(early, 0)
    early_alive = True
except ProcessLookupError:
    early_alive = False
served = workerstart._served
print(json.dumps({"code": code, "early": early, "early_alive": early_alive, "served": served.pid, "used": served.used}))
"""


@pytest.mark.parametrize("threads, same", [("1", True), ("2", False)], ids=["its-workers", "other-workers"])
def test_the_early_fork_server_serves_the_pool_it_was_started_for_and_is_replaced_for_another(tmp_path, threads, same):
    """Started before the libraries loaded (which change the environment: OpenCV's sets
    LD_LIBRARY_PATH), the server still serves a pool of single-threaded workers; for workers of
    two threads, which need other variables, the unused server is ended and another started."""
    import json
    import subprocess
    import sys

    folder = tmp_path / "in"
    folder.mkdir()
    photo = cv2.resize(cv2.imread(SAMPLE), (128, 128), interpolation=cv2.INTER_AREA)
    for i in range(2):
        cv2.imwrite(str(folder / f"{i}.png"), photo)
    args = [str(folder), "-o", str(tmp_path / "out"), "--jobs", "2", "--threads", threads, "--backend", "onnxruntime", "--quiet"]
    result = subprocess.run([sys.executable, "-c", EARLY_START, *args], capture_output=True, text=True, timeout=SAFETY)
    seen = json.loads(result.stdout.splitlines()[-1])
    assert seen["code"] == 0 and sorted(os.listdir(tmp_path / "out")) == ["0.png", "1.png"], result.stderr
    assert seen["used"] and (seen["served"] == seen["early"]) is same
    assert seen["early_alive"] is same


@needs_openvino
@pytest.mark.parametrize("threads", [1, None], ids=["1-thread", "all-cores"])
@pytest.mark.parametrize("size", [None, (800, 600), (1536, 1536)], ids=["sample", "4:3", "3x"])
def test_openvino_mattes_agree_with_onnx_runtime_on_the_sample(size, threads):
    # Not bit for bit (the kernels differ, and OpenVINO's with the thread count): about 1e-3 at
    # most, a few 8-bit pixels in ten thousand moved by one. Reduced precision would be 1e-2.
    image = cv2.imread(SAMPLE)
    if size:
        image = cv2.resize(image, size, interpolation=cv2.INTER_CUBIC)
    ort = Remover(backend="onnxruntime", threads=threads).matte(image)
    ov = Remover(backend="openvino", threads=threads).matte(image)
    assert np.abs(ort - ov).max() < 3e-3
    changed = np.count_nonzero(alpha8(ort) != alpha8(ov))
    assert changed <= image.shape[0] * image.shape[1] // 2_000
    ours, theirs = ort > 0.5, ov > 0.5
    assert np.count_nonzero(ours & theirs) / np.count_nonzero(ours | theirs) > 0.9999


# -- the command ----------------------------------------------------------------------------------


@pytest.fixture
def batch(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for i in range(3):
        cv2.imwrite(str(folder / f"{i}.png"), np.full((40, 30, 3), 60 * i, np.uint8))
    return folder


@pytest.mark.parametrize("backend", INSTALLED)
def test_command_runs_each_backend_on_several_workers(batch, tmp_path, models, backend, run_command):
    out = tmp_path / "out"
    result = run_command(str(batch), "-o", str(out), "--model", models["half"], "--backend", backend, "--jobs", "2")
    assert result.returncode == 0, result.stderr
    for i in range(3):
        written = cv2.imread(str(out / f"{i}.png"))
        expected = np.full((40, 30, 3), 60 * i, np.uint8) // 2 + 128  # half the photo on white
        assert np.abs(written.astype(int) - expected).max() <= 1


def test_command_refuses_a_model_no_worker_can_load(batch, tmp_path, run_command):
    # With several workers the main process loads no model: the workers' failure is reported.
    result = run_command(str(batch), "-o", str(tmp_path / "out"), "--model", SAMPLE, "--jobs", "2")
    assert result.returncode == 2
    assert "cannot use the model" in result.stderr
    assert not list((tmp_path / "out").glob("*.png"))


def test_command_refuses_a_backend_that_is_not_installed(batch, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(plan, "installed_backends", lambda: ["onnxruntime"])
    assert cli.main([str(batch), "-o", str(tmp_path / "out"), "--backend", "openvino"]) == 2
    assert "openvino backend is not installed" in capsys.readouterr().err
