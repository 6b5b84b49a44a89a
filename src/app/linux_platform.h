#pragma once

#include <cstdint>

#include "platform/ffmpeg/ffmpeg_writer_factory.h"
#include "platform/platform.h"

namespace tamsel {

// The platform of a Linux desktop: X11 capture and an FFmpeg/x264 MP4 writer
// with the given encoder settings.
Platform makeLinuxPlatform(FfmpegWriterSettings writer = {});

// The encoder's nominal frame rate for a recording at `fps`: the rate itself
// when it is one x264 can be told, else the writer's default. Frames keep
// their own capture times either way.
int writerFrameRateFor(int64_t fps);

}  // namespace tamsel
