"""Models of one's own: the contract read from the file and the description beside it, the
photograph fed as it says, and files that are no matting model refused before any photograph."""

import json

import cv2
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from portrait_cutout import Remover
from conftest import runnable_backends
from portrait_cutout.models import ModelError, find
from portrait_cutout.models.contract import MATTING

BACKENDS = runnable_backends()


def _save(path, nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, "tiny", inputs, outputs, initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return path


def _ints(name, *values):
    return helper.make_tensor(name, TensorProto.INT64, [len(values)], list(values))


def first_channel(path, *, layout="NCHW", size=None, input_name="image", output_name="alpha", description=None):
    """A model whose output is its input's first channel, unchanged: what it is fed is what it
    gives back. `size`: a fixed (width, height); `description`: written beside it."""
    h, w = (size[1], size[0]) if size else (None, None)
    axis = 1 if layout == "NCHW" else 3
    shape_in = [1, 3, h, w] if layout == "NCHW" else [1, h, w, 3]
    shape_out = [1, 1, h, w] if layout == "NCHW" else [1, h, w, 1]
    nodes = [helper.make_node("Slice", [input_name, "s0", "s1", "ax"], [output_name])]
    _save(path, nodes, [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, shape_in)],
          [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, shape_out)],
          [_ints("s0", 0), _ints("s1", 1), _ints("ax", axis)])
    if description is not None:
        path.with_suffix(".json").write_text(json.dumps(description))
    return str(path)


# A photograph of one colour: blue 51, green 102, red 204 (OpenCV's order).
PHOTO = np.broadcast_to(np.array([51, 102, 204], np.uint8), (96, 128, 3)).copy()


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("layout, description, matte", [
    # Nothing said: fed as the default model is, red first, -1..1; clipped to 0..1.
    ("NCHW", None, 204 / 127.5 - 1),
    # Another normalisation, another colour order and another layout, as the description says.
    ("NHWC", {"colours": "BGR", "mean": [0, 0, 0], "std": [1, 1, 1]}, 51 / 255),
    ("NCHW", {"mean": [0.5, 0.5, 0.5], "std": [2, 2, 2]}, (204 / 255 - 0.5) / 2),
    ("NCHW", {"colours": "BGR", "mean": [0.2, 0, 0], "std": [1, 1, 1], "activation": "sigmoid"},
     1 / (1 + np.exp(-(51 / 255 - 0.2)))),
], ids=["default-contract", "bgr-0-1-nhwc", "other-std", "sigmoid"])
def test_a_model_of_ones_own_is_fed_as_its_description_says(tmp_path, backend, layout, description, matte):
    path = first_channel(tmp_path / "mine.onnx", layout=layout, description=description)
    remover = Remover(path, backend=backend)
    assert remover.model.where == "given" and remover.model.name is None
    got = remover.matte(PHOTO)
    assert got.shape == PHOTO.shape[:2]
    np.testing.assert_allclose(got, np.clip(matte, 0, 1), atol=1e-5)


def test_a_model_of_one_size_runs_at_that_size_whatever_the_photograph(tmp_path):
    path = first_channel(tmp_path / "fixed.onnx", size=(64, 48))
    remover = Remover(path)
    assert remover.model.contract.size == (64, 48)
    for shape in ((96, 128, 3), (500, 300, 3)):
        assert remover._working(shape[1], shape[0]) == (64, 48)
        assert remover.matte(np.full(shape, 200, np.uint8)).shape == shape[:2]


def test_a_described_step_sets_the_working_sizes(tmp_path):
    path = first_channel(tmp_path / "step.onnx", description={"step": 8})
    width, height = Remover(path)._working(1000, 700)
    assert width % 8 == 0 and height % 8 == 0 and (width % 32, height % 32) != (0, 0)


def _text_model(path):
    """What a text encoder declares: token ids in, one vector per token out."""
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"])
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", 8])
    nodes = [helper.make_node("Cast", ["input_ids"], ["f"], to=TensorProto.FLOAT),
             helper.make_node("Add", ["f", "mf"], ["s"]),
             helper.make_node("Cast", ["attention_mask"], ["mf"], to=TensorProto.FLOAT),
             helper.make_node("Unsqueeze", ["s", "axes"], ["u"]),
             helper.make_node("Expand", ["u", "shape"], ["last_hidden_state"])]
    nodes = [nodes[0], nodes[2], nodes[1], nodes[3], nodes[4]]
    return _save(path, nodes, [ids, mask], [out], [_ints("axes", 2), _ints("shape", 1, 1, 8)])


def _classifier(path):
    """An image classifier: an image in, a thousand scores out."""
    image = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 32, 32])
    scores = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1000])
    nodes = [helper.make_node("ReduceMean", ["pixel_values"], ["m"], axes=[2, 3], keepdims=0),
             helper.make_node("Tile", ["m", "reps"], ["wide"]),
             helper.make_node("Slice", ["wide", "z", "k", "one"], ["logits"])]
    return _save(path, nodes, [image], [scores], [_ints("reps", 1, 334), _ints("z", 0), _ints("k", 1000), _ints("one", 1)])


def _two_images(path):
    a = helper.make_tensor_value_info("a", TensorProto.FLOAT, [1, 3, None, None])
    b = helper.make_tensor_value_info("b", TensorProto.FLOAT, [1, 3, None, None])
    out = helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 3, None, None])
    return _save(path, [helper.make_node("Add", ["a", "b"], ["out"])], [a, b], [out])


def _grey_in(path):
    grey = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 1, None, None])
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, None, None])
    return _save(path, [helper.make_node("Identity", ["input"], ["output"])], [grey], [out])


@pytest.mark.parametrize("make, says", [
    (_text_model, r"none of its inputs is an image.*inputs input_ids \(int64, \? x \?\), attention_mask"),
    (_classifier, r"its output logits has 2 dimensions"),
    (_two_images, r"it has 2 image inputs"),
    (_grey_in, r"no axis of 3 colours"),
], ids=["text-model", "classifier", "two-inputs", "grey-input"])
def test_a_file_that_is_no_matting_model_is_refused_saying_what_it_has(tmp_path, make, says):
    path = str(make(tmp_path / "other.onnx"))
    with pytest.raises(ModelError, match=says) as refused:
        Remover(path)
    assert "not a matting model" in str(refused.value) and "a matting model has one image input" in str(refused.value)


@pytest.mark.parametrize("description, says", [
    ({"input": "pixels"}, "names the input 'pixels', which it does not have"),
    ({"normalise": True}, "unknown key 'normalise'"),
    ({"std": [1, 0, 1]}, "'std' must be three numbers above 0"),
    ({"layout": "CHW"}, "'layout' must be 'NCHW' or 'NHWC'"),
    ({"size": [0, 10]}, r"'size' must be \[width, height\]"),
    ([1, 2], "a model's description is a JSON object"),
], ids=["missing-input", "unknown-key", "zero-std", "layout", "size", "not-an-object"])
def test_a_description_that_cannot_be_right_is_refused(tmp_path, description, says):
    path = first_channel(tmp_path / "mine.onnx", description=description)
    with pytest.raises(ModelError, match=says):
        find(path)


@pytest.mark.parametrize("layout, size, description, says", [
    ("NCHW", None, {"layout": "NHWC"}, r"says NHWC, and its input image \(float32, 1 x 3 x \? x \?\) is NCHW"),
    ("NHWC", (64, 48), {"layout": "NCHW"}, r"says NCHW, and its input image \(float32, 1 x 48 x 64 x 3\) is NHWC"),
    ("NCHW", (64, 48), {"size": [100, 80]}, r"size 100 x 80 is not the 64 x 48 \(width x height\) its input image"),
], ids=["nhwc-said-of-nchw", "nchw-said-of-nhwc", "another-size"])
def test_a_description_at_odds_with_the_file_is_refused_before_any_photograph(tmp_path, layout, size, description,
                                                                               says):
    path = first_channel(tmp_path / "mine.onnx", layout=layout, size=size, description=description)
    with pytest.raises(ModelError, match=says):
        find(path)
    agreeing = first_channel(tmp_path / "agreeing.onnx", layout=layout, size=size,
                             description={"layout": layout, "size": list(size)} if size else {"layout": layout})
    assert find(agreeing).contract.layout == layout


def test_the_class_own_result_is_refused_for_a_model_fed_otherwise(tmp_path):
    other = first_channel(tmp_path / "bgr.onnx", description={"colours": "BGR"})
    png = cv2.imencode(".png", PHOTO)[1].tobytes()
    with pytest.raises(ModelError, match=r"feeds a model as the bundled one is fed"):
        Remover(other).remove(png, exact=True)
    same = first_channel(tmp_path / "same.onnx", input_name="input", output_name="output")
    assert find(same).contract == MATTING
    assert cv2.imdecode(np.frombuffer(Remover(same).remove(png, exact=True), np.uint8), cv2.IMREAD_COLOR).shape == PHOTO.shape
