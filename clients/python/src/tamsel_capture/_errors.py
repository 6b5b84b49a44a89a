"""The one error type a caller has to know.

``code`` tells the kinds apart without parsing messages; ``line`` is the
recorder's own words when there are any.
"""

from __future__ import annotations

from typing import Literal, Sequence

ErrorCode = Literal["ERROR_LINE", "LIST_FAILED", "NO_LINE", "STOPPED", "SPAWN_FAILED", "UNEXPECTED_OUTPUT"]


class TamselCaptureError(Exception):
    """A run that did not give what was awaited; see ``code``."""

    code: ErrorCode
    line: str | None
    #: The last lines of standard error: the recorder's reasons often stand
    #: there (a path it could not write, a portal's refusal).
    trace: list[str]

    def __init__(self, code: ErrorCode, message: str, *, line: str | None = None, trace: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.code = code
        self.line = line
        self.trace = list(trace)

    @property
    def message(self) -> str:
        return str(self.args[0])
