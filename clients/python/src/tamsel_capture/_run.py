"""What one recording's lines add up to, apart from how they are read.

The blocking and the asyncio Recording feed the lines of both channels and
the process's end in here and wait on what it records; listeners are called
from here, each line's in order.
"""

from __future__ import annotations

import logging
import signal
from collections import deque
from typing import Any, Callable, Literal

from ._errors import TamselCaptureError
from ._escaped_text import decode_message
from ._record_output import (Dimensions, Done, ErrorLine, Owner, Paused, RecordingStarted, Resumed, WindowFrame,
                             read_record_line)
from ._types import Finished, Progress, Saved, Segment, StartInfo

TRACE_TAIL = 50
EARLY_STOP = "the recording ended before its first frame: no movie was written"

#: ``trace``: each line of standard error; ``error_line``: each ERROR line;
#: ``progress``, ``segment``, ``saved``: a Progress, Segment or Saved;
#: ``paused``, ``resumed``: no argument.
Event = Literal["trace", "error_line", "progress", "segment", "saved", "paused", "resumed"]
EVENTS = ("trace", "error_line", "progress", "segment", "saved", "paused", "resumed")

_log = logging.getLogger("tamsel_capture")


def how_it_ended(returncode: int) -> str:
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        return f"was killed by {name}"
    return f"exited with status {returncode}"


class LineSplitter:
    """Cuts a byte stream into lines on line feeds only; a carriage return
    belongs to the text (a title may hold one)."""

    def __init__(self, on_line: Callable[[bytes], None]) -> None:
        self._rest = b""
        self._on_line = on_line

    def push(self, chunk: bytes) -> None:
        parts = (self._rest + chunk).split(b"\n")
        self._rest = parts.pop()
        for line in parts:
            self._on_line(line)

    def end(self) -> None:
        # A process that died in the middle of a line still said that much.
        rest, self._rest = self._rest, b""
        if rest:
            self._on_line(rest)


class RunState:
    def __init__(self) -> None:
        self._listeners: dict[str, list[Callable[..., Any]]] = {e: [] for e in EVENTS}
        self._start: dict[str, Any] = {}
        self.start: StartInfo | None = None
        self.start_error: TamselCaptureError | None = None
        self.errors: list[str] = []
        self.trace: deque[str] = deque(maxlen=TRACE_TAIL)
        self.saw_line = False
        self.done: Done | None = None
        self.paused = False
        self.pauses = 0
        self.resumes = 0
        self.saves: list[Saved] = []
        self.last_progress: Progress | None = None
        self.stop_asked = False
        self.finished: Finished | None = None

    # -- listeners -----------------------------------------------------------

    def on(self, event: str, listener: Callable[..., Any]) -> None:
        if event not in self._listeners:
            raise ValueError(f"no event {event!r}; there are {', '.join(EVENTS)}")
        self._listeners[event].append(listener)

    def off(self, event: str, listener: Callable[..., Any]) -> None:
        if listener in self._listeners.get(event, []):
            self._listeners[event].remove(listener)

    def _emit(self, event: str, *args: Any) -> None:
        for listener in list(self._listeners[event]):
            # A listener's mistake must not stop the reading of the lines.
            try:
                listener(*args)
            except Exception:
                _log.exception("a %s listener of a tamsel_capture recording raised", event)

    # -- input ---------------------------------------------------------------

    def stdout_line(self, raw: bytes) -> None:
        self.saw_line = True
        line = read_record_line(raw)
        if isinstance(line, Dimensions):
            self._start.update(width=line.width, height=line.height)
        elif isinstance(line, Owner):
            self._start["owner"] = line.name
        elif isinstance(line, WindowFrame):
            self._start["window_frame"] = line.frame
        elif isinstance(line, RecordingStarted):
            if self.start is None and self.start_error is None:
                s = self._start
                self.start = StartInfo(s.get("width", 0), s.get("height", 0), s.get("owner"),
                                       s.get("window_frame"), line.path)
        elif isinstance(line, Paused):
            self.paused = True
            self.pauses += 1
            self._emit("paused")
        elif isinstance(line, Resumed):
            self.paused = False
            self.resumes += 1
            self._emit("resumed")
        elif isinstance(line, Progress):
            self.last_progress = line
            self._emit("progress", line)
        elif isinstance(line, Segment):
            self._emit("segment", line)
        elif isinstance(line, Saved):
            self.saves.append(line)
            self._emit("saved", line)
        elif isinstance(line, Done):
            self.done = line
        elif isinstance(line, ErrorLine):
            self.errors.append(line.line)
            self._emit("error_line", line.line)
            if self.start is None and self.start_error is None:
                self.start_error = TamselCaptureError("ERROR_LINE", line.line, line=line.line, trace=self.trace)

    def stderr_line(self, raw: bytes) -> None:
        text = decode_message(raw)
        self.trace.append(text)
        self._emit("trace", text)

    def ended(self, returncode: int) -> None:
        """The process has ended and both channels are read to their end."""
        how = how_it_ended(returncode)
        if self.start_error is not None:
            # Standard error is read apart from standard output: what the
            # recorder traced before its ERROR line may have come in after it.
            self.start_error.trace = list(self.trace)
        if self.start is None and self.start_error is None:
            if self.stop_asked:
                self.start_error = TamselCaptureError("STOPPED", "the recording was stopped before it started",
                                                      trace=self.trace)
            elif not self.saw_line:
                self.start_error = TamselCaptureError("NO_LINE", f"tamsel_capture {how} without printing a line",
                                                      trace=self.trace)
            else:
                self.start_error = TamselCaptureError("NO_LINE", f"tamsel_capture {how} before its RECORDING line",
                                                      trace=self.trace)
        errors = list(self.errors)
        if self.done is not None:
            self.finished = Finished(self.done.frames, self.done.path, errors)
        elif errors:
            self.finished = Finished(0, None, errors, errors[0])
        elif returncode != 0:
            self.finished = Finished(0, None, errors, f"tamsel_capture {how} without a DONE line")
        else:
            self.finished = Finished(0, None, errors, EARLY_STOP)

    def start_settled(self) -> bool:
        """Whether wait_started can answer: the start, or its failure with the
        whole trace (an ERROR line before the start ends the recorder at once)."""
        if self.start is not None or self.finished is not None:
            return True
        return self.start_error is not None and self.start_error.code != "ERROR_LINE"

    # -- what the commands wait for ------------------------------------------

    def ended_before(self, what: str) -> TamselCaptureError:
        assert self.finished is not None
        reason = self.finished.reason or f"the recording ended (DONE frames={self.finished.frames})"
        return TamselCaptureError("NO_LINE", f"{reason}: no {what} line came", trace=self.trace)
