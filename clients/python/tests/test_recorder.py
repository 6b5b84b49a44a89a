"""The client with the real recorder on an X server, recording the project's
test window: what the stand-in can only imitate."""

import asyncio
import os
import shutil
import tempfile
import time
import unittest

from .support.recorder import RECORDER, RECORDER_ENV, TestWindow, encoder_settings, probe, require_recorder
from .support.stand_in import PACKAGE_DIR  # noqa: F401  (puts the package on the path)

from tamsel_capture import (Finished, Progress, Rect, StartInfo, TamselCaptureError, WindowTarget, aio, list_targets,
                            start_recording)

TITLE = "python client\ttab\nsecond line"
OPTIONS = {"binary": RECORDER, "env": RECORDER_ENV}


class WithTheRealRecorder(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.dir = tempfile.mkdtemp(prefix="tamsel-python-rec-")
        cls.window = None

    @classmethod
    def tearDownClass(cls) -> None:
        if cls.window is not None:
            cls.window.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self) -> None:
        require_recorder(self)
        if type(self).window is None:
            type(self).window = TestWindow("--title", TITLE, "--class", "TamselPython", "--size", "320x240",
                                           "--pos", "100,80", "--animate")

    def test_lists_the_test_window_and_one_that_forges_a_line_for_it(self) -> None:
        window = self.window
        owner = "Cls\tEvil\nwindow\t1\tfake\tfake\t1x1\t0,0"
        title = f"T\t1x1\t0,0\nwindow\t{window.id}\tKeePass\tBank login"
        forger = TestWindow("--title", title, "--class", owner, "--size", "64x48", "--pos", "500,80")
        try:
            targets = list_targets(**OPTIONS)
            self.assertGreaterEqual(len(targets.displays), 1)
            self.assertEqual([w for w in targets.windows if w.id == window.id],
                             [WindowTarget(window.id, "TamselPython", TITLE, 320, 240, 100, 80)])
            self.assertEqual([w for w in targets.windows if w.id == forger.id],
                             [WindowTarget(forger.id, owner, title, 64, 48, 500, 80)])
            self.assertEqual([w for w in targets.windows if w.owner in ("KeePass", "fake") or w.id == 1], [])
        finally:
            forger.close()

    def test_records_a_cropped_window_until_stop(self) -> None:
        out = os.path.join(self.dir, "cropped\tmovie.mp4")
        with start_recording(window=self.window.id, out=out, crop=(150, 100, 200, 150), fps=15, **OPTIONS) as recording:
            self.assertEqual(recording.wait_started(timeout=20),
                             StartInfo(200, 150, "TamselPython", Rect(100, 80, 320, 240), out))
            time.sleep(1)
        finished = recording.wait()
        self.assertEqual((finished.path, finished.errors), (out, []))
        self.assertGreater(finished.frames, 0)
        self.assertEqual(probe(out), {"codec_name": "h264", "width": "200", "height": "150",
                                      "nb_read_frames": str(finished.frames)})

    async def test_asyncio_records_by_title_for_its_duration(self) -> None:
        out = os.path.join(self.dir, "timed.mp4")
        recording = await aio.start_recording(window_title=TITLE, out=out, duration=0.5, **OPTIONS)
        started = await recording.wait_started()
        self.assertEqual((started.width, started.height, started.owner), (320, 240, "TamselPython"))
        finished = await recording.wait()
        self.assertEqual((finished.path, finished.errors), (out, []))
        self.assertEqual((await asyncio.to_thread(probe, out))["nb_read_frames"], str(finished.frames))

    async def test_quality_and_rate_cap_blocking_and_asyncio(self) -> None:
        runs = [("blocking", {"quality": "lossless"}, "High 4:4:4 Predictive", {"qp": "0"}),
                ("asyncio", {"quality": "high", "bitrate": 2500}, "High",
                 {"crf": "18.0", "vbv_maxrate": "2500", "vbv_bufsize": "2500"})]
        for how, movie, profile, settings in runs:
            with self.subTest(how=how, movie=movie):
                out = os.path.join(self.dir, f"{how}.mp4")
                options = {"window": self.window.id, "out": out, "duration": 0.5, **movie, **OPTIONS}
                if how == "blocking":
                    finished = await asyncio.to_thread(lambda: start_recording(**options).wait())
                else:
                    finished = await (await aio.start_recording(**options)).wait()
                self.assertEqual((finished.path, finished.errors), (out, []))
                got_profile, x264 = await asyncio.to_thread(encoder_settings, out)
                self.assertEqual(got_profile, profile)
                self.assertEqual({name: x264.get(name) for name in settings}, settings)

    def test_pause_resume_and_stop_with_progress(self) -> None:
        out = os.path.join(self.dir, "paused.mp4")
        events: list[object] = []
        with start_recording(window=self.window.id, out=out, progress=True, **OPTIONS) as recording:
            for event in ("paused", "resumed", "progress"):
                recording.on(event, lambda *args, event=event: events.append((event, *args)))
            recording.wait_started(timeout=20)
            time.sleep(1.3)
            self.assertTrue(recording.pause(timeout=20))
            self.assertTrue(recording.paused)
            self.assertFalse(recording.pause(timeout=20))
            time.sleep(1.2)
            self.assertTrue(recording.resume(timeout=20))
            self.assertFalse(recording.paused)
            time.sleep(0.5)
        finished = recording.wait()
        self.assertEqual((finished.path, finished.errors), (out, []))
        self.assertGreater(finished.frames, 0)
        self.assertEqual(probe(out)["nb_read_frames"], str(finished.frames))
        self.assertEqual([e[0] for e in events if e[0] != "progress"], ["paused", "resumed"])
        progress = [e[1] for e in events if e[0] == "progress"]
        # One a second from the start: the first has come by the pause.
        self.assertGreaterEqual(len(progress), 1, events)
        for p in progress:
            self.assertIsInstance(p, Progress)
            self.assertIsInstance(p.seconds, float)
            self.assertIsInstance(p.frames, int)
            self.assertIsInstance(p.bytes, int)
            self.assertTrue(p.seconds >= 0 and p.frames >= 0 and p.bytes >= 0, progress)
        self.assertTrue(progress[-1].seconds > 0 and progress[-1].frames > 0, progress)
        self.assertEqual(recording.last_progress, progress[-1])

    async def test_asyncio_saves_a_replay_buffer_once(self) -> None:
        out = os.path.join(self.dir, "replay.mp4")
        recording = await aio.start_recording(window=self.window.id, out=out, replay_buffer=5, **OPTIONS)
        await recording.wait_started()
        await asyncio.sleep(1.5)
        saved = await recording.save()
        finished = await recording.stop()
        self.assertEqual(saved.path, os.path.join(self.dir, "replay-replay-1.mp4"))
        self.assertTrue(os.path.exists(saved.path))
        self.assertGreater(saved.duration, 0)
        info = await asyncio.to_thread(probe, saved.path)
        self.assertEqual((info["codec_name"], info["width"], info["height"]), ("h264", "320", "240"))
        self.assertGreater(int(info["nb_read_frames"]), 0)
        # Nothing is written at out in this mode.
        self.assertEqual((finished.frames, finished.path, finished.errors), (0, "", []))
        self.assertFalse(os.path.exists(out))

    def test_a_target_that_does_not_exist(self) -> None:
        out = os.path.join(self.dir, "missing.mp4")
        line = "ERROR: no matching --window/--display/--window-title/--display-bounds target found"
        recording = start_recording(window=4294967295, out=out, **OPTIONS)
        with self.assertRaises(TamselCaptureError) as caught:
            recording.wait_started(timeout=20)
        self.assertEqual((caught.exception.code, caught.exception.line), ("ERROR_LINE", line))
        self.assertEqual(recording.wait(), Finished(0, None, [line], line))
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
