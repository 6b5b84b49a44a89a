"""What the calls give back: plain, frozen records."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Literal


@dataclass(frozen=True)
class Rect:
    """A rectangle in screen coordinates."""

    x: float
    y: float
    width: float
    height: float


@dataclass(frozen=True)
class DisplayTarget:
    """A display that ``list_targets`` found."""

    #: What ``start_recording(display=...)`` takes: an unsigned 32-bit number.
    id: int
    width: int
    height: int


@dataclass(frozen=True)
class WindowTarget:
    """A window that ``list_targets`` found. On Wayland there are none."""

    #: What ``start_recording(window=...)`` takes: an unsigned 32-bit number.
    id: int
    #: The application's name; ``"?"`` when the window has none.
    owner: str
    #: The title as the window gives it, tabs and line feeds included.
    title: str
    width: int
    height: int
    #: The window's origin in screen coordinates; may be negative.
    x: int
    y: int


@dataclass(frozen=True)
class Targets:
    displays: list[DisplayTarget]
    windows: list[WindowTarget]


@dataclass(frozen=True)
class AudioDevice:
    """A sound device that ``list_audio_devices`` found."""

    #: What ``start_recording(audio=...)`` takes.
    name: str
    #: ``"monitor"``: what an output plays; ``"input"``: a microphone.
    kind: Literal["monitor", "input"]
    description: str


@dataclass(frozen=True)
class StartInfo:
    """The start lines: the capture runs."""

    #: The movie's size in pixels.
    width: int
    height: int
    #: The recorded window's application; None for displays.
    owner: str | None
    #: The target's frame in screen coordinates.
    window_frame: Rect | None
    #: The movie's path, as given in ``out``.
    path: str


@dataclass(frozen=True)
class Finished:
    """How a run ended.

    With a movie: ``path`` is the movie, holding ``frames`` frames, and
    ``reason`` is None; ``errors`` holds the run's ERROR lines all the same.
    Without one: ``path`` is None, ``frames`` 0, and ``reason`` says why (the
    first ERROR line, the process's end, or a stop before the first frame).
    """

    frames: int
    path: str | None
    errors: list[str] = field(default_factory=list)
    reason: str | None = None


@dataclass(frozen=True)
class Saved:
    """One ``save`` of a replay buffer: a finished movie."""

    path: str
    #: Seconds of recording the movie holds.
    duration: float


@dataclass(frozen=True)
class Progress:
    """A ``PROGRESS`` line: where the recording stands."""

    #: Seconds recorded so far.
    seconds: float
    frames: int
    #: Bytes of movie written so far.
    bytes: int


@dataclass(frozen=True)
class Segment:
    """A ``SEGMENT`` line: one finished piece of a movie in pieces."""

    path: str
    frames: int
