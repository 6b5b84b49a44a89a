"""The plain API: calls that block until the recorder has answered.

A Recording reads the recorder's two channels on threads of its own; its
listeners are called on those threads.
"""

from __future__ import annotations

import subprocess
import threading
from collections.abc import Callable, Mapping, Sequence
from typing import Any, TypeVar

from ._errors import TamselCaptureError
from ._options import (AudioTracks, Codec, Quality, RecordOptions, RectLike, SizeLike, TargetId, out_path,
                       process_environment, record_arguments)
from ._parent_exit import forget, stop_with_parent
from ._run import EVENTS, Event, LineSplitter, RunState, how_it_ended
from ._target_list import parse_audio_devices, parse_target_list, split_lines
from ._types import AudioDevice, Finished, Progress, Saved, StartInfo, Targets

T = TypeVar("T")
_CHUNK = 65536
_TRACE_GRACE = 1.0


def spawn_failed(binary: str, error: OSError) -> TamselCaptureError:
    failure = TamselCaptureError("SPAWN_FAILED", f"could not run {binary}: {error}")
    failure.__cause__ = error
    return failure


def read_list(binary: str, args: list[str], returncode: int, stdout: bytes, stderr: bytes,
              parse: Callable[[list[bytes]], T]) -> T:
    trace = [line.decode("utf-8", "replace") for line in split_lines(stderr)]
    if returncode != 0:
        raise TamselCaptureError("NO_LINE", f"tamsel_capture {' '.join(args)} {how_it_ended(returncode)}", trace=trace)
    try:
        return parse(split_lines(stdout))
    except TamselCaptureError as error:
        error.trace = trace
        raise


def _run_list(args: list[str], parse: Callable[[list[bytes]], T], binary: str | None,
              env: Mapping[str, str] | None, timeout: float | None) -> T:
    program, environment = process_environment(binary, env)
    try:
        done = subprocess.run([program, *args], stdin=subprocess.DEVNULL, capture_output=True, env=environment,
                              timeout=timeout, check=False)
    except subprocess.TimeoutExpired as error:
        raise TimeoutError(f"tamsel_capture {' '.join(args)} did not end within {timeout} s") from error
    except OSError as error:
        raise spawn_failed(program, error) from error
    return read_list(program, args, done.returncode, done.stdout, done.stderr, parse)


def list_targets(*, binary: str | None = None, env: Mapping[str, str] | None = None,
                 timeout: float | None = None) -> Targets:
    """Runs ``tamsel_capture list``: the displays, then the windows."""
    return _run_list(["list"], parse_target_list, binary, env, timeout)


def list_audio_devices(*, binary: str | None = None, env: Mapping[str, str] | None = None,
                       timeout: float | None = None) -> list[AudioDevice]:
    """Runs ``tamsel_capture list --audio``: the sound server's devices."""
    return _run_list(["list", "--audio"], parse_audio_devices, binary, env, timeout)


class Recording:
    """One run of ``tamsel_capture record``; made by ``start_recording``."""

    def __init__(self, args: list[str], binary: str, env: dict[str, str], replay_buffer: bool) -> None:
        self._state = RunState()
        self._changed = threading.Condition()
        self._commands = threading.Lock()
        self._replay_buffer = replay_buffer
        try:
            self._process = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, env=env, bufsize=0)
        except OSError as error:
            raise spawn_failed(binary, error) from error
        stop_with_parent(self._process)
        stderr = threading.Thread(target=self._read, args=(self._process.stderr, self._state.stderr_line),
                                  name=f"tamsel_capture {self._process.pid} stderr", daemon=True)
        stderr.start()
        threading.Thread(target=self._read_stdout, args=(stderr,), name=f"tamsel_capture {self._process.pid} stdout",
                         daemon=True).start()

    def _read(self, stream: Any, on_line: Callable[[bytes], None]) -> None:
        def line(raw: bytes) -> None:
            with self._changed:
                on_line(raw)
                self._changed.notify_all()

        splitter = LineSplitter(line)
        while chunk := stream.read(_CHUNK):
            splitter.push(chunk)
        splitter.end()
        stream.close()

    def _read_stdout(self, stderr: threading.Thread) -> None:
        self._read(self._process.stdout, self._state.stdout_line)
        stderr.join()
        returncode = self._process.wait()
        forget(self._process)
        if self._process.stdin is not None:
            self._process.stdin.close()
        with self._changed:
            self._state.ended(returncode)
            self._changed.notify_all()

    def _wait(self, ready: Callable[[], bool], timeout: float | None, what: str) -> None:
        with self._changed:
            if not self._changed.wait_for(ready, timeout):
                raise TimeoutError(f"tamsel_capture gave no {what} within {timeout} s")

    def _write(self, command: bytes) -> None:
        # One write per command: a pipe hands it over whole, and the recorder
        # reads a command from one read. The recorder may be gone; no error.
        stdin = self._process.stdin
        try:
            if stdin is not None and not stdin.closed:
                stdin.write(command)
        except (OSError, ValueError):
            pass

    @property
    def pid(self) -> int:
        """The recorder's process id."""
        return self._process.pid

    @property
    def paused(self) -> bool:
        """Whether the last of PAUSED and RESUMED was PAUSED."""
        return self._state.paused

    @property
    def last_progress(self) -> Progress | None:
        """The last PROGRESS line (``progress=True``), if any came."""
        return self._state.last_progress

    def on(self, event: Event, listener: Callable[..., Any]) -> Recording:
        """Calls ``listener`` for each ``event`` (see EVENTS), on a reader thread."""
        self._state.on(event, listener)
        return self

    def off(self, event: Event, listener: Callable[..., Any]) -> Recording:
        self._state.off(event, listener)
        return self

    def wait_started(self, timeout: float | None = None) -> StartInfo:
        """The start lines, once RECORDING is in; raises TamselCaptureError if
        the run ends before it."""
        s = self._state
        self._wait(lambda: s.start is not None or s.start_error is not None, timeout, "RECORDING line")
        # The end follows an ERROR line before the start at once; it brings
        # the rest of the trace.
        with self._changed:
            self._changed.wait_for(s.start_settled, _TRACE_GRACE)
        if s.start_error is not None:
            raise s.start_error
        assert s.start is not None
        return s.start

    def wait(self, timeout: float | None = None) -> Finished:
        """How the run ended, once the process has ended."""
        self._wait(lambda: self._state.finished is not None, timeout, "end")
        assert self._state.finished is not None
        return self._state.finished

    def stop(self, timeout: float | None = None) -> Finished:
        """Writes ``stop`` on the recorder's standard input (once) and waits
        for the end: the movie is finished by then."""
        with self._changed:
            if not self._state.stop_asked and self._state.finished is None:
                self._state.stop_asked = True
                self._write(b"stop\n")
        return self.wait(timeout)

    def _toggle(self, command: bytes, want_paused: bool, count: Callable[[], int], line: str,
                timeout: float | None) -> bool:
        with self._commands:
            self.wait_started(timeout)
            s = self._state
            with self._changed:
                if s.finished is not None or s.paused == want_paused:
                    return False
                before = count()
                self._write(command)
                self._wait(lambda: count() > before or s.finished is not None, timeout, f"{line} line")
                return count() > before

    def pause(self, timeout: float | None = None) -> bool:
        """Writes ``pause`` and waits for PAUSED. False when that changed
        nothing: the recording was paused already, or it ended first."""
        return self._toggle(b"pause\n", True, lambda: self._state.pauses, "PAUSED", timeout)

    def resume(self, timeout: float | None = None) -> bool:
        """Writes ``resume`` and waits for RESUMED. False when that changed
        nothing: the recording was not paused, or it ended first."""
        return self._toggle(b"resume\n", False, lambda: self._state.resumes, "RESUMED", timeout)

    def save(self, timeout: float | None = None) -> Saved:
        """Writes ``save`` (``replay_buffer`` recordings only) and returns the
        movie the SAVED line names. Raises TamselCaptureError when an ERROR
        line or the end comes instead."""
        if not self._replay_buffer:
            raise RuntimeError("save() needs a recording started with replay_buffer")
        with self._commands:
            self.wait_started(timeout)
            s = self._state
            with self._changed:
                if s.finished is not None:
                    raise s.ended_before("SAVED")
                saves, errors = len(s.saves), len(s.errors)
                self._write(b"save\n")
                self._wait(lambda: len(s.saves) > saves or len(s.errors) > errors or s.finished is not None,
                           timeout, "SAVED line")
                if len(s.saves) > saves:
                    return s.saves[saves]
                if len(s.errors) > errors:
                    line = s.errors[errors]
                    raise TamselCaptureError("ERROR_LINE", line, line=line, trace=s.trace)
                raise s.ended_before("SAVED")

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


def start_recording(*, out: Any, window: TargetId | None = None, display: TargetId | None = None,
                    window_title: str | None = None, window_owner: str | None = None,
                    display_bounds: RectLike | None = None, pick_window: bool = False,
                    crop: RectLike | None = None, fps: int | None = None, duration: float | None = None,
                    show_cursor: bool = False, audio: str | Sequence[str] | None = None,
                    replay_buffer: float | None = None, segment: float | None = None, progress: bool = False,
                    stop_with_parent: bool = False, quality: Quality | None = None, bitrate: int | None = None,
                    codec: Codec | None = None, size: SizeLike | None = None,
                    constant_frame_rate: bool = False, audio_tracks: AudioTracks | None = None,
                    binary: str | None = None,
                    env: Mapping[str, str] | None = None) -> Recording:
    """Checks the options, starts ``tamsel_capture record`` and returns its
    Recording at once. Raises TypeError or ValueError for bad options, before
    any process starts, and TamselCaptureError (SPAWN_FAILED) when the
    recorder cannot be run."""
    options = RecordOptions(out_path(out), window, display, window_title, window_owner, display_bounds, pick_window,
                            crop, fps, duration, show_cursor, audio, replay_buffer, segment, progress,
                            stop_with_parent, quality, bitrate, codec, size, constant_frame_rate, audio_tracks)
    args = record_arguments(options)
    program, environment = process_environment(binary, env)
    return Recording(args, program, environment, replay_buffer is not None)


__all__ = ["EVENTS", "Recording", "list_audio_devices", "list_targets", "start_recording"]
