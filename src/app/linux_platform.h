#pragma once

#include <cstdint>

#include "cli/args.h"
#include "platform/error.h"
#include "backends/ffmpeg/ffmpeg_writer_factory.h"
#include "platform/platform.h"

namespace tamsel {

// The capture backend for a session: Wayland when the environment names a
// Wayland compositor (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland),
// X11 otherwise; TAMSEL_CAPTURE_BACKEND=x11 (or =wayland) overrides that,
// e.g. to record XWayland windows on a Wayland desktop, and =portal or
// =wlroots picks one Wayland backend. Arguments are the variables' values,
// null when unset. Wayland means either Wayland backend, as the compositor
// allows (chooseWaylandBackend).
enum class CaptureBackend { X11, Wayland, Portal, Screencopy };
CaptureBackend chooseCaptureBackend(const char* forced, const char* waylandDisplay, const char* sessionType);

// Wayland made definite: wlroots' screen copy where the compositor offers it
// (no chooser, no portal), else the screen-cast portal. Any other choice
// stays as it is.
CaptureBackend chooseWaylandBackend(CaptureBackend chosen, bool offersScreencopy);

// The platform of a Linux desktop for one run in `options.mode`: X11 or
// Wayland capture, as the process's environment says, and for a recording an
// FFmpeg/x264 MP4 writer with the given encoder settings, its nominal frame
// rate taken from `options.fps` (writerFrameRateFor).
//
// The X11 backend, the writer and the Wayland streams live in modules
// (module_loader.h): X11's is opened by `list` and `record` on X11, the
// others only by a recording, so the usage starts without xcb or libyuv, and
// `list` without FFmpeg, x264, libportal, GIO or PipeWire. A run whose module
// cannot be opened gets an error, before anything on disk is touched; a
// listing has no writer.
Result<Platform> makeLinuxPlatform(const Args& options, FfmpegWriterSettings writer = {});

// --quality and --bitrate as the writer's settings; without them the
// settings stay as given.
void applyQuality(const Args& options, FfmpegWriterSettings& writer);

// The encoder's nominal frame rate for a recording at `fps`: the rate itself
// when it is one x264 can be told, else the writer's default. Frames keep
// their own capture times either way.
int writerFrameRateFor(int64_t fps);

}  // namespace tamsel
