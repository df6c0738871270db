"""Hostile photographs and model files: a correct result or an exception, never a crash or a partial file."""

import os

import cv2
import numpy as np
import pytest

import portrait_main
from conftest import photo, traceback_names

C = portrait_main.VantelPortraitMain


def _png_bytes(array):
    ok, data = cv2.imencode(".png", array)
    assert ok
    return data.tobytes()


def _jpeg_bytes(array):
    ok, data = cv2.imencode(".jpg", array)
    assert ok
    return data.tobytes()


# name, how to make the input at a path, expected output shape (None: an exception)
PHOTOGRAPHS = [
    ("zero-byte", lambda p: p.write_bytes(b""), None),
    ("truncated-jpeg", lambda p: p.write_bytes(_jpeg_bytes(photo(64, 64))[:200]), "either"),
    ("truncated-png", lambda p: p.write_bytes(_png_bytes(photo(64, 64))[:100]), None),
    ("text-with-image-extension", lambda p: p.write_text("certainly not a photograph\n" * 10), None),
    ("directory", lambda p: p.mkdir(), None),
    ("one-pixel", lambda p: p.write_bytes(_png_bytes(photo(1, 1))), (1, 1, 3)),
    ("grey", lambda p: p.write_bytes(_png_bytes(photo(30, 20)[:, :, 0].copy())), (20, 30, 3)),
    ("four-channel", lambda p: p.write_bytes(_png_bytes(np.dstack([photo(30, 20), np.full((20, 30), 7, np.uint8)]))),
     (20, 30, 3)),
    ("sixteen-bit", lambda p: p.write_bytes(_png_bytes((photo(30, 20).astype(np.uint16) * 257))), (20, 30, 3)),
]


@pytest.mark.parametrize("name", ["photo.png", "with spaces and ünïcödé – 写真.png"], ids=["plain-name", "odd-name"])
@pytest.mark.parametrize("make, shape", [c[1:] for c in PHOTOGRAPHS], ids=[c[0] for c in PHOTOGRAPHS])
def test_hostile_photograph(models, tmp_path, make, shape, name):
    source = tmp_path / name
    make(source)
    target = tmp_path / "out.png"
    remover = C(models["half"])
    if shape is None:
        with pytest.raises(cv2.error):
            remover._image(str(source), str(target))
        assert not target.exists()
        return
    try:
        remover._image(str(source), str(target))
    except cv2.error:
        assert shape == "either" and not target.exists()
        return
    written = cv2.imread(str(target))
    assert shape == "either" or written.shape == shape


def test_huge_photograph(models, tmp_path):
    source, target = tmp_path / "huge.png", tmp_path / "huge-out.jpg"
    big = np.zeros((8000, 8000, 3), np.uint8)
    big[::7] = 200
    assert cv2.imwrite(str(source), big)
    del big
    C(models["ones"])._image(str(source), str(target), (640, 480))
    assert cv2.imread(str(target)).shape == (480, 640, 3)


def _onnx_bytes(path):
    with open(path, "rb") as f:
        return f.read()


MODEL_FILES = [
    ("missing", None),  # with the default model beside the module: no fallback to it
    ("empty", lambda m: b""),
    ("truncated", lambda m: _onnx_bytes(m["ones"])[:60]),
    ("not-onnx", lambda m: b"\x00\x01 this is no protobuf " * 20),
]


@pytest.mark.parametrize("content", [c[1] for c in MODEL_FILES], ids=[c[0] for c in MODEL_FILES])
def test_broken_model_file_raises(models, tmp_path, content):
    path = tmp_path / "model.onnx"
    if content is not None:
        path.write_bytes(content(models))
    with pytest.raises(Exception) as info:
        C(str(path))
    assert type(info.value).__module__.startswith("onnxruntime")
    names = traceback_names(info)
    assert names.index("portrait_main.VantelPortraitMain.__init__") < names.index(
        "portrait_main.VantelPortraitMain._set_model"
    )


def test_model_with_other_tensor_names_fails_at_run(models, tmp_path):
    source = tmp_path / "p.png"
    cv2.imwrite(str(source), photo(10, 10))
    remover = C(models["renamed"])  # loads: names are only checked when it runs
    with pytest.raises(Exception, match="input"):
        remover._image(str(source), str(tmp_path / "out.png"))
    assert not os.path.exists(tmp_path / "out.png")
