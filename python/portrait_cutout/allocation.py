"""Telling an allocation failure from the other errors of a run: see portrait_cutout.errors."""

from .errors import is_allocation_failure

__all__ = ["is_allocation_failure"]
