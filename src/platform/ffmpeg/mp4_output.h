#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/ffmpeg/ffmpeg_writer_factory.h"
#include "platform/ffmpeg/i420_placement.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace tamsel::ffmpeg {

// Time base of the stream and the encoder: 90 kHz, fine enough for any
// capture timing.
inline constexpr int kTicksPerSecond = 90000;

// One MPEG-4 file with one H.264 track, written through libavformat and
// libx264. The file is opened at creation; the encoder is opened by start().
// Not thread-safe: the writer drives it from one thread at a time.
class Mp4Output {
 public:
  // Opens (creates or truncates) the file. Error: the OS's text.
  static Result<std::unique_ptr<Mp4Output>> open(const std::string& path);
  ~Mp4Output();
  Mp4Output(const Mp4Output&) = delete;
  Mp4Output& operator=(const Mp4Output&) = delete;

  // Opens the encoder for width x height and writes the file header.
  std::optional<Error> start(int width, int height, const FfmpegWriterSettings& settings);
  // The picture the next encode() takes; fill it, then encode.
  I420Planes picture();
  // Encodes the picture at `pts` (in kTicksPerSecond) and writes what the
  // encoder gives back.
  std::optional<Error> encode(int64_t pts);
  // Flushes the encoder, writes the index at the front and closes the file.
  std::optional<Error> finish();
  // Closes the file without an index, keeping what was written.
  void close();
  // Closes the file and removes it, if it is still the file this output made.
  void discard();

  int64_t packetsWritten() const { return packetsWritten_; }

 private:
  Mp4Output(AVFormatContext* format, std::string path);
  std::optional<Error> drain();
  std::optional<Error> fail(int code);

  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool identified_ = false;
  int64_t frameDuration_ = 0;
  int64_t packetsWritten_ = 0;
};

// libavutil's text for an error code ("No space left on device").
std::string errorText(int code);

}  // namespace tamsel::ffmpeg
