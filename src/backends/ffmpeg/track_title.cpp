/*
 * Filters and shortens a title to fit the container, and stores titles in a stream's metadata.
 */
#include "backends/ffmpeg/track_title.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace tamsel::ffmpeg {

std::string trackTitle(const std::string& title) {
  std::string out;
  for (const char c : title) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) out.push_back(c);
  }
  constexpr size_t kLongest = 255;
  if (out.size() > kLongest) {
    // out[cut] is the first byte dropped: for a three-byte character at 254 to 256, the cut moves
    // from 255 back to 254.
    size_t cut = kLongest;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

void nameTrack(AVStream& stream, const std::string& title) {
  if (title.empty()) return;
  av_dict_set(&stream.metadata, "title", title.c_str(), 0);
  av_dict_set(&stream.metadata, "handler_name", title.c_str(), 0);
}

}  // namespace tamsel::ffmpeg
