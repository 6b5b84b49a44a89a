"""Recordings end with the program that started them.

A recorder outlives its parent unless told otherwise: closing its standard
input does not stop it. So while recordings run, the interpreter's exit
(the end of the program, sys.exit(), an uncaught exception, a KeyboardInterrupt
from SIGINT) sends each of them SIGTERM, on which the recorder finishes its
movie cleanly. SIGTERM and SIGHUP kill Python without running its exit
handlers; while recordings run and the application has left those signals
alone, this module catches them, stops the recordings, and lets the signal
take its course. os._exit() and SIGKILL leave the recorders running (the
recorder's own --stop-with-parent covers those).
"""

from __future__ import annotations

import atexit
import os
import signal
import threading
from typing import Any, Protocol


class _Process(Protocol):
    pid: int

    @property
    def returncode(self) -> int | None: ...

    def send_signal(self, sig: int) -> Any: ...


_SIGNALS = (signal.SIGTERM, signal.SIGHUP)
_lock = threading.RLock()
_running: set[_Process] = set()
_installed: dict[int, Any] = {}


def _stop_all() -> None:
    with _lock:
        for process in list(_running):
            if process.returncode is None:
                try:
                    process.send_signal(signal.SIGTERM)
                except (ProcessLookupError, OSError):
                    pass


def _on_signal(sig: int, frame: object) -> None:
    _stop_all()
    _uninstall()
    signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)


def _install() -> None:
    # Python sets handlers only from the main thread; elsewhere the exit
    # handler alone stops the recordings.
    if threading.current_thread() is not threading.main_thread():
        return
    for sig in _SIGNALS:
        if signal.getsignal(sig) is signal.SIG_DFL:
            signal.signal(sig, _on_signal)
            _installed[sig] = _on_signal


def _uninstall() -> None:
    if threading.current_thread() is not threading.main_thread():
        return
    for sig in list(_installed):
        # An application that set its own handler since keeps it.
        if signal.getsignal(sig) is _installed.pop(sig):
            signal.signal(sig, signal.SIG_DFL)


def stop_with_parent(process: _Process) -> None:
    with _lock:
        if not _running:
            _install()
        _running.add(process)


def forget(process: _Process) -> None:
    with _lock:
        if process not in _running:
            return
        _running.discard(process)
        if not _running:
            _uninstall()


atexit.register(_stop_all)
