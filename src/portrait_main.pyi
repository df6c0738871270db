"""Portrait background removal: the subject of a photograph on pure white."""

import os as os
from typing import Any

import cv2 as cv2
import numpy as np
import numpy.typing as npt
import onnxruntime as rt  # type: ignore[import-untyped]

_Path = str | os.PathLike[str]
_Size = tuple[int, int] | list[int]

class VantelPortraitMain:
    _session: Any  # an onnxruntime.InferenceSession
    _input_size: Any
    def __init__(self, onnx_path: _Path | None) -> None: ...
    def _set_model(self, onnx_path: _Path | None) -> None: ...
    def _image(self, image_path: str, save_path: str, input_size: _Size | None = None) -> None: ...
    def _process_image(self, resize_img: npt.NDArray[Any]) -> npt.NDArray[Any]: ...
