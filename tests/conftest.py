"""Shared fixtures: tiny ONNX models written on the fly, small photographs, the real default model,
the command in this process.

The tests are in folders by concern (class/, api/, command/, service/, idphoto/, project/),
which are not packages: pytest puts each test file's folder on the path and imports the file by
its name, so no two test files may share a name, and a helper that one folder alone uses may
sit in it. This folder is on the path too (it holds this file), with the helpers that several
folders, the pools' workers or the benchmarks import: running.py, service.py, inside.py,
reference.py, idphoto_cases.py."""

import atexit
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import zlib

import cv2
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import portrait_main

# OpenVINO's compiled models go to a folder of the test run's (its processes' too), not the user's cache.
if "PORTRAIT_CUTOUT_OPENVINO_CACHE" not in os.environ:
    os.environ["PORTRAIT_CUTOUT_OPENVINO_CACHE"] = tempfile.mkdtemp(prefix="portrait-cutout-openvino-")
    atexit.register(shutil.rmtree, os.environ["PORTRAIT_CUTOUT_OPENVINO_CACHE"], True)

SAMPLE = os.path.join(os.path.dirname(__file__), os.pardir, "samples", "astronaut.png")


def _model(nodes, path, *, input_name="input", output_name="output", initializers=()):
    graph = helper.make_graph(
        nodes,
        "tiny",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, 3, None, None])],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [1, 1, None, None])],
        initializer=list(initializers),
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return str(path)


def _const(name, value):
    return helper.make_tensor(name, TensorProto.FLOAT, [], [value])


def _first_channel(x="input"):
    ints = lambda name, v: helper.make_tensor(name, TensorProto.INT64, [1], [v])  # noqa: E731
    inits = [ints("c0", 0), ints("c1", 1), ints("ax", 1)]
    return helper.make_node("Slice", [x, "c0", "c1", "ax"], ["first"]), inits


def constant_model(path, value, *, halve=False, input_name="input", output_name="output"):
    """A matte of `value` everywhere; with halve, at half the input's rows and columns."""
    slice_node, inits = _first_channel(input_name)
    nodes = [slice_node]
    source = "first"
    if halve:
        nodes.append(helper.make_node("AveragePool", ["first"], ["pooled"], kernel_shape=[2, 2], strides=[2, 2]))
        source = "pooled"
    nodes += [
        helper.make_node("Mul", [source, "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "value"], [output_name]),
    ]
    inits += [_const("zero", 0.0), _const("value", value)]
    return _model(nodes, path, input_name=input_name, output_name=output_name, initializers=inits)


def first_channel_model(path):
    """The matte is the model's first input channel mapped back from -1..1 to 0..1."""
    slice_node, inits = _first_channel()
    nodes = [
        slice_node,
        helper.make_node("Add", ["first", "one"], ["shifted"]),
        helper.make_node("Mul", ["shifted", "half"], ["output"]),
    ]
    return _model(nodes, path, initializers=inits + [_const("one", 1.0), _const("half", 0.5)])


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("models")
    return {
        "ones": constant_model(d / "ones.onnx", 1.0),
        "zeros": constant_model(d / "zeros.onnx", 0.0),
        "half": constant_model(d / "half.onnx", 0.5),
        "two": constant_model(d / "two.onnx", 2.0),
        "minus_one": constant_model(d / "minus_one.onnx", -1.0),
        "half_size": constant_model(d / "half_size.onnx", 1.0, halve=True),
        "first_channel": first_channel_model(d / "first_channel.onnx"),
        "renamed": constant_model(d / "renamed.onnx", 1.0, input_name="x", output_name="y"),
    }


@pytest.fixture(scope="session")
def default_remover():
    """The real default model, loaded once."""
    return portrait_main.VantelPortraitMain(None)


def photo(width, height, seed=0):
    """A noisy three-channel 8-bit photograph of the given size."""
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8)


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png_claiming(width, height):
    """A small PNG file whose header claims any size: what a decompression bomb looks like."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", zlib.compress(b"\0" * 64))
            + png_chunk(b"IEND", b""))


@pytest.fixture
def photo_file(tmp_path):
    """Writes a PNG photograph and returns (path, array)."""

    def write(width=40, height=30, array=None, name="photo.png"):
        array = photo(width, height) if array is None else array
        path = str(tmp_path / name)
        assert cv2.imwrite(path, array)
        return path, array

    return write


def run_python(code, *args):
    """Runs code in a fresh interpreter; returns the completed process."""
    return subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )


def traceback_names(exc_info):
    return [entry.name for entry in exc_info.traceback]


PHOTOS = {"a.png": (40, 30), "sub/b.jpg": (30, 40), "sub/a.png": (20, 20), "sub/deeper/c.png": (64, 64)}


def portrait_main_cmd(*args, cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "portrait_cutout", *args], capture_output=True, text=True, cwd=cwd, timeout=300
    )


def _in_process(capture, monkeypatch):
    from portrait_cutout.batch import cli

    # On captured descriptors, the command's lines go to a descriptor of their own, which its
    # process closes as it ends: closed here when main() returns.
    streams = []
    message_stream = cli.message_stream
    monkeypatch.setattr(cli, "message_stream", lambda: streams.append(message_stream()) or streams[-1])

    def run(*args, cwd=None):
        argv = [str(a) for a in args]
        if cwd is not None:
            monkeypatch.chdir(cwd)
        capture.readouterr()
        try:
            status = cli.main(argv)
        except SystemExit as exit:  # argparse's own: --help, --version and its refusals
            status = exit.code
        finally:
            for stream in streams:
                if stream is not sys.stderr:
                    stream.close()
            streams.clear()
        out, err = capture.readouterr()
        return subprocess.CompletedProcess(["portrait-main", *argv], status, out, err)

    return run


@pytest.fixture
def run_command(capsys, monkeypatch):
    """The command in this process, as portrait_main_cmd runs it in a process of its own: a
    CompletedProcess of main()'s exit status and what it wrote. A process is started only
    where the process is what is tested: its signals, its exit status, the entry point."""
    return _in_process(capsys, monkeypatch)


@pytest.fixture
def run_command_fd(capfd, monkeypatch):
    """run_command with descriptors 1 and 2 captured too, for what the libraries write there."""
    return _in_process(capfd, monkeypatch)


def _tree(root, picture):
    for name, size in PHOTOS.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        assert cv2.imwrite(str(root / name), picture(name, size))
    (root / "sub" / "corrupt.jpg").write_bytes(b"\xff\xd8\xff\xe0 not really a jpeg")
    (root / "notes.txt").write_text("not a photo")
    return root


@pytest.fixture
def tree(tmp_path):
    """in/ with nested folders, equal names in different folders, a corrupt file and a text file."""
    return _tree(tmp_path / "in", lambda name, size: photo(*size, seed=len(name)))


@pytest.fixture
def portrait_tree(tmp_path):
    """The same tree of the sample portrait at four times those sizes, in which the default
    model finds its subject (in noise, or at a few dozen pixels, it finds none)."""
    sample = cv2.imread(SAMPLE)
    return _tree(tmp_path / "in", lambda name, size: cv2.resize(sample, (4 * size[0], 4 * size[1]),
                                                                interpolation=cv2.INTER_AREA))


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


@pytest.fixture
def start():
    """Starts the command or the service with running.Running; stops what is left of it after the test."""
    from running import Running

    started = []
    yield lambda *args, **kwargs: started.append(Running(*args, **kwargs)) or started[-1]
    for running in started:
        running.close()


@pytest.fixture(scope="session")
def remover():
    """The bundled model, loaded once for the run (a Remover keeps nothing between calls)."""
    from portrait_cutout import Remover

    return Remover()


@pytest.fixture(scope="session")
def sample():
    """The sample photograph, as cv2.imread gives it."""
    image = cv2.imread(SAMPLE)
    assert image is not None
    return image


def same_from_threads(call, count):
    """Calls `call()` from `count` threads at once; asserts that each gives what one call alone gives."""
    expected = call()
    results = [None] * count

    def work(i):
        results[i] = call()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result in results:
        np.testing.assert_array_equal(result, expected)


FEW = 6  # photographs in `few`


@pytest.fixture(scope="session")
def few(tmp_path_factory):
    """A few small photographs, p00.png to p05.png (90x70), read only: the signal tests hold the
    command at their checkpoints while it works through them."""
    source = tmp_path_factory.mktemp("few")
    for i in range(FEW):
        cv2.imwrite(str(source / f"p{i:02d}.png"), photo(90, 70, seed=i))
    return source
