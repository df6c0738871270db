"""The matte stabiliser on synthetic clips: a textured disc on a textured background, its true
matte known at every frame, and "model" mattes made from it with flicker of their own (noise at
the edge, a patch that flips between two values)."""

import cv2
import numpy as np
import pytest

from portrait_cutout.video.steady import Steadier

H, W = 192, 256
RADIUS = 48
EDGE = 4.0  # the soft edge's width, pixels


def texture(seed, shape=(H, W, 3), scale=5.0):
    """Smooth random colour, 8-bit: something for the flow to hold on to."""
    rng = np.random.default_rng(seed)
    noise = rng.normal(0, 1, shape).astype(np.float32)
    smooth = cv2.GaussianBlur(noise, (0, 0), scale)
    smooth = (smooth - smooth.mean()) / smooth.std()
    return np.clip(128 + 45 * smooth, 0, 255).astype(np.float32)


BACKGROUND = texture(1)
SUBJECT = texture(2)
YS, XS = np.mgrid[0:H, 0:W].astype(np.float32)


def true_matte(cx, cy):
    dist = np.hypot(XS - cx, YS - cy)
    return np.clip((RADIUS - dist) / EDGE + 0.5, 0.0, 1.0).astype(np.float32)


class Clip:
    """Frames of the disc at given centres, sensor noise new in each, and flickering mattes."""

    def __init__(self, seed=0, sensor=2.0, flicker=0.12, patch=True):
        self.rng = np.random.default_rng(seed)
        self.sensor, self.flicker, self.patch = sensor, flicker, patch

    def frame(self, cx, cy, background=BACKGROUND):
        alpha = true_matte(cx, cy)
        # The subject's own texture moves with it, sub-pixel steps too.
        shift = np.float32([[1, 0, cx - W / 2], [0, 1, cy - H / 2]])
        subject = cv2.warpAffine(SUBJECT, shift, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)
        image = background * (1 - alpha[..., None]) + subject * alpha[..., None]
        image += self.rng.normal(0, self.sensor, image.shape).astype(np.float32)
        return np.clip(image + 0.5, 0, 255).astype(np.uint8), alpha

    def model(self, alpha, cx, cy):
        """The true matte with the model's kind of flicker: noise where it is neither 0 nor 1,
        and a patch inside the edge that comes out at 0.2 or 0.8 from frame to frame."""
        band = cv2.GaussianBlur(4 * alpha * (1 - alpha), (0, 0), 2.0)
        noise = cv2.GaussianBlur(self.rng.normal(0, 1, alpha.shape).astype(np.float32), (0, 0), 1.0) * 2.5
        matte = alpha + self.flicker * band / max(band.max(), 1e-6) * noise
        if self.patch:
            patch = np.hypot(XS - (cx + RADIUS - 6), YS - cy) < 6
            matte[patch] = 0.2 if self.rng.random() < 0.5 else 0.8
        return np.clip(matte, 0, 1).astype(np.float32)

    def run(self, steadier, centres, background=BACKGROUND):
        """(frames' true mattes, the model's mattes, the steadied mattes) for each centre."""
        truths, owns, outs = [], [], []
        for cx, cy in centres:
            image, alpha = self.frame(cx, cy, background)
            own = self.model(alpha, cx, cy)
            truths.append(alpha)
            owns.append(own)
            outs.append(steadier(image, own))
        return np.array(truths), np.array(owns), np.array(outs)


def band_of(*mattes):
    inside = np.zeros(mattes[0].shape, bool)
    for m in mattes:
        inside |= (m > 0.05) & (m < 0.95)
    return cv2.dilate(inside.astype(np.uint8), np.ones((7, 7), np.uint8)) > 0


def flicker(mattes, truths):
    """Mean absolute change from frame to frame inside the edge band, after the first frames."""
    return np.mean([np.abs(mattes[t] - mattes[t - 1])[band_of(truths[t])].mean() for t in range(5, len(mattes))])


def error(mattes, truths, start=5):
    return np.mean([np.abs(mattes[t] - truths[t])[band_of(truths[t])].mean() for t in range(start, len(mattes))])


STILL = [(W / 2, H / 2)] * 40
PAN = [(70 + 2.6 * t, 90 + 0.7 * t) for t in range(40)]  # 2.6 and 0.7 pixels a frame


@pytest.mark.parametrize("sensor", [1.0, 2.5], ids=["quiet-sensor", "noisy-sensor"])
def test_a_still_clip_is_steadied(sensor):
    truths, owns, outs = Clip(sensor=sensor).run(Steadier(), STILL)
    assert flicker(outs, truths) < flicker(owns, truths) / 4
    # Steadied towards the truth, not to some other still matte: the patch's flips average out.
    assert error(outs, truths) < error(owns, truths) * 0.6


def test_a_moving_subject_is_followed_without_lag():
    truths, owns, outs = Clip().run(Steadier(), PAN)
    # As close to where the subject is as the model's own mattes, and far closer than to where
    # it was a frame before: the past is carried along with it, not dragged behind.
    now = error(outs, truths)
    assert now < error(owns, truths) * 1.1
    before = np.mean([np.abs(outs[t] - truths[t - 1])[band_of(truths[t])].mean() for t in range(5, len(outs))])
    assert now < before / 3
    # A matte that lags is too low at the leading edge and too high at the trailing one.
    ahead, behind = [], []
    for t in range(5, len(outs)):
        cx, _ = PAN[t]
        band = band_of(truths[t])
        ahead.append((outs[t] - truths[t])[band & (XS > cx + 10)].mean())
        behind.append((outs[t] - truths[t])[band & (XS < cx - 10)].mean())
    assert abs(np.mean(ahead)) < 0.025 and abs(np.mean(behind)) < 0.025
    # And the flipping patch, which moves with the subject, is steadied on the way.
    patch = [np.hypot(XS - (cx + RADIUS - 6), YS - cy) < 6 for cx, cy in PAN]
    assert flicker_in(outs, patch) < flicker_in(owns, patch) * 0.8


def flicker_in(mattes, regions):
    means = [m[region].mean() for m, region in zip(mattes, regions)]
    return np.mean([abs(means[t] - means[t - 1]) for t in range(5, len(means))])


def jump(clip, steadier, at=20):
    """Still, then at frame `at` the subject 40 pixels further, still again."""
    centres = [(90, 96)] * at + [(130, 96)] * 10
    return clip.run(steadier, centres)


def cut(clip, steadier, at=20):
    """Still, then another scene: another background, the subject elsewhere."""
    truths, owns, outs = clip.run(steadier, [(90, 96)] * at)
    t2, o2, s2 = clip.run(steadier, [(170, 110)] * 10, background=texture(7))
    return np.concatenate([truths, t2]), np.concatenate([owns, o2]), np.concatenate([outs, s2])


def leave(clip, steadier, at=20):
    """Still, then the subject gone (its matte all 0)."""
    truths, owns, outs = clip.run(steadier, [(90, 96)] * at)
    t2, o2, s2 = clip.run(steadier, [(-500, -500)] * 10)
    return np.concatenate([truths, t2]), np.concatenate([owns, o2]), np.concatenate([outs, s2])


@pytest.mark.parametrize("change", [jump, cut, leave], ids=["subject-jumps", "scene-cut", "subject-leaves"])
def test_a_change_the_frame_shows_is_taken_at_once(change):
    truths, owns, outs = change(Clip(patch=False), Steadier())
    old, new = truths[19], truths[20]
    gone = (old > 0.5) & (new < 0.01)  # subject before, background now: no ghost left there
    came = (new > 0.5) & (old < 0.01)  # and the subject taken where it has come
    for t in (20, 21):
        assert outs[t][gone].mean() < 0.01 and outs[t][gone].max() < 0.15
        if came.any():
            assert (owns[t][came] - outs[t][came]).mean() < 0.01
@pytest.mark.parametrize(
    "strength, low, high",
    [(0.0, 1, 1), (0.5, 2, 6), (1.0, 4, 10), (2.0, 9, 20)],
    ids=["off", "half", "default", "double"],
)
def test_a_change_the_frame_does_not_show_is_averaged_in_at_the_strengths_pace(strength, low, high):
    # The same frame throughout (no sensor noise), and the matte steps from 0 to 1 at frame 10:
    # what a flip of the model looks like, so it is averaged in over about 9 x strength frames.
    image, _ = Clip(sensor=0).frame(W / 2, H / 2)
    steadier = Steadier(strength)
    zero, one = np.zeros((H, W), np.float32), np.ones((H, W), np.float32)
    for _ in range(10):
        steadier(image, zero)
    frames = next(n for n in range(1, 60) if steadier(image, one)[H // 2, W // 2] >= 0.5)
    assert low <= frames <= high


def test_reset_forgets_the_past():
    clip = Clip()
    steadier = Steadier()
    image, alpha = clip.frame(W / 2, H / 2)
    for _ in range(10):
        steadier(image, alpha)
    other = np.full((H, W), 0.3, np.float32)
    assert not np.allclose(steadier(image, other), other, atol=0.1)  # remembered, without a reset
    steadier.reset()
    assert np.array_equal(steadier(image, other), other)
    assert np.allclose(steadier(image, alpha), alpha * 0.1 + other * 0.9, atol=0.02)  # and the new past kept


@pytest.mark.parametrize(
    "shape, dtype, low, high",
    [
        ((192, 256), np.float32, 0.0, 1.0),
        ((97, 131), np.float64, 0.0, 1.0),
        ((64, 64), np.float32, -0.2, 1.3),
        ((8, 8), np.float32, 0.0, 1.0),
    ],
    ids=["working-size", "odd-size-float64", "out-of-range", "smaller-than-the-flows-patches"],
)
def test_output_is_float32_within_0_and_1_of_the_frames_shape(shape, dtype, low, high):
    rng = np.random.default_rng(3)
    steadier = Steadier()
    for _ in range(4):
        image = rng.integers(0, 256, (*shape, 3), dtype=np.uint8)
        out = steadier(image, rng.uniform(low, high, shape).astype(dtype))
        assert out.dtype == np.float32 and out.shape == shape
        assert out.min() >= 0.0 and out.max() <= 1.0


def test_a_new_size_starts_over():
    steadier = Steadier()
    image, alpha = Clip().frame(W / 2, H / 2)
    steadier(image, alpha)
    small = np.full((H // 2, W // 2), 0.5, np.float32)
    assert np.array_equal(steadier(image[::2, ::2].copy(), small), small)


def test_the_callers_arrays_are_neither_changed_nor_kept():
    # Two stabilisers given the same clip: one fresh arrays each frame, the other the same two
    # buffers, refilled, and scribbled on after each call, with its results scribbled on too.
    clip = Clip()
    fresh, reused = Steadier(), Steadier()
    image_buffer = np.empty((H, W, 3), np.uint8)
    matte_buffer = np.empty((H, W), np.float32)
    for cx, cy in PAN[:12]:
        image, alpha = clip.frame(cx, cy)
        own = clip.model(alpha, cx, cy)
        image_buffer[...] = image
        matte_buffer[...] = own
        expected = fresh(image.copy(), own.copy())
        got = reused(image_buffer, matte_buffer)
        assert np.array_equal(image_buffer, image) and np.array_equal(matte_buffer, own)
        assert np.array_equal(got, expected)
        assert not np.shares_memory(got, matte_buffer)
        kept = [v for v in vars(reused).values() if isinstance(v, np.ndarray)]
        assert not any(np.shares_memory(v, b) for v in kept for b in (image_buffer, matte_buffer))
        image_buffer[...] = 0
        matte_buffer[...] = 1.0
        got[...] = 0.5


@pytest.mark.parametrize(
    "small, matte",
    [
        (np.zeros((8, 8), np.uint8), np.zeros((8, 8), np.float32)),
        (np.zeros((8, 8, 3), np.float32), np.zeros((8, 8), np.float32)),
        (np.zeros((8, 8, 4), np.uint8), np.zeros((8, 8), np.float32)),
        (np.zeros((8, 8, 3), np.uint8), np.zeros((8, 9), np.float32)),
    ],
    ids=["grey-frame", "float-frame", "four-channels", "matte-of-another-size"],
)
def test_frames_and_mattes_that_do_not_fit_are_refused(small, matte):
    with pytest.raises(ValueError):
        Steadier()(small, matte)


@pytest.mark.parametrize(
    "options",
    [{"strength": -1}, {"strength": float("nan")}, {"strength": "1"}, {"trust": 0}, {"trust": float("inf")}],
    ids=["negative-strength", "nan-strength", "text-strength", "zero-trust", "infinite-trust"],
)
def test_settings_out_of_range_are_refused(options):
    with pytest.raises(ValueError):
        Steadier(**options)
