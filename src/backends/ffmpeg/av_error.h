#pragma once

#include <string>

namespace tamsel::ffmpeg {

// libavutil's text for an error code ("No space left on device").
std::string errorText(int code);

}  // namespace tamsel::ffmpeg
