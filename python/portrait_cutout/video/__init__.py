"""Video: clips cut out frame by frame, their sound and timing kept."""

from .clip import Clip, VideoError, is_video, open_clip
from .convert import Progress, Stopped, VideoReport, convert
from .formats import CONTAINERS, VIDEO_EXTENSIONS, Container, choose, default_container

__all__ = ["CONTAINERS", "VIDEO_EXTENSIONS", "Clip", "Container", "Progress", "Stopped", "VideoError", "VideoReport",
           "choose", "convert", "default_container", "is_video", "open_clip"]
