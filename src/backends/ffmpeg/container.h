#pragma once

#include "backends/ffmpeg/sound_encoder.h"
#include "platform/movie_writer.h"

namespace tamsel::ffmpeg {

// libavformat's muxer for a movie's container.
inline const char* muxerName(FileType type) {
  switch (type) {
    case FileType::Matroska: return "matroska";
    case FileType::WebM: return "webm";
    case FileType::Mpeg4: break;
  }
  return "mp4";
}

// WebM holds Opus sound only; the others take AAC as they always have.
inline SoundCodec soundCodecFor(FileType type) {
  return type == FileType::WebM ? SoundCodec::Opus : SoundCodec::Aac;
}

}  // namespace tamsel::ffmpeg
