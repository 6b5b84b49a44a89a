"""list_targets and list_audio_devices against the stand-in: the list lines
as the recorder can print them, including what its real targets rarely show."""

import asyncio
import unittest

from .support.stand_in import StandInCase, raw

from tamsel_capture import AudioDevice, DisplayTarget, TamselCaptureError, Targets, WindowTarget, aio, list_audio_devices, list_targets

W = WindowTarget
CASES = [
    ("no targets at all", [], Targets([], [])),
    ("displays first, then windows; no owner, no title, negative origin",
     ["out display\\t69\\t1280x720\\ndisplay\\t4294967295\\t1920x1080\\n",
      "out window\\t4194305\\tFirefox\\tNews - Firefox\\t800x600\\t0,0\\n",
      "out window\\t12\\t?\\t\\t80x60\\t-1,-12\\n"],
     Targets([DisplayTarget(69, 1280, 720), DisplayTarget(4294967295, 1920, 1080)],
             [W(4194305, "Firefox", "News - Firefox", 800, 600, 0, 0), W(12, "?", "", 80, 60, -1, -12)])),
    ("escaped owners and titles read back: tabs, line feeds, controls, backslashes",
     ["out " + raw("\n".join([
         "window\t1\tTerm\ta\\tb\\t\\tc\t100x50\t1,2",
         "window\t2\tEdit\tfirst\\nsecond\\n\\nfourth\\r\t10x10\t0,0",
         "window\t3\tC:\\\\tmp\t\\\\n is no line feed \\x1b[0m\\xc2\\x85 C:\\Users\\\t30x40\t7,8",
         "display\t5\t640x480", ""]))],
     Targets([DisplayTarget(5, 640, 480)],
             [W(1, "Term", "a\tb\t\tc", 100, 50, 1, 2), W(2, "Edit", "first\nsecond\n\nfourth\r", 10, 10, 0, 0),
              W(3, "C:\\tmp", "\\n is no line feed \x1b[0m\u0085 C:\\Users\\", 30, 40, 7, 8)])),
    # The title a window chose to pass for another, real window: printed
    # escaped, it is read as the one window it is.
    ("a title that forges a window line for another id stays the title of its own window",
     ["out " + raw("\n".join([
         "window\t4194305\tCls\\tEvil\\nwindow\\t1\\tfake\tT\\t1x1\\t0,0\\nwindow\\t18874368\\tKeePass\\tBank login\t800x600\t0,0",
         "window\t18874368\tKeePassXC\tPasswords\t640x480\t10,10", ""]))],
     Targets([], [W(4194305, "Cls\tEvil\nwindow\t1\tfake", "T\t1x1\t0,0\nwindow\t18874368\tKeePass\tBank login", 800, 600, 0, 0),
                  W(18874368, "KeePassXC", "Passwords", 640, 480, 10, 10)])),
    # é is c3 a9, — is e2 80 94; a title that is no UTF-8 (ff) comes back as
    # the str os.fsdecode makes of it, so it reaches the recorder unchanged.
    ("lines split across reads, a character split between its bytes, bytes that are no UTF-8",
     ["out disp", "sleep 0.05", "out lay\\t1\\t64", "sleep 0.05", "out 0x480\\nwindow\\t2\\tA\\tcaf\\xc3",
      "sleep 0.05", "out \\xa9 \\xe2\\x80", "sleep 0.05", "out \\x94 menu\\t3x4\\t5,6\\n",
      "out window\\t3\\t\\xff\\\\xfe\\t\\\\x00\\t1x1\\t0,0"],
     Targets([DisplayTarget(1, 640, 480)],
             [W(2, "A", "café — menu", 3, 4, 5, 6), W(3, "\udcff\udcfe", "\x00", 1, 1, 0, 0)])),
]

FAILURES = [
    ("the capture service refused", ["out Failed to get shareable content: cannot open display :7\\n"],
     "LIST_FAILED", "Failed to get shareable content: cannot open display :7"),
    ("a process that dies without a line", ["err partial trace\\n", "kill KILL"],
     "NO_LINE", "tamsel_capture list was killed by SIGKILL"),
    ("a process that exits with a status the recorder never uses", ["out display\\t1\\t10x10\\n", "exit 3"],
     "NO_LINE", "tamsel_capture list exited with status 3"),
    ("a line that is no target", ["out display\\t1\\t10x10\\nusage:\\n"],
     "UNEXPECTED_OUTPUT", "tamsel_capture list printed a line this client cannot read: 'usage:'"),
    # A recorder that printed titles raw: the pieces are refused instead of
    # read as a window.
    ("a title split over two lines", ["out window\\t3\\tMail\\tRe: list\\nwindow\\t9\\tX\\tY\\t1x1\\t5,5\\n"],
     "UNEXPECTED_OUTPUT", "tamsel_capture list printed a line this client cannot read: 'window\\t3\\tMail\\tRe: list'"),
]


class ListTargets(StandInCase, unittest.TestCase):
    def test_reads_the_list_lines(self) -> None:
        for name, steps, expected in CASES:
            for how in ("blocking", "asyncio"):
                with self.subTest(name, api=how):
                    options = self.scratch.run(steps)
                    got = list_targets(**options) if how == "blocking" else asyncio.run(aio.list_targets(**options))
                    self.assertEqual(got, expected)
                    self.assertEqual(self.scratch.args(), ["list"])

    def test_failures(self) -> None:
        for name, steps, code, message in FAILURES:
            for how in ("blocking", "asyncio"):
                with self.subTest(name, api=how):
                    options = self.scratch.run(steps)
                    with self.assertRaises(TamselCaptureError) as caught:
                        if how == "blocking":
                            list_targets(**options)
                        else:
                            asyncio.run(aio.list_targets(**options))
                    self.assertEqual((caught.exception.code, str(caught.exception)), (code, message))
        self.assertEqual(caught.exception.line, "window\t3\tMail\tRe: list")

    def test_trace_of_a_failed_list(self) -> None:
        with self.assertRaises(TamselCaptureError) as caught:
            list_targets(**self.scratch.run(["err TRACE: xcb_connect failed\\n", "exit 1"]))
        self.assertEqual(caught.exception.trace, ["TRACE: xcb_connect failed"])

    def test_cannot_run_times_out_is_cancelled(self) -> None:
        for how in ("blocking", "asyncio"):
            with self.assertRaises(TamselCaptureError) as caught:
                if how == "blocking":
                    list_targets(binary="/nonexistent/tamsel_capture")
                else:
                    asyncio.run(aio.list_targets(binary="/nonexistent/tamsel_capture"))
            self.assertEqual(caught.exception.code, "SPAWN_FAILED")
            self.assertIsInstance(caught.exception.__cause__, FileNotFoundError)
        with self.assertRaises(TimeoutError):
            list_targets(**self.scratch.run(["sleep 5"]), timeout=0.3)

        async def cancelled() -> None:
            task = asyncio.create_task(aio.list_targets(**self.scratch.run(["note started", "sleep 5", "note not killed"])))
            await asyncio.sleep(0.5)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task

        asyncio.run(cancelled())
        self.assertEqual(self.scratch.notes(), ["started", "SIGTERM"])


class ListAudioDevices(StandInCase, unittest.TestCase):
    def test_reads_one_device_a_line(self) -> None:
        lines = ("audio\tnull.monitor\tmonitor\tMonitor of Null Output\naudio\talsa_input.usb\tinput\tUSB Mic (front)\n"
                 "audio\tbad\\tname\tinput\tMic\\naudio\\tfake\\tmonitor\\tFake\n")
        expected = [AudioDevice("null.monitor", "monitor", "Monitor of Null Output"),
                    AudioDevice("alsa_input.usb", "input", "USB Mic (front)"),
                    AudioDevice("bad\tname", "input", "Mic\naudio\tfake\tmonitor\tFake")]
        self.assertEqual(list_audio_devices(**self.scratch.run([f"out {raw(lines)}"])), expected)
        self.assertEqual(self.scratch.args(), ["list", "--audio"])
        self.assertEqual(asyncio.run(aio.list_audio_devices(**self.scratch.run([f"out {raw(lines)}"]))), expected)

    def test_no_sound_server(self) -> None:
        line = "ERROR: no sound server: Connection refused"
        with self.assertRaises(TamselCaptureError) as caught:
            list_audio_devices(**self.scratch.run([f"out {raw(line)}\\n"]))
        self.assertEqual((caught.exception.code, caught.exception.line), ("ERROR_LINE", line))


if __name__ == "__main__":
    unittest.main()
