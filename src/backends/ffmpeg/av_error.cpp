/*
 * Turns a libavutil error code into a string through a zeroed, fixed-size stack buffer.
 */
#include "backends/ffmpeg/av_error.h"

extern "C" {
#include <libavutil/error.h>
}

namespace tamsel::ffmpeg {

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace tamsel::ffmpeg
