#pragma once

#include "platform/platform.h"

namespace tamsel {

// The platform of a Linux desktop: X11 capture and an FFmpeg/x264 MP4 writer.
Platform makeLinuxPlatform();

}  // namespace tamsel
