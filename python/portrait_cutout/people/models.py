"""The people in a photograph found and outlined: a person detector (DETR) gives each person's
box, a promptable segmenter (SAM) outlines the people the matting model missed. Both run
through transformers on PyTorch, the `people` extra, and are loaded once per process, by name
from the Hugging Face Hub or from a folder of their own.
"""

from __future__ import annotations

import functools
import importlib.util
import os
import threading
from dataclasses import dataclass
from typing import Any

import cv2
import numpy as np

from ..errors import install_hint
from ..models import ModelError

DETECTOR = "facebook/detr-resnet-50"  # Apache-2.0; COCO's 91 classes, of which 1 is "person"
SEGMENTER = "facebook/sam-vit-base"  # Apache-2.0; outlines what a box is drawn around
PERSON_LABEL = 1
# A detection this sure or more is a person; below it DETR's spare queries give shadows,
# posters and reflections.
MIN_SCORE = 0.7
MODULES = ("torch", "transformers", "timm")  # timm: DETR's ResNet-50 backbone


@functools.cache
def available() -> bool:
    """Whether the people extra is installed (without importing it: torch takes seconds)."""
    return all(importlib.util.find_spec(name) is not None for name in MODULES)


def missing() -> str:
    return f"finding everyone in the picture needs the people extra: {install_hint('people')}"


@dataclass(frozen=True)
class Found:
    """A person the detector found: box (x0, y0, x1, y1) in the photograph's pixels, score 0..1."""

    box: tuple[float, float, float, float]
    score: float


def _source(name: str, folder: str | None) -> str:
    """A model's own folder (FOLDER/detr-resnet-50, as `hf download` or
    save_pretrained leaves it) when the folder given has one, else its name on the Hub."""
    if folder:
        own = os.path.join(folder, name.rsplit("/", 1)[1])
        if os.path.isfile(os.path.join(own, "config.json")):
            return own
    return name


class Finder:
    """The detector and the segmenter, loaded on construction (ModelError when they cannot be
    had). Calls may come from several threads: PyTorch's modules hold no state between them."""

    def __init__(self, folder: str | None = None, threads: int | None = None):
        if not available():
            raise ModelError(missing())
        import torch
        from transformers import DetrForObjectDetection, DetrImageProcessor, SamModel, SamProcessor
        from transformers.utils import logging as transformers_logging

        # Its notes on unused weights and its progress bars are not the user's business.
        transformers_logging.set_verbosity_error()
        transformers_logging.disable_progress_bar()
        if threads:
            torch.set_num_threads(threads)
        self._torch = torch
        try:
            detector, segmenter = _source(DETECTOR, folder), _source(SEGMENTER, folder)
            self._detect_input = DetrImageProcessor.from_pretrained(detector)
            # Weights from safetensors alone: a pickled checkpoint is code, run as it is loaded.
            self._detector = DetrForObjectDetection.from_pretrained(detector, use_safetensors=True).eval()
            self._segment_input = SamProcessor.from_pretrained(segmenter)
            self._segmenter = SamModel.from_pretrained(segmenter, use_safetensors=True).eval()
        except (OSError, ValueError) as error:
            raise ModelError(f"the people models ({DETECTOR}, {SEGMENTER}) could not be had: {error}") from None

    def people(self, rgb: np.ndarray) -> list[Found]:
        """Everyone the detector finds in an RGB photograph, surest first."""
        torch = self._torch
        h, w = rgb.shape[:2]
        with torch.inference_mode():
            given = self._detect_input(images=rgb, return_tensors="pt")
            output = self._detector(**given)
            found = self._detect_input.post_process_object_detection(
                output, threshold=MIN_SCORE, target_sizes=[(h, w)])[0]
        people = [Found(tuple(float(v) for v in box), float(score))  # type: ignore[arg-type]
                  for score, label, box in zip(found["scores"], found["labels"], found["boxes"])
                  if int(label) == PERSON_LABEL]
        return sorted(people, key=lambda p: -p.score)

    def outlines(self, rgb: np.ndarray, boxes: list[tuple[float, float, float, float]],
                 size: tuple[int, int]) -> np.ndarray:
        """Each box's outline at `size` (width, height): float32 (n, height, width), 0..1."""
        torch = self._torch
        with torch.inference_mode():
            given = self._segment_input(rgb, input_boxes=[[list(b) for b in boxes]], return_tensors="pt")
            # Three outlines a box, from a part to the whole, and the segmenter's own estimate
            # of each one's overlap with the truth: its best, where its single outline can be a
            # part of someone (one leg, the back alone).
            output = self._segmenter(**given, multimask_output=True)
            best = output.iou_scores[0].argmax(dim=-1)
            chosen = output.pred_masks[0][torch.arange(len(boxes)), best]
        # Low-resolution logits over the segmenter's square input, the photograph in its top
        # left corner: cut to the photograph, then scaled straight to the size wanted (at the
        # photograph's own size a 24-megapixel photograph would take 100 MB a person).
        logits: Any = chosen.float().numpy()
        side = logits.shape[-1]
        scaled_h, scaled_w = (int(v) for v in given["reshaped_input_sizes"][0])
        pad = self._segment_input.image_processor.pad_size
        square = int(pad["height"] if isinstance(pad, dict) else pad.height)
        crop_h = max(1, round(side * scaled_h / square))
        crop_w = max(1, round(side * scaled_w / square))
        out = np.empty((len(boxes), size[1], size[0]), np.float32)
        for i, mask in enumerate(logits):
            resized = cv2.resize(np.ascontiguousarray(mask[:crop_h, :crop_w]), size, interpolation=cv2.INTER_LINEAR)
            # Its low-resolution grid shows through where the logits hover near 0 (a blurred
            # edge, a shadow): smoothed over about one of its cells.
            cell = size[0] / crop_w
            cv2.GaussianBlur(resized, (0, 0), sigmaX=max(0.5, cell / 2), dst=resized)
            # The segmenter draws its line where the logit is 0; its logits inside a person run
            # from a little above 0 to 20, which a sigmoid would leave grey and mottled: a
            # band one logit wide is the edge, inside it is whole.
            np.clip(resized + 0.5, 0.0, 1.0, out=out[i])
        return out


_loaded: dict[tuple[str | None, int | None], Finder | ModelError] = {}
_lock = threading.Lock()


def finder(folder: str | None = None, threads: int | None = None) -> Finder:
    """The process's Finder for this folder, loaded at the first photograph that needs it: a
    worker that is only given portraits never pays for it. Models that could not be had are
    not asked for again for each photograph: the same ModelError is raised."""
    key = (folder, threads)
    with _lock:
        if key not in _loaded:
            try:
                _loaded[key] = Finder(folder, threads)
            except ModelError as error:
                _loaded[key] = error
        loaded = _loaded[key]
    if isinstance(loaded, ModelError):
        raise ModelError(str(loaded))
    return loaded
