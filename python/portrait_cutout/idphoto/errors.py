"""What an ID photo can be refused for, or noted for."""

from __future__ import annotations

# The cut-out's own Notice: one type for whatever a caller is told to look at. An ID photo is
# made anyway unless `strict` is given; its notices' kinds are NOTICE_KINDS.
from ..errors import CutoutError
from ..suspect import Notice


# The kinds of notice, each with what it means.
NOTICE_KINDS = {
    "crown-cut": "the photograph cuts off the top of the head; the crown is estimated",
    "crown-unclear": "the matte shows no head above the eyes; the crown is estimated",
    "too-small": "the face is enlarged more than twice to reach the standard's head height",
    "placement": "the head's proportions do not let the eye line and the top margin both meet the standard",
    # The appearance checks (checks.py), each against the standard's limit (appearance.py).
    "mouth-open": "the lips are apart more than the standard allows",
    "teeth-showing": "teeth show, where the standard wants a neutral expression",
    "eyes-closed": "the eyes are closed or almost",
    "gaze": "the eyes look away from the camera",
    "not-frontal": "the face is turned (yaw) or tilted up or down (pitch) beyond the standard's limit",
    "head-tilted": "the head leans to one side (roll) beyond the standard's limit, before it was levelled",
    "uneven-light": "one side of the face is lit more brightly than the other",
    "glare": "glare or a hot spot in the eyes' region (glasses, a flash)",
    "background-shadow": "the background beside the head is darker on one side: a shadow",
    "exposure": "the face is underexposed: even its highlights are dark",
    "clipping": "part of the face is clipped to white or black",
    "blurred": "the face is not sharp",
    "low-resolution": "fewer pixels between the eyes than the standard asks for",
    "runs-out": "the photograph ends across the subject inside the ID photo (the background fills in)",
    "second-face": "another face is in the ID photo",
    "background": "a background was given that the standard does not take",
    "head-width": "no head height in the standard's range gives a face width in its range",
    "edges-unrefined": "pymatting is not installed: the old background's colour is left in the edges (strict "
                       "lets it pass)",
    "file-size": "a digital upload's file is smaller than its rule's least, even at the highest JPEG quality",
}


class IdPhotoError(CutoutError):
    """The photograph cannot make an ID photo (or, with strict, should not). `reason` is
    "no-face", "several-faces", "max-kb", or a notice's kind under strict; `kind` is "face" for
    the first two, else "id_photo"."""

    def __init__(self, reason: str, message: str, notices: tuple[Notice, ...] = ()):
        super().__init__(message, "face" if reason in ("no-face", "several-faces") else "id_photo")
        self.reason = reason
        self.notices = notices
