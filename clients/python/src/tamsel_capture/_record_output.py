"""One line of record mode's standard output, read.

    DIMENSIONS <w> <h>                     the movie's size
    OWNER <name>                           the recorded window's application
    WINDOWFRAME <x> <y> <w> <h>            the target's frame
    RECORDING <path>                       the capture runs: the last start line
    PAUSED, RESUMED                        a pause or resume took effect
    PROGRESS seconds=<s> frames=<n> bytes=<n>
    SEGMENT path=<path> frames=<n>         a piece of the movie is finished
    SAVED path=<path> duration=<s>         a replay buffer was written out
    ERROR...                               something failed
    DONE frames=<n> path=<path>            the movie is finished

Names and paths come escaped, so a name cannot pose as a line of its own;
a path that holds `` duration=`` or `` frames=`` is still read whole, since
the fields after a path are the last on their line.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Union

from ._escaped_text import decode_message, decode_name
from ._types import Progress, Rect, Saved, Segment

_NUMBER = rb"(-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)"
_DIMENSIONS = re.compile(rb"DIMENSIONS (\d+) (\d+)")
_WINDOWFRAME = re.compile(rb"WINDOWFRAME " + rb" ".join([_NUMBER] * 4))
_DONE = re.compile(rb"DONE frames=(\d+) path=(.*)", re.DOTALL)
_PROGRESS = re.compile(rb"PROGRESS seconds=" + _NUMBER + rb" frames=(\d+) bytes=(\d+)")
_SEGMENT = re.compile(rb"SEGMENT path=(.*) frames=(\d+)", re.DOTALL)
_SAVED = re.compile(rb"SAVED path=(.*) duration=" + _NUMBER, re.DOTALL)


@dataclass(frozen=True)
class Dimensions:
    width: int
    height: int


@dataclass(frozen=True)
class Owner:
    name: str


@dataclass(frozen=True)
class WindowFrame:
    frame: Rect


@dataclass(frozen=True)
class RecordingStarted:
    path: str


@dataclass(frozen=True)
class Paused:
    pass


@dataclass(frozen=True)
class Resumed:
    pass


@dataclass(frozen=True)
class ErrorLine:
    line: str


@dataclass(frozen=True)
class Done:
    frames: int
    path: str


RecordLine = Union[Dimensions, Owner, WindowFrame, RecordingStarted, Paused, Resumed,
                   Progress, Segment, Saved, ErrorLine, Done]


def read_record_line(line: bytes) -> RecordLine | None:
    """What a line says; None for a line this client does not know."""
    if m := _DIMENSIONS.fullmatch(line):
        return Dimensions(int(m[1]), int(m[2]))
    if line.startswith(b"OWNER "):
        return Owner(decode_name(line[len(b"OWNER "):]))
    if m := _WINDOWFRAME.fullmatch(line):
        return WindowFrame(Rect(*(float(v) for v in m.groups())))
    if line.startswith(b"RECORDING "):
        return RecordingStarted(decode_name(line[len(b"RECORDING "):]))
    if line == b"PAUSED":
        return Paused()
    if line == b"RESUMED":
        return Resumed()
    if m := _PROGRESS.fullmatch(line):
        return Progress(float(m[1]), int(m[2]), int(m[3]))
    if m := _SEGMENT.fullmatch(line):
        return Segment(decode_name(m[1]), int(m[2]))
    if m := _SAVED.fullmatch(line):
        return Saved(decode_name(m[1]), float(m[2]))
    if m := _DONE.fullmatch(line):
        return Done(int(m[1]), decode_name(m[2]))
    if line.startswith(b"ERROR"):
        return ErrorLine(decode_message(line))
    return None
