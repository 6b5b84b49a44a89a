"""The package as a program gets it: built into a wheel with Debian's
python3-build and setuptools (offline, no isolation), installed into a fresh
venv with pip --no-index, imported by name and used once with the real
recorder."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from .support.recorder import RECORDER, RECORDER_ENV, probe, require_recorder
from .support.stand_in import PACKAGE_DIR

CONSUMER = """
import asyncio, dataclasses, json, sys
import tamsel_capture
from tamsel_capture import aio

async def main():
    display = tamsel_capture.list_targets().displays[0]
    recording = await aio.start_recording(display=display.id, out=sys.argv[1], duration=0.5)
    started = await recording.wait_started()
    finished = await recording.wait()
    print(json.dumps({"module": tamsel_capture.__file__, "display": dataclasses.asdict(display),
                      "started": dataclasses.asdict(started), "finished": dataclasses.asdict(finished)}))

asyncio.run(main())
"""


class Wheel(unittest.TestCase):
    def setUp(self) -> None:
        require_recorder(self)
        self.dir = tempfile.mkdtemp(prefix="tamsel-python-wheel-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_ok(self, *args: str, **kwargs: object) -> str:
        done = subprocess.run(args, capture_output=True, text=True, **kwargs)  # type: ignore[call-overload]
        self.assertEqual(done.returncode, 0, f"{' '.join(args)}:\n{done.stdout}\n{done.stderr}")
        return done.stdout

    def test_builds_installs_into_a_venv_and_records_there(self) -> None:
        # Built from a copy: setuptools leaves build/ and egg-info beside the sources.
        source = os.path.join(self.dir, "source")
        shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("tests", "build", "dist", "*.egg-info",
                                                                           "__pycache__"))
        dist = os.path.join(self.dir, "dist")
        self.run_ok(sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", dist, source)
        [wheel] = os.listdir(dist)
        self.assertEqual(wheel, "tamsel_capture-0.1.0-py3-none-any.whl")
        names = zipfile.ZipFile(os.path.join(dist, wheel)).namelist()
        for name in ("tamsel_capture/__init__.py", "tamsel_capture/aio.py", "tamsel_capture/py.typed"):
            self.assertIn(name, names)
        self.assertEqual([n for n in names if "test" in n or "stand" in n], [], "tests are not shipped")

        venv = os.path.join(self.dir, "venv")
        self.run_ok(sys.executable, "-m", "venv", venv)
        python = os.path.join(venv, "bin", "python")
        self.run_ok(python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--disable-pip-version-check",
                    os.path.join(dist, wheel))
        app = os.path.join(self.dir, "app")
        os.mkdir(app)
        with open(os.path.join(app, "main.py"), "w", encoding="utf-8") as f:
            f.write(CONSUMER)
        out = os.path.join(self.dir, "display.mp4")
        result = json.loads(self.run_ok(python, "main.py", out, cwd=app,
                                        env={**RECORDER_ENV, "TAMSEL_CAPTURE_BIN": RECORDER}))
        self.assertTrue(result["module"].startswith(venv), result["module"])
        display = result["display"]
        self.assertEqual(result["started"], {
            "width": display["width"], "height": display["height"], "owner": None,
            "window_frame": {"x": 0, "y": 0, "width": display["width"], "height": display["height"]}, "path": out})
        self.assertEqual((result["finished"]["path"], result["finished"]["errors"]), (out, []))
        self.assertEqual(probe(out)["nb_read_frames"], str(result["finished"]["frames"]))


if __name__ == "__main__":
    unittest.main()
