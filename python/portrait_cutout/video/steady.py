"""A clip's matte stabiliser (a placeholder that passes each frame's matte on as it is)."""

from __future__ import annotations

import numpy as np


class Steadier:
    """One clip's matte stabiliser: call it once per frame, in order."""

    def __init__(self, strength: float = 1.0):
        self.strength = strength

    def __call__(self, small: np.ndarray, matte: np.ndarray) -> np.ndarray:
        return matte

    def reset(self) -> None:
        pass
