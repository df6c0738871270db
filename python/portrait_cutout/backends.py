"""Inference backends: the matting model behind one small interface, whatever runs it."""

from __future__ import annotations

import glob
import hashlib
import importlib.util
import os
import sys
import threading
from collections.abc import Callable
from typing import Any, Protocol

import numpy as np

from .errors import CutoutError, install_hint, is_allocation_failure
from .models.contract import MATTING, Contract, ModelError
from .models.locate import Located, find
from .runtime import signalstack
from .runtime.resources import available_cores

MODEL_STEP = MATTING.step  # the bundled network runs only at widths and heights that are multiples of 32
TRAINED_SIZE = (512, 512)  # the size it was trained at: the class's default working size, and about the area the cut-out works at


WORKING_PIXELS = TRAINED_SIZE[0] * TRAINED_SIZE[1]


def nearest_step(side: float) -> int:
    """The multiple of MODEL_STEP nearest to `side`, at least one step."""
    return MATTING.nearest(side)


def working_size(width: int, height: int, pixels: int = WORKING_PIXELS) -> tuple[int, int]:
    """The bundled model's input size for a photograph: its proportions kept, about `pixels` in
    area, both sides multiples of MODEL_STEP (another model's: its contract's working_size)."""
    return MATTING.working_size(width, height, pixels)


# Compiled OpenVINO models are kept here between processes (about 26 MB each: one per working
# size, thread count and OpenVINO version; and the model at each working size, as much again),
# the oldest removed beyond the limit.
CACHE_VARIABLE = "PORTRAIT_CUTOUT_OPENVINO_CACHE"  # a folder, or "off"
CACHE_LIMIT = 512 * 1024 * 1024


def user_cache_folder() -> str:
    """The user's cache folder: $XDG_CACHE_HOME or ~/.cache (Library/Caches on macOS,
    %LOCALAPPDATA% on Windows)."""
    if os.name == "nt" and os.environ.get("LOCALAPPDATA"):
        return os.environ["LOCALAPPDATA"]
    if sys.platform == "darwin":
        return os.path.join(os.path.expanduser("~"), "Library", "Caches")
    return os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")


def openvino_cache(setting: str | None = None) -> str | None:
    """The folder for OpenVINO's compiled models: `setting` (or else $PORTRAIT_CUTOUT_OPENVINO_CACHE)
    when it names one, None when it says "off", else portrait-cutout/openvino in the user's
    cache folder. None too when the folder cannot be made."""
    if setting is None:
        setting = os.environ.get(CACHE_VARIABLE)
    if setting is not None and setting.strip().lower() in ("", "0", "off", "no", "false", "none"):
        return None
    folder = setting or os.path.join(user_cache_folder(), "portrait-cutout", "openvino")
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError:
        return None
    return folder


def trim_cache(folder: str, limit: int = CACHE_LIMIT) -> None:
    """Removes the oldest files of `folder` until the rest take at most `limit` bytes. Several
    processes may trim at once: a file already gone is no matter."""
    entries = []
    with os.scandir(folder) as found:
        for entry in found:
            try:
                if entry.is_file():
                    info = entry.stat()
                    entries.append((info.st_mtime, info.st_size, entry.path))
            except OSError:
                continue
    total = sum(size for _, size, _ in entries)
    for _, size, path in sorted(entries):
        if total <= limit:
            break
        try:
            os.remove(path)
        except OSError:
            pass
        total -= size


class Backend(Protocol):
    """Runs the model on one input made as its contract says (portrait_cutout.models.contract;
    the bundled model's: 1 x 3 x H x W, float32, red-green-blue, -1..1) and returns the matte
    (H' x W', float32, nominally 0..1). Safe to call from several threads."""

    name: str

    def run(self, tensor: np.ndarray) -> np.ndarray: ...


def onnxruntime_session(model: str, threads: int | None, log_severity: int = 3) -> Any:
    """An ONNX Runtime session on the CPU with `threads` intra-op threads (None: its default)."""
    import onnxruntime as rt  # type: ignore[import-untyped]

    options = rt.SessionOptions()
    options.log_severity_level = log_severity
    if threads:
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        if threads < available_cores():
            # Idle threads that spin for work would take the cores of other workers.
            options.add_session_config_entry("session.intra_op.allow_spinning", "0")
    return rt.InferenceSession(model, sess_options=options, providers=["CPUExecutionProvider"])


class OnnxRuntimeBackend:
    name = "onnxruntime"

    def __init__(self, model: str, threads: int | None = None, contract: Contract = MATTING):
        self._session = onnxruntime_session(model, threads)
        self._contract = contract
        self._input = contract.input or self._session.get_inputs()[0].name
        self._output = contract.output or self._session.get_outputs()[0].name

    def run(self, tensor: np.ndarray) -> np.ndarray:
        return self._contract.matte(self._session.run([self._output], {self._input: tensor})[0])


class OpenVinoBackend:
    """OpenVINO reading the same ONNX file.

    The network runs 7 to 18 % faster compiled for one input shape than for any shape, and
    compiling takes about as long either way (some 0.9 s), so the first working sizes met (a
    camera's landscape and portrait) get a model compiled for them. Each costs some 120 MiB,
    so any further size (a server fed photographs of every proportion) shares one compiled for
    any shape.

    Compiled models are kept in `cache` (a folder, "off", or None for $PORTRAIT_CUTOUT_OPENVINO_CACHE
    or the user's cache folder): a later process loads one in about half the time compiling takes.
    The model at each fixed shape is kept there too, in OpenVINO's own format, so that a later
    process compiles that file, which OpenVINO finds in its cache without reading it: reading and
    converting the ONNX file is spared (0.3 s of each worker's start).
    """

    name = "openvino"
    STATIC_SHAPES = 2

    def __init__(self, model: str, threads: int | None = None, contract: Contract = MATTING, cache: str | None = None):
        import openvino as ov  # type: ignore[import-not-found,unused-ignore]

        self._ov = ov
        self._core = ov.Core()
        self._source = model
        self._contract = contract
        self._input, self._output = contract.input, contract.output
        self._config: dict[str, object] = {
            # Pinned threads would make several worker processes fight over the same cores.
            "ENABLE_CPU_PINNING": False,
            "PERFORMANCE_HINT": "LATENCY",
            "NUM_STREAMS": 1,
            # Full precision even where the processor offers bf16: the matte's edges need it.
            "INFERENCE_PRECISION_HINT": "f32",
        }
        if threads:
            self._config["INFERENCE_NUM_THREADS"] = threads
        self.cache = openvino_cache(cache)
        if self.cache:
            trim_cache(self.cache)
        self._kept = self._kept_name(model) if self.cache else None
        self._model: Any = None
        if self._kept is None or not glob.glob(glob.escape(self._kept) + "-*.xml"):
            self._read()  # and so a file that is no model is refused here
        self._compiled: dict[tuple[int, ...], Any] = {}
        self._dynamic: Any = None
        self._lock = threading.Lock()
        self._local = threading.local()  # an infer request per thread and compiled model

    def _read(self) -> Any:
        if self._model is None:
            from openvino.frontend import FrontEndManager  # type: ignore[import-not-found,unused-ignore]

            # The ONNX reader alone: left to guess from the name, OpenVINO tries every format it
            # knows on a file that is not a model, and some print their complaints.
            onnx = FrontEndManager().load_by_framework("onnx")
            try:
                self._model = onnx.convert(onnx.load(self._source))
            except Exception as error:
                lines = [line for line in str(error).splitlines() if line.strip()]
                raise ValueError(f"{self._source}: {lines[-1] if lines else 'not an ONNX model'}") from None
        return self._model

    def _kept_name(self, model: str) -> str | None:
        """The start of the kept files' names for this model file: it as it is now (its path,
        size and time of change, as Python's own compiled files go by) and this OpenVINO."""
        try:
            info = os.stat(model)
        except OSError:
            return None  # refused by the read
        identity = f"{os.path.realpath(model)}\0{info.st_size}\0{info.st_mtime_ns}\0{self._ov.get_version()}"
        digest = hashlib.blake2b(identity.encode("utf-8", "surrogateescape"), digest_size=12).hexdigest()
        assert self.cache is not None
        return os.path.join(self.cache, f"model-{digest}")

    def _compiled_for(self, shape: tuple[int, ...]) -> Any:
        compiled = self._compiled.get(shape)
        if compiled is not None:
            return compiled
        with self._lock:
            compiled = self._compiled.get(shape)
            if compiled is None:
                if len(self._compiled) < self.STATIC_SHAPES:
                    compiled = self._compile_static(shape)
                else:
                    if self._dynamic is None:
                        self._dynamic = self._compile(self._read())
                    compiled = self._dynamic
                self._compiled[shape] = compiled
            return compiled

    def _compile_static(self, shape: tuple[int, ...]) -> Any:
        kept = f"{self._kept}-{'x'.join(map(str, shape))}.xml" if self._kept else None
        if kept is not None and os.path.exists(kept):
            try:
                return self._compile(kept)
            except RuntimeError:  # a kept file cut short, or trimmed meanwhile: made again
                pass
        static = self._read().clone()
        static.reshape(list(shape))
        if kept is not None and self._keep(static, kept):
            try:
                return self._compile(kept)
            except RuntimeError:
                pass
        return self._compile(static)

    def _keep(self, model: Any, kept: str) -> bool:
        """`model` saved as `kept` (and its .bin beside it), each file whole or not at all:
        written under a name of this process's and renamed, the .bin first. Several processes
        that start together each write the same files."""
        partial = f"{kept[:-4]}.{os.getpid()}-{threading.get_ident()}.partial"
        try:
            self._ov.save_model(model, partial + ".xml", compress_to_fp16=False)
            os.replace(partial + ".bin", kept[:-4] + ".bin")
            os.replace(partial + ".xml", kept)
            return True
        except (OSError, RuntimeError):  # a full or read-only cache folder: the model is compiled as it is
            for leftover in (partial + ".xml", partial + ".bin"):
                try:
                    os.remove(leftover)
                except OSError:
                    pass
            return False

    def _compile(self, model: Any) -> Any:
        """`model` (a model, or the path of a kept one) compiled, through the cache when there is one."""
        with signalstack.kept():
            return self._compile_kept(model)

    def _compile_kept(self, model: Any) -> Any:
        if self.cache:
            try:
                return self._core.compile_model(model, "CPU", {**self._config, "CACHE_DIR": self.cache})
            except RuntimeError:
                if isinstance(model, str):
                    raise  # the kept file: the caller compiles the model itself instead
                self.cache = None  # a cache folder that cannot be written: compiled without it
        return self._core.compile_model(model, "CPU", self._config)

    def run(self, tensor: np.ndarray) -> np.ndarray:
        compiled = self._compiled_for(tuple(tensor.shape))
        requests = getattr(self._local, "requests", None)
        if requests is None:
            requests = self._local.requests = {}
        # The thread's signal stack kept from OpenVINO's own: see portrait_cutout.runtime.signalstack.
        with signalstack.kept():
            request = requests.get(id(compiled))
            if request is None:
                request = requests[id(compiled)] = compiled.create_infer_request()
            request.infer({self._input if self._input else 0: tensor})
            output = request.get_tensor(self._output) if self._output else request.get_output_tensor(0)
        # The request reuses its output buffer on the next call.
        return np.array(self._contract.matte(output.data), copy=True)


# Fastest first, as measured on the bundled model (bench/throughput.py): OpenVINO is ahead both
# as one process with every core and as one single-threaded process per core.
BACKENDS: dict[str, Callable[[str, int | None, Contract], Backend]] = {
    "openvino": OpenVinoBackend,
    "onnxruntime": OnnxRuntimeBackend,
}
BACKEND_MODULES = {"openvino": "openvino", "onnxruntime": "onnxruntime"}
# What --backend takes, on the command's command line and the service's.
BACKEND_CHOICES = ("auto", *BACKENDS)
BACKEND_HELP = "inference backend (default auto: OpenVINO when it is installed, else ONNX Runtime)"


def installed_backends() -> list[str]:
    """The backends whose package is installed, fastest first."""
    return [name for name in BACKENDS if importlib.util.find_spec(BACKEND_MODULES[name]) is not None]


def resolve_backend(backend: str = "auto") -> str:
    """The backend that `backend` names: "auto" is $PORTRAIT_CUTOUT_BACKEND when set, else the
    fastest one installed."""
    if backend != "auto":
        return backend
    if os.environ.get("PORTRAIT_CUTOUT_BACKEND"):
        return os.environ["PORTRAIT_CUTOUT_BACKEND"]
    installed = installed_backends()
    if not installed:
        raise ValueError("no inference backend is installed (onnxruntime or openvino)")
    return installed[0]


def not_installed(backend: str) -> str:
    """That `backend` is not installed, and how to install it."""
    # ONNX Runtime is a dependency of the package, OpenVINO its extra.
    how = install_hint("openvino") if backend == "openvino" else "pip install onnxruntime"
    return f"the {backend} backend is not installed ({how})"


def default_model() -> str:
    """The default matting model's file, found as portrait_cutout.models.find finds it."""
    return find().path


def load_backend(model: str | os.PathLike[str] | Located | None = None, backend: str = "auto",
                 threads: int | None = None) -> Backend:
    """The model (found as portrait_cutout.models.find finds it) loaded into `backend` ("auto":
    the fastest one installed), fed as its contract says."""
    located = find(model)
    backend = resolve_backend(backend)
    installed = installed_backends()
    if backend not in BACKENDS:
        raise ValueError(f"unknown backend {backend!r}; installed: {', '.join(installed)}")
    if backend not in installed:
        raise ValueError(f"{not_installed(backend)}; installed: {', '.join(installed)}")
    try:
        return BACKENDS[backend](located.path, threads, located.contract)
    except Exception as error:
        if is_allocation_failure(error) or isinstance(error, CutoutError):
            raise
        lines = [line for line in str(error).splitlines() if line.strip()]
        raise ModelError(f"{located.path}: {backend} cannot load it ({lines[-1] if lines else type(error).__name__})") from error
