#!/usr/bin/python3
"""How far apart each player puts a movie's clicks and flips while it plays.

    bench/tools/sound_players.py MOVIE [PLAYER...]

MOVIE is a recording of tamsel_flash_click's window with its sound (a
window that turns black or white at the instant a click is played). Each
player plays it and reports, on one clock of its own, when it shows each
picture and when it plays each sound sample; a flip is a shown picture whose
middle changed from black to white or back, a click a sample that rises
above a tenth of full scale after 50 ms of quiet. Each flip is paired with
the click nearest to it (within 0.35 s), and the offset is click minus flip.

Players (all by default): ffmpeg, gstreamer, vlc, mpv, mpv-screen,
gstreamer-screen, chromium, chromium-screen. The -screen ones show the movie
on the X display (DISPLAY) and play it to the default sound output while
tamsel_capture records both (TAMSEL_CAPTURE: the program, TAMSEL_DISPLAY_ID:
the display to record, whose 0,0 corner the player's picture covers); the
others report times of their own (see each function). Prints one JSON object
per player on a line of its own:
    {"player", "flips", "clicks", "offsets_ms": [...], "video_s", "sound_s", "note",
     "flip_times", "click_times"}
video_s and sound_s are how long each track lasted in that player (see each
function); "error" instead when the player failed.
"""

import ctypes
import http.server
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

QUIET_S = 0.05
LEVEL = 0.1
PAIR_S = 0.35


class Onsets:
    """Finds clicks in sound handed over block by block, each block with the
    time of its first sample."""

    def __init__(self, rate):
        self.rate = rate
        self.quiet = int(QUIET_S * rate)
        self.times = []
        self.samples = 0

    def feed(self, start, values):
        needed = int(QUIET_S * self.rate)
        for i, v in enumerate(values):
            if abs(v) > LEVEL:
                if self.quiet >= needed:
                    self.times.append(start + i / self.rate)
                self.quiet = 0
            else:
                self.quiet += 1
        self.samples += len(values)


class Flips:
    """Finds the pictures whose middle turned from dark to light or back."""

    def __init__(self):
        self.times = []
        self.light = None
        self.shown = 0

    def feed(self, when, luma):
        light = luma > 128
        if self.light is not None and light != self.light:
            self.times.append(when)
        self.light = light
        self.shown += 1


def result(player, flips, onsets, video_s, sound_s, note=""):
    offsets = []
    for f in flips.times:
        near = min(onsets.times, key=lambda t: abs(t - f), default=None)
        if near is not None and abs(near - f) <= PAIR_S:
            offsets.append(round((near - f) * 1000, 2))
    return {"player": player, "flips": len(flips.times), "clicks": len(onsets.times), "offsets_ms": offsets,
            "video_s": video_s, "sound_s": sound_s, "note": note,
            "flip_times": [round(t, 4) for t in flips.times], "click_times": [round(t, 4) for t in onsets.times]}


def probe_size(movie):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height", "-of", "csv=p=0", movie], capture_output=True, text=True).stdout
    w, h = out.strip().split(",")
    return int(w), int(h)


def decoded_timeline(path, name, note):
    """What ffmpeg's decoders make of a file: each picture at its decoded
    time, the sound from its first decoded frame's time on, sample by
    sample, with nothing skipped that the file does not ask to skip."""
    frames = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "frame=best_effort_timestamp_time,duration_time", "-of", "csv=p=0", path],
                            capture_output=True, text=True).stdout.split()
    times = [float(l.split(",")[0]) for l in frames if l.split(",")[0] not in ("", "N/A")]
    w, h = probe_size(path)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-vf",
                          "crop=2:2:%d:%d" % (w // 2, h // 2), "-pix_fmt", "gray", "-f", "rawvideo", "-"],
                         capture_output=True).stdout
    flips = Flips()
    for i, t in enumerate(times[:len(raw) // 4]):
        flips.feed(t, raw[i * 4])
    first = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-read_intervals", "%+#1",
                            "-show_entries", "frame=best_effort_timestamp_time", "-of", "csv=p=0", path],
                           capture_output=True, text=True).stdout.split()
    start = float(first[0].strip(",")) if first else 0.0
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar", "48000",
                          "-f", "f32le", "-"], capture_output=True).stdout
    onsets = Onsets(48000)
    onsets.feed(start, struct.unpack("<%df" % (len(pcm) // 4), pcm))
    last = times[-1] if times else 0.0
    durations = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration",
                                "-of", "csv=p=0", path], capture_output=True, text=True).stdout.split()
    by_type = dict((d.split(",")[0], d.split(",")[1]) for d in durations if d.count(",") == 1)
    video_s = float(by_type["video"]) if by_type.get("video", "N/A") != "N/A" else last
    sound_s = start + onsets.samples / 48000
    return result(name, flips, onsets, round(video_s, 3), round(sound_s, 3), note)


def ffmpeg(movie):
    return decoded_timeline(movie, "ffmpeg", "decoded times (libavformat, libavcodec's aac and h264)")


def mpv(movie):
    """mpv's own timeline, written out by its encoding mode: the pictures and
    sound at the times its playback core puts them, after its demuxer, its
    decoders and its audio and video filters (no output device)."""
    if not shutil.which("mpv"):
        return None
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "mpv.nut")
        r = subprocess.run(["mpv", "--no-config", "--really-quiet", "--o=" + out, "--of=nut", "--ovc=rawvideo",
                            "--ovcopts=pixel_format=gray", "--oac=pcm_f32le", movie], capture_output=True,
                           text=True, timeout=300)
        if r.returncode != 0 or not os.path.exists(out):
            return {"player": "mpv", "error": (r.stderr or r.stdout).strip()[-300:]}
        return decoded_timeline(out, "mpv", "its encoding mode's output (--o), times as its playback core set them")


def gstreamer(movie):
    """playbin with sinks of ours: each buffer at the running time at which
    playbin's sinks render it on the pipeline clock (its segment's mapping of
    the buffer's time), after qtdemux, the parsers and decoders playbin picks
    (avdec_aac, avdec_h264)."""
    try:
        import gi
        gi.require_version("Gst", "1.0")
        from gi.repository import Gst, GLib
    except (ImportError, ValueError):
        return None
    Gst.init(None)
    w, h = probe_size(movie)
    playbin = Gst.ElementFactory.make("playbin")
    video = Gst.parse_bin_from_description(
        "videoconvert ! video/x-raw,format=GRAY8 ! appsink name=s sync=false emit-signals=true", True)
    audio = Gst.parse_bin_from_description(
        "audioconvert ! audioresample ! audio/x-raw,format=F32LE,channels=1,rate=48000 ! "
        "appsink name=s sync=false emit-signals=true", True)
    playbin.set_property("video-sink", video)
    playbin.set_property("audio-sink", audio)
    playbin.set_property("uri", Gst.filename_to_uri(os.path.abspath(movie)))
    flips, onsets = Flips(), Onsets(48000)
    ends = {"video": 0.0, "sound": 0.0}
    lock = threading.Lock()

    def running(sample, buf):
        return sample.get_segment().to_running_time(Gst.Format.TIME, buf.pts) / 1e9

    def on_video(sink):
        sample = sink.emit("pull-sample")
        buf = sample.get_buffer()
        ok, info = buf.map(Gst.MapFlags.READ)
        stride = (w + 3) // 4 * 4
        luma = info.data[(h // 2) * stride + w // 2]
        buf.unmap(info)
        t = running(sample, buf)
        with lock:
            flips.feed(t, luma)
            ends["video"] = t + (buf.duration / 1e9 if buf.duration != Gst.CLOCK_TIME_NONE else 0)
        return Gst.FlowReturn.OK

    def on_audio(sink):
        sample = sink.emit("pull-sample")
        buf = sample.get_buffer()
        ok, info = buf.map(Gst.MapFlags.READ)
        values = struct.unpack("<%df" % (len(info.data) // 4), info.data)
        buf.unmap(info)
        t = running(sample, buf)
        with lock:
            onsets.feed(t, values)
            ends["sound"] = t + len(values) / 48000
        return Gst.FlowReturn.OK

    video.get_by_name("s").connect("new-sample", on_video)
    audio.get_by_name("s").connect("new-sample", on_audio)
    playbin.set_state(Gst.State.PLAYING)
    bus = playbin.get_bus()
    msg = bus.timed_pop_filtered(300 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    error = None
    if msg is None:
        error = "no end of stream in 300 s"
    elif msg.type == Gst.MessageType.ERROR:
        error = str(msg.parse_error()[0])
    playbin.set_state(Gst.State.NULL)
    if error:
        return {"player": "gstreamer", "error": error}
    return result("gstreamer", flips, onsets, round(ends["video"], 3), round(ends["sound"], 3),
                  "playbin (%s), running times of the buffers its sinks get" % Gst.version_string())


def vlc(movie):
    """VLC through libvlc, playing in real time with video and sound handed
    to memory: a picture when its display callback comes (VLC calls it at the
    picture's display date), the sound by the play time VLC hands with each
    block; both on libvlc's clock."""
    try:
        import vlc as libvlc
    except ImportError:
        return None
    w, h = probe_size(movie)
    instance = libvlc.Instance(["--quiet", "--no-video-title-show"])
    player = instance.media_player_new()
    player.set_media(instance.media_new_path(os.path.abspath(movie)))
    pitch = w * 4
    buffer = (ctypes.c_uint8 * (pitch * h))()
    address = ctypes.cast(buffer, ctypes.c_void_p).value
    flips, onsets = Flips(), Onsets(48000)
    sound = {"first": None, "end": None}
    shown = []
    middle = (h // 2) * pitch + (w // 2) * 4

    # No libvlc call in these: they run on VLC's own threads.
    @libvlc.CallbackDecorators.VideoLockCb
    def lock(opaque, planes):
        planes[0] = address

    @libvlc.CallbackDecorators.VideoUnlockCb
    def unlock(opaque, picture, planes):
        pass

    @libvlc.CallbackDecorators.VideoDisplayCb
    def display(opaque, picture):
        shown.append((libvlc.libvlc_clock(), buffer[middle + 1]))

    @libvlc.CallbackDecorators.AudioPlayCb
    def play(opaque, samples, count, pts):
        data = ctypes.cast(samples, ctypes.POINTER(ctypes.c_int16 * (count * 2))).contents
        left = [data[i] / 32768.0 for i in range(0, count * 2, 2)]
        onsets.feed(pts / 1e6, left)
        if sound["first"] is None:
            sound["first"] = pts / 1e6
        sound["end"] = pts / 1e6 + count / 48000

    @libvlc.CallbackDecorators.AudioPauseCb
    def pause(opaque, pts):
        pass

    @libvlc.CallbackDecorators.AudioResumeCb
    def resume(opaque, pts):
        pass

    @libvlc.CallbackDecorators.AudioFlushCb
    def flush(opaque, pts):
        pass

    @libvlc.CallbackDecorators.AudioDrainCb
    def drain(opaque):
        pass

    player.video_set_callbacks(lock, unlock, display, None)
    player.video_set_format("RV32", w, h, pitch)
    player.audio_set_callbacks(play, pause, resume, flush, drain, None)
    player.audio_set_format("S16N", 48000, 2)
    player.play()
    deadline = time.time() + 300
    while player.get_state() not in (libvlc.State.Ended, libvlc.State.Error) and time.time() < deadline:
        time.sleep(0.1)
    state = player.get_state()
    length = player.get_length() / 1000.0
    player.stop()
    if state != libvlc.State.Ended:
        return {"player": "vlc", "error": "state %s" % state}
    for when, luma in shown:
        flips.feed(when / 1e6, luma)
    video_s = (shown[-1][0] - shown[0][0]) / 1e6 if shown else 0.0
    sound_s = sound["end"] - sound["first"] if sound["first"] is not None else 0.0
    return result("vlc", flips, onsets, round(length, 3), round(sound_s, 3),
                  "VLC %s; video_s is the length VLC shows, sound_s the sound it played; pictures shown %.3f s "
                  "apart first to last" % (libvlc.libvlc_get_version().decode(), video_s))


# The page plays the movie once, with its sound through Web Audio: an
# AudioWorklet finds the clicks in the element's sound (context time of the
# sample), getOutputTimestamp maps context time to when it leaves the output
# (performance.now's clock), and requestVideoFrameCallback tells when each
# picture is expected on screen, on that clock too. At the end it posts all
# of it back.
CHROMIUM_PAGE = """<!doctype html><meta charset="utf-8">
<video id="v" preload="auto"></video><canvas id="c" width="2" height="2"></canvas>
<script>
const v = document.getElementById("v"), g = document.getElementById("c").getContext("2d", {willReadFrequently: true});
const shown = [], clicks = [], stamps = [];
let context, posted = false;
function post(o) { if (!posted) { posted = true; fetch("/result", {method: "POST", body: JSON.stringify(o)}); } }
function frame(now, meta) {
  g.drawImage(v, v.videoWidth / 2 - 1, v.videoHeight / 2 - 1, 2, 2, 0, 0, 2, 2);
  shown.push([meta.expectedDisplayTime, meta.mediaTime, g.getImageData(0, 0, 1, 1).data[1]]);
  v.requestVideoFrameCallback(frame);
}
function stamp() {
  const s = context.getOutputTimestamp();
  stamps.push([s.contextTime, s.performanceTime]);
}
async function start() {
  context = new AudioContext({sampleRate: 48000});
  await context.audioWorklet.addModule("/onsets.js");
  const node = new AudioWorkletNode(context, "onsets");
  node.port.onmessage = e => clicks.push(e.data);
  context.createMediaElementSource(v).connect(node);
  node.connect(context.destination);
  await context.resume();
  setInterval(stamp, 50);
  v.requestVideoFrameCallback(frame);
  v.addEventListener("ended", () => setTimeout(() => post({
    duration: v.duration, shown, clicks, stamps, latency: context.outputLatency, base: context.baseLatency,
    samples: node.samples}), 500));
  v.addEventListener("error", () => post({error: v.error ? v.error.code + " " + v.error.message : "?"}));
  v.src = "/movie.mp4";
  await v.play();
}
start().catch(e => post({error: String(e)}));
</script>
"""

CHROMIUM_WORKLET = """
class Onsets extends AudioWorkletProcessor {
  constructor() { super(); this.quiet = 1e9; }
  process(inputs, outputs) {
    const input = inputs[0];
    if (input.length > 0) {
      const left = input[0];
      for (let i = 0; i < left.length; ++i) {
        if (Math.abs(left[i]) > %(level)f) {
          if (this.quiet >= %(quiet)d) this.port.postMessage((currentFrame + i) / sampleRate);
          this.quiet = 0;
        } else {
          ++this.quiet;
        }
      }
    }
    return true;
  }
}
registerProcessor("onsets", Onsets);
""" % {"level": LEVEL, "quiet": int(QUIET_S * 48000)}


class PageServer(http.server.ThreadingHTTPServer):
    def __init__(self, movie, page):
        super().__init__(("127.0.0.1", 0), PageHandler)
        self.page = page.encode()
        with open(movie, "rb") as f:
            self.movie = f.read()
        self.result = None
        self.reported = threading.Event()


class PageHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, code, kind, body, extra=()):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        try:
            if self.path == "/movie.mp4":
                data = self.server.movie
                first, last = 0, len(data) - 1
                wanted = self.headers.get("Range", "")
                if wanted.startswith("bytes="):
                    a, _, b = wanted[6:].split(",")[0].partition("-")
                    first = int(a) if a else max(0, len(data) - int(b))
                    last = min(int(b), last) if a and b else last
                    self.send(206, "video/mp4", data[first:last + 1],
                              [("Accept-Ranges", "bytes"), ("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))])
                else:
                    self.send(200, "video/mp4", data, [("Accept-Ranges", "bytes")])
            elif self.path == "/onsets.js":
                self.send(200, "text/javascript", CHROMIUM_WORKLET.encode())
            else:
                self.send(200, "text/html", self.server.page)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(204)
        self.end_headers()
        self.server.result = json.loads(body or b"{}")
        self.server.reported.set()


def chromium_version():
    out = subprocess.run(["chromium", "--version"], capture_output=True, text=True).stdout.split()
    return out[1] if len(out) > 1 else "?"


def stop_browser(browser):
    os.killpg(browser.pid, signal.SIGTERM)
    try:
        browser.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()


def run_page(movie, page, window_flags):
    """Chromium on a page of ours that plays the movie and posts what it
    found; the answer, or None when none came in 300 s."""
    server = PageServer(movie, page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as profile:
        browser = subprocess.Popen(
            ["chromium"] + window_flags + ["--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                                           "--no-default-browser-check", "--autoplay-policy=no-user-gesture-required",
                                           "--user-data-dir=" + profile] +
            (["--no-sandbox"] if os.geteuid() == 0 else []) + ["http://127.0.0.1:%d/" % server.server_address[1]],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            reported = server.reported.wait(300)
        finally:
            stop_browser(browser)
            server.shutdown()
            server.server_close()
    return server.result if reported else None


def chromium(movie):
    """Headless Chromium playing the movie in a <video> element in real
    time: a picture at the time requestVideoFrameCallback expects it on
    screen, a click at the time its sample leaves Web Audio's output
    (getOutputTimestamp: context time to performance.now's clock, which
    counts the output's latency), both on performance.now's clock."""
    if not shutil.which("chromium"):
        return None
    r = run_page(movie, CHROMIUM_PAGE, ["--headless=new"])
    if r is None:
        return {"player": "chromium", "error": "no answer in 300 s"}
    if "error" in r:
        return {"player": "chromium", "error": r["error"]}
    stamps = [s for s in r["stamps"] if s[1] > 0]
    if not stamps:
        return {"player": "chromium", "error": "no output timestamps from Web Audio"}

    def performance(context_time):
        c, p = min(stamps, key=lambda s: abs(s[0] - context_time))
        return (p + (context_time - c) * 1000) / 1000

    flips, onsets = Flips(), Onsets(48000)
    for when, _, luma in r["shown"]:
        flips.feed(when / 1000, luma)
    onsets.times = [performance(t) for t in r["clicks"]]
    media = [m for _, m, _ in r["shown"]]
    return result("chromium", flips, onsets, round(r["duration"], 3), None,
                  "Chromium %s; output latency %.1f ms (base %.1f ms), counted by getOutputTimestamp; "
                  "pictures shown from media time %.3f to %.3f s" % (
                      chromium_version(), (r.get("latency") or 0) * 1000, (r.get("base") or 0) * 1000,
                      media[0] if media else -1, media[-1] if media else -1))



def on_screen(name, start_player, note):
    """A player that shows the movie on the X display and plays its sound to
    the default output, recorded as it plays by tamsel_capture --audio
    system (TAMSEL_CAPTURE, TAMSEL_DISPLAY_ID; the picture at 0,0, 160x120):
    the offset in that recording is what the player put on the screen and
    into the sound server, plus the recorder's own (the first movie's rows
    show it). start_player() returns the player's process, which ends when
    the movie has played."""
    program, display = os.environ.get("TAMSEL_CAPTURE"), os.environ.get("TAMSEL_DISPLAY_ID")
    if not program or not display or not os.environ.get("DISPLAY"):
        return {"player": name, "error": "needs DISPLAY, TAMSEL_CAPTURE and TAMSEL_DISPLAY_ID"}
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "shown.mp4")
        recorder = subprocess.Popen([program, "record", "--display", display, "--crop", "0,0,160,120", "--out", out,
                                     "--audio", "system"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
        for line in recorder.stdout:
            if line.startswith("RECORDING") or line.startswith("ERROR"):
                break
        try:
            error = start_player()
        finally:
            time.sleep(0.5)
            recorder.stdin.write("stop\n")
            recorder.stdin.flush()
            recorder.wait(60)
        if error:
            return {"player": name, "error": error}
        r = decoded_timeline(out, name, note)
        # The recording's own lengths say nothing of the player's.
        r["video_s"] = r["sound_s"] = None
        return r


def mpv_on_screen(movie):
    if not shutil.which("mpv"):
        return None

    def play():
        r = subprocess.run(["mpv", "--no-config", "--really-quiet", "--vo=x11", "--ao=pulse", "--no-border",
                            "--geometry=160x120+0+0", "--autofit=160x120", "--keepaspect=no", movie],
                           capture_output=True, text=True, timeout=300)
        return None if r.returncode == 0 else (r.stderr or r.stdout).strip()[-300:]

    return on_screen("mpv, on screen", play, "mpv --vo=x11 --ao=pulse, recorded as it played")


def gstreamer_on_screen(movie):
    # A child of its own: GStreamer's state stays out of this process.
    code = """
import sys, gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst
Gst.init(None)
p = Gst.ElementFactory.make("playbin")
p.set_property("uri", Gst.filename_to_uri(sys.argv[1]))
p.set_property("video-sink", Gst.ElementFactory.make("ximagesink"))
p.set_property("audio-sink", Gst.ElementFactory.make("pulsesink"))
p.set_state(Gst.State.PLAYING)
m = p.get_bus().timed_pop_filtered(300 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
p.set_state(Gst.State.NULL)
sys.exit(0 if m is not None and m.type == Gst.MessageType.EOS else (m.parse_error()[0].message if m else "no end"))
"""

    def play():
        r = subprocess.run(["/usr/bin/python3", "-c", code, os.path.abspath(movie)], capture_output=True, text=True,
                           timeout=300)
        return None if r.returncode == 0 else (r.stderr or r.stdout).strip()[-300:]

    return on_screen("gstreamer, on screen", play, "playbin with ximagesink and pulsesink, recorded as it played")


CHROMIUM_SCREEN_PAGE = """<!doctype html><meta charset="utf-8">
<body style="margin:0;background:#404040;overflow:hidden">
<video id="v" preload="auto" style="position:fixed;left:0;top:0;width:160px;height:120px"></video>
<script>
const v = document.getElementById("v");
function post(o) { fetch("/result", {method: "POST", body: JSON.stringify(o)}); }
v.addEventListener("ended", () => post({duration: v.duration}));
v.addEventListener("error", () => post({error: v.error ? v.error.code + " " + v.error.message : "?"}));
v.src = "/movie.mp4";
setTimeout(() => v.play().catch(e => post({error: String(e)})), 1000);
</script>
"""


def chromium_on_screen(movie):
    if not shutil.which("chromium"):
        return None
    found = {}

    def play():
        r = run_page(movie, CHROMIUM_SCREEN_PAGE, ["--kiosk", "--window-position=0,0", "--window-size=1280,720"])
        if r is None:
            return "no answer in 300 s"
        found.update(r)
        return found.get("error")

    r = on_screen("chromium, on screen", play, "")
    if "error" not in r:
        r["note"] = "Chromium %s in a window on Xvfb, sound to the server, recorded as it played; duration shown %s s" % (
            chromium_version(), found.get("duration"))
    return r


PLAYERS = {"ffmpeg": ffmpeg, "gstreamer": gstreamer, "vlc": vlc, "mpv": mpv, "mpv-screen": mpv_on_screen,
           "gstreamer-screen": gstreamer_on_screen,
           "chromium": chromium, "chromium-screen": chromium_on_screen}


def main(argv):
    if len(argv) < 2 or any(p not in PLAYERS for p in argv[2:]):
        print(__doc__, file=sys.stderr)
        return 2
    for name in argv[2:] or list(PLAYERS):
        try:
            r = PLAYERS[name](argv[1])
        except Exception as e:  # a player that fails is a result too
            r = {"player": name, "error": "%s: %s" % (type(e).__name__, e)}
        if r is None:
            r = {"player": name, "error": "not installed"}
        print(json.dumps(r), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
