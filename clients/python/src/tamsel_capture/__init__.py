"""Drive the tamsel_capture screen recorder from Python.

The plain API is here; ``tamsel_capture.aio`` has the same calls for asyncio.
"""

from ._blocking import Recording, list_audio_devices, list_targets, start_recording
from ._errors import ErrorCode, TamselCaptureError
from ._options import AudioTracks, Codec, Quality, RectLike, SizeLike, TargetId
from ._run import EVENTS, Event
from ._types import (AudioDevice, DisplayTarget, Finished, Progress, Rect, Saved, Segment, StartInfo, Targets,
                     WindowTarget)

__version__ = "0.1.0"

__all__ = [
    "EVENTS", "AudioDevice", "AudioTracks", "Codec", "DisplayTarget", "ErrorCode", "Event", "Finished", "Progress",
    "Quality", "Recording", "Rect", "RectLike", "Saved", "Segment", "SizeLike", "StartInfo", "TamselCaptureError",
    "Targets", "TargetId", "WindowTarget",
    "list_audio_devices", "list_targets", "start_recording",
]
