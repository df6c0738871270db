"""The matting pipeline in plain Python, with the same library calls in the same order as
VantelPortraitMain._image: the oracle of the exactness tests (test_pipeline.py), and the plain
contender of the benchmarks (bench/run.py imports it from here); never imported by the module."""

import cv2
import numpy as np


def letterbox(image, box):
    h, w = image.shape[0], image.shape[1]
    width, height = box
    scale = max(w / float(width), h / float(height))
    new_w, new_h = int(w / scale), int(h / scale)
    image = cv2.resize(image, (new_w, new_h))
    pad_x, pad_y = int(width - new_w), int(height - new_h)
    top, left = pad_y - pad_y // 2, pad_x - pad_x // 2
    return cv2.copyMakeBorder(image, top, pad_y // 2, left, pad_x // 2, cv2.BORDER_CONSTANT, value=[255, 255, 255])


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
