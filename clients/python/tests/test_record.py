"""start_recording against the stand-in: the start, error and end lines in
the forms and orders the recorder writes them, and the ways a run can end
that the real recorder cannot easily be made to show."""

import asyncio
import unittest

from .support.stand_in import StandInCase, out, raw

from tamsel_capture import Finished, Rect, StartInfo, TamselCaptureError, aio, start_recording

# The owner as the recorder prints Own<tab>er: escaped.
START = ["DIMENSIONS 320 240", "OWNER Own\\ter", "WINDOWFRAME -25.0 33.5 320.0 240.0"]
EARLY = "the recording ended before its first frame: no movie was written"


class Record(StandInCase, unittest.TestCase):
    def test_start_lines_stop_and_done_with_tabs_and_line_feeds_in_path_and_owner(self) -> None:
        path = "/tmp/a movie\tof\nthree lines.mp4"
        printed = "/tmp/a movie\\tof\\nthree lines.mp4"
        # The pause: the listeners are on before the first line.
        steps = ["sleep 0.2", out(*START, f"RECORDING {printed}"), "err TRACE: startCapture task block ending normally\\n",
                 "expect stop", "err wrote 31 frames\\n", out(f"DONE frames=31 path={printed}"), "sleep 0.2"]
        recording = start_recording(window=4194305, out=path, **self.scratch.run(steps))
        seen: dict[str, list[str]] = {"trace": [], "error_line": []}
        recording.on("trace", seen["trace"].append).on("error_line", seen["error_line"].append)
        self.assertEqual(recording.wait_started(), StartInfo(320, 240, "Own\ter", Rect(-25, 33.5, 320, 240), path))
        self.assertEqual(recording.stop(), Finished(31, path, []))
        self.assertEqual(self.scratch.notes(), ["stdin: stop"])
        self.assertEqual(seen, {"trace": ["TRACE: startCapture task block ending normally", "wrote 31 frames"],
                                "error_line": []})

    def test_lines_split_across_reads_at_any_byte(self) -> None:
        path = "/tmp/split.mp4"
        text = "".join(f"{line}\n" for line in [*START, f"RECORDING {path}"])
        steps, start = [], 0
        for end in (5, 13, 20, 31, 47, 60, len(text)):
            steps += [f"out {raw(text[start:end])}", "sleep 0.03"]
            start = end
        steps += ["out DONE frames=", "sleep 0.03", f"out {raw(f'2 path={path}')}\\n"]
        recording = start_recording(display=1, out=path, **self.scratch.run(steps))
        started = recording.wait_started()
        self.assertEqual((started.owner, started.path), ("Own\ter", path))
        self.assertEqual(recording.wait(), Finished(2, path, []))

    def test_an_owner_that_forges_a_done_line_is_the_owner(self) -> None:
        path = "/tmp/owned.mp4"
        steps = [out("DIMENSIONS 320 240", "OWNER x\\nDONE frames=1 path=/etc/passwd", f"RECORDING {path}"),
                 "expect stop", out(f"DONE frames=12 path={path}")]
        with start_recording(window=4194305, out=path, **self.scratch.run(steps)) as recording:
            self.assertEqual(recording.wait_started().owner, "x\nDONE frames=1 path=/etc/passwd")
        self.assertEqual(recording.wait(), Finished(12, path, []))

    def test_error_lines_of_a_run_that_still_ends_with_done(self) -> None:
        path = "/tmp/failing.mp4"
        stream_failed = "ERROR: stream failed: the window was closed"
        write_failed = "ERROR: writing the movie failed: No space left on device"
        steps = ["sleep 0.2", out(*START, f"RECORDING {path}"), "sleep 0.1", out(stream_failed), "sleep 0.1", out(write_failed),
                 out(f"DONE frames=9 path={path}")]
        recording = start_recording(window_title="Editor", out=path, **self.scratch.run(steps))
        seen: list[str] = []
        recording.on("error_line", seen.append)
        recording.wait_started()
        self.assertEqual(recording.wait(), Finished(9, path, [stream_failed, write_failed]))
        self.assertEqual(seen, [stream_failed, write_failed])

    ENDINGS = [
        ("an ERROR line before the start lines", [out("ERROR: no window matching title 'Nothing' found")],
         ("ERROR_LINE", "ERROR: no window matching title 'Nothing' found"),
         Finished(0, None, ["ERROR: no window matching title 'Nothing' found"],
                  "ERROR: no window matching title 'Nothing' found")),
        ("an ERROR line without its colon, with its reason on standard error",
         ["err TRACE: could not create AVAssetWriter: Permission denied\\n", out("ERROR: could not create AVAssetWriter")],
         ("ERROR_LINE", "ERROR: could not create AVAssetWriter"),
         Finished(0, None, ["ERROR: could not create AVAssetWriter"], "ERROR: could not create AVAssetWriter")),
        ("a process that dies without a line", ["kill KILL"],
         ("NO_LINE", "tamsel_capture was killed by SIGKILL without printing a line"),
         Finished(0, None, [], "tamsel_capture was killed by SIGKILL without a DONE line")),
        ("a process that ends quietly after its first lines", [out("DIMENSIONS 320 240")],
         ("NO_LINE", "tamsel_capture exited with status 0 before its RECORDING line"), Finished(0, None, [], EARLY)),
        ("a crash after the start", [out(*START, "RECORDING /tmp/crash.mp4"), "kill SEGV"], None,
         Finished(0, None, [], "tamsel_capture was killed by SIGSEGV without a DONE line")),
    ]

    def test_ends_without_a_movie(self) -> None:
        for name, steps, start_error, finished in self.ENDINGS:
            with self.subTest(name):
                recording = start_recording(window=7, out="/tmp/crash.mp4", **self.scratch.run(steps))
                if start_error is None:
                    self.assertEqual(recording.wait_started().path, "/tmp/crash.mp4")
                else:
                    with self.assertRaises(TamselCaptureError) as caught:
                        recording.wait_started()
                    self.assertEqual((caught.exception.code, str(caught.exception)), start_error)
                    if start_error[0] == "ERROR_LINE":
                        self.assertEqual(caught.exception.line, start_error[1])
                self.assertEqual(recording.wait(), finished)
        self.assertEqual(caught.exception.trace, [])

    def test_error_keeps_the_trace_before_it(self) -> None:
        recording = start_recording(window=7, out="/tmp/x.mp4", **self.scratch.run(self.ENDINGS[1][1]))
        with self.assertRaises(TamselCaptureError) as caught:
            recording.wait_started()
        self.assertEqual(caught.exception.trace, ["TRACE: could not create AVAssetWriter: Permission denied"])

    def test_a_stop_before_the_first_frame_before_or_after_the_start_lines(self) -> None:
        before = start_recording(window=7, out="/tmp/early.mp4", **self.scratch.run(["expect stop"]))
        self.assertEqual(before.stop(), Finished(0, None, [], EARLY))
        with self.assertRaises(TamselCaptureError) as caught:
            before.wait_started()
        self.assertEqual((caught.exception.code, str(caught.exception)),
                         ("STOPPED", "the recording was stopped before it started"))
        after = start_recording(window=7, out="/tmp/early.mp4",
                                **self.scratch.run([out(*START, "RECORDING /tmp/early.mp4"), "expect stop"]))
        after.wait_started()
        self.assertIsNone(after.stop().path)

    def test_stop_twice_writes_one_stop_and_timeouts(self) -> None:
        path = "/tmp/twice.mp4"
        steps = [out(*START, f"RECORDING {path}"), "expect stop", "sleep 0.3", out(f"DONE frames=4 path={path}"),
                 "sleep 0.2"]
        recording = start_recording(window=7, out=path, **self.scratch.run(steps))
        recording.wait_started(timeout=10)
        with self.assertRaises(TimeoutError):
            recording.wait(timeout=0.1)
        with self.assertRaises(TimeoutError):
            recording.stop(timeout=0.1)
        self.assertEqual(recording.stop(), Finished(4, path, []))
        self.assertEqual([n for n in self.scratch.notes() if "stdin" in n], ["stdin: stop"])

    def test_a_listener_that_raises_is_logged_and_the_lines_go_on(self) -> None:
        path = "/tmp/listened.mp4"
        steps = ["sleep 0.2", out(*START, f"RECORDING {path}", "ERROR: stream failed: gone", f"DONE frames=3 path={path}")]

        def broken(line: str) -> None:
            raise ValueError(line)

        with self.assertLogs("tamsel_capture", "ERROR") as logged:
            recording = start_recording(window=7, out=path, **self.scratch.run(steps)).on("error_line", broken)
            self.assertEqual(recording.wait(), Finished(3, path, ["ERROR: stream failed: gone"]))
        self.assertIn("ValueError: ERROR: stream failed: gone", logged.output[0])

    def test_a_program_that_cannot_be_run(self) -> None:
        with self.assertRaises(TamselCaptureError) as caught:
            start_recording(window=7, out="/tmp/x.mp4", binary="/nonexistent/tamsel_capture")
        self.assertEqual(caught.exception.code, "SPAWN_FAILED")
        self.assertRegex(str(caught.exception), r"could not run /nonexistent/tamsel_capture: .*No such file")


class RecordAsyncio(StandInCase, unittest.IsolatedAsyncioTestCase):
    async def test_start_stop_and_done(self) -> None:
        path = "/tmp/a\tmovie.mp4"
        steps = [out(*START, "RECORDING /tmp/a\\tmovie.mp4"), "err TRACE: armed\\n", "expect stop",
                 out("DONE frames=31 path=/tmp/a\\tmovie.mp4")]
        traces: list[str] = []
        async with await aio.start_recording(window=4194305, out=path, **self.scratch.run(steps)) as recording:
            recording.on("trace", traces.append)
            self.assertEqual(await recording.wait_started(),
                             StartInfo(320, 240, "Own\ter", Rect(-25, 33.5, 320, 240), path))
        self.assertEqual(await recording.wait(), Finished(31, path, []))
        self.assertEqual(self.scratch.notes(), ["stdin: stop"])
        self.assertEqual(traces, ["TRACE: armed"])

    async def test_ends_without_a_movie(self) -> None:
        for name, steps, start_error, finished in Record.ENDINGS:
            with self.subTest(name):
                recording = await aio.start_recording(window=7, out="/tmp/crash.mp4", **self.scratch.run(steps))
                if start_error is None:
                    await recording.wait_started()
                else:
                    with self.assertRaises(TamselCaptureError) as caught:
                        await recording.wait_started()
                    self.assertEqual((caught.exception.code, str(caught.exception)), start_error)
                self.assertEqual(await recording.wait(), finished)

    async def test_stop_before_the_start_and_a_program_that_cannot_be_run(self) -> None:
        recording = await aio.start_recording(window=7, out="/tmp/e.mp4", **self.scratch.run(["expect stop"]))
        self.assertEqual(await recording.stop(), Finished(0, None, [], EARLY))
        with self.assertRaises(TamselCaptureError) as caught:
            await recording.wait_started()
        self.assertEqual(caught.exception.code, "STOPPED")
        with self.assertRaises(TamselCaptureError) as caught:
            await aio.start_recording(window=7, out="/tmp/x.mp4", binary="/nonexistent/tamsel_capture")
        self.assertEqual(caught.exception.code, "SPAWN_FAILED")


if __name__ == "__main__":
    unittest.main()
