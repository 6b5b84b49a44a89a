#pragma once

#include <cstdint>

#include "platform/ffmpeg/ffmpeg_writer_factory.h"
#include "platform/platform.h"

namespace tamsel {

// The capture backend for a session: Wayland when the environment names a
// Wayland compositor (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland),
// X11 otherwise; TAMSEL_CAPTURE_BACKEND=x11 (or =wayland) overrides that,
// e.g. to record XWayland windows on a Wayland desktop. Arguments are the
// variables' values, null when unset.
enum class CaptureBackend { X11, Wayland };
CaptureBackend chooseCaptureBackend(const char* forced, const char* waylandDisplay, const char* sessionType);

// The platform of a Linux desktop: X11 or Wayland capture, as the process's
// environment says, and an FFmpeg/x264 MP4 writer with the given encoder
// settings.
Platform makeLinuxPlatform(FfmpegWriterSettings writer = {});

// The encoder's nominal frame rate for a recording at `fps`: the rate itself
// when it is one x264 can be told, else the writer's default. Frames keep
// their own capture times either way.
int writerFrameRateFor(int64_t fps);

}  // namespace tamsel
