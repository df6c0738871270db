"""Steady mattes for video: the previous frame's matte carried along the motion and averaged with
each new one where the motion explains the frame.

Matted one frame at a time, a clip flickers: sensor noise alone moves the model's matte by
several levels at the edges and flips whole uncertain regions (a dark helmet, a flag's corner)
between subject and background from one frame to the next, and a sub-pixel move does as much.
`Steadier` keeps one matte of its own at the model's working size and, for each frame:

1. finds where each pixel was in the previous frame (OpenCV's DIS optical flow, its ultrafast
   preset, on the grey frames);
2. carries the previous frame and its matte from there (one remap of both);
3. trusts the carried matte where the carried frame matches this one: the weight of the past is
   ``w = w_max * exp(-(d / trust)**2)``, ``d`` the difference of the two frames averaged over
   3x3 pixels with its sign (sensor noise falls by three, a misplaced edge stands), then over the
   colour channels and 3x3 pixels again; where the flow is wrong, where something new appears or
   the scene cuts, ``d`` is tens of levels and the frame's own matte is taken as it is;
4. returns ``w * carried + (1 - w) * matte`` and keeps it for the next frame.

``w_max = 9 s / (9 s + 1)`` for a strength ``s``: 0.9 at the default 1, a memory of about ten
frames where nothing moves; 0 turns it off. Because the past moves with the subject before it
is averaged, a moving edge is not dragged behind, and its flicker is averaged away as a still
one's is.

Measured by ``bench/video.py`` (bench/video.json): 60-frame clips of the sample photograph at
640x360 and 1280x720 (672x384 at the working size for both), sensor noise of 2.5 levels new in
every frame, the real model on each frame; mean absolute differences in 8-bit levels in the
matte's edge band, "truth" being the clip's per-frame mattes aligned (the motion is known),
averaged and put back at each frame's position:

=========================================  =================  =================
per-frame matte -> steadied                 640x360            1280x720
=========================================  =================  =================
still: flicker between frames               21.0 -> 3.5 (6x)   4.9 -> 0.53 (9x)
pan (photograph moved): against the truth   28.4 -> 14.7       15.2 -> 7.1
subject moving over a still background      8.5 -> 6.9         4.5 -> 3.9
zoom: against the truth                     30.3 -> 21.0       17.8 -> 10.3
lag behind the motion (frames)              0.00 to 0.01       0.00 to 0.01
left behind a 40-pixel jump (opacity)       4.0 %, then 3.2 %  1.1 %, then 1.0 %
CPU per frame, one core                     4.1 ms             4.2 ms
=========================================  =================  =================

(the model itself: 146 CPU ms a frame on one thread, 25 ms on its default threads.)

The alternatives measured beside it: an exponential average of fixed weight 0.6 cuts the
still's flicker 2.4 to 3 times but trails every motion by a frame (the moving subject's error
against the truth 32 levels instead of 8.5); one whose weight falls with the frame's local
change steadies a still 5 to 10 times for 0.5 ms, but where the subject moves it takes each
frame's own matte, flicker and all (the pan's jitter, the flicker of its error, 20.6 and 17.1
against the per-frame matte's 29.1 and 18.2 and 12.1 and 7.3 here); a dead band of 0.04 on
alpha removes 13 and 37 % of the flicker. The carried matte trusted by the plain grey
difference (absolute, averaged over 5x5) does as well as this on these clips, 1.1 to 1.4 ms
cheaper, but lets the past trail behind an edge wherever subject and
background are of one grey: on the tests' synthetic clip (a textured disc moving over a
background of the same grey statistics, tests/video/test_steady.py) its edge band is 18 levels
too low ahead of the subject and 17 too high behind it, against 4 and 1 here (3 and 0 for the
per-frame matte). Strength 2 steadies the still 8 to 13 times for a slightly larger error on the
moving clips; trust 2 leaves less behind a jump and steadies less.

What this costs: a change of the matte that the frame does not show (the frame the same, the
matte not, as when the model changes its mind about a region) is averaged in over about
``9 * strength`` frames, as flicker is; a change the frame shows is taken within the frame. Where
the flow fails on a jump, a faint trace of the old edge stays a few frames (the table's left
behind).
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
# The shortest side DIS's patches take (OpenCV refuses 10 by 10); a working size is never near it.
SMALLEST_FLOW = 16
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
        self._flow = cv2.DISOpticalFlow.create(cv2.DISOPTICAL_FLOW_PRESET_ULTRAFAST)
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
        own = self._own
        np.clip(matte, 0.0, 1.0, out=own, casting="unsafe")
        grey = self._grey
        cv2.cvtColor(small, cv2.COLOR_BGR2GRAY, dst=grey)
        now = self._now
        np.copyto(now, cv2.cvtColor(small, cv2.COLOR_BGR2BGRA), casting="unsafe")

        if self._most == 0.0 or not self._started:
            # The first frame: nothing to carry over.
            result = own.copy()
        else:
            # For each pixel of this frame, where it was in the previous one (DIS takes a flow
            # array passed in as its first guess: none is given); the previous frame and result
            # carried from there.
            if min(h, w) >= SMALLEST_FLOW:
                where = self._flow.calc(grey, self._grey_before, None)  # type: ignore[call-overload]  # None: no guess
                where += self._grid
            else:
                where = self._grid  # too small for DIS's patches: taken as still
            carried = self._carried
            cv2.remap(self._past, where, None, cv2.INTER_LINEAR, dst=carried, borderMode=cv2.BORDER_REPLICATE)

            # How well the carried frame matches this one: the difference averaged over 3x3
            # pixels with its sign, which cuts sensor noise by three while a misplaced edge,
            # whose difference has one sign along it, stands; then over the colour channels (a
            # subject of the background's grey but not its colour would otherwise let the past's
            # matte trail behind a moving edge) and again over 3x3 pixels.
            difference = self._difference
            cv2.subtract(now, carried, dst=difference)
            cv2.blur(difference, (3, 3), dst=difference)
            np.abs(difference, out=difference)
            cv2.transform(difference, COLOURS, dst=self._blurred)
            weight = self._weight
            cv2.blur(self._blurred, (3, 3), dst=weight)

            # The past's weight, w_max * exp(-(difference / trust)^2), and the average
            # own + weight * (carried - own), in place.
            np.multiply(weight, 1.0 / self.trust, out=weight)
            np.square(weight, out=weight)
            np.negative(weight, out=weight)
            np.exp(weight, out=weight)
            np.multiply(weight, self._most, out=weight)
            past = self._carried_matte
            cv2.extractChannel(carried, 3, dst=past)
            np.subtract(past, own, out=past)
            np.multiply(past, weight, out=past)
            result = past + own
        cv2.insertChannel(result, now, 3)
        self._past, self._now = now, self._past
        self._grey, self._grey_before = self._grey_before, grey
        self._started = True
        return result
