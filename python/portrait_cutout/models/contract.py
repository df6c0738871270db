"""A model's tensor contract: what it takes (input name, layout, colour order, normalisation,
working size) and what it gives (output name, activation), the photograph made into its input
and its output made into a matte; and the check that a model file fits a matting contract,
from what the file says of itself and from a small description beside it."""

from __future__ import annotations

import json
import math
import os
from collections.abc import Sequence
from dataclasses import dataclass, field, replace
from typing import Any, Literal

import cv2
import numpy as np

from ..errors import CutoutError

Layout = Literal["NCHW", "NHWC"]
Colours = Literal["RGB", "BGR"]
Activation = Literal["none", "sigmoid"]


class ModelError(CutoutError):
    """A model that cannot be had or cannot be used: not found, not a matting model, or a file
    that differs from what the catalogue says it is."""

    kind = "model"


@dataclass(frozen=True)
class Contract:
    """How a model is fed and read. `mean` and `std` are per channel in the input's colour
    order, on the 0..1 scale: the input is (pixel / 255 - mean) / std."""

    input: str | None = None  # None: the model's only input
    output: str | None = None  # None: the model's only output (or the first)
    layout: Layout = "NCHW"
    colours: Colours = "RGB"
    mean: tuple[float, float, float] = (0.5, 0.5, 0.5)
    std: tuple[float, float, float] = (0.5, 0.5, 0.5)
    step: int = 32  # both sides of the input a multiple of this
    size: tuple[int, int] | None = None  # (width, height) when the model runs at one size only
    activation: Activation = "none"  # what turns the output into 0..1 opacity

    def working_size(self, width: int, height: int, pixels: int) -> tuple[int, int]:
        """The input size for a photograph: the one size there is, or its proportions kept at
        about `pixels` in area, both sides multiples of `step`."""
        if self.size is not None:
            return self.size
        scale = math.sqrt(pixels / (width * height))
        return (self.nearest(width * scale), self.nearest(height * scale))

    def nearest(self, side: float) -> int:
        """The multiple of `step` nearest to `side`, at least one step."""
        return max(self.step, round(side / self.step) * self.step)

    def tensor(self, small: np.ndarray) -> np.ndarray:
        """An 8-bit BGR image at the working size as the model's input (float32, batch of one)."""
        image = cv2.cvtColor(small, cv2.COLOR_BGR2RGB) if self.colours == "RGB" else small
        tensor = image.astype(np.float32)
        # In two steps, as one scale and one offset per channel: for MODNet's 0.5 and 0.5 that is
        # x / 127.5 - 1, the bundled model's own normalisation, to the last bit.
        scale = np.array([1 / (255 * s) for s in self.std], np.float32)
        offset = np.array([m / s for m, s in zip(self.mean, self.std)], np.float32)
        tensor *= scale
        tensor -= offset
        if self.layout == "NCHW":
            tensor = tensor.transpose(2, 0, 1)
        return np.ascontiguousarray(tensor[None])

    def matte(self, output: np.ndarray) -> np.ndarray:
        """The model's output as a float32 matte (height x width), not yet clipped."""
        matte = np.asarray(output, dtype=np.float32)
        while matte.ndim > 2:  # the batch and channel axes, of one each, wherever they stand
            axis = 0 if matte.shape[0] == 1 else matte.ndim - 1
            matte = matte[0] if axis == 0 else matte[..., 0]
        if self.activation == "sigmoid":
            matte = 1.0 / (1.0 + np.exp(-matte))
        return matte


# The bundled MODNet's contract, which the class's own pipeline also assumes (input "input",
# output "output", RGB in -1..1, N x 3 x H x W, sides multiples of 32).
MATTING = Contract(input="input", output="output")


@dataclass(frozen=True)
class Port:
    """One input or output as the model file declares it: None for a free dimension."""

    name: str
    shape: tuple[int | None, ...] | None  # None: no shape declared
    dtype: str  # "float32", "float16", "int64", ...

    def show(self) -> str:
        if self.shape is None:
            return f"{self.name} ({self.dtype})"
        dims = " x ".join("?" if d is None else str(d) for d in self.shape)
        return f"{self.name} ({self.dtype}, {dims})"


FLOATS = ("float32", "float16", "float64")
NEEDS = ("a matting model has one image input (float, 1 x 3 x H x W or 1 x H x W x 3) and a matte output "
         "(float, 1 x 1 x H x W, 1 x H x W x 1 or 1 x H x W)")

# What a description beside a model (NAME.json for NAME.onnx) may say, for what the file cannot.
DESCRIPTION_KEYS = ("input", "output", "layout", "colours", "mean", "std", "step", "size", "activation")


def description_path(model: str) -> str:
    return os.path.splitext(model)[0] + ".json"


def read_description(model: str) -> dict[str, Any]:
    """The description beside `model`, as Contract fields; {} when there is none."""
    path = description_path(model)
    try:
        with open(path, encoding="utf-8") as file:
            raw = json.load(file)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as error:
        raise ModelError(f"{path}: cannot read the model's description: {error}") from None
    if not isinstance(raw, dict):
        raise ModelError(f"{path}: a model's description is a JSON object, with any of: {', '.join(DESCRIPTION_KEYS)}")
    unknown = sorted(set(raw) - set(DESCRIPTION_KEYS))
    if unknown:
        raise ModelError(f"{path}: unknown key {unknown[0]!r}; a description may say {', '.join(DESCRIPTION_KEYS)}")
    return {key: _described(path, key, value) for key, value in raw.items()}


def _described(path: str, key: str, value: Any) -> Any:
    def bad(what: str) -> ModelError:
        return ModelError(f"{path}: {key!r} must be {what}, not {value!r}")

    choices = {"layout": ("NCHW", "NHWC"), "colours": ("RGB", "BGR"), "activation": ("none", "sigmoid")}
    if key in ("input", "output"):
        if not isinstance(value, str) or not value:
            raise bad("a name")
        return value
    if key in choices:
        if value not in choices[key]:
            raise bad(" or ".join(map(repr, choices[key])))
        return value
    if key in ("mean", "std"):
        if not (isinstance(value, list) and len(value) == 3 and all(_number(v) for v in value)) \
                or (key == "std" and not all(v > 0 for v in value)):
            raise bad("three numbers" + (" above 0" if key == "std" else ""))
        return tuple(float(v) for v in value)
    if key == "step":
        if not (isinstance(value, int) and not isinstance(value, bool) and 1 <= value <= 1024):
            raise bad("a whole number from 1 to 1024")
        return value
    # size
    if not (isinstance(value, list) and len(value) == 2
            and all(isinstance(v, int) and not isinstance(v, bool) and 1 <= v <= 8192 for v in value)):
        raise bad("[width, height] in pixels")
    return (value[0], value[1])


def _number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def fitted(name: str, inputs: Sequence[Port], outputs: Sequence[Port], described: dict[str, Any],
           base: Contract = MATTING) -> Contract:
    """The contract of a matting model whose file declares `inputs` and `outputs`, with what
    `described` says; what neither says is `base`'s. ModelError, saying what the file has and
    what a matting model needs, when it does not fit."""

    def refuse(why: str) -> ModelError:
        has = "; ".join(["inputs " + ", ".join(p.show() for p in inputs) if inputs else "no inputs",
                         "outputs " + ", ".join(p.show() for p in outputs) if outputs else "no outputs"])
        return ModelError(f"{name}: not a matting model ({why}): it has {has}; {NEEDS}")

    if "input" in described:
        source = _pick(inputs, described["input"], None, refuse, "input")
    else:
        images = [p for p in inputs if p.dtype in FLOATS and (p.shape is None or len(p.shape) == 4)]
        if not images:
            raise refuse("none of its inputs is an image: float, 4 dimensions")
        if len(images) > 1:
            images = [p for p in images if p.name == base.input] or images
            if len(images) > 1:
                raise refuse(f"it has {len(images)} image inputs")
        source = images[0]
        if len(inputs) > 1:
            raise refuse(f"it needs {len(inputs) - 1} inputs beside the image")
    if source.dtype not in FLOATS:
        raise refuse(f"its input {source.name} is {source.dtype}, not an image's float")
    shape = source.shape
    if shape is not None and len(shape) != 4:
        raise refuse(f"its input {source.name} has {len(shape)} dimensions, not an image's 4")
    declared = None  # the layout the file's own shape tells, where it tells one
    if shape is not None:
        if shape[1] == 3 and shape[3] != 3:
            declared = "NCHW"
        elif shape[3] == 3 and shape[1] != 3:
            declared = "NHWC"
        elif 3 not in (shape[1], shape[3]) and (shape[1] is not None or shape[3] is not None):
            raise refuse(f"its input {source.name} has no axis of 3 colours")
    layout = described.get("layout")
    if layout is not None and declared is not None and layout != declared:
        # Taken at its word, such a description would fail only inside the runtime, at the first
        # photograph, in the runtime's words: it is refused here instead.
        raise refuse(f"its description says {layout}, and its input {source.show()} is {declared}")
    layout = layout or declared or base.layout
    size = described.get("size")
    if shape is not None:
        h, w = (shape[2], shape[3]) if layout == "NCHW" else (shape[1], shape[2])
        if h is not None and w is not None:
            if size is not None and tuple(size) != (w, h):
                raise refuse(f"its description's size {size[0]} x {size[1]} is not the {w} x {h} (width x height) "
                             f"its input {source.name} is fixed at")
            size = (w, h)
    target = _pick(outputs, described.get("output"), base.output, refuse, "output")
    if target.dtype not in FLOATS:
        raise refuse(f"its output {target.name} is {target.dtype}, not a matte's float")
    out = target.shape
    if out is not None:
        if len(out) not in (3, 4):
            raise refuse(f"its output {target.name} has {len(out)} dimensions, not a matte's 3 or 4")
        single = (out[0],) if len(out) == 3 else (out[0], out[1] if layout == "NCHW" else out[3])
        if any(d not in (1, None) for d in single):
            raise refuse(f"its output {target.name} is not one matte (a batch of one, one channel)")
    fields = {key: value for key, value in described.items() if key in ("colours", "mean", "std", "step", "activation")}
    return replace(base, input=source.name, output=target.name, layout=layout, size=size, **fields)


def _pick(ports: Sequence[Port], asked: str | None, usual: str | None, refuse: Any, what: str) -> Port:
    """The port `asked` for (a description's), else the only one, else the one named `usual`,
    else the first."""
    if asked is not None:
        for port in ports:
            if port.name == asked:
                return port
        raise refuse(f"its description names the {what} {asked!r}, which it does not have")
    if not ports:
        raise refuse(f"it has no {what}")
    if len(ports) == 1:
        return ports[0]
    for port in ports:
        if port.name == usual:
            return port
    return ports[0]


@dataclass(frozen=True)
class Ports:
    inputs: tuple[Port, ...] = field(default=())
    outputs: tuple[Port, ...] = field(default=())


# TensorProto.DataType's numbers, by name.
_ELEMENT_TYPES = {1: "float32", 2: "uint8", 3: "int8", 4: "uint16", 5: "int16", 6: "int32", 7: "int64", 8: "string",
                  9: "bool", 10: "float16", 11: "float64", 12: "uint32", 13: "uint64", 16: "bfloat16"}


def _varint(data: memoryview, at: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        if at >= len(data) or shift > 63:
            raise ValueError("a number runs past the end")
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7


def _fields(data: memoryview):
    """The (number, value) pairs of one protobuf message: an int for a number, a memoryview
    for anything length-delimited (read lazily: the weights are skipped, not copied)."""
    at = 0
    while at < len(data):
        key, at = _varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, at = _varint(data, at)
            yield number, value
        elif wire == 2:
            size, at = _varint(data, at)
            if at + size > len(data):
                raise ValueError("a field runs past the end")
            yield number, data[at:at + size]
            at += size
        elif wire in (1, 5):
            at += 8 if wire == 1 else 4
        else:
            raise ValueError(f"wire type {wire}")


def _port(value_info: memoryview) -> Port:
    name, dtype, shape = "", "unknown", None
    for number, value in _fields(value_info):
        if number == 1:
            name = bytes(value).decode("utf-8", "replace")
        elif number == 2:  # TypeProto
            for tnumber, tvalue in _fields(value):
                if tnumber != 1:  # not a tensor (a sequence, a map)
                    dtype = "not a tensor"
                    continue
                for knumber, kvalue in _fields(tvalue):
                    if knumber == 1:
                        dtype = _ELEMENT_TYPES.get(kvalue, f"type {kvalue}")
                    elif knumber == 2:  # TensorShapeProto
                        dims: list[int | None] = []
                        for dnumber, dim in _fields(kvalue):
                            if dnumber == 1:
                                fixed = [v for n, v in _fields(dim) if n == 1]
                                dims.append(fixed[0] if fixed and isinstance(fixed[0], int) and fixed[0] > 0 else None)
                        shape = tuple(dims)
    return Port(name, shape, dtype)


def ports_of(path: str) -> Ports:
    """What the ONNX file at `path` declares of its graph's inputs (its weights left out, which
    older files list among them) and outputs, read from the file itself: nothing is loaded, so
    a model of any size is checked in the time it takes to read it. ModelError when it is no
    ONNX model."""
    try:
        with open(path, "rb") as file:
            data = memoryview(file.read())
    except OSError as error:
        raise ModelError(f"{path}: cannot read it: {error.strerror}") from None
    try:
        graphs = [value for number, value in _fields(data) if number == 7 and isinstance(value, memoryview)]
        if not graphs:
            raise ValueError("no graph")
        inputs, outputs, weights = [], [], set()
        for number, value in _fields(graphs[-1]):
            if number == 11:
                inputs.append(_port(value))
            elif number == 12:
                outputs.append(_port(value))
            elif number == 5:  # an initializer: its name is field 8
                weights.update(bytes(v).decode("utf-8", "replace") for n, v in _fields(value) if n == 8)
    except ValueError:
        raise ModelError(f"{path}: not an ONNX model") from None
    return Ports(tuple(p for p in inputs if p.name not in weights), tuple(outputs))


__all__ = ["MATTING", "Contract", "ModelError", "Port", "Ports", "description_path", "fitted", "ports_of", "read_description"]
