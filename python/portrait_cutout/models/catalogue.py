"""The models the product knows, as data: each one's name, purpose, licence, file, size,
SHA-256, where a model hub serves it, and its tensor contract."""

from __future__ import annotations

from dataclasses import dataclass

from .contract import MATTING, Contract

MATTING_PURPOSE = "portrait matting"
FACE_DETECTION = "face detection"
FACE_LANDMARKS = "face landmarks"


@dataclass(frozen=True)
class Hub:
    """A file on the Hugging Face Hub."""

    repo: str  # OWNER/NAME
    file: str  # its path in the repository
    revision: str = "main"

    def reference(self) -> str:
        at = "" if self.revision == "main" else f"@{self.revision}"
        return f"hf:{self.repo}/{self.file}{at}"


@dataclass(frozen=True)
class Model:
    name: str
    purpose: str
    file: str  # its name in a models folder, and beside the package
    licence: str
    size: int  # bytes
    sha256: str
    contract: Contract
    origin: str  # where the copy whose checksum this is comes from
    hub: Hub | None = None  # None: no hub is known to serve this very file
    # Where a source install puts it: "module" beside the extension module (where the class's
    # default model is), "package" in portrait_cutout/idphoto/models.
    installed: str = "module"


MODELS: tuple[Model, ...] = (
    Model(
        name="modnet",
        purpose=MATTING_PURPOSE,
        file="modnet.onnx",
        licence="Apache-2.0",
        size=25_888_640,
        sha256="07c308cf0fc7e6e8b2065a12ed7fc07e1de8febb7dc7839d7b7f15dd66584df9",
        contract=MATTING,
        origin="MODNet (Ke et al., AAAI 2022), photographic portrait matting, exported to ONNX (opset 11)",
    ),
    Model(
        name="face-detection-short",
        purpose=FACE_DETECTION,
        file="face_detection_short_range.tflite",
        licence="Apache-2.0",
        size=229_032,
        sha256="3bc182eb9f33925d9e58b5c8d59308a760f4adea8f282370e428c51212c26633",
        # OpenCV feeds TensorFlow Lite models as N x C x H x W.
        contract=Contract(size=(128, 128), step=1, activation="sigmoid"),
        origin="MediaPipe's BlazeFace short-range face detector",
        installed="package",
    ),
    Model(
        name="face-detection-full",
        purpose=FACE_DETECTION,
        file="face_detection_full_range.tflite",
        licence="Apache-2.0",
        size=1_083_984,
        sha256="99bf9494d84f50acc6617d89873f71bf6635a841ea699c17cb3377f9507cfec3",
        contract=Contract(size=(192, 192), step=1, activation="sigmoid"),
        origin="MediaPipe's BlazeFace full-range face detector",
        installed="package",
    ),
    Model(
        name="face-landmarks",
        purpose=FACE_LANDMARKS,
        file="face_landmark.tflite",
        licence="Apache-2.0",
        size=2_439_440,
        sha256="2efcb4f4de43c7614b80a3cc3e8a37354b3b3b40f75cce20f6f38f0f25d65493",
        contract=Contract(size=(192, 192), step=1, mean=(0.0, 0.0, 0.0), std=(1.0, 1.0, 1.0), activation="sigmoid"),
        origin="MediaPipe's 468-point face mesh",
        installed="package",
    ),
)

CATALOGUE: dict[str, Model] = {model.name: model for model in MODELS}
DEFAULT = "modnet"  # the matting model used when none is named
FACE_MODELS = ("face-detection-short", "face-detection-full", "face-landmarks")  # what an ID photo needs

__all__ = ["CATALOGUE", "DEFAULT", "FACE_DETECTION", "FACE_MODELS", "FACE_LANDMARKS", "MATTING_PURPOSE", "MODELS", "Hub", "Model"]
