"""A program that ends, in any of the usual ways, stops the recordings it
started: the recorder keeps running after its parent otherwise, since the
end of its standard input is no stop."""

import os
import signal
import subprocess
import sys
import time
import unittest

from .support.stand_in import PACKAGE_DIR, STAND_IN, Scratch, out

PROGRAM = """
import os, signal, sys, time
sys.path.insert(0, {src!r})
import tamsel_capture
{start}
{ending}
"""
BLOCKING = "rec = tamsel_capture.start_recording(display=1, out='p.mp4', binary={stand_in!r}); rec.wait_started(); print(rec.pid, flush=True)"
ASYNCIO = """
import asyncio
from tamsel_capture import aio
async def main():
    rec = await aio.start_recording(display=1, out='p.mp4', binary={stand_in!r})
    await rec.wait_started()
    print(rec.pid, flush=True)
    {ending}
asyncio.run(main())
"""

ENDINGS = [
    ("the end of the program", "", (0, ["SIGTERM", "ended"])),
    ("sys.exit()", "sys.exit(4)", (4, ["SIGTERM", "ended"])),
    ("an uncaught exception", "raise RuntimeError('crash')", (1, ["SIGTERM", "ended"])),
    ("SIGINT: a KeyboardInterrupt", "os.kill(os.getpid(), signal.SIGINT); time.sleep(5)", (-2, ["SIGTERM", "ended"])),
    ("SIGTERM with no handler of its own: the parent still dies of it",
     "os.kill(os.getpid(), signal.SIGTERM); time.sleep(5)", (-15, ["SIGTERM", "ended"])),
    ("SIGHUP", "os.kill(os.getpid(), signal.SIGHUP); time.sleep(5)", (-1, ["SIGTERM", "ended"])),
    ("SIGTERM that the application handles: it stops the recording itself",
     "signal.signal(signal.SIGTERM, lambda *a: (rec.stop(), sys.exit(3)))\n"
     "os.kill(os.getpid(), signal.SIGTERM); time.sleep(5)", (3, ["stdin: stop", "ended"])),
    ("os._exit(): nothing runs, the recorder is left running", "os._exit(5)", (5, [])),
]
ASYNCIO_ENDINGS = [
    ("asyncio.run ends with the recording running: it is stopped and its movie finished", "", (0, ["SIGTERM", "ended"])),
    ("SIGTERM while the loop runs", "os.kill(os.getpid(), signal.SIGTERM); await asyncio.sleep(5)",
     (-15, ["SIGTERM", "ended"])),
]


class ParentExit(unittest.TestCase):
    def test_a_parent_that_ends_stops_its_recordings(self) -> None:
        # The pause between RECORDING and the wait: the stop comes the moment
        # the parent ends, and must count however late the recorder gets to
        # waiting for it.
        steps = [out("DIMENSIONS 2 2", "WINDOWFRAME 0.0 0.0 2.0 2.0", "RECORDING p.mp4"), "sleep 0.3", "expect stop",
                 "note ended"]
        runs = [("blocking", BLOCKING, ENDINGS), ("asyncio", ASYNCIO, ASYNCIO_ENDINGS)]
        for api, start, endings in runs:
            for name, ending, (code, notes) in endings:
                with self.subTest(name, api=api):
                    scratch = Scratch()
                    self.addCleanup(scratch.remove)
                    if api == "asyncio":
                        program = PROGRAM.format(src=str(PACKAGE_DIR / "src"), ending="",
                                                 start=start.format(stand_in=STAND_IN, ending=ending or "pass"))
                    else:
                        program = PROGRAM.format(src=str(PACKAGE_DIR / "src"), start=start.format(stand_in=STAND_IN),
                                                 ending=ending)
                    parent = subprocess.run([sys.executable, "-c", program], env=scratch.env(steps),
                                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
                    recorder = int(parent.stdout.split()[0])
                    self.assertEqual(parent.returncode, code, parent.stderr)
                    for _ in range(60):
                        if "ended" in scratch.notes():
                            break
                        time.sleep(0.05)
                    if not notes:
                        # Left running: it says nothing, and is ended here.
                        time.sleep(0.5)
                        self.assertEqual(scratch.notes(), [])
                        os.kill(recorder, signal.SIGKILL)
                    self.assertEqual(scratch.notes(), notes)


if __name__ == "__main__":
    unittest.main()
