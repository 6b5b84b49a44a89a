"""The stand-in program (support/stand-in) and a scratch folder per test
for what it writes down."""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
STAND_IN = str(HERE / "stand-in")
PACKAGE_DIR = HERE.parent.parent
sys.path.insert(0, str(PACKAGE_DIR / "src"))


def raw(text: str) -> str:
    """A text as the stand-in's `out` step takes it (escapes expanded there)."""
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def out(*lines: str) -> str:
    """An `out` step that prints these lines."""
    return "out " + raw("".join(f"{line}\n" for line in lines))


class Scratch:
    def __init__(self) -> None:
        self.dir = tempfile.mkdtemp(prefix="tamsel-python-")
        self.args_file = os.path.join(self.dir, "args")
        self.notes_file = os.path.join(self.dir, "notes")

    def env(self, steps: list[str], **extra: str) -> dict[str, str]:
        return {**os.environ, "STAND_IN_STEPS": "\n".join(steps), "STAND_IN_ARGS": self.args_file,
                "STAND_IN_NOTES": self.notes_file, **extra}

    def run(self, steps: list[str], **extra: str) -> dict[str, Any]:
        """Options that run the stand-in with these steps."""
        return {"binary": STAND_IN, "env": self.env(steps, **extra)}

    def args(self) -> list[str] | None:
        """The arguments the stand-in was started with, or None if it never ran."""
        try:
            data = Path(self.args_file).read_bytes()
        except FileNotFoundError:
            return None
        return [os.fsdecode(a) for a in data.split(b"\0")[:-1]]

    def notes(self) -> list[str]:
        try:
            text = Path(self.notes_file).read_text(encoding="utf-8", errors="surrogateescape")
        except FileNotFoundError:
            return []
        return [line for line in text.split("\n") if line]

    def remove(self) -> None:
        shutil.rmtree(self.dir, ignore_errors=True)


class StandInCase:
    """A TestCase mixin: self.scratch made anew for each test."""

    scratch: Scratch

    def setUp(self) -> None:  # noqa: N802
        super().setUp()  # type: ignore[misc]
        self.scratch = Scratch()
        self.addCleanup(self.scratch.remove)  # type: ignore[attr-defined]
