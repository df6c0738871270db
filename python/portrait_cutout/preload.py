"""Imported by the fork server of the pools' worker processes (runtime.workerstart.worker_context),
which it starts with SIGINT and SIGTERM blocked: from here on it ignores both, and so do the
workers it forks from the first instruction on (its children take back the handlers it had once
its imports were done). Its imports are the package's own (numpy, OpenCV) and the modules of the
workers' entry points, the command's pool's and the service's, which each forked worker would
otherwise import itself (0.1 s of its start); none of them starts a thread."""

from .batch import local  # noqa: F401
from .runtime.signals import shield_this_process
from .server import worker  # noqa: F401

shield_this_process()
