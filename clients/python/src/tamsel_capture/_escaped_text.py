"""Names and paths as the recorder prints them, read back.

The recorder prints every name and path it did not make itself with its
control characters escaped, so that no text can end a line or split a field:
``\\t \\n \\r``, and ``\\xHH`` for each other byte (C0 controls, DEL, the two
bytes of a C1 control). A backslash is doubled only where it would otherwise
start one of those escapes; any other backslash stands for itself.
"""

from __future__ import annotations

import re

_ESCAPE = re.compile(rb"\\[\\tnr]|\\x[0-9a-fA-F]{2}")
_SIMPLE = {b"\\\\": b"\\", b"\\t": b"\t", b"\\n": b"\n", b"\\r": b"\r"}


def unescape_bytes(printed: bytes) -> bytes:
    """The bytes a printed field stands for."""
    return _ESCAPE.sub(lambda m: _SIMPLE.get(m.group(0)) or bytes([int(m.group(0)[2:], 16)]), printed)


def decode_name(printed: bytes) -> str:
    """A printed name or path as a str.

    Bytes that are not UTF-8 (the recorder passes them through) become lone
    surrogates, as ``os.fsdecode`` makes them, so that a path or a title read
    here goes back to the recorder, or to ``open()``, as the very same bytes.
    """
    return unescape_bytes(printed).decode("utf-8", "surrogateescape")


def decode_message(line: bytes) -> str:
    """An ERROR or trace line, for a person to read: kept as printed."""
    return line.decode("utf-8", "replace")
