"""The asyncio API: the same calls as the plain one, as coroutines.

A recording's lines are read by tasks on the running loop, and its listeners
are called there. Cancelling a list call ends its process; a recording ends
by ``stop()`` or by leaving its ``async with`` block.
"""

from __future__ import annotations

import asyncio
import signal
from collections.abc import Callable, Mapping, Sequence
from typing import Any, TypeVar

from ._blocking import read_list, spawn_failed
from ._errors import TamselCaptureError
from ._options import (AudioTracks, Codec, Quality, RecordOptions, RectLike, SizeLike, TargetId, out_path,
                       process_environment, record_arguments)
from ._parent_exit import forget, stop_with_parent
from ._run import EVENTS, Event, LineSplitter, RunState
from ._target_list import parse_audio_devices, parse_target_list
from ._types import AudioDevice, Finished, Progress, Saved, StartInfo, Targets

T = TypeVar("T")
_CHUNK = 65536
_TRACE_GRACE = 1.0


async def _run_list(args: list[str], parse: Callable[[list[bytes]], T], binary: str | None,
                    env: Mapping[str, str] | None) -> T:
    program, environment = process_environment(binary, env)
    try:
        process = await asyncio.create_subprocess_exec(program, *args, stdin=asyncio.subprocess.DEVNULL,
                                                       stdout=asyncio.subprocess.PIPE,
                                                       stderr=asyncio.subprocess.PIPE, env=environment)
    except OSError as error:
        raise spawn_failed(program, error) from error
    try:
        stdout, stderr = await process.communicate()
    except asyncio.CancelledError:
        if process.returncode is None:
            process.send_signal(signal.SIGTERM)
        await asyncio.shield(process.wait())
        raise
    assert process.returncode is not None
    return read_list(program, args, process.returncode, stdout, stderr, parse)


async def list_targets(*, binary: str | None = None, env: Mapping[str, str] | None = None) -> Targets:
    """Runs ``tamsel_capture list``: the displays, then the windows."""
    return await _run_list(["list"], parse_target_list, binary, env)


async def list_audio_devices(*, binary: str | None = None, env: Mapping[str, str] | None = None) -> list[AudioDevice]:
    """Runs ``tamsel_capture list --audio``: the sound server's devices."""
    return await _run_list(["list", "--audio"], parse_audio_devices, binary, env)


class AsyncRecording:
    """One run of ``tamsel_capture record``; made by ``start_recording``."""

    def __init__(self, process: asyncio.subprocess.Process, replay_buffer: bool) -> None:
        self._process = process
        self._state = RunState()
        self._waiters: list[asyncio.Future[None]] = []
        self._commands = asyncio.Lock()
        self._replay_buffer = replay_buffer
        stop_with_parent(process)
        self._watcher = asyncio.get_running_loop().create_task(self._watch())

    async def _read(self, stream: asyncio.StreamReader | None, on_line: Callable[[bytes], None]) -> None:
        def line(raw: bytes) -> None:
            on_line(raw)
            self._notify()

        assert stream is not None
        splitter = LineSplitter(line)
        while chunk := await stream.read(_CHUNK):
            splitter.push(chunk)
        splitter.end()

    async def _watch(self) -> None:
        try:
            try:
                await asyncio.gather(self._read(self._process.stdout, self._state.stdout_line),
                                     self._read(self._process.stderr, self._state.stderr_line))
            except asyncio.CancelledError:
                # The loop ends with the recording running (the end of
                # asyncio.run): closing it would SIGKILL the recorder. Stop it
                # as the parent's end would, and let it finish its movie.
                if self._process.returncode is None:
                    self._process.send_signal(signal.SIGTERM)
            returncode = await self._process.wait()
        finally:
            forget(self._process)
            if self._process.stdin is not None:
                self._process.stdin.close()
        self._state.ended(returncode)
        self._notify()

    def _notify(self) -> None:
        waiters, self._waiters = self._waiters, []
        for waiter in waiters:
            if not waiter.done():
                waiter.set_result(None)

    async def _until(self, ready: Callable[[], bool]) -> None:
        while not ready():
            waiter = asyncio.get_running_loop().create_future()
            self._waiters.append(waiter)
            await waiter

    async def _write(self, command: bytes) -> None:
        # One write per command: a pipe hands it over whole, and the recorder
        # reads a command from one read. The recorder may be gone; no error.
        stdin = self._process.stdin
        if stdin is None or stdin.is_closing():
            return
        try:
            stdin.write(command)
            await stdin.drain()
        except (OSError, RuntimeError):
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

    def on(self, event: Event, listener: Callable[..., Any]) -> AsyncRecording:
        """Calls ``listener`` for each ``event`` (see EVENTS), on the loop."""
        self._state.on(event, listener)
        return self

    def off(self, event: Event, listener: Callable[..., Any]) -> AsyncRecording:
        self._state.off(event, listener)
        return self

    async def wait_started(self) -> StartInfo:
        """The start lines, once RECORDING is in; raises TamselCaptureError if
        the run ends before it."""
        s = self._state
        await self._until(lambda: s.start is not None or s.start_error is not None)
        # The end follows an ERROR line before the start at once; it brings
        # the rest of the trace.
        try:
            await asyncio.wait_for(self._until(s.start_settled), _TRACE_GRACE)
        except TimeoutError:
            pass
        if s.start_error is not None:
            raise s.start_error
        assert s.start is not None
        return s.start

    async def wait(self) -> Finished:
        """How the run ended, once the process has ended."""
        await self._until(lambda: self._state.finished is not None)
        assert self._state.finished is not None
        return self._state.finished

    async def stop(self) -> Finished:
        """Writes ``stop`` on the recorder's standard input (once) and waits
        for the end: the movie is finished by then."""
        if not self._state.stop_asked and self._state.finished is None:
            self._state.stop_asked = True
            await self._write(b"stop\n")
        return await self.wait()

    async def _toggle(self, command: bytes, want_paused: bool, count: Callable[[], int]) -> bool:
        async with self._commands:
            await self.wait_started()
            s = self._state
            if s.finished is not None or s.paused == want_paused:
                return False
            before = count()
            await self._write(command)
            await self._until(lambda: count() > before or s.finished is not None)
            return count() > before

    async def pause(self) -> bool:
        """Writes ``pause`` and waits for PAUSED. False when that changed
        nothing: the recording was paused already, or it ended first."""
        return await self._toggle(b"pause\n", True, lambda: self._state.pauses)

    async def resume(self) -> bool:
        """Writes ``resume`` and waits for RESUMED. False when that changed
        nothing: the recording was not paused, or it ended first."""
        return await self._toggle(b"resume\n", False, lambda: self._state.resumes)

    async def save(self) -> Saved:
        """Writes ``save`` (``replay_buffer`` recordings only) and returns the
        movie the SAVED line names. Raises TamselCaptureError when an ERROR
        line or the end comes instead."""
        if not self._replay_buffer:
            raise RuntimeError("save() needs a recording started with replay_buffer")
        async with self._commands:
            await self.wait_started()
            s = self._state
            if s.finished is not None:
                raise s.ended_before("SAVED")
            saves, errors = len(s.saves), len(s.errors)
            await self._write(b"save\n")
            await self._until(lambda: len(s.saves) > saves or len(s.errors) > errors or s.finished is not None)
            if len(s.saves) > saves:
                return s.saves[saves]
            if len(s.errors) > errors:
                line = s.errors[errors]
                raise TamselCaptureError("ERROR_LINE", line, line=line, trace=s.trace)
            raise s.ended_before("SAVED")

    async def __aenter__(self) -> AsyncRecording:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.stop()


async def start_recording(*, out: Any, window: TargetId | None = None, display: TargetId | None = None,
                          window_title: str | None = None, window_owner: str | None = None,
                          display_bounds: RectLike | None = None, pick_window: bool = False,
                          crop: RectLike | None = None, fps: int | None = None, duration: float | None = None,
                          show_cursor: bool = False, audio: str | Sequence[str] | None = None,
                          replay_buffer: float | None = None, segment: float | None = None,
                          progress: bool = False, stop_with_parent: bool = False, quality: Quality | None = None, bitrate: int | None = None,
                          codec: Codec | None = None, size: SizeLike | None = None,
                          constant_frame_rate: bool = False, audio_tracks: AudioTracks | None = None,
                          binary: str | None = None,
                          env: Mapping[str, str] | None = None) -> AsyncRecording:
    """Checks the options, starts ``tamsel_capture record`` and returns its
    AsyncRecording. Raises TypeError or ValueError for bad options, before any
    process starts, and TamselCaptureError (SPAWN_FAILED) when the recorder
    cannot be run."""
    options = RecordOptions(out_path(out), window, display, window_title, window_owner, display_bounds, pick_window,
                            crop, fps, duration, show_cursor, audio, replay_buffer, segment, progress,
                            stop_with_parent, quality, bitrate, codec, size, constant_frame_rate, audio_tracks)
    args = record_arguments(options)
    program, environment = process_environment(binary, env)
    try:
        process = await asyncio.create_subprocess_exec(program, *args, stdin=asyncio.subprocess.PIPE,
                                                       stdout=asyncio.subprocess.PIPE,
                                                       stderr=asyncio.subprocess.PIPE, env=environment)
    except OSError as error:
        raise spawn_failed(program, error) from error
    return AsyncRecording(process, replay_buffer is not None)


__all__ = ["EVENTS", "AsyncRecording", "list_audio_devices", "list_targets", "start_recording"]
