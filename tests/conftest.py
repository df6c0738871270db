"""Shared fixtures: tiny ONNX models written on the fly, small photographs, the real default model,
the command in this process.

The tests are in folders by concern (class/, api/, command/, service/, idphoto/, project/, and
people/, collected only where the people extra is installed),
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

# Everyone-in-the-picture's tests run where the people extra is installed (make test-people); the
# main suite runs without it, as most users do.
from portrait_cutout import people as _people  # noqa: E402

collect_ignore = [] if _people.available() else ["people"]

SAMPLE = os.path.join(os.path.dirname(__file__), os.pardir, "samples", "astronaut.png")

# OpenVINO's threading library is loaded with RTLD_DEEPBIND, which AddressSanitizer refuses.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def runnable_backends():
    """The backends installed that can run in this process."""
    from portrait_cutout.backends import installed_backends

    return [name for name in installed_backends() if not (UNDER_ASAN and name == "openvino")]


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


def png_with_two_ihdr(first=(8, 8), second=(1, 1)):
    """A PNG whose IHDR comes twice (libpng refuses the second)."""
    ihdr = [png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) for w, h in (first, second)]
    return b"\x89PNG\r\n\x1a\n" + ihdr[0] + ihdr[1] + png_chunk(b"IDAT", zlib.compress(b"\0" * 64)) + png_chunk(b"IEND", b"")


def small_jpeg(width=16, height=8):
    ok, data = cv2.imencode(".jpg", np.full((height, width, 3), 128, np.uint8))
    assert ok
    return data.tobytes()


def _sof(data):
    """Where the first frame header's segment (FF C0) of a baseline JPEG begins."""
    return data.index(b"\xff\xc0")


def jpeg_of_height_0():
    """A JPEG whose frame header gives a height of 0, the rows counted in a DNL segment after
    the scan (a legal form that libjpeg does not read)."""
    data = bytearray(small_jpeg())
    sof = _sof(data)
    data[sof + 5 : sof + 7] = b"\0\0"
    end = data.rindex(b"\xff\xd9")
    return bytes(data[:end] + b"\xff\xdc\x00\x04\x00\x08" + data[end:])


def jpeg_with_two_frames(claimed=(32000, 32000)):
    """A JPEG with a second frame header before its scan (libjpeg refuses it)."""
    data = small_jpeg()
    sof = _sof(data)
    length = int.from_bytes(data[sof + 2 : sof + 4], "big")
    segment = bytearray(data[sof : sof + 2 + length])
    segment[5:9] = struct.pack(">HH", claimed[1], claimed[0])
    return data[:sof] + bytes(segment) + data[sof:]


def bmp_claiming(width, height, header_size=40):
    """A BMP of 24 bits whose info header claims any size, with one row of pixels."""
    info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)[:header_size]
    info = info.ljust(header_size, b"\0")
    pixels = b"\x80" * 64
    offset = 14 + len(info)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + pixels


_TIFF_FORMATS = {1: "B", 3: "H", 4: "I", 6: "b", 8: "h", 9: "i", 11: "f"}


def tiff_with(entries, pixels, order="<"):
    """A classic TIFF of one IFD of (tag, type, count, value) entries, its pixels after it;
    a value "PIXELS" is their offset."""
    start = 8 + 2 + 12 * len(entries) + 4
    out = bytearray((b"II*\0" if order == "<" else b"MM\0*") + struct.pack(order + "IH", 8, len(entries)))
    for tag, kind, count, value in entries:
        value = start if value == "PIXELS" else value
        packed = struct.pack(order + _TIFF_FORMATS[kind], *(value if isinstance(value, tuple) else (value,)))
        out += struct.pack(order + "HHI", tag, kind, count) + (packed if len(packed) > 4 else packed.ljust(4, b"\0"))[:4]
    return bytes(out + b"\0\0\0\0" + pixels)


def rgb_tiff(width, height, *, width_type=3, before=(), after=(), tiles=None):
    """An uncompressed 8-bit RGB TIFF of width x height grey pixels in one strip (or `tiles`:
    (width, height) of its tiles, one tile's bytes), its ImageWidth of `width_type`; entries
    before and after the usual ones."""
    if tiles:
        pixels = b"\x80" * (3 * 16 * 16)
        layout = [(322, 3, 1, tiles[0]), (323, 3, 1, tiles[1]), (324, 4, 1, "PIXELS"), (325, 4, 1, len(pixels))]
    else:
        pixels = b"\x80" * (3 * max(width, 1) * max(height, 1))
        layout = [(273, 4, 1, "PIXELS"), (278, 3, 1, height), (279, 4, 1, len(pixels))]
    entries = [*before, (256, width_type, 1, width), (257, 3, 1, height), (258, 3, 1, 8), (259, 3, 1, 1),
               (262, 3, 1, 2), (277, 3, 1, 3), *layout, *after]
    return tiff_with(sorted(entries, key=lambda e: e[0]) if not before else entries, pixels)


def big_tiff(width, height):
    """The same as a BigTIFF (8-byte offsets, 20-byte entries)."""
    pixels = b"\x80" * (3 * width * height)
    entries = [(256, 3, width), (257, 3, height), (258, 3, 8), (259, 3, 1), (262, 3, 2), (273, 16, "PIXELS"),
               (277, 3, 3), (278, 3, height), (279, 16, len(pixels))]
    start = 16 + 8 + 20 * len(entries) + 8
    out = bytearray(b"II+\0" + struct.pack("<HHQQ", 8, 0, 16, len(entries)))
    for tag, kind, value in entries:
        value = start if value == "PIXELS" else value
        out += struct.pack("<HHQ", tag, kind, 1) + struct.pack("<Q", value)
    return bytes(out + struct.pack("<Q", 0) + pixels)


def webp_vp8(width, height, start_code=b"\x9d\x01\x2a"):
    """A lossy WebP's first bytes: a key frame's tag, the start code and the size."""
    frame = bytes([0x10, 0x02, 0x00]) + start_code + struct.pack("<HH", width, height) + b"\0" * 32
    chunk = b"VP8 " + struct.pack("<I", len(frame)) + frame
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def webp_vp8l(width, height, signature=0x2F):
    bits = (width - 1) | (height - 1) << 14
    frame = bytes([signature]) + struct.pack("<I", bits) + b"\0" * 32
    chunk = b"VP8L" + struct.pack("<I", len(frame)) + frame
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


# Headers that a decoder reads otherwise than they say, or not at all: each is refused as a
# damaged or unsupported image (codec.ImageError, the service's 400) before anything is decoded.
# decodable: whether OpenCV may be handed it in a test (it refuses each of these too; the tiles
# would make it allocate a gigabyte first).
REFUSED_HEADERS = [
    ("png-0x0", lambda: png_claiming(0, 0), True),
    ("png-width-0", lambda: png_claiming(0, 20), True),
    ("png-two-ihdr", png_with_two_ihdr, True),
    ("png-side-past-opencv", lambda: png_claiming(2**21, 1), True),
    ("jpeg-height-0-dnl", jpeg_of_height_0, True),
    ("jpeg-two-frames", jpeg_with_two_frames, True),
    ("bmp-width-0", lambda: bmp_claiming(0, 10), True),
    ("bmp-negative-width", lambda: bmp_claiming(-4, 4), True),
    ("bmp-height-int-min", lambda: bmp_claiming(4, -(2**31)), True),
    ("bmp-unknown-header", lambda: bmp_claiming(4, 4, header_size=20), True),
    ("tiff-width-0", lambda: rgb_tiff(0, 4), True),
    ("tiff-width-twice", lambda: rgb_tiff(1, 4, before=[(256, 3, 1, 32000)]), True),  # the probe's bomb
    ("tiff-width-sshort-negative", lambda: rgb_tiff(-8, 4, width_type=8), True),
    ("tiff-width-slong-negative", lambda: rgb_tiff(-8, 4, width_type=9), True),
    ("tiff-width-float", lambda: rgb_tiff(8, 4, width_type=11), True),
    ("tiff-tiles-past-the-image", lambda: rgb_tiff(16, 16, tiles=(16384, 16384)), False),
    ("webp-vp8-no-start-code", lambda: webp_vp8(8, 8, start_code=b"\0\0\0"), True),
    ("webp-vp8-width-0", lambda: webp_vp8(0, 8), True),
    ("webp-vp8l-bad-signature", lambda: webp_vp8l(8, 8, signature=0x2E), True),
]
REFUSED_IDS = [name for name, _, _ in REFUSED_HEADERS]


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


@pytest.fixture
def sockets():
    """Raw client sockets a test opens (the service's connection tests): closed after it."""
    opened = []
    yield opened
    for sock in opened:
        sock.close()
