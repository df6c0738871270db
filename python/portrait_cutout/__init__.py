"""portrait_cutout: the background taken out of portrait photographs, for the result.

    from portrait_cutout import Remover
    remover = Remover()                       # loads the bundled model once
    remover.remove_file("in.jpg", "out.png", size=(600, 800), background="transparent")
"""

import sys as _sys

from . import headers as _headers

_headers.bound_decoder()  # before OpenCV loads, which reads its cap on a decoded image's pixels once

from .runtime import signals as _signals  # noqa: E402

_command = _signals.the_command()
if _command:  # before the libraries below load: see portrait_cutout.runtime.signals
    _signals.catch()
    _signals.checkpoint("importing")
    from .runtime import workerstart as _workerstart

    _workerstart.start_early(_sys.argv[1:])

from .backends import installed_backends, working_size  # noqa: E402
from .compose import Background, parse_background  # noqa: E402
from .codec import ImageError  # noqa: E402
from .commandline import version  # noqa: E402
from .limits import TooLarge  # noqa: E402
from .remover import Cutout, Remover  # noqa: E402
from .request import Request  # noqa: E402
from .suspect import Notice, SuspectCutout  # noqa: E402

if _command:
    _workerstart.imports_done()


__all__ = [
    "Cutout", "Remover", "Request", "ImageError", "TooLarge", "Notice", "SuspectCutout", "Background",
    "parse_background", "installed_backends", "working_size", "version",
]
