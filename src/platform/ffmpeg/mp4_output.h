#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/ffmpeg/background_sync.h"
#include "platform/ffmpeg/ffmpeg_writer_factory.h"
#include "platform/ffmpeg/indexed_copy.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace tamsel::ffmpeg {

// Time base of the stream and the encoder: 90 kHz, fine enough for any
// capture timing.
inline constexpr int kTicksPerSecond = 90000;

// Media time between key frames, and so the length of one fragment: what a
// recorder killed at any moment loses at most (with the few frames still in
// the writer's picture ring).
inline constexpr int64_t kFragmentTicks = kTicksPerSecond;

// One MPEG-4 file with one H.264 track, written through libavformat and
// libx264. Creation only checks that the file can be written; start() makes
// it and opens the encoder, so a movie that never starts leaves no file.
//
// While frames come, the file is a fragmented MPEG-4 movie: an empty index,
// then one fragment (its own small index and its frames) per second of media,
// each beginning with a key frame and handed to the OS as soon as it is
// complete, then made durable in the background. A process killed at any
// moment leaves a movie that plays up to its last whole fragment. finish()
// turns it into a regular movie with the index in front.
// Not thread-safe: the writer drives it from one thread at a time.
class Mp4Output {
 public:
  // Checks that the path can be written (the file is made by start()).
  // Error: the OS's text.
  static Result<std::unique_ptr<Mp4Output>> open(const std::string& path);
  ~Mp4Output();
  Mp4Output(const Mp4Output&) = delete;
  Mp4Output& operator=(const Mp4Output&) = delete;

  // Creates (or truncates) the file, opens the encoder for width x height and
  // writes the file header.
  std::optional<Error> start(int width, int height, const FfmpegWriterSettings& settings);
  // Encodes a 4:2:0 picture of the movie's size at `pts` (in
  // kTicksPerSecond) and writes what the encoder gives back. The first
  // picture of each fragment becomes a key frame. libx264 keeps no reference
  // to the picture once this returns (PictureRing::release checks).
  std::optional<Error> encode(AVFrame& picture, int64_t pts);
  // Flushes the encoder, writes the last fragment and closes the file, then
  // replaces it with a regular movie whose index is in front (see
  // replaceWithIndexedCopy). After a failure of that last step the fragmented
  // movie stays at the path.
  std::optional<Error> finish();
  // Closes the file as it is: a fragmented movie of every fragment completed.
  void close();
  // Closes the file and removes it, if it is still the file this output made.
  void discard();

  int64_t packetsWritten() const { return packetsWritten_; }

 private:
  Mp4Output(AVFormatContext* format, std::string path);
  std::optional<Error> create();
  std::optional<Error> drain();
  std::optional<Error> fail(int code);
  // Hands a completed fragment to the OS and asks for it to be made durable.
  std::optional<Error> flushFragment();

  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVStream* stream_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::string path_;
  FileIdentity identity_;
  bool identified_ = false;
  std::unique_ptr<BackgroundSync> sync_;
  int64_t frameDuration_ = 0;
  int64_t packetsWritten_ = 0;
  // Time of the last key frame asked for or received; none before the first.
  std::optional<int64_t> lastKeyPts_;
};

}  // namespace tamsel::ffmpeg
