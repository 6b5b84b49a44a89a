"""pause, resume, save, and the progress and segment lines, against the
stand-in: what each command writes, the line it waits for, and what it does
when that line does not come."""

import asyncio
import unittest

from .support.stand_in import StandInCase, out

from tamsel_capture import Finished, Progress, Saved, Segment, TamselCaptureError, aio, start_recording

START = out("DIMENSIONS 64 48", "WINDOWFRAME 0 0 64 48", "RECORDING /tmp/r.mp4")
DONE = out("DONE frames=40 path=/tmp/r.mp4")
# A path that holds what looks like the fields after it.
FORGED = "/tmp/replay duration=9 frames=1\\t1.mp4"
FORGED_READ = "/tmp/replay duration=9 frames=1\t1.mp4"
SESSION = [
    START, "expect pause", "sleep 0.1", out("PAUSED"), "expect resume", out("RESUMED"),
    out("PROGRESS seconds=1.5 frames=45 bytes=123456"),
    "expect save", "sleep 0.1", out(f"SAVED path={FORGED} duration=30.0"),
    out(f"SEGMENT path={FORGED} frames=300"),
    "expect save", out("SAVED path=/tmp/replay-2.mp4 duration=29.5"),
    "expect stop", out("PROGRESS seconds=2 frames=60 bytes=200000"), DONE,
]
EXPECTED_EVENTS = [("paused",), ("resumed",), ("progress", Progress(1.5, 45, 123456)),
                   ("saved", Saved(FORGED_READ, 30.0)), ("segment", Segment(FORGED_READ, 300)),
                   ("saved", Saved("/tmp/replay-2.mp4", 29.5)), ("progress", Progress(2.0, 60, 200000))]


def listen(recording, events):
    for name in ("paused", "resumed", "progress", "segment", "saved"):
        recording.on(name, lambda *a, name=name: events.append((name, *a)))


class Commands(StandInCase, unittest.TestCase):
    def test_pause_resume_save_and_the_lines_they_bring(self) -> None:
        events: list[tuple] = []
        recording = start_recording(display=1, out="/tmp/r.mp4", replay_buffer=30, progress=True, segment=10,
                                    **self.scratch.run(SESSION))
        listen(recording, events)
        self.assertTrue(recording.pause(timeout=10))
        self.assertTrue(recording.paused)
        # Paused already: nothing is written, nothing awaited.
        self.assertFalse(recording.pause(timeout=10))
        self.assertTrue(recording.resume(timeout=10))
        self.assertFalse(recording.resume(timeout=10))
        self.assertEqual(recording.save(timeout=10), Saved(FORGED_READ, 30.0))
        self.assertEqual(recording.save(timeout=10), Saved("/tmp/replay-2.mp4", 29.5))
        self.assertEqual(recording.stop(), Finished(40, "/tmp/r.mp4", []))
        self.assertEqual(self.scratch.notes(), ["stdin: pause", "stdin: resume", "stdin: save", "stdin: save",
                                                "stdin: stop"])
        self.assertEqual(events, EXPECTED_EVENTS)
        self.assertEqual(recording.last_progress, Progress(2.0, 60, 200000))
        self.assertEqual(self.scratch.args(), ["record", "--display", "1", "--out", "/tmp/r.mp4", "--replay-buffer", "30",
                                               "--segment", "10", "--progress"])

    def test_when_the_awaited_line_does_not_come(self) -> None:
        error = "ERROR: saving the replay buffer failed: No space left on device"
        recording = start_recording(display=1, out="/tmp/r.mp4", replay_buffer=5,
                                    **self.scratch.run([START, "expect save", out(error), "expect save", DONE]))
        with self.assertRaises(TamselCaptureError) as caught:
            recording.save(timeout=10)
        self.assertEqual((caught.exception.code, caught.exception.line), ("ERROR_LINE", error))
        with self.assertRaises(TamselCaptureError) as caught:
            recording.save(timeout=10)
        self.assertEqual(caught.exception.code, "NO_LINE")
        self.assertEqual(recording.wait().errors, [error])
        # After the end: nothing to pause, no save to wait for.
        self.assertFalse(recording.pause())
        with self.assertRaises(TamselCaptureError):
            recording.save()

        quiet = start_recording(display=1, out="/tmp/r.mp4", **self.scratch.run([START, "expect pause", "expect stop"]))
        with self.assertRaises(TimeoutError):
            quiet.pause(timeout=0.3)
        # A save without a replay buffer would wait for ever: refused.
        with self.assertRaises(RuntimeError):
            quiet.save()
        self.assertEqual(quiet.stop(), Finished(0, None, [], "the recording ended before its first frame: no movie was written"))

    def test_commands_wait_for_the_start(self) -> None:
        recording = start_recording(display=1, out="/tmp/r.mp4",
                                    **self.scratch.run(["sleep 0.3", START, "expect pause", out("PAUSED"), "expect stop", DONE]))
        self.assertTrue(recording.pause(timeout=10))
        self.assertEqual(recording.stop().frames, 40)
        failed = start_recording(display=1, out="/tmp/r.mp4", **self.scratch.run([out("ERROR: no matching target")]))
        with self.assertRaises(TamselCaptureError):
            failed.pause()


class CommandsAsyncio(StandInCase, unittest.IsolatedAsyncioTestCase):
    async def test_pause_resume_save_and_the_lines_they_bring(self) -> None:
        events: list[tuple] = []
        recording = await aio.start_recording(display=1, out="/tmp/r.mp4", replay_buffer=30, progress=True,
                                              segment=10, **self.scratch.run(SESSION))
        listen(recording, events)
        self.assertTrue(await recording.pause())
        self.assertFalse(await recording.pause())
        self.assertTrue(await recording.resume())
        first, second = await asyncio.gather(recording.save(), recording.save())
        self.assertEqual((first, second), (Saved(FORGED_READ, 30.0), Saved("/tmp/replay-2.mp4", 29.5)))
        self.assertEqual(await recording.stop(), Finished(40, "/tmp/r.mp4", []))
        self.assertEqual(self.scratch.notes(), ["stdin: pause", "stdin: resume", "stdin: save", "stdin: save",
                                                "stdin: stop"])
        self.assertEqual(events, EXPECTED_EVENTS)

    async def test_a_save_the_end_cuts_short(self) -> None:
        recording = await aio.start_recording(display=1, out="/tmp/r.mp4", replay_buffer=5,
                                              **self.scratch.run([START, "expect save", DONE]))
        with self.assertRaises(TamselCaptureError) as caught:
            await recording.save()
        self.assertEqual(caught.exception.code, "NO_LINE")
        self.assertFalse(await recording.resume())


if __name__ == "__main__":
    unittest.main()
