#pragma once

#include <memory>
#include <string>

#include "platform/movie_writer.h"

namespace tamsel {

// How the H.264 encoder behind every writer of a factory is set up. The movie
// writer interface carries only codec, width and height; everything else is
// "the writer's defaults", chosen here.
struct FfmpegWriterSettings {
  // Frames are timed by their capture times (variable frame rate); this rate
  // only tells x264 what to expect (rate control, level) and gives the last
  // frame its duration.
  int nominalFrameRate = 30;
  // Measured on a 2-core machine: 1080p at 30 fps in real time with room to
  // spare (bench/ffmpeg/writer_bench.cpp).
  std::string preset = "veryfast";
  int crf = 23;
  // "zerolatency": no lookahead and no B-frames, so a frame is encoded as soon
  // as it arrives, the queue stays short and x264 holds far fewer frames.
  std::string tune = "zerolatency";
  // 0 lets x264 choose from the number of cores.
  int threads = 0;
};

// Writers that encode BGRA frames with libx264 into MPEG-4 files.
std::shared_ptr<MovieWriterFactory> makeFfmpegWriterFactory(FfmpegWriterSettings settings = {});

}  // namespace tamsel
