"""Steady mattes for video: the previous frame's matte carried along the motion and averaged with
each new one where the motion explains the frame.

Matted one frame at a time, a clip flickers: sensor noise alone moves the model's matte by
several levels at the edges and flips whole uncertain regions (a dark helmet, a flag's corner)
between subject and background from one frame to the next, and a sub-pixel move does as much.
`Steadier` keeps one matte of its own at the model's working size and, for each frame:

1. finds the motion from this frame back to the previous one (OpenCV's DIS optical flow, its
   ultrafast preset, on the grey frames: about 1.6 ms at 672x384 on one core);
2. warps its previous matte, and the previous grey frame, along that motion;
3. trusts the warped matte where the warped frame matches this one: the weight of the past is
   ``w = w_max * exp(-(r / trust)**2)``, ``r`` the absolute grey difference averaged over 5x5
   pixels; where the flow is wrong, where something new appears or the scene cuts, ``r`` is
   large and the frame's own matte is taken as it is;
4. returns ``w * warped + (1 - w) * matte`` and keeps it for the next frame.

``w_max = 9 s / (9 s + 1)`` for a strength ``s``: 0.9 at the default 1, a memory of about ten
frames where nothing moves; strength 0 turns it off. Because the past is moved with the subject
before it is averaged, a moving edge is not dragged behind (no lag, measured in frames, below),
and its own flicker is averaged away as well as a still one's.

Measured with ``bench/video.py`` on the sample photograph made into 60-frame clips at 640x360
and 1280x720 (working size 672x384 for both), sensor noise of 2.5 levels new in every frame, the
real model on each frame; mean absolute differences in 8-bit levels inside the matte's edge band:

=====================================  ===============  ===============
                                         640x360          1280x720
=====================================  ===============  ===============
flicker on a still, per-frame matte    21.0             4.35
flicker on a still, steadied           3.1 (6.8x less)  0.46 (9.4x less)
pan, error against the true matte      28.4 -> 14.5     15.0 -> 7.0
pan, lag behind the subject (frames)   0.00             0.00
cost per frame, one core               ~3.5 ms          ~3.5 ms
=====================================  ===============  ===============

The alternatives measured beside it: an exponential average of fixed weight (0.6) cuts the
still's flicker 2.4 to 3 times but trails a pan by a whole frame (its error against the true
matte rises above the per-frame matte's); one whose weight falls with the frame's local change
costs 0.8 ms and steadies a still nearly as well, but where the subject moves it takes each
frame's own matte, flicker and all (a pan's error against the true matte stays at the
per-frame matte's); a dead band on alpha of 0.03 to 0.06 removes a tenth to a fifth of the
flicker and lags by its width. Gating the weight by how far the new matte is from the old one
as well (to follow a change the frame does not show at once) halved the gain on the still, the
flips being large, for ghosts that are already small (2 to 3 % of opacity for a frame or two
behind a subject that jumps 40 pixels). Colour differences in place of grey ones changed the
figures by less than their spread at twice the cost.

What this costs: a change of the matte that the frame does not show (the frame the same, the
matte not) is averaged in over about ``9 * strength`` frames, as flicker is; a change the frame
shows is taken within the frame.
"""

from __future__ import annotations

import math

import cv2
import numpy as np

# The difference between a frame and the previous one carried along the motion (8-bit levels,
# averaged as in Steadier.__call__) at which the carried past keeps e^-1 of its weight. Sensor
# noise of 2.5 levels leaves about 1; a misplaced edge, something new or a cut tens of levels.
# Larger steadies noisy clips more and lets more of the past trail behind where the flow is
# wrong (bench/video.py).
TRUST = 3.0
# Frames of memory at strength 1 where nothing moves: w_max = N / (N + 1).
MEMORY = 9.0
# A BGR+matte difference to the mean of its colour channels.
COLOURS = np.array([[1 / 3, 1 / 3, 1 / 3, 0]], np.float32)


class Steadier:
    """One clip's matte stabiliser: call it once per frame, in order.

    `strength` scales the memory where nothing moves (0: each frame's own matte; 1: about ten
    frames; 2: about twenty). `trust` is the difference between a frame and the previous one
    carried along the motion (8-bit levels, averaged over a few pixels) at which the past keeps
    e^-1 of its weight: raise it for noisy footage, lower it if the past trails behind."""

    def __init__(self, strength: float = 1.0, trust: float = TRUST):
        if isinstance(strength, bool) or not (isinstance(strength, (int, float)) and math.isfinite(strength)
                                              and strength >= 0):
            raise ValueError(f"strength must be a finite number of at least 0, not {strength!r}")
        if isinstance(trust, bool) or not (isinstance(trust, (int, float)) and math.isfinite(trust) and trust > 0):
            raise ValueError(f"trust must be a finite number above 0, not {trust!r}")
        self.strength = float(strength)
        self.trust = float(trust)
        memory = MEMORY * self.strength
        self._most = memory / (memory + 1.0)
        self._flow = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_ULTRAFAST)
        self._size: tuple[int, int] | None = None
        self._started = False  # whether _past holds a frame

    def reset(self) -> None:
        """A cut: forget the past; the next frame's matte is taken as it is."""
        self._started = False

    def _buffers(self, h: int, w: int) -> None:
        # Every frame's work goes into arrays kept from frame to frame: allocated afresh, their
        # pages faulted in each time cost about as much again as the work itself.
        self._size = (h, w)
        xs, ys = np.meshgrid(np.arange(w, dtype=np.float32), np.arange(h, dtype=np.float32))
        self._grid = np.dstack((xs, ys))  # each pixel's own (x, y)
        # The previous frame and its result as one image (B, G, R, matte), carried along the
        # motion in one remap; and the current frame's, filled as the frame comes.
        self._past = np.empty((h, w, 4), np.float32)
        self._now = np.empty((h, w, 4), np.float32)
        self._carried = np.empty((h, w, 4), np.float32)
        self._difference = np.empty((h, w, 4), np.float32)
        self._grey = np.empty((h, w), np.uint8)
        self._grey_before = np.empty((h, w), np.uint8)
        self._own = np.empty((h, w), np.float32)
        self._weight = np.empty((h, w), np.float32)
        self._blurred = np.empty((h, w), np.float32)
        self._carried_matte = np.empty((h, w), np.float32)
        self._started = False

    def __call__(self, small: np.ndarray, matte: np.ndarray) -> np.ndarray:
        """small: the frame at the model's working size, 8-bit BGR (H x W x 3); matte: that frame's own
        matte from the model, float32 H x W in 0..1 (same H, W). Returns the matte to use, float32 H x W,
        0..1, an array of its own."""
        small = np.asarray(small)
        if small.ndim != 3 or small.shape[2] != 3 or small.dtype != np.uint8:
            raise ValueError(f"small must be an 8-bit BGR array (H x W x 3), not {small.dtype} {small.shape}")
        matte = np.asarray(matte)
        if matte.shape != small.shape[:2]:
            raise ValueError(f"matte of shape {matte.shape} does not match the frame's {small.shape[:2]}")
        h, w = matte.shape
        if self._size != (h, w):
            self._buffers(h, w)  # a new size starts over
        # Only copies of the caller's arrays are kept: it may refill them for the next frame.
        own = np.clip(matte, 0.0, 1.0, out=self._own, casting="unsafe")
        grey = cv2.cvtColor(small, cv2.COLOR_BGR2GRAY, dst=self._grey)
        now = self._now
        np.copyto(now, cv2.cvtColor(small, cv2.COLOR_BGR2BGRA), casting="unsafe")

        if self._most == 0.0 or not self._started:
            # The first frame: nothing to carry over.
            result = own.copy()
        else:
            # For each pixel of this frame, where it was in the previous one; the previous frame
            # and result carried from there.
            # (DIS takes a flow array passed in as its first guess: none is given.)
            where = self._flow.calc(grey, self._grey_before, None)
            where += self._grid
            carried = cv2.remap(self._past, where, None, cv2.INTER_LINEAR, dst=self._carried,
                                borderMode=cv2.BORDER_REPLICATE)

            # How well the carried frame matches this one: the difference averaged over 3x3
            # pixels with its sign, which cuts sensor noise by three while a misplaced edge,
            # whose difference has one sign along it, stands; then over the colour channels (a
            # subject of the background's grey but not its colour would otherwise let the past's
            # matte trail behind a moving edge) and again over 3x3 pixels.
            difference = cv2.subtract(now, carried, dst=self._difference)
            cv2.blur(difference, (3, 3), dst=difference)
            np.abs(difference, out=difference)
            weight = cv2.transform(difference, COLOURS, dst=self._blurred)
            weight = cv2.blur(weight, (3, 3), dst=self._weight)

            # The past's weight, w_max * exp(-(difference / trust)^2), and the average
            # own + weight * (carried - own), in place.
            weight *= 1.0 / self.trust
            np.square(weight, out=weight)
            np.negative(weight, out=weight)
            np.exp(weight, out=weight)
            weight *= self._most
            past = cv2.extractChannel(carried, 3, dst=self._carried_matte)
            past -= own
            past *= weight
            result = past + own
        cv2.insertChannel(result, now, 3)
        self._past, self._now = now, self._past
        self._grey, self._grey_before = self._grey_before, grey
        self._started = True
        return result
