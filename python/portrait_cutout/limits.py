"""What a cut-out may cost, known before it is made: the pixel limit, and the memory it needs
against the memory this process may still use. The API, the command (its refusals and the
size of its pool) and the service (its admission) all ask here.

- The photograph's size comes from its header (headers.py), without decoding it, read as its
  decoder will read it; what is decoded is then held to that size (codec.Photo.decode), and
  OpenCV's own cap on a decoded image is one more limit (headers.decoder_pixel_limit).
- The result's size comes from the fit: `--size 15000` on a 6000x4000 photograph is the
  15000x10000 result it gives, a box is the box.
- The memory is the model below, against `available_memory()` (portrait_cutout.runtime.resources):
  the kernel's MemAvailable, and where this process's cgroup (v1 or v2) allows less, what it allows.

The memory model: what one cut-out adds to the peak resident size of a process whose model is
loaded and has run once, in bytes,

    photo x the photograph's pixels + result x the result's pixels + model x the model input's pixels

with one set of figures per path (`COSTS`), and for refine_edges and the people models their own
figures on top. Measured
by bench/memory.py: the peak resident size (VmHWM) of a fresh process per case, less its peak
after two runs on a tiny photograph, on photographs and boxes of several sizes, fitted by least
squares and rounded up. The figures and the method are in bench/README.md ("Memory").
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal

from . import people
from .backends import TRAINED_SIZE, nearest_step, working_size
from .compose import Size, plan_fit
from .errors import TooLarge
from .headers import DECODER_LIMIT_VARIABLE, DEFAULT_MAX_PIXELS, Header, decoder_pixel_limit, megapixels
from .request import Request
from .runtime.resources import available_memory

# DEFAULT_MAX_PIXELS (headers.py, beside the decoder's own cap) is the one default for the API,
# the command and the service.
# The option that sets it on both command lines, the command's and the service's, in megapixels;
# 0 lifts it (and the memory check that comes with it).
LIMIT_OPTION = "--max-megapixels"
DEFAULT_MAX_MEGAPIXELS = DEFAULT_MAX_PIXELS / 1e6


def pixel_limit(megapixels: float) -> int | None:
    """The pixel limit that LIMIT_OPTION's value gives: None (no limit) for 0."""
    return round(megapixels * 1e6) or None


@dataclass(frozen=True)
class Cost:
    """Bytes per pixel of the photograph, of the result and of the model's input."""

    photo: float
    result: float
    model: float
    fixed: float = 0.0  # bytes whatever the sizes


COSTS = {
    # The result-first pipeline: the photograph decoded and shrunk, the matte enlarged to the
    # result and the composite there. Its model runs at about 512 by 512 whatever the
    # photograph, which the worker's warm-up has paid for; a new working size costs OpenVINO
    # a compiled model, and ONNX Runtime's buffers may grow: the fixed part.
    "cutout": Cost(photo=6, result=10.5, model=0, fixed=150 * 2**20),
    # The same with a transparent background: the result is BGRA, made from the colour planes
    # split off and the matte's own 8-bit plane, and its PNG's bytes; about 15 bytes a pixel of
    # the result were measured against the opaque cut-out's 8 to 9, and a PNG with an alpha
    # channel costs about 2 more a pixel of the photograph to decode.
    "transparent": Cost(photo=8, result=16, model=0, fixed=150 * 2**20),
    # The class's _image: the normalisation and the composite at the photograph's full size in
    # float32 and float64, and the model at the box. ONNX Runtime's tensors for a box grow
    # faster than the box (390 bytes a pixel at 2048x2048, 780 at 3072x3072: its arena
    # doubles): 1,100, as seen at larger boxes.
    "exact": Cost(photo=45, result=4, model=1100),
    # On top of the cut-out: the foreground estimate at about a megapixel, its correction at
    # the result's size.
    "refine_edges": Cost(photo=0, result=4, model=0, fixed=80 * 2**20),
    # On top of the cut-out, where the people extra is installed and a photograph may need its
    # people found: the detector and the segmenter loaded (1.8 GiB resident, once a process) and
    # the segmenter's attention over its 1024 by 1024 input (1.6 GiB more at its peak). The
    # people models see the photograph at most 1333 pixels on its longer side: a fixed cost.
    "people": Cost(photo=0, result=0, model=0, fixed=3500 * 2**20),
}


@dataclass(frozen=True)
class Refusal:
    reason: Literal["photo", "result", "memory"]  # the photograph, or its result, is over the limit; or the memory
    message: str


def result_size(width: int, height: int, size: Size) -> tuple[int, int]:
    """The result's width and height: the photograph's, the longer side scaled, or the box."""
    if isinstance(size, tuple):
        return size
    fit = plan_fit(width, height, size, "center", False)
    return fit.width, fit.height


def output_size(request: Request, width: int, height: int) -> tuple[int, int]:
    """The size of what a request makes of a width x height photograph: its cut-out, or for an
    ID photo the standard's size at the DPI."""
    if request.id_photo is not None:
        from .idphoto.standards import parse_standard

        return parse_standard(request.id_photo).size_px(request.dpi)
    return result_size(width, height, request.size)


def sheet_pixels(request: Request) -> int:
    """The pixels of an ID photo's print sheet, when one is asked for."""
    if request.id_photo is None or request.sheet is None:
        return 0
    from .idphoto.standards import mm_to_px, parse_paper

    paper = parse_paper(request.sheet)
    return mm_to_px(paper[0], request.dpi) * mm_to_px(paper[1], request.dpi)


def model_size(request: Request, width: int, height: int) -> tuple[int, int]:
    """The model's input size: from the photograph for the cut-out; the box, in steps the
    bundled model accepts, for the class's own result."""
    if request.exact:
        return (nearest_step(request.size[0]), nearest_step(request.size[1])) if isinstance(request.size, tuple) \
            else TRAINED_SIZE
    return working_size(width, height)


def cost_path(request: Request) -> str:
    """Which of COSTS a request's cut-out is counted by (an ID photo's, whatever its background,
    by the cut-out's: bench/memory.py's id_photo rows)."""
    if request.exact:
        return "exact"
    if request.kind == "alpha" and not request.mask and request.id_photo is None:
        return "transparent"
    return "cutout"


def memory_need(request: Request, width: int, height: int) -> int:
    """The bytes that one cut-out of a width x height photograph adds at its peak."""
    cost = COSTS[cost_path(request)]
    out_w, out_h = output_size(request, width, height)
    # An empty picture has no working size; what reads it refuses it.
    model_w, model_h = model_size(request, width, height) if width > 0 and height > 0 else (0, 0)
    need = cost.photo * width * height + cost.result * (out_w * out_h + sheet_pixels(request)) \
        + cost.model * model_w * model_h + cost.fixed
    if request.refine_edges:
        extra = COSTS["refine_edges"]
        need += extra.result * out_w * out_h + extra.fixed
    if not request.exact and request.id_photo is None and people.available():
        need += COSTS["people"].fixed
    return int(need)


def box_need(request: Request) -> int:
    """What memory_need is at least, whatever the photograph: the part that a box fixes."""
    return memory_need(request, 1, 1) if isinstance(request.size, tuple) else 0


# -- refusals ---------------------------------------------------------------------------------


def gigabytes(size: float) -> str:
    return f"{size / 2**30:.1f} GiB"


def over_limit(what: str, pixels: int, max_pixels: int, limit_name: str) -> str:
    return f"{what} is {megapixels(pixels)}, more than the limit of {megapixels(max_pixels)} ({limit_name})"


def short_of_memory(what: str, need: int, have: int, workers: int = 1) -> str:
    each = f" in each of {workers} workers" if workers > 1 else ""
    return f"{what} would need about {gigabytes(need)} of memory{each}, and {gigabytes(have * 1.0)} is available"


def over_bound(what: str, need: int, bound: int, setting: str) -> str:
    """A refusal for a need over a fixed bound (the service's), which waiting would not mend."""
    return (f"{what} would need about {gigabytes(need)} of memory, more than the {gigabytes(bound)} this service "
            f"may use ({setting}): ask for a smaller size")


def photo_refusal(
    found: Header, request: Request, max_pixels: int | None, limit_name: str, *, memory: bool = True
) -> Refusal | None:
    """Why the photograph whose header is `found` cannot be cut out as asked, or None: it, or
    the result it would give, is over max_pixels (None: no limit), or (memory) it would need
    more memory than is available now."""
    size = f"{found.width} x {found.height}"
    if found.pixels <= 0:  # nothing to decode: what reads it refuses it (codec.ImageError)
        return None
    if max_pixels is not None and found.pixels > max_pixels:
        return Refusal("photo", over_limit(size, found.pixels, max_pixels, limit_name) +
                       f": a photograph that large needs a higher {limit_name}")
    decoder = decoder_pixel_limit()
    if found.pixels > decoder:  # OpenCV would refuse it, whatever max_pixels allows
        return Refusal("photo", over_limit(size, found.pixels, decoder, DECODER_LIMIT_VARIABLE) +
                       f": OpenCV decodes no larger in this process; set {DECODER_LIMIT_VARIABLE} higher before "
                       "it starts")
    out_w, out_h = output_size(request, found.width, found.height)
    if max_pixels is not None and out_w * out_h > max_pixels:
        return Refusal("result", f"the result would be {out_w} x {out_h}, {megapixels(out_w * out_h)}, more than "
                                 f"the limit of {megapixels(max_pixels)} ({limit_name}): ask for a smaller size")
    if memory:
        need = memory_need(request, found.width, found.height)
        have = available_memory()
        if have is not None and need > have:
            return Refusal("memory", short_of_memory(size, need, have) + "; ask for a smaller size, or free memory")
    return None


def duration_refusal(what: str, seconds: float | None, max_seconds: float | None, limit_name: str) -> str | None:
    """Why a clip of `seconds` is refused (longer than `max_seconds`; None: no limit, or its
    length not known), or None."""
    if max_seconds is None or seconds is None or seconds <= max_seconds:
        return None
    return f"{what}: {seconds:.1f} s long, over the limit of {max_seconds:g} s ({limit_name})"


def box_refusal(request: Request, what: str, max_pixels: int | None, limit_name: str, workers: int | None) -> str | None:
    """Why a box (a WxH size) is refused before any photograph is looked at, or None. what:
    how the front-end names it (--size 600x800); workers: the cut-outs that run at once on this
    machine (None: elsewhere, whose memory is not known here)."""
    if not isinstance(request.size, tuple):
        return None
    width, height = request.size
    if max_pixels is not None and width * height > max_pixels:
        return over_limit(what, width * height, max_pixels, limit_name)
    have = available_memory()
    need = box_need(request)
    if workers and have is not None and need * workers > have:
        fewer = " or fewer workers" if workers > 1 else ""
        return short_of_memory(what, need, have, workers) + f": ask for a smaller box{fewer}"
    return None


__all__ = ["COSTS", "DEFAULT_MAX_MEGAPIXELS", "DEFAULT_MAX_PIXELS", "LIMIT_OPTION", "Refusal", "TooLarge",
           "available_memory", "box_need", "box_refusal", "memory_need", "output_size", "over_bound", "photo_refusal",
           "pixel_limit", "result_size"]
