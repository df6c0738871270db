"""Everyone in the picture: the people in a photograph found first, then each given a matte
where they stand, merged into the photograph's own (merge), with the models that find and
outline them (models, the people extra)."""

from .models import DETECTOR, SEGMENTER, Finder, available, finder
from .merge import Person, boxes_at, focus, holds, keep, merge, needs_people, notices

__all__ = ["DETECTOR", "SEGMENTER", "Finder", "Person", "available", "boxes_at", "finder", "focus", "holds", "keep", "merge",
           "needs_people", "notices"]
