"""The real recorder and the project's test window, on the X server that
DISPLAY names (scripts/test starts Xvfb). TAMSEL_CAPTURE_BIN and
TAMSEL_TEST_WINDOW name the programs; by default those of the repository's
build/ folder."""

from __future__ import annotations

import os
import re
import subprocess
import unittest
from pathlib import Path

BUILD = Path(__file__).resolve().parents[4] / "build"
RECORDER = os.environ.get("TAMSEL_CAPTURE_BIN") or str(BUILD / "tamsel_capture")
TEST_WINDOW = os.environ.get("TAMSEL_TEST_WINDOW") or str(BUILD / "tests" / "tamsel_test_window")
# The X11 backend whatever desktop the tests run on.
RECORDER_ENV = {**os.environ, "TAMSEL_CAPTURE_BACKEND": "x11"}


def require_recorder(case: unittest.TestCase) -> None:
    """Fails (not skips) when the setup is missing: scripts/test provides it."""
    if not os.environ.get("DISPLAY"):
        case.fail("DISPLAY is not set: these tests need an X server (scripts/test starts Xvfb)")
    for program in (RECORDER, TEST_WINDOW):
        if not os.path.exists(program):
            case.fail(f"{program} is missing: build it first (cmake --build build --target tamsel_capture tamsel_test_window)")


class TestWindow:
    """A test window, mapped by the time the constructor returns."""

    def __init__(self, *args: str) -> None:
        self._process = subprocess.Popen([TEST_WINDOW, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        assert self._process.stdout is not None
        line = self._process.stdout.readline().decode()
        if not line.startswith("WINDOW "):
            self.close()
            raise RuntimeError(f"the test window said {line!r}")
        self.id = int(line.split()[1])

    def close(self) -> None:
        if self._process.poll() is None:
            self._process.terminate()
        self._process.wait()
        if self._process.stdout is not None:
            self._process.stdout.close()


def probe(path: str) -> dict[str, str]:
    """What ffprobe reads from a movie: codec, size and the frames it decodes."""
    text = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", path],
                          check=True, capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in text.strip().split("\n"))


def encoder_settings(path: str) -> tuple[str, dict[str, str]]:
    """What the movie was encoded with: ffprobe's profile, and the settings
    x264 writes into the stream (its "options:" text) as name -> value."""
    profile = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=profile",
                              "-of", "default=noprint_wrappers=1:nokey=1", path],
                             check=True, capture_output=True, text=True).stdout.strip()
    with open(path, "rb") as movie:
        found = re.search(rb"options: ([ -~]*)", movie.read())
    if found is None:
        raise AssertionError(f"{path} holds no x264 settings")
    return profile, dict(kv.split("=", 1) for kv in found.group(1).decode().split(" ") if "=" in kv)
