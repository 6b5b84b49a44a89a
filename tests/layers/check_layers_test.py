#!/usr/bin/env python3
"""scripts/check_layers on small source trees: the repository's own passes,
and each kind of include against the layer order fails, naming the file."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_layers"


def run_check(src):
    return subprocess.run([sys.executable, str(CHECK), str(src)],
                          capture_output=True, text=True)


def make_tree(root, files):
    """files: path under src -> list of headers it includes."""
    for name, includes in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{h}"\n' for h in includes))


# A tree that keeps every rule: each layer includes one below it.
GOOD = {
    "platform/capture.h": [],
    "platform/writer.h": ["platform/capture.h"],
    "cli/args.h": ["platform/capture.h"],
    "frames/recorder.h": ["cli/args.h", "platform/writer.h"],
    "session/record.h": ["frames/recorder.h"],
    "backends/common/pacer.h": ["platform/capture.h", "frames/recorder.h"],
    "backends/x11/stream.cpp": ["backends/common/pacer.h", "frames/recorder.h"],
    # A backend nobody listed takes the backends' rank on its own.
    "backends/pulse/sound.cpp": ["backends/common/pacer.h"],
    "app/main.cpp": ["backends/x11/stream.cpp", "session/record.h"],
}


class CheckLayersTest(unittest.TestCase):
    def test_the_repository_keeps_the_order(self):
        result = subprocess.run([sys.executable, str(CHECK)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_tree_that_keeps_every_rule_passes(self):
        with tempfile.TemporaryDirectory() as tmp:
            make_tree(pathlib.Path(tmp), GOOD)
            result = run_check(tmp)
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_break_fails_and_names_its_file(self):
        cases = [
            # (file added to the good tree, its includes, words the report must hold)
            ("platform/bad.h", ["cli/args.h"], "a higher layer"),
            ("frames/bad.cpp", ["backends/x11/stream.cpp"], "a higher layer"),
            ("session/bad.cpp", ["backends/common/pacer.h"], "a higher layer"),
            ("backends/common/bad.h", ["backends/x11/stream.cpp"], "a higher layer"),
            ("backends/wayland/bad.cpp", ["backends/x11/stream.cpp"], "the same rank"),
            ("cli/bad.cpp", ["app/main.cpp"], "a higher layer"),
            ("frames/missing.cpp", ["frames/nowhere.h"], "is not a header under src/"),
            ("toolkit/new.cpp", [], "not in the layer order"),
        ]
        for name, includes, words in cases:
            with self.subTest(name=name), tempfile.TemporaryDirectory() as tmp:
                make_tree(pathlib.Path(tmp), {**GOOD, name: includes})
                result = run_check(tmp)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(name.rsplit("/", 1)[0], result.stderr)
                self.assertIn(words, result.stderr)


if __name__ == "__main__":
    unittest.main()
