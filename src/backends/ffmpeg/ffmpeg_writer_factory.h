#pragma once

#include <memory>
#include <string>

#include "platform/movie_writer.h"

namespace tamsel {

// How the video encoder behind every writer of a factory is set up. The movie
// writer interface carries only codec, width and height; everything else is
// "the writer's defaults", chosen here.
struct FfmpegWriterSettings {
  VideoCodec codec = VideoCodec::H264;
  // libavcodec's AV1 encoder: "libsvtav1" or "libaom-av1".
  std::string av1Encoder = "libsvtav1";
  // Frames are timed by their capture times (variable frame rate); this rate
  // only tells x264 what to expect (rate control, level) and gives the last
  // frame its duration.
  int nominalFrameRate = 30;
  // Chosen with bench/ffmpeg/writer_bench.cpp (see bench/README.md, "The
  // movie writer (issue 34)").
  std::string preset = "veryfast";
  // The encoder's constant-quality factor (x264's or SVT-AV1's scale).
  int crf = 23;
  // Every picture exactly as converted (x264 at quantiser 0); crf is unused.
  bool lossless = false;
  // When above 0: the rate the stream keeps within over any second, in
  // kbit/s (x264's VBV, a buffer of one second at that rate), the CRF's
  // quality wherever that fits.
  int64_t maxKbps = 0;
  // "zerolatency": no lookahead and no B-frames, so a frame is encoded as soon
  // as it arrives and x264 holds no queue of its own (without it, lookahead
  // bursts dropped frames at 30 fps and each frame cost about 10% more).
  std::string tune = "zerolatency";
  // The most threads x264 may use, 0 for as many as there are cores; fewer
  // for a picture of few rows (ffmpeg::sliceThreads, which says why).
  int threads = 0;
  // A frame of another size than the movie's is scaled to fit, its aspect
  // kept and black around (--size), instead of placed at the top left.
  bool scaleToFit = false;
  // A frame every nominal frame (--constant-frame-rate): each picture at the
  // nearest frame time not yet taken, the time between filled with repeats
  // of the picture before, coded as "nothing changed"; the stream keeps its
  // fixed frame-rate tick.
  bool constantFrameRate = false;
};

// Writers that encode BGRA frames with libx264 into MPEG-4 files.
std::unique_ptr<MovieWriterFactory> makeFfmpegWriterFactory(FfmpegWriterSettings settings = {});

}  // namespace tamsel
