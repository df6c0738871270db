"""Inference backends: the matting model behind one small interface, whatever runs it."""

from __future__ import annotations

import os
from typing import Protocol

import numpy as np

MODEL_STEP = 32  # the bundled network runs only at widths and heights that are multiples of 32


def default_model() -> str:
    """The bundled modnet.onnx, installed beside the portrait_main extension module."""
    import portrait_main

    return os.path.join(os.path.dirname(os.path.abspath(portrait_main.__file__)), "modnet.onnx")


def available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


class Backend(Protocol):
    """Runs the model on one normalised image (1 x 3 x H x W, float32, red-green-blue, -1..1)
    and returns the matte (H' x W', float32, nominally 0..1). Safe to call from several threads."""

    name: str

    def run(self, tensor: np.ndarray) -> np.ndarray: ...


class OnnxRuntimeBackend:
    name = "onnxruntime"

    def __init__(self, model: str, threads: int | None = None):
        import onnxruntime as rt  # type: ignore[import-untyped]

        options = rt.SessionOptions()
        options.log_severity_level = 3
        if threads:
            options.intra_op_num_threads = threads
            options.inter_op_num_threads = 1
            if threads < available_cores():
                # Idle threads that spin for work would take the cores of other workers.
                options.add_session_config_entry("session.intra_op.allow_spinning", "0")
        self._session = rt.InferenceSession(model, sess_options=options, providers=["CPUExecutionProvider"])

    def run(self, tensor: np.ndarray) -> np.ndarray:
        return self._session.run(["output"], {"input": tensor})[0][0, 0]


BACKENDS = {"onnxruntime": OnnxRuntimeBackend}


def installed_backends() -> list[str]:
    return list(BACKENDS)


def load_backend(model: str | os.PathLike[str] | None = None, backend: str = "auto", threads: int | None = None) -> Backend:
    """The model loaded into `backend` ("auto": the fastest one installed)."""
    path = os.fspath(model) if model else default_model()
    if backend == "auto":
        backend = installed_backends()[0]
    try:
        factory = BACKENDS[backend]
    except KeyError:
        raise ValueError(f"unknown backend {backend!r}; installed: {', '.join(installed_backends())}") from None
    return factory(path, threads)
