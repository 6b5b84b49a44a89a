#!/usr/bin/env python3
"""Drains a pipe sink's FIFO at a rate of our choosing, so that the sink's
clock (which a pipe sink takes from its reader) runs that much faster or
slower than the system's: a sound device with a clock of its own, for the
drift rows of bench/sound.

Usage: paced_reader.py FIFO FRAMES_PER_SECOND [BYTES_PER_FRAME]
Reads until the writer closes the FIFO.
"""

import os
import sys
import time


def main():
    path, rate = sys.argv[1], float(sys.argv[2])
    frame = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    fd = os.open(path, os.O_RDONLY)
    start = time.monotonic()
    taken = 0
    pending = b""
    while True:
        want = int((time.monotonic() - start) * rate) - taken
        if want > rate * 0.2:
            # The sink was idle (suspended, nothing playing): pace afresh
            # rather than drain what it then writes at full speed.
            start = time.monotonic() - taken / rate
            want = 0
        if want > 0:
            data = os.read(fd, want * frame - len(pending))
            if not data:
                return
            data = pending + data
            n = len(data) // frame
            pending = data[n * frame:]
            taken += n
        time.sleep(0.005)


if __name__ == "__main__":
    main()
