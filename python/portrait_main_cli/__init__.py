"""portrait-main: takes the background out of folders of portrait photographs.

The command runs VantelPortraitMain over many files, in worker processes when asked, with
progress, per-file error reports and atomic writes.
"""

from .cli import main

__all__ = ["main"]
