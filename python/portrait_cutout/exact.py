"""The class's own result, VantelPortraitMain._image byte for byte, for callers that ask for it."""

from __future__ import annotations

import os
import tempfile
import threading
from typing import Any

import numpy as np

import portrait_main

from .errors import is_allocation_failure
from .backends import TRAINED_SIZE, nearest_step, onnxruntime_session
from .models.contract import MATTING, ModelError
from .models.locate import Located, find
from .codec import Photo
from .compose import Size
from .suspect import Notice, judge, subject_share


def fed_as_class(model: Located) -> None:
    """ModelError unless the class can run `model`: it feeds every model as the bundled one is fed."""
    contract = model.contract
    if (contract.input, contract.output, contract.layout, contract.colours, contract.mean, contract.std,
            contract.activation) != (MATTING.input, MATTING.output, MATTING.layout, MATTING.colours, MATTING.mean,
                                     MATTING.std, MATTING.activation):
        raise ModelError(f"{model.path}: the class's own result (exact) feeds a model as the bundled one is fed "
                         "(input 'input', output 'output', RGB in -1..1, N x 3 x H x W, no activation), and this one "
                         "is fed otherwise: leave out exact for it")


class ExactRemover(portrait_main.VantelPortraitMain):
    """_image as it is, run at a working size the model accepts and fitted to the box asked for
    (the bundled model runs only at multiples of 32, so a box of 300x250 runs it at 288x256)."""

    def __init__(self, model: str | Located | None, threads: int | None = None, models: str | None = None):
        located = find(model, models, progress=True)
        fed_as_class(located)
        self._threads = threads
        self._box: Size = None
        self._lock = threading.Lock()  # _image keeps the call's size on the instance
        self._accepted: dict[tuple[int, int], bool] = {}
        super().__init__(located.path)

    def _set_model(self, onnx_path):
        # As the base class, with a thread budget; probing a working size the model rejects is no error.
        self._session = MatteWatch(onnxruntime_session(onnx_path or find().path, self._threads, log_severity=4))
        self._accepted = {}

    def _process_image(self, resize_img):
        # _image ran the model at the working size; the fit is into the box requested.
        self._input_size = self._box
        return super()._process_image(resize_img)

    def _accepts(self, size: tuple[int, int]) -> bool:
        if size not in self._accepted:
            width, height = size
            try:
                self._session.run(["output"], {"input": np.zeros((1, 3, height, width), np.float32)})
                self._accepted[size] = True
            except Exception as error:
                # A size the machine has no memory for now is not one the model rejects.
                if is_allocation_failure(error):
                    raise MemoryError(f"no memory for the model at {width}x{height}: {error}") from error
                self._accepted[size] = False
        return self._accepted[size]

    def working_size(self, box: Size) -> tuple[int, int] | None:
        if box is None:
            return None
        if isinstance(box, int):
            candidates = [TRAINED_SIZE]
        else:
            candidates = [box, (nearest_step(box[0]), nearest_step(box[1]))]
        for size in candidates:
            if self._accepts(size):
                return size
        raise ValueError(f"the model runs at none of the working sizes {candidates}")

    def write(self, source: str, target: str, box: Size) -> tuple[Notice, ...]:
        """_image from file to file; returns the notices about its matte. The class writes its
        result whatever the matte: without a subject, almost all white (254 where the model left
        small values), which is what exact promises, with a notice. The caller has checked the
        file for damage (codec.Photo), which OpenCV would read without a word."""
        with self._lock:
            working = self.working_size(box)
            self._box = box
            if working is None:
                self._image(source, target)
            else:
                self._image(source, target, working)
            matte = self._session.matte
        return judge(matte, subject_share(matte), matte.size, blank="is almost all white")

    def convert(self, photo: Photo, out_fmt: str, box: Size) -> tuple[bytes, tuple[Notice, ...]]:
        """A photograph's bytes through _image, by way of temporary files; the result's bytes
        and the notices about its matte."""
        photo.check_damage()
        with tempfile.TemporaryDirectory(prefix="portrait-exact-") as folder:
            source = os.path.join(folder, "in." + (photo.format or "png"))
            target = os.path.join(folder, "out." + out_fmt)
            with open(source, "wb") as file:
                file.write(photo.data)
            notices = self.write(source, target, box)
            with open(target, "rb") as file:
                return file.read(), notices


class MatteWatch:
    """The session, keeping the last matte it gave (at the working size) to be judged."""

    def __init__(self, session: Any):
        self._session = session
        self.matte = np.ones((1, 1), np.float32)

    def run(self, *args: Any, **kwargs: Any) -> Any:
        outputs = self._session.run(*args, **kwargs)
        self.matte = np.clip(outputs[0][0, 0], 0.0, 1.0)
        return outputs

    def __getattr__(self, name: str) -> Any:
        return getattr(self._session, name)
