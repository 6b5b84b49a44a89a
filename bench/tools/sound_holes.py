#!/usr/bin/env python3
"""The holes in a movie's sound track that should hold one steady tone.

Decodes the track with ffmpeg to 48 kHz mono float and reports, as one line
of key=value pairs: lead (seconds of silence before the first sound), holes
(runs of silence of more than --block samples after it, each in ms, up to
--tail seconds before the track's end) and the longest, and jumps: places
where the sine breaks without silence (samples lost, or sound placed over
other sound). Silence is
|sample| < 1e-3; a tone of amplitude 0.5 crosses zero within a sample.
"""
import argparse
import array
import math
import subprocess
import sys


def main():
    p = argparse.ArgumentParser()
    p.add_argument("movie")
    p.add_argument("--block", type=int, default=1024)
    p.add_argument("--frequency", type=float, default=440)
    p.add_argument("--tail", type=float, default=0.3, help="seconds at the end not judged")
    a = p.parse_args()
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", a.movie, "-map", "0:a:0", "-ac", "1", "-ar", "48000",
                          "-f", "f32le", "-"], check=True, capture_output=True).stdout
    s = array.array("f")
    s.frombytes(raw[: len(raw) // 4 * 4])
    n = len(s)
    quiet = [abs(x) < 1e-3 for x in s]
    first = next((i for i in range(n) if not quiet[i]), n)
    end = max(first, n - int(a.tail * 48000))
    holes = []
    i = first
    while i < end:
        if quiet[i]:
            j = i
            while j < n and quiet[j]:
                j += 1
            # A sine's zero crossing is a sample or two; a run longer than
            # a few ms is a hole.
            if j - i > 48:
                holes.append((i, j - i))
            i = j
        else:
            i += 1
    # Samples lost without silence (a block's overlap dropped) break the
    # sine: x[n+1] = 2 cos(w) x[n] - x[n-1] holds within the coding noise
    # everywhere else. A jump inside or at the edge of a hole is the hole.
    c = 2 * math.cos(2 * math.pi * a.frequency / 48000)
    jumps = []
    for n in range(first + 1, end - 1):
        if abs(s[n + 1] - c * s[n] + s[n - 1]) > 0.02 and not (quiet[n - 1] or quiet[n] or quiet[n + 1]):
            if not jumps or n - jumps[-1] > 48:
                jumps.append(n)
    over = [h for h in holes if h[1] > a.block]
    longest = max((h[1] for h in holes), default=0)
    print("samples=%d lead_ms=%.1f holes=%d over_block=%d longest_ms=%.1f jumps=%d at=%s" % (
        n, first / 48.0, len(holes), len(over), longest / 48.0, len(jumps),
        ",".join("%.3f:%.1f" % (h[0] / 48000, h[1] / 48.0) for h in holes[:12]) +
        (" jumps_at=" + ",".join("%.3f" % (j / 48000) for j in jumps[:12]) if jumps else "")))


if __name__ == "__main__":
    sys.exit(main())
