"""The lines of ``tamsel_capture list`` and ``list --audio``.

``list`` prints tab-separated lines::

    display <id> <width>x<height>
    window  <id> <owner> <title> <width>x<height> <x>,<y>

and ``list --audio`` one line per device (or one ERROR line when no sound
server answers)::

    audio <name> monitor|input <description>

Names come escaped (see _escaped_text), so each line is one target and its
tabs are the separators.
"""

from __future__ import annotations

import re
from typing import Iterable, Literal, cast

from ._errors import TamselCaptureError
from ._escaped_text import decode_message, decode_name
from ._types import AudioDevice, DisplayTarget, Targets, WindowTarget

_DISPLAY = re.compile(rb"display\t(\d+)\t(\d+)x(\d+)")
_WINDOW = re.compile(rb"window\t(\d+)\t([^\t]*)\t([^\t]*)\t(\d+)x(\d+)\t(-?\d+),(-?\d+)")
_AUDIO = re.compile(rb"audio\t([^\t]*)\t(monitor|input)\t([^\t]*)")
LIST_FAILED_PREFIX = b"Failed to get shareable content: "


def parse_target_list(lines: Iterable[bytes]) -> Targets:
    displays: list[DisplayTarget] = []
    windows: list[WindowTarget] = []
    for line in lines:
        if line.startswith(LIST_FAILED_PREFIX):
            text = decode_message(line)
            raise TamselCaptureError("LIST_FAILED", text, line=text)
        if m := _DISPLAY.fullmatch(line):
            displays.append(DisplayTarget(int(m[1]), int(m[2]), int(m[3])))
        elif m := _WINDOW.fullmatch(line):
            windows.append(WindowTarget(int(m[1]), decode_name(m[2]), decode_name(m[3]),
                                        int(m[4]), int(m[5]), int(m[6]), int(m[7])))
        else:
            text = decode_message(line)
            raise TamselCaptureError("UNEXPECTED_OUTPUT",
                                     f"tamsel_capture list printed a line this client cannot read: {text!r}", line=text)
    return Targets(displays, windows)


def parse_audio_devices(lines: Iterable[bytes]) -> list[AudioDevice]:
    devices: list[AudioDevice] = []
    for line in lines:
        if line.startswith(b"ERROR"):
            text = decode_message(line)
            raise TamselCaptureError("ERROR_LINE", text, line=text)
        m = _AUDIO.fullmatch(line)
        if not m:
            text = decode_message(line)
            raise TamselCaptureError("UNEXPECTED_OUTPUT",
                                     f"tamsel_capture list --audio printed an unexpected line: {text!r}", line=text)
        kind = cast(Literal["monitor", "input"], m[2].decode())
        devices.append(AudioDevice(decode_name(m[1]), kind, decode_name(m[3])))
    return devices


def split_lines(output: bytes) -> list[bytes]:
    """Lines on line feeds only; a process that died mid-line still said that much."""
    lines = output.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return lines
