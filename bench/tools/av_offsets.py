#!/usr/bin/env python3
"""The A/V offset of a movie of bench/sound's flash and click (tamsel_flash_click).

    av_offsets.py MOVIE [--after T] [--joins T1,T2,...]

Prints "median worst drift count" in ms (or "- - - 0"): each flip (the first
frame that shows the new colour) against the nearest click (sound onset)
within 0.5 s, click minus flip. --after T keeps only flips after T seconds
of the movie; --joins drops flips within 0.6 s of any of these movie times
(a pause's join, where a flip may have lost its click to the pause and would
be matched with another).
"""
import argparse, statistics, struct, subprocess

ap = argparse.ArgumentParser()
ap.add_argument('movie')
ap.add_argument('--after', type=float, default=None)
ap.add_argument('--joins', default='')
args = ap.parse_args()
f = args.movie
joins = [float(x) for x in args.joins.split(',') if x]
def run(cmd):
    return subprocess.run(cmd, capture_output=True).stdout
pts = [float(x) for x in run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_entries',
                              'frame=best_effort_timestamp_time', '-of', 'csv=p=0', f]).decode().replace(',', ' ').split()]
raw = run(['ffmpeg', '-v', 'error', '-i', f, '-map', '0:v', '-fps_mode', 'passthrough', '-vf', 'scale=8x6',
           '-pix_fmt', 'gray', '-f', 'rawvideo', '-'])
lum = [sum(raw[i * 48:(i + 1) * 48]) / 48 for i in range(len(raw) // 48)]
flips = [pts[i] for i in range(1, min(len(lum), len(pts))) if abs(lum[i] - lum[i - 1]) > 100]
if args.after is not None:
    flips = [t for t in flips if t > args.after]
flips = [t for t in flips if all(abs(t - j) > 0.6 for j in joins)]
# The sound as stored, with the container's start time of the track.
start = run(['ffprobe', '-v', 'error', '-select_streams', 'a:0', '-show_entries', 'stream=start_time',
             '-of', 'csv=p=0', f]).decode().strip().strip(',')
start = float(start) if start not in ('', 'N/A') else 0.0
pcm = run(['ffmpeg', '-v', 'error', '-i', f, '-map', '0:a', '-ac', '1', '-ar', '48000', '-f', 'f32le', '-'])
a = struct.unpack('%df' % (len(pcm) // 4), pcm)
onsets, quiet = [], 10**9
for i, x in enumerate(a):
    if abs(x) > 0.1:
        if quiet >= 2400:
            onsets.append(start + i / 48000)
        quiet = 0
    else:
        quiet += 1
offs = []
for fl in flips:
    near = min(onsets, key=lambda t: abs(t - fl)) if onsets else None
    if near is not None and abs(near - fl) < 0.5:
        offs.append((near - fl) * 1000)
if not offs:
    print('- - - 0')
else:
    tenth = max(1, len(offs) // 10)
    drift = statistics.mean(offs[-tenth:]) - statistics.mean(offs[:tenth])
    print('%.1f %.1f %.1f %d' % (statistics.median(offs), max(offs, key=abs), drift, len(offs)))
