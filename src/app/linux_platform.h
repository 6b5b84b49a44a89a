#pragma once

#include <cstdint>

#include "cli/args.h"
#include "platform/error.h"
#include "backends/ffmpeg/ffmpeg_writer_factory.h"
#include "platform/platform.h"

namespace tamsel {

// The capture backend for a session: Wayland when WAYLAND_DISPLAY is set or
// XDG_SESSION_TYPE=wayland, else X11; TAMSEL_CAPTURE_BACKEND=x11|wayland
// overrides that (XWayland windows on a Wayland desktop), =portal|wlroots
// picks one Wayland backend. Arguments are the variables' values, null when
// unset.
enum class CaptureBackend { X11, Wayland, Portal, Screencopy };
CaptureBackend chooseCaptureBackend(const char* forced, const char* waylandDisplay, const char* sessionType);

// Wayland made definite: wlroots' screen copy where the compositor offers it
// (no chooser, no portal), else the screen-cast portal. Any other choice
// stays as it is.
CaptureBackend chooseWaylandBackend(CaptureBackend chosen, bool offersScreencopy);

// The platform of a Linux desktop for one run in `options.mode`: X11 or
// Wayland capture as the environment says, and for a recording the FFmpeg
// writer with these settings at the rate of `options.fps`. Backends are
// modules (module_loader.h) opened only by the modes that need them, so
// `list` loads no FFmpeg or PipeWire; one that cannot be opened is an error
// before anything on disk is touched.
Result<Platform> makeLinuxPlatform(const Args& options, FfmpegWriterSettings writer = {});

// --quality and --bitrate as the writer's settings; without them the
// settings stay as given.
void applyQuality(const Args& options, FfmpegWriterSettings& writer);

// The encoder's nominal frame rate for a recording at `fps`: the rate itself
// when it is one x264 can be told, else the writer's default. Frames keep
// their own capture times either way.
int writerFrameRateFor(int64_t fps);

}  // namespace tamsel
