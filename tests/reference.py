"""The matting pipeline in plain Python, with the same library calls in the same order as
VantelPortraitMain._image and _process_image: the oracle of the exactness tests (test_pipeline.py,
test_letterbox.py), and the plain contender of the benchmarks (bench/run.py imports it from
here); never imported by the module."""

import math
import types

import cv2
import numpy as np


def _split(padding, length, first, second):
    """The borders of one axis. The halving table below adds up to the padding only where the box's
    length is an even whole number; for an odd or fractional box given as a plain int or float, the
    whole part of the padding is split exactly instead, the odd pixel first, so that the result
    has the box's whole-number size. Nothing here can be seen from outside: only plain numbers
    are read."""
    if type(padding) not in (int, float) or not math.isfinite(padding):
        return first, second
    whole = int(padding)
    if whole == padding and (whole + length) % 2 == 0:
        return first, second
    return whole - whole // 2, whole // 2


def process_image(self, resize_img):
    size = resize_img.shape
    h, w = size[0], size[1]
    if isinstance(self._input_size, (list, tuple)):
        width, height = self._input_size
        scale = max(w / float(width), h / float(height))
        new_w, new_h = int(w / scale), int(h / scale)
        resize_img = cv2.resize(resize_img, (new_w, new_h))
        new_width, new_height = width - new_w, height - new_h
        if new_w % 2 != 0 and new_h % 2 == 0:
            top, bottom, left, right = new_height / 2, new_height / 2, new_width / 2 + 1, new_width / 2
        elif new_h % 2 != 0 and new_w % 2 == 0:
            top, bottom, left, right = new_height / 2 + 1, new_height / 2, new_width / 2, new_width / 2
        elif new_h % 2 == 0 and new_w % 2 == 0:
            top, bottom, left, right = new_height / 2, new_height / 2, new_width / 2, new_width / 2
        else:
            top, bottom, left, right = new_height / 2 + 1, new_height / 2, new_width / 2 + 1, new_width / 2
        return cv2.copyMakeBorder(
            resize_img,
            *_split(new_height, new_h, int(top), int(bottom)),
            *_split(new_width, new_w, int(left), int(right)),
            cv2.BORDER_CONSTANT,
            value=[255, 255, 255],
        )
    elif isinstance(self._input_size, (int, float)):
        scale = max(w, h) / float(self._input_size)
        new_w, new_h = int(w / scale), int(h / scale)
        return cv2.resize(resize_img, (new_w, new_h))
    return resize_img


def letterbox(image, box):
    return process_image(types.SimpleNamespace(_input_size=box), image)


def image(session, image_path, save_path, input_size=None):
    size = input_size if input_size else (512, 512)
    img = cv2.imread(image_path)
    raw_image = cv2.cvtColor(img, cv2.COLOR_BGR2RGB)
    h1, w1, _ = raw_image.shape
    x = raw_image.astype(np.float32, copy=False) / 255.0
    x -= [0.5, 0.5, 0.5]
    x /= [0.5, 0.5, 0.5]
    x = cv2.resize(x, (size[0], size[1]), interpolation=cv2.INTER_LINEAR)
    x = np.transpose(x, [2, 0, 1])[None, :, :, :]
    mask = session.run(["output"], {"input": x.astype(np.float32)})[0]
    matte = cv2.resize(mask[0, 0], (w1, h1), interpolation=cv2.INTER_NEAREST)
    matte = np.expand_dims(matte, axis=-1)
    frame = matte * img + (1 - matte) * np.full(img.shape, 255.0)
    frame.clip(0, 255, out=frame)
    frame = frame.astype("uint8")
    if input_size:
        frame = letterbox(frame, size)
    if not cv2.imwrite(save_path, frame):
        raise OSError(f"could not write the image to {save_path!r}")
