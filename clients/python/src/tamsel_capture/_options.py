"""start_recording's options, checked before any process starts.

The recorder itself forgives a lot (an unreadable value leaves its option
unset, an unknown one is skipped); a caller's mistake should fail here,
loudly, instead of recording something else.
"""

from __future__ import annotations

import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Literal, Union

from ._types import Rect

PROGRAM_NAME = "tamsel_capture"
_UINT32_MAX = 0xFFFFFFFF
_INT32_MAX = 0x7FFFFFFF

#: A rectangle in screen coordinates: ``(x, y, width, height)``, a ``Rect``,
#: or a mapping with those four keys.
RectLike = Union[Rect, Sequence[float], Mapping[str, float]]
#: Window and display ids: as list_targets gives them, or as a decimal string.
TargetId = Union[int, str]
#: The movie's size in pixels: ``(width, height)`` or ``"WxH"``.
SizeLike = Union[Sequence[int], str]
Quality = Literal["low", "medium", "high", "lossless"]
Codec = Literal["h264", "av1", "hevc"]
AudioTracks = Literal["mixed", "separate"]


@dataclass(frozen=True)
class RecordOptions:
    out: str
    window: TargetId | None = None
    display: TargetId | None = None
    window_title: str | None = None
    window_owner: str | None = None
    display_bounds: RectLike | None = None
    pick_window: bool = False
    crop: RectLike | None = None
    fps: int | None = None
    duration: float | None = None
    show_cursor: bool = False
    audio: str | Sequence[str] | None = None
    replay_buffer: float | None = None
    segment: float | None = None
    progress: bool = False
    stop_with_parent: bool = False
    quality: Quality | None = None
    bitrate: int | None = None
    codec: Codec | None = None
    size: SizeLike | None = None
    constant_frame_rate: bool = False
    audio_tracks: AudioTracks | None = None


def _text(name: str, value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str")
    # An argument cannot carry a NUL byte; the recorder would see a shorter text.
    if "\0" in value:
        raise ValueError(f"{name} must not contain a NUL character")
    return value


def _target_id(name: str, value: object) -> str:
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError(f"{name} must be an id as list_targets gives it (an int)")
    if isinstance(value, str):
        if not (value.isascii() and value.isdigit()):
            raise TypeError(f"{name} must be an id as list_targets gives it (an int), not {value!r}")
        value = int(value)
    if not 0 <= value <= _UINT32_MAX:
        raise ValueError(f"{name} must be an id from 0 to {_UINT32_MAX}, not {value}")
    return str(value)


def _finite(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _number(value: float) -> str:
    # repr gives the shortest text that reads back as the same float.
    return str(value) if isinstance(value, int) else repr(float(value))


def _rectangle(name: str, value: object) -> str:
    numbers: list[object]
    if isinstance(value, Rect):
        numbers = [value.x, value.y, value.width, value.height]
    elif isinstance(value, Mapping):
        numbers = [value.get(k) for k in ("x", "y", "width", "height")]
    elif isinstance(value, Sequence) and not isinstance(value, (str, bytes)):
        numbers = list(value)
    else:
        raise TypeError(f"{name} must be (x, y, width, height), a Rect or a mapping of those keys")
    if len(numbers) != 4 or not all(_finite(n) for n in numbers):
        raise TypeError(f"{name} must be four finite numbers: x, y, width, height")
    return ",".join(_number(n) for n in numbers)  # type: ignore[arg-type]


def _seconds(name: str, value: object, *, zero: bool) -> str:
    if not _finite(value) or value < 0 or (value == 0 and not zero):  # type: ignore[operator]
        least = "0 or more" if zero else "more than 0"
        raise ValueError(f"{name} must be a finite number of seconds, {least}, not {value!r}")
    return _number(value)  # type: ignore[arg-type]


def _flag(name: str, value: object) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False")
    return value


def _audio(value: object) -> str:
    # 'system', 'mic', or device names as list_audio_devices gives them; the
    # recorder reads them comma-separated, so a name cannot hold a comma.
    items = [value] if isinstance(value, str) else value
    if not isinstance(items, Sequence) or isinstance(items, bytes) or len(items) == 0:
        raise TypeError("audio must name at least one source: system, mic or a device")
    names = []
    for i, item in enumerate(items):
        name = _text(f"audio[{i}]", item)
        if name == "" or "," in name:
            raise ValueError(f"audio must be system, mic or a device name without commas, not {name!r}")
        names.append(name)
    return ",".join(names)


_CHOICES = (
    ("quality", "--quality", ("low", "medium", "high", "lossless")),
    ("codec", "--codec", ("h264", "av1", "hevc")),
    ("audio_tracks", "--audio-tracks", ("mixed", "separate")),
)


def _movie_arguments(o: RecordOptions) -> list[str]:
    # What the movie is: its encoder, level, rate, size and timing.
    args: list[str] = []
    for name, option, values in _CHOICES:
        value = getattr(o, name)
        if value is None:
            continue
        if not isinstance(value, str) or value not in values:
            raise ValueError(f"{name} must be one of {', '.join(values)}, not {value!r}")
        args += [option, value]
    if o.bitrate is not None:
        if isinstance(o.bitrate, bool) or not isinstance(o.bitrate, int) or o.bitrate < 1:
            raise ValueError(f"bitrate must be a positive whole number of kbit/s, not {o.bitrate!r}")
        # The recorder refuses the two together; said here before it is started.
        if o.quality == "lossless":
            raise ValueError("bitrate cannot cap a lossless movie (quality lossless)")
        args += ["--bitrate", str(o.bitrate)]
    if o.size is not None:
        args += ["--size", _size(o.size)]
    if _flag("constant_frame_rate", o.constant_frame_rate):
        args.append("--constant-frame-rate")
    return args


def _size(value: object) -> str:
    numbers: list[object]
    if isinstance(value, str):
        width, x, height = value.partition("x")
        if not (x and width.isascii() and width.isdigit() and height.isascii() and height.isdigit()):
            raise TypeError(f"size must be (width, height) or 'WxH', not {value!r}")
        numbers = [int(width), int(height)]
    elif isinstance(value, Sequence) and not isinstance(value, bytes):
        numbers = list(value)
    else:
        raise TypeError(f"size must be (width, height) or 'WxH', not {value!r}")
    if len(numbers) != 2 or not all(
            isinstance(n, int) and not isinstance(n, bool) and 1 <= n <= _INT32_MAX for n in numbers):
        raise ValueError(f"size must be a positive whole number of pixels wide and high, not {value!r}")
    return f"{numbers[0]}x{numbers[1]}"


_TARGETS = ("window", "display", "window_title", "display_bounds", "pick_window")


def record_arguments(o: RecordOptions) -> list[str]:
    """The recorder's arguments for these options; raises TypeError or ValueError."""
    _flag("pick_window", o.pick_window)
    # An id may be 0: only None (and pick_window's False) means not given.
    given = [k for k in _TARGETS if getattr(o, k) is not None and getattr(o, k) is not False]
    if len(given) != 1:
        which = "none was" if not given else " and ".join(given) + " were"
        raise TypeError(f"start_recording needs exactly one target of {', '.join(_TARGETS)}; {which} given")
    target = given[0]
    # window_owner is no target of its own: it only narrows a title match.
    if o.window_owner is not None and target != "window_title":
        raise TypeError("window_owner only narrows a window_title match; give window_title with it")
    args = ["record"]
    if target == "window":
        args += ["--window", _target_id("window", o.window)]
    elif target == "display":
        args += ["--display", _target_id("display", o.display)]
    elif target == "window_title":
        args += ["--window-title", _text("window_title", o.window_title)]
        if o.window_owner is not None:
            args += ["--window-owner", _text("window_owner", o.window_owner)]
    elif target == "display_bounds":
        args += ["--display-bounds", _rectangle("display_bounds", o.display_bounds)]
    else:
        args.append("--pick-window")

    out = _text("out", o.out)
    if out == "":
        raise ValueError("out must name the movie file")
    args += ["--out", out]
    if o.crop is not None:
        args += ["--crop", _rectangle("crop", o.crop)]
    if o.fps is not None:
        if isinstance(o.fps, bool) or not isinstance(o.fps, int) or not 1 <= o.fps <= _INT32_MAX:
            raise ValueError(f"fps must be a positive whole number of frames per second, not {o.fps!r}")
        args += ["--fps", str(o.fps)]
    if o.duration is not None:
        args += ["--duration", _seconds("duration", o.duration, zero=True)]
    if _flag("show_cursor", o.show_cursor):
        args.append("--show-cursor")
    if o.audio is not None:
        args += ["--audio", _audio(o.audio)]
    if o.replay_buffer is not None:
        args += ["--replay-buffer", _seconds("replay_buffer", o.replay_buffer, zero=False)]
    if o.segment is not None:
        args += ["--segment", _seconds("segment", o.segment, zero=False)]
    args += _movie_arguments(o)
    if _flag("progress", o.progress):
        args.append("--progress")
    if _flag("stop_with_parent", o.stop_with_parent):
        args.append("--stop-with-parent")
    return args


def out_path(out: object) -> str:
    """``out`` as a str: a str or an os.PathLike of one."""
    if isinstance(out, os.PathLike):
        out = os.fspath(out)
    if not isinstance(out, str):
        raise TypeError("out must be a str or a path")
    return out


def process_environment(binary: str | None, env: Mapping[str, str] | None) -> tuple[str, dict[str, str]]:
    """The program to run and its environment.

    The caller's ``binary``, then TAMSEL_CAPTURE_BIN of the environment the
    program will get, then ``tamsel_capture`` from that environment's PATH.
    """
    environment = dict(os.environ if env is None else env)
    if binary is not None:
        if not isinstance(binary, (str, os.PathLike)) or os.fspath(binary) in ("", b"") or "\0" in str(os.fspath(binary)):
            raise TypeError("binary must be a non-empty path")
        return str(os.fspath(binary)), environment
    return environment.get("TAMSEL_CAPTURE_BIN") or PROGRAM_NAME, environment
