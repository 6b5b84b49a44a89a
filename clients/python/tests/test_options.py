"""What start_recording hands the recorder, what it refuses before any
process starts, and which program it runs."""

import asyncio
import os
import unittest
from typing import Any
from pathlib import Path

from .support.stand_in import STAND_IN, StandInCase

from tamsel_capture import Rect, aio, list_targets, start_recording

ACCEPTED = [
    ({"window": 4194305, "out": "w.mp4"}, ["--window", "4194305", "--out", "w.mp4"]),
    ({"window": "12", "out": Path("w.mp4")}, ["--window", "12", "--out", "w.mp4"]),
    ({"display": 4294967295, "out": "d.mp4"}, ["--display", "4294967295", "--out", "d.mp4"]),
    ({"window_title": 'a\ttitle -- "quoted"', "out": "t.mp4"}, ["--window-title", 'a\ttitle -- "quoted"', "--out", "t.mp4"]),
    ({"window_title": "", "window_owner": "Gimp", "out": "--fps"},
     ["--window-title", "", "--window-owner", "Gimp", "--out", "--fps"]),
    # A title read back from bytes that are no UTF-8 goes back as those bytes.
    ({"window_title": "caf\udcff", "out": "b.mp4"}, ["--window-title", "caf\udcff", "--out", "b.mp4"]),
    ({"display_bounds": {"x": -1920, "y": 0, "width": 1920, "height": 1080}, "out": "/tmp/with space.mp4",
      "crop": (0.5, -2, 1e-7, 640), "fps": 60, "duration": 2.5},
     ["--display-bounds", "-1920,0,1920,1080", "--out", "/tmp/with space.mp4", "--crop", "0.5,-2,1e-07,640",
      "--fps", "60", "--duration", "2.5"]),
    ({"display": 0, "out": "z.mp4", "crop": Rect(400, 300, 400, 300), "duration": 0},
     ["--display", "0", "--out", "z.mp4", "--crop", "400,300,400,300", "--duration", "0"]),
    ({"window": 3, "out": "p.mp4", "show_cursor": True, "fps": 10}, ["--window", "3", "--out", "p.mp4", "--fps", "10", "--show-cursor"]),
    ({"window": 3, "out": "p.mp4", "show_cursor": False, "progress": False, "stop_with_parent": False},
     ["--window", "3", "--out", "p.mp4"]),
    ({"pick_window": True, "out": "k.mp4", "show_cursor": True}, ["--pick-window", "--out", "k.mp4", "--show-cursor"]),
    ({"display": 1, "out": "s.mp4", "audio": "system"}, ["--display", "1", "--out", "s.mp4", "--audio", "system"]),
    ({"display": 1, "out": "s.mp4", "audio": ["system", "mic", "alsa_input.usb-mic"]},
     ["--display", "1", "--out", "s.mp4", "--audio", "system,mic,alsa_input.usb-mic"]),
    ({"display": 1, "out": "r.mp4", "replay_buffer": 30, "segment": 0.5, "progress": True, "stop_with_parent": True},
     ["--display", "1", "--out", "r.mp4", "--replay-buffer", "30", "--segment", "0.5", "--progress", "--stop-with-parent"]),
    ({"display": 1, "out": "m.mkv", "audio": ["system", "mic"], "quality": "high", "codec": "av1", "audio_tracks": "separate",
      "bitrate": 2500, "size": (1280, 720), "constant_frame_rate": True, "progress": True},
     ["--display", "1", "--out", "m.mkv", "--audio", "system,mic", "--quality", "high", "--codec", "av1",
      "--audio-tracks", "separate", "--bitrate", "2500", "--size", "1280x720", "--constant-frame-rate", "--progress"]),
    ({"window": 2, "out": "l.mp4", "quality": "lossless", "codec": "hevc", "size": "641x480", "constant_frame_rate": False,
      "audio_tracks": "mixed"},
     ["--window", "2", "--out", "l.mp4", "--quality", "lossless", "--codec", "hevc", "--audio-tracks", "mixed", "--size", "641x480"]),
    ({"window": 2, "out": "b.mp4", "quality": "low", "codec": "h264", "bitrate": 1, "size": [2, 2]},
     ["--window", "2", "--out", "b.mp4", "--quality", "low", "--codec", "h264", "--bitrate", "1", "--size", "2x2"]),
]

REFUSED = [
    ({"out": "x.mp4"}, TypeError, r"exactly one target.*none was given"),
    ({"window": 1, "display": 2, "out": "x.mp4"}, TypeError, r"window and display were given"),
    ({"window_title": "a", "display_bounds": (0, 0, 1, 1), "out": "x.mp4"}, TypeError, r"window_title and display_bounds were given"),
    ({"window_owner": "b", "out": "x.mp4"}, TypeError, r"none was given"),
    ({"window": 1, "window_owner": "b", "out": "x.mp4"}, TypeError, r"window_owner only narrows a window_title match"),
    ({"window_title": "a", "window_owner": 3, "out": "x.mp4"}, TypeError, r"window_owner must be a str"),
    ({"window": -1, "out": "x.mp4"}, ValueError, r"window must be an id from 0 to 4294967295"),
    ({"window": 2**32, "out": "x.mp4"}, ValueError, r"window must be an id"),
    ({"window": 1.5, "out": "x.mp4"}, TypeError, r"window must be an id"),
    ({"window": True, "out": "x.mp4"}, TypeError, r"window must be an id"),
    ({"display": "0x10", "out": "x.mp4"}, TypeError, r"display must be an id"),
    ({"display": "١٢", "out": "x.mp4"}, TypeError, r"display must be an id"),
    ({"window": 1, "out": None}, TypeError, r"out must be a str or a path"),
    ({"window": 1, "out": ""}, ValueError, r"out must name the movie file"),
    ({"window": 1, "out": "a\0b"}, ValueError, r"out must not contain a NUL"),
    ({"window_title": 7, "out": "x.mp4"}, TypeError, r"window_title must be a str"),
    ({"window": 1, "out": "x.mp4", "crop": (1, 2, 3)}, TypeError, r"crop must be four finite numbers"),
    ({"window": 1, "out": "x.mp4", "crop": (1, 2, 3, float("nan"))}, TypeError, r"crop must be four finite numbers"),
    ({"window": 1, "out": "x.mp4", "crop": {"x": 1, "y": 2, "width": float("inf"), "height": 4}}, TypeError, r"crop must be four finite"),
    ({"window": 1, "out": "x.mp4", "crop": (1, 2, True, 4)}, TypeError, r"crop must be four finite numbers"),
    ({"window": 1, "out": "x.mp4", "crop": "0,0,10,10"}, TypeError, r"crop must be \(x, y, width, height\)"),
    ({"display_bounds": (0, 0, "1920", 1080), "out": "x.mp4"}, TypeError, r"display_bounds must be four finite numbers"),
    ({"window": 1, "out": "x.mp4", "fps": 0}, ValueError, r"fps must be a positive whole number"),
    ({"window": 1, "out": "x.mp4", "fps": 29.97}, ValueError, r"fps must be a positive whole number"),
    ({"window": 1, "out": "x.mp4", "fps": 2**31}, ValueError, r"fps must be a positive whole number"),
    ({"window": 1, "out": "x.mp4", "duration": -1}, ValueError, r"duration must be a finite number of seconds, 0 or more"),
    ({"window": 1, "out": "x.mp4", "duration": float("inf")}, ValueError, r"duration must be a finite number"),
    ({"window": 1, "out": "x.mp4", "replay_buffer": 0}, ValueError, r"replay_buffer must be a finite number of seconds, more than 0"),
    ({"window": 1, "out": "x.mp4", "segment": "10"}, ValueError, r"segment must be a finite number of seconds"),
    ({"window": 1, "out": "x.mp4", "show_cursor": "yes"}, TypeError, r"show_cursor must be True or False"),
    ({"window": 1, "out": "x.mp4", "progress": 1}, TypeError, r"progress must be True or False"),
    ({"window": 1, "out": "x.mp4", "stop_with_parent": None}, TypeError, r"stop_with_parent must be True or False"),
    ({"pick_window": True, "window": 1, "out": "x.mp4"}, TypeError, r"window and pick_window were given"),
    ({"pick_window": 1, "out": "x.mp4"}, TypeError, r"pick_window must be True or False"),
    ({"window": 1, "out": "x.mp4", "audio": []}, TypeError, r"audio must name at least one source"),
    ({"window": 1, "out": "x.mp4", "audio": "system,mic"}, ValueError, r"audio must be system, mic or a device name without commas"),
    ({"window": 1, "out": "x.mp4", "audio": ["system", ""]}, ValueError, r"without commas"),
    ({"window": 1, "out": "x.mp4", "audio": [1]}, TypeError, r"audio\[0\] must be a str"),
    ({"window": 1, "out": "x.mp4", "quality": "best"}, ValueError, r"quality must be one of low, medium, high, lossless, not 'best'"),
    ({"window": 1, "out": "x.mp4", "quality": "High"}, ValueError, r"quality must be one of"),
    ({"window": 1, "out": "x.mp4", "codec": "x264"}, ValueError, r"codec must be one of h264, av1, hevc, not 'x264'"),
    ({"window": 1, "out": "x.mp4", "audio_tracks": True}, ValueError, r"audio_tracks must be one of mixed, separate, not True"),
    ({"window": 1, "out": "x.mp4", "bitrate": 0}, ValueError, r"bitrate must be a positive whole number of kbit/s"),
    ({"window": 1, "out": "x.mp4", "bitrate": 2500.0}, ValueError, r"bitrate must be a positive whole number"),
    ({"window": 1, "out": "x.mp4", "bitrate": "2500"}, ValueError, r"bitrate must be a positive whole number"),
    ({"window": 1, "out": "x.mp4", "bitrate": True}, ValueError, r"bitrate must be a positive whole number"),
    ({"window": 1, "out": "x.mp4", "bitrate": 1000, "quality": "lossless"}, ValueError, r"bitrate cannot cap a lossless movie"),
    ({"window": 1, "out": "x.mp4", "size": "1280*720"}, TypeError, r"size must be \(width, height\) or 'WxH'"),
    ({"window": 1, "out": "x.mp4", "size": " 1280x720"}, TypeError, r"size must be \(width, height\) or 'WxH'"),
    ({"window": 1, "out": "x.mp4", "size": 720}, TypeError, r"size must be \(width, height\) or 'WxH'"),
    ({"window": 1, "out": "x.mp4", "size": "0x720"}, ValueError, r"size must be a positive whole number of pixels"),
    ({"window": 1, "out": "x.mp4", "size": (1280, 720, 1)}, ValueError, r"size must be a positive whole number of pixels"),
    ({"window": 1, "out": "x.mp4", "size": (1280.0, 720)}, ValueError, r"size must be a positive whole number of pixels"),
    ({"window": 1, "out": "x.mp4", "size": (True, 720)}, ValueError, r"size must be a positive whole number of pixels"),
    ({"window": 1, "out": "x.mp4", "size": "99999999999x720"}, ValueError, r"size must be a positive whole number of pixels"),
    ({"window": 1, "out": "x.mp4", "constant_frame_rate": 1}, TypeError, r"constant_frame_rate must be True or False"),
    ({"window": 1, "out": "x.mp4", "binary": ""}, TypeError, r"binary must be a non-empty path"),
]


class Options(StandInCase, unittest.TestCase):
    def test_passes(self) -> None:
        async def in_asyncio(options: dict[str, Any]) -> None:
            await (await aio.start_recording(**options)).wait()

        for options, args in ACCEPTED:
            for how in ("blocking", "asyncio"):
                with self.subTest(options=options, how=how):
                    given = {**self.scratch.run([]), **options}
                    if how == "blocking":
                        start_recording(**given).wait()
                    else:
                        asyncio.run(in_asyncio(given))
                    self.assertEqual(self.scratch.args(), ["record", *args])

    def test_refuses_bad_options_before_any_process_starts(self) -> None:
        for options, error, message in REFUSED:
            with self.subTest(options=options):
                with self.assertRaisesRegex(error, message):
                    start_recording(**{**self.scratch.run([]), **options})
                with self.assertRaisesRegex(error, message):
                    asyncio.run(aio.start_recording(**{**self.scratch.run([]), **options}))
        self.assertIsNone(self.scratch.args(), "a process was started")

    def test_runs_binary_else_tamsel_capture_bin_else_tamsel_capture_from_path(self) -> None:
        bin_dir = os.path.join(self.scratch.dir, "bin")
        os.mkdir(bin_dir)
        os.symlink(STAND_IN, os.path.join(bin_dir, "tamsel_capture"))
        env = {**self.scratch.env([]), "PATH": f"{bin_dir}:{os.environ['PATH']}"}
        env.pop("TAMSEL_CAPTURE_BIN", None)
        plain = "/usr/bin:/bin"
        runs = [({"env": env}, "PATH"),
                ({"env": {**env, "PATH": plain, "TAMSEL_CAPTURE_BIN": STAND_IN}}, "TAMSEL_CAPTURE_BIN"),
                ({"env": {**env, "PATH": plain, "TAMSEL_CAPTURE_BIN": "/nonexistent/x"}, "binary": STAND_IN}, "binary")]
        for options, how in runs:
            with self.subTest(how):
                finished = start_recording(window=1, out=f"{how}.mp4", **options).wait()
                self.assertEqual(finished.reason, "the recording ended before its first frame: no movie was written")
                self.assertEqual(self.scratch.args(), ["record", "--window", "1", "--out", f"{how}.mp4"])
                self.assertEqual(list_targets(**options).displays, [])
        with self.assertRaisesRegex(Exception, "could not run tamsel_capture"):
            start_recording(window=1, out="x.mp4", env={**env, "PATH": "/nonexistent"})


if __name__ == "__main__":
    unittest.main()
