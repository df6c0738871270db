"""The public API: a Remover that loads the model once and cuts out one photograph per call."""

from __future__ import annotations

import os
from dataclasses import replace
import threading
from typing import TYPE_CHECKING, Any, NamedTuple, Protocol, Union, Unpack, overload

import cv2
import numpy as np
import numpy.typing as npt

from . import codec, limits, people
from .backends import TRAINED_SIZE, WORKING_PIXELS, Backend, load_backend, working_size
from .models.contract import MATTING
from .models.locate import Located, find, folder
from .codec import Buffer, ImageError, Photo
from .compose import Background, alpha8, composite, pad, plan_fit, resize, touches_bottom
from .headers import Header
from .errors import OptionError
from .grammar import show_background
from .request import UNSET, Dialect, Request, RemoveOptions, extensions_as, formats_as, missing_standard
from .suspect import Notice, SuspectCutout, check_strict, judge, subject_share

if TYPE_CHECKING:
    from PIL import Image as PillowModule

    from .idphoto import IdPhoto, IdPhotoOptions, IdPhotoReport
    from .idphoto.standards import StandardSpec
    from .video.convert import VideoReport


def _spell(name: str, value: Any = UNSET) -> str:
    if value is UNSET:
        return name
    shown = show_background(value) if isinstance(value, Background) else value
    return f"{name}={shown!r}"


# The API's words for its options in refusals: its keywords, as a caller writes them.
API = Dialect(_spell, "use a Remover with backend='onnxruntime' or 'auto' for it, or leave out exact=True",
              id_photo_elsewhere="call Remover.id_photo(image, standard) for one")

# A JPEG decoded at a reduced scale keeps at least this many pixels along each side for each
# one that the result or the model's input needs: a quarter's cut-out then differs from the
# whole decode's by 0.3 % of its pixels moved by more than 8 levels at most (bench/kernels.py).
REDUCED_MARGIN = 1.5
PathLike = Union[str, "os.PathLike[str]"]


def model_input(small: np.ndarray) -> np.ndarray:
    """A BGR 8-bit image at the working size as the bundled model's input: RGB, -1..1, 1 x 3 x H x W."""
    return MATTING.tensor(small)


class PillowImage(Protocol):
    """What the API uses of a Pillow image (PIL.Image.Image has it; arrays and bytes do not)."""

    def convert(self, mode: str) -> Any: ...
    def getexif(self) -> Any: ...


class Cutout(NamedTuple):
    image: np.ndarray  # BGR, BGRA when transparent, grey for a mask
    subject: float  # the share of the result that the subject covers (matte at 0.5 or more)
    notices: tuple[Notice, ...] = ()  # what a person should look at: no subject, several people, ...


class Remover:
    """Takes the background out of portrait photographs.

    Load once, call `remove` per photograph. One instance may be used from several threads at
    once: a call keeps nothing on the instance.

    `model`: an ONNX file, "hf:OWNER/REPO/FILE[@REVISION]" on the Hugging Face Hub, a name from
    the catalogue (portrait_cutout.models), or None for the default; found as
    portrait_cutout.models.find finds it, with `models` as the folder to look in first (else
    $PORTRAIT_CUTOUT_MODELS). A model that cannot be had, or is no matting model, raises
    ModelError here, before any photograph.
    """

    def __init__(
        self,
        model: PathLike | Located | None = None,
        *,
        models: PathLike | None = None,
        backend: str = "auto",
        threads: int | None = None,
        working_pixels: int = WORKING_PIXELS,
        max_pixels: int | None = limits.DEFAULT_MAX_PIXELS,
    ):
        self.model: Located = find(model, models, progress=True)
        self._models = os.fspath(models) if models else None
        self._contract = self.model.contract
        self._threads = threads
        self._asked_backend = backend
        self._backend: Backend = load_backend(self.model, backend, threads)
        self.working_pixels = working_pixels
        # Photographs and results of more pixels are refused, and so are those that would need more
        # memory than is available; None: neither.
        self.max_pixels = max_pixels
        self._exact: Any = None
        self._exact_lock = threading.Lock()
        self._local = threading.local()

    @property
    def backend(self) -> str:
        """The name of the inference backend in use."""
        return self._backend.name

    # -- the matte ---------------------------------------------------------------------------

    def _run(self, small: np.ndarray) -> np.ndarray:
        # Clipped here, not at full size: bilinear enlargement keeps values within 0..1.
        return np.clip(self._backend.run(self._contract.tensor(small)), 0.0, 1.0)

    def _small_matte(self, image: np.ndarray) -> np.ndarray:
        h, w = image.shape[:2]
        return self._run(resize(image, *self._working(w, h)))

    def warm_up(self) -> None:
        """A first run of the matting model at its trained size, about the size a cut-out works
        at, so that the first photograph does not pay for it. The matting model's alone: a black
        picture's matte leaves doubt about who is in it, and a cut-out of it would load the
        people models (seconds and 1.8 GiB; a worker that could not start where they cannot be
        had) for a worker that may only ever be given portraits."""
        self._small_matte(np.zeros((*TRAINED_SIZE, 3), np.uint8))

    def matte(self, image: Any) -> np.ndarray:
        """The subject's opacity at the photograph's size: float32, 0 to 1; with the people extra,
        everyone in the picture's (as a cut-out's with people="all")."""
        bgr = self._load(image, Request())
        small, _ = self._with_people(bgr, self._small_matte(bgr), False)
        alpha = cv2.resize(small, (bgr.shape[1], bgr.shape[0]), interpolation=cv2.INTER_LINEAR)
        return np.clip(alpha, 0.0, 1.0, out=alpha)

    # -- the cut-out -------------------------------------------------------------------------

    def cutout(self, image: np.ndarray, request: Request | None = None, /, **options: Unpack[RemoveOptions]) -> Cutout:
        """The cut-out of an 8-bit BGR array, and how much of it is subject."""
        Request.known("cutout", options)
        request = Request.of(request, **options)
        self.check(request, None, encoded=False)
        return self._cut(self._load(image, request), request)

    def _cut(self, image: np.ndarray, request: Request, full: tuple[int, int] | None = None,
             owned: bool = False, matte: np.ndarray | None = None) -> Cutout:
        """The result-first pipeline, on options already checked. `image` shows a photograph of
        `full` (width, height) pixels (None: its own size) at whatever size it has; `owned`: its
        pixels may be overwritten (the caller's never are); `matte`: the matte at the working
        size, made already (a video's frame, steadied), else the model makes it."""
        size, bg = request.size, request.cutout_background
        pixels = image.shape[0] * image.shape[1]
        w, h = full if full else (image.shape[1], image.shape[0])
        work = self._working(w, h)
        out = plan_fit(w, h, size, "center", False)  # the scaled size; the alignment only moves it
        # One area pass over a photograph larger than both the model's input and the result: the
        # smaller of the two is made from the larger.
        scaled: np.ndarray | None = None
        if matte is not None:
            small = matte
        elif work[0] * work[1] <= out.width * out.height < pixels:
            scaled = resize(image, out.width, out.height)
            small = self._run(resize(scaled, *work))
        elif out.width * out.height < work[0] * work[1] < pixels:
            shrunk = resize(image, *work)
            small = self._run(shrunk)
            scaled = resize(shrunk, out.width, out.height)
        else:
            small = self._run(resize(image, *work))
        found: tuple[Notice, ...] | None = None  # what the people found say, when they were looked for
        if matte is None:
            small, found = self._with_people(image, small, request.people == "largest")
        fit = plan_fit(w, h, size, request.align, size is not None and touches_bottom(small))
        # Scaled first, composited at the output size: the same result as compositing at full
        # size and scaling after, for a fraction of the work when the box is small.
        alpha = cv2.resize(small, (fit.width, fit.height), dst=self._alpha_buffer(fit.width, fit.height),
                           interpolation=cv2.INTER_LINEAR)
        # The subject as the result shows it and the photograph's own pixels hold it: shrunk, a
        # subject that the model saw in its enlarged view can vanish, and a picture of a few
        # pixels has none to show however far it is enlarged. (Enlarged, a matte keeps its share.)
        view = (fit.width, fit.height) if fit.width * fit.height <= w * h else (w, h)
        if view[0] * view[1] >= small.size:
            shown = small
        elif view == (fit.width, fit.height):
            shown = alpha
        else:
            shown = cv2.resize(small, view, interpolation=cv2.INTER_LINEAR)
        subject = subject_share(shown)
        notices = judge(small, subject, view[0] * view[1], blank=_blank(bg, request.mask), people=found)
        if request.mask:
            return Cutout(pad(alpha8(alpha), fit, None), subject, notices)
        if scaled is None:
            scaled = resize(image, fit.width, fit.height)
        if request.refine_edges:
            from .edges import refine_foreground

            scaled = refine_foreground(scaled, alpha)
        # In place, unless the pixels are still the caller's.
        target = scaled if owned or scaled is not image else None
        return Cutout(pad(composite(scaled, alpha, bg, out=target), fit, bg), subject, notices)

    def _with_people(self, image: np.ndarray, small: np.ndarray,
                     largest: bool) -> tuple[np.ndarray, tuple[Notice, ...] | None]:
        """The matte `small` of the photograph `image`, with everyone in it when the people
        extra is installed and the matte leaves doubt about who is there; and what the people
        found say (None: they were not looked for, or no one was found)."""
        if people.available() and people.needs_people(small):
            everyone = self._everyone(image, small, largest)
            if everyone is not None:
                return everyone
        return small, None

    def _everyone(self, image: np.ndarray, small: np.ndarray,
                  largest: bool) -> tuple[np.ndarray, tuple[Notice, ...]] | None:
        """The matte `small` with everyone in the photograph `image` given theirs, and what the
        people found say; None when no one is found (the matting model's own reading stands: a
        photograph of a product, a pet)."""
        # The folder the matting model and the face models are looked for in, the variable's as
        # well as the argument's: an offline install keeps all its models in one place.
        finder = people.finder(folder(self._models), self._threads)
        view = people_view(image)
        seen, work = (view.shape[1], view.shape[0]), (small.shape[1], small.shape[0])
        found = people.keep(people.boxes_at([(f.box, f.score) for f in finder.people(view)], view, work), largest,
                             small)
        if not found:
            return None
        missed = [i for i, person in enumerate(found) if not people.holds(small, person)]
        if missed:
            sx, sy = seen[0] / work[0], seen[1] / work[1]
            boxes = [(x0 * sx, y0 * sy, x1 * sx, y1 * sy) for x0, y0, x1, y1 in (found[i].box for i in missed)]
            for i, outline in zip(missed, finder.outlines(view, boxes, work)):
                found[i] = replace(found[i], outline=outline)
        merged = people.merge(small, found, largest)
        return merged, people.notices(merged, found)

    @overload
    def remove(self, image: Buffer, request: Request | None = None, /, **options: Unpack[RemoveOptions]) -> bytes: ...
    @overload
    def remove(
        self, image: np.ndarray | PathLike, request: Request | None = None, /, **options: Unpack[RemoveOptions]
    ) -> npt.NDArray[np.uint8]: ...
    @overload
    def remove(
        self, image: PillowImage, request: Request | None = None, /, **options: Unpack[RemoveOptions]
    ) -> PillowModule.Image: ...

    def remove(self, image: Any, request: Request | None = None, /, **options: Any) -> Any:
        """The cut-out of `image`, of the kind it was given.

        - encoded bytes: bytes, in the input's format unless `format` is given;
        - a NumPy array (OpenCV's blue-green-red order, as cv2.imread gives): an array;
        - a Pillow image: a Pillow image (RGB, RGBA when transparent, L for a mask), its EXIF
          orientation applied first;
        - a path: an array (use `remove_file` to write a file).

        The options are keywords (see portrait_cutout.request.Request), or a Request given
        after the image, which keywords then change. Options that cannot be honoured raise
        ValueError before the photograph is decoded. strict: a result with notices (see
        `cutout`) raises SuspectCutout instead.

        Bytes come back with the photograph's ICC profile and EXIF (upright, without its
        thumbnail) where the format keeps them (JPEG, PNG, WebP, TIFF), unless strip_metadata;
        arrays and Pillow images carry none.
        """
        Request.known("remove", options)
        request = Request.of(request, **options)
        if isinstance(image, (bytes, bytearray, memoryview)):
            photo = Photo(image)
            fmt = request.format or photo.format or "png"
            self.check(request, fmt)
            self._within_limits(photo.header, request)
            data, notices = self.render(photo, request, fmt)
            check_strict(notices, request.strict)
            return data
        self.check(request, None, encoded=False)
        if isinstance(image, (str, os.PathLike)):
            photo = Photo.read(image)
            self._within_limits(photo.header, request)
            cut = self._cut_photo(photo, request)
        else:
            cut = self._cut(self._load(image, request), request)
        check_strict(cut.notices, request.strict)
        if codec.is_pillow_image(image):
            return codec.to_pillow(cut.image)
        return cut.image

    def remove_file(
        self, source: PathLike, target: PathLike, request: Request | None = None, /, **options: Unpack[RemoveOptions]
    ) -> tuple[Notice, ...]:
        """Reads `source`, writes its cut-out to `target` in the format of its extension; returns
        the result's notices. strict: with notices, raises SuspectCutout and writes nothing.
        The file keeps the photograph's ICC profile and EXIF as `remove`'s bytes do."""
        Request.known("remove_file", options)
        request = Request.of(request, **options)
        fmt = request.target_format(target, API)
        self.check(request, fmt, extensions_as("write to a {} file"))
        photo = Photo.read(source)
        self._within_limits(photo.header, request)
        if request.exact and not request.strict:  # file to file, as the class does
            photo.check_damage()
            notices: tuple[Notice, ...] = self._exact_remover().write(os.fspath(source), os.fspath(target), request.size)
            return notices
        # Strict: by way of bytes, so that nothing reaches the target before the notices are known.
        data, notices = self.render(photo, request, fmt)
        check_strict(notices, request.strict)
        with open(target, "wb") as file:
            file.write(data)
        return notices

    def render(self, photo: Photo, request: Request, fmt: str) -> tuple[bytes, tuple[Notice, ...]]:
        """The cut-out of a photograph, encoded as `fmt`, and its notices (strict is the
        caller's); for callers that have made the checks (`check`, and the limits for the
        photograph)."""
        if request.exact:
            encoded: tuple[bytes, tuple[Notice, ...]] = self._exact_remover().convert(photo, fmt, request.size)
            return encoded
        cut = self._cut_photo(photo, request)
        kept = None if request.strip_metadata else photo.metadata
        return codec.encode(cut.image, fmt, request.quality, kept), cut.notices

    def _cut_photo(self, photo: Photo, request: Request) -> Cutout:
        """The cut-out of an encoded photograph: a JPEG much larger than the result is decoded
        at a half or a quarter of its size, and the decoded pixels are composited in place."""
        upright = codec.upright_size(photo.data) if request.size is not None else None
        reduce = self._reduction(*upright, request.size) if upright else 1
        return self._cut(photo.decode(reduce, self.max_pixels), request, upright if reduce > 1 else None, True)

    def _reduction(self, width: int, height: int, size: Any) -> int:
        """The JPEG decoder's reduction (4, 2 or 1) for a photograph of width by height cut out
        at `size`: the largest that leaves REDUCED_MARGIN times the pixels needed (the larger
        of the result and the model's input) along each side."""
        work = self._working(width, height)
        out = plan_fit(width, height, size, "center", False)
        need_w, need_h = max(work[0], out.width), max(work[1], out.height)
        for reduce in (4, 2):
            if -(-width // reduce) >= REDUCED_MARGIN * need_w and -(-height // reduce) >= REDUCED_MARGIN * need_h:
                return reduce
        return 1

    def _alpha_buffer(self, width: int, height: int) -> np.ndarray:
        """Room for the enlarged matte, kept for the thread's next calls (the largest so far):
        fresh memory costs its page faults on every call, some 12 ms at 12 MP on a quiet machine
        and 50 to 70 on a busy one, more than the enlargement's own work. The matte never
        leaves the call."""
        room = getattr(self._local, "alpha", None)
        if room is None or room.size < width * height:
            room = self._local.alpha = np.empty(width * height, np.float32)
        return room[: width * height].reshape(height, width)

    # -- ID photos (the work is in .idphoto) ----------------------------------------------------

    def id_photo(self, image: Any, standard: "StandardSpec", **options: Unpack["IdPhotoOptions"]) -> "IdPhoto":
        """The ID photo of `image` to `standard` (a preset such as "eu", "us", or "35x45mm",
        "2x2in"), of the kind it was given, and its report; see portrait_cutout.idphoto.

        The options are Request's (dpi, background, max_kb, sheet, sheet_margin, sheet_format,
        strict, format), refused as the command and the service refuse them (OptionError) before
        the photograph is decoded; the photograph is held to max_pixels as a cut-out is. Bytes come back as a JPEG or a PNG
        with the DPI written: `format`, else PNG for a transparent background and JPEG for any
        other, whatever the input's format."""
        request = _id_photo_request("id_photo", standard, options)
        if isinstance(image, (bytes, bytearray, memoryview)):
            photo = Photo(image)
            fmt = request.id_photo_format()
            self.check(request, fmt, id_photo=True)
            self._within_limits(photo.header, request)
            return self.render_id_photo(photo, request, fmt)
        self.check(request, None, encoded=False, id_photo=True)
        from .idphoto import IdPhoto

        result, report, sheet = self._id_photo_images(self._load(image, request), request)
        if codec.is_pillow_image(image):
            return IdPhoto(codec.to_pillow(result), report, None if sheet is None else codec.to_pillow(sheet))
        return IdPhoto(result, report, sheet)

    def id_photo_file(self, source: PathLike, target: PathLike, standard: "StandardSpec", *,
                      sheet_target: PathLike | None = None, **options: Unpack["IdPhotoOptions"]) -> "IdPhotoReport":
        """Writes the ID photo of `source` to `target` (JPEG or PNG, by its extension) and, with
        `sheet`, the print sheet to `sheet_target` (default: beside `target`, named ...-sheet)."""
        from .idphoto.pipeline import sheet_beside

        request = _id_photo_request("id_photo_file", standard, options)
        fmt = request.target_format(target, API)
        self.check(request, fmt, extensions_as("write to a {} file"), id_photo=True)
        if sheet_target is not None:
            if request.sheet is None:
                raise OptionError("sheet_target needs a sheet size (sheet='4x6in')")
            request = _with_sheet_target(request, sheet_target)
        photo = Photo.read(source)
        self._within_limits(photo.header, request)
        made = self.render_id_photo(photo, request, fmt)
        with open(target, "wb") as file:
            file.write(made.image)
        if made.sheet is not None:
            with open(sheet_target if sheet_target is not None else sheet_beside(target, request.sheet_format),
                      "wb") as file:
                file.write(made.sheet)
        return made.report

    def render_id_photo(self, photo: Photo, request: Request, fmt: str) -> "IdPhoto":
        """The ID photo of a photograph as `fmt` bytes (and its sheet, when asked for), for
        callers that have made the checks (`check` with id_photo=True, and the limits). Both
        keep the photograph's ICC profile unless strip_metadata (its EXIF would give another
        resolution than the DPI written)."""
        from .idphoto.pipeline import encoded, file_limits

        result, report, sheet = self._id_photo_images(photo.decode(max_pixels=self.max_pixels), request)
        profile = None if request.strip_metadata else photo.metadata.icc_profile
        min_kb, max_kb = file_limits(request.id_photo, request.max_kb)
        return encoded(result, report, sheet, fmt, max_kb, profile, request.sheet_format, min_kb)

    def _id_photo_images(self, image: np.ndarray, request: Request) -> tuple[np.ndarray, "IdPhotoReport", Any]:
        from .idphoto.pipeline import face_model, made

        return made(image, request.id_photo, self._run, self._working, dpi=request.dpi,
                    background=request.id_photo_background, strict=request.strict, paper=request.sheet,
                    faces=face_model(self._models), sheet_margin=request.sheet_margin)

    def _working(self, width: int, height: int) -> tuple[int, int]:
        return self._contract.working_size(width, height, self.working_pixels)

    # -- video -------------------------------------------------------------------------------

    def remove_video(self, source: PathLike, target: PathLike, request: Request | None = None, /, *,
                     max_duration: float | None = None, jobs: int | None = None,
                     on_progress: Any = None, **options: Unpack[RemoveOptions]) -> "VideoReport":
        """The clip at `source` cut out into `target`, whose name gives the container (.webm:
        VP9, with alpha when transparent; .mov: ProRes 4444 when transparent, else H.264; .mp4:
        H.264, no transparency), with the options of a photograph that mean something for a
        video. Its sound is copied (or re-encoded where the container cannot take it) and each
        frame's time kept. `max_duration`: longer clips are refused (seconds; None: any);
        `jobs`: frames in flight (None: from the cores and this Remover's threads: a
        Remover(threads=1, backend="onnxruntime") runs one frame on each core);
        `on_progress(Progress)`: called after each frame. Nothing is left at the target unless
        the whole clip was written. Needs the video extra (PyAV)."""
        from .video.convert import convert

        Request.known("remove_video", options)
        request = Request.of(request, **options)
        problem = request.refusal(API, None, encoded=True, backend=self._asked_backend, video=True)
        if problem:
            raise OptionError(problem)
        return convert(self, os.fspath(source), os.fspath(target), request, max_pixels=self.max_pixels,
                       max_duration=max_duration, limit_option="the Remover's max_pixels",
                       duration_option="max_duration", jobs=jobs, on_progress=on_progress)

    # -- checks ------------------------------------------------------------------------------

    def check(self, request: Request, fmt: str | None, choose_format: Any = None, *, encoded: bool = True,
              id_photo: bool = False) -> None:
        """OptionError when the options cannot go together, or not in `fmt` (None: not encoded);
        id_photo: for an ID photo (remove and cutout make none)."""
        problem = request.refusal(API, fmt, choose_format or formats_as("give format={!r}"), encoded=encoded,
                                  backend=self._asked_backend, id_photos=id_photo)
        if problem:
            raise OptionError(problem)

    def _within_limits(self, found: Header | None, request: Request) -> None:
        if found is not None:
            # As the command: no limit, no memory check either.
            refusal = limits.photo_refusal(found, request, self.max_pixels, "the Remover's max_pixels",
                                           memory=self.max_pixels is not None)
            if refusal:
                raise limits.TooLarge(refusal.message)

    def _load(self, image: Any, request: Request) -> np.ndarray:
        """8-bit BGR, within the limits."""
        if isinstance(image, np.ndarray):
            if image.ndim in (2, 3):
                self._within_limits(Header(image.shape[1], image.shape[0]), request)
            return codec.from_array(image)
        if codec.is_pillow_image(image):
            self._within_limits(Header(*image.size), request)
            return codec.from_pillow(image)
        if isinstance(image, (str, os.PathLike)):
            photo = Photo.read(image)
        elif isinstance(image, (bytes, bytearray, memoryview)):
            photo = Photo(image)
        else:
            raise TypeError(f"expected a path, bytes, a NumPy array or a Pillow image, got {type(image).__name__}")
        self._within_limits(photo.header, request)
        return photo.decode(max_pixels=self.max_pixels)

    def _exact_remover(self) -> Any:
        with self._exact_lock:
            if self._exact is None:
                from .exact import ExactRemover

                self._exact = ExactRemover(self.model, self._threads)
            return self._exact


# The detector scales a photograph to at most 1333 pixels on its longer side and the segmenter to
# 1024: they are given a copy of that size, not a 24-megapixel original.
PEOPLE_VIEW = 1333


def people_view(image: np.ndarray) -> np.ndarray:
    """The photograph as the people models take it: RGB, at most PEOPLE_VIEW on its longer side."""
    h, w = image.shape[:2]
    scale = PEOPLE_VIEW / max(h, w)
    if scale < 1:
        image = resize(image, max(1, round(w * scale)), max(1, round(h * scale)))
    return cv2.cvtColor(image, cv2.COLOR_BGR2RGB)


def _blank(bg: Background, mask: bool) -> str:
    """What a result without a subject would be."""
    if mask:
        return "would be all black"
    if bg.transparent:
        return "would be all transparent"
    return "would be all white" if bg.colour == (255, 255, 255) else "would be all background"


def _with_sheet_target(request: Request, sheet_target: PathLike) -> Request:
    """The request with the sheet's format that `sheet_target`'s name gives (.pdf, .jpg or
    .png); OptionError for another, or one that disagrees with sheet_format."""
    from .grammar import SHEET_FORMATS, check_sheet_format

    extension = os.path.splitext(os.fspath(sheet_target))[1]
    try:
        named = check_sheet_format(extension) if extension else None
    except ValueError:
        named = None
    if named is None:
        raise OptionError(f"sheet_target {os.fspath(sheet_target)!r}: name the sheet "
                          f"{', '.join('.' + f for f in SHEET_FORMATS)}")
    if request.sheet_format is not None and request.sheet_format != named:
        raise OptionError(f"sheet_format={request.sheet_format!r} disagrees with the name {os.fspath(sheet_target)!r}: "
                          f"end the name with .{request.sheet_format}, or leave out sheet_format")
    return replace(request, sheet_format=named)


def _id_photo_request(called: str, standard: Any, options: dict[str, Any]) -> Request:
    """Remover.id_photo's keywords as a Request, whose rules refuse those that make no ID photo
    (size, mask, ...): background None (or left out) is the standard's own, as a background
    not given is to the command and the service; any colour given, white too, wins."""
    from .idphoto.pipeline import IdPhotoOptions

    Request.known(called, options, list(IdPhotoOptions.__annotations__))
    given = {name: value for name, value in options.items() if not (name == "background" and value is None)}
    if standard is None or (isinstance(standard, str) and not standard.strip()):
        raise OptionError(missing_standard(str))
    return Request(id_photo=standard, **given)


__all__ = ["API", "Cutout", "Notice", "Remover", "ImageError", "Request", "SuspectCutout", "working_size"]

