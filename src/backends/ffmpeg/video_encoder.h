#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/error.h"
#include "backends/ffmpeg/ffmpeg_writer_factory.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tamsel::ffmpeg {

// Time base of the stream and the encoder: 90 kHz, fine enough for any
// capture timing.
inline constexpr int kTicksPerSecond = 90000;

// Media time between key frames (IDR), the finest point a player can seek to
// without decoding from an earlier one. Key frames of a screen are large (a
// 1080p page of text is about half a megabyte, against a few kilobytes for
// the frames between them), so they are kept apart from fragments; 10 s
// keeps their share of an active screen's file small (bench/README.md).
inline constexpr int64_t kKeyFrameTicks = 10 * kTicksPerSecond;

// A nominal frame of the settings' rate, in kTicksPerSecond (at least one).
int64_t nominalFrameTicks(const FfmpegWriterSettings& settings);

// The movie's video encoder through libavcodec, for 4:2:0 pictures of width
// x height, with the writer's settings for its codec (libx264 for H.264,
// SVT-AV1 for AV1), and the choices made per picture: which become key
// frames, and how a repeat of the picture before is coded. The movie writer
// and the benchmark of x264 alone both encode through this, so they encode
// alike. Not thread-safe.
class VideoEncoder {
 public:
  // `globalHeader`: the parameter sets go into the container's header.
  // `keyFrameTicks`: key frames this far apart (a replay buffer wants a
  // start near every second), instead of kKeyFrameTicks; SVT-AV1 (which takes no key frame
  // asked for) is given it as a count of nominal frames.
  static Result<std::unique_ptr<VideoEncoder>> open(int width, int height,
                                                   const FfmpegWriterSettings& settings,
                                                   bool globalHeader,
                                                   int64_t keyFrameTicks = kKeyFrameTicks);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  AVCodecContext* context() const { return codec_; }
  // One nominal frame's time, in kTicksPerSecond.
  int64_t frameDuration() const { return frameDuration_; }

  // Whether an encoded picture is one a player can start decoding from: for
  // H.264 only an IDR, whatever x264 calls a key frame.
  bool startsDecoding(const AVPacket& packet) const;

  // Hands the encoder the picture captured at `pts` (kTicksPerSecond). The first
  // picture, and the first kKeyFrameTicks or more after the last key frame,
  // become key frames. `repeat`: the same pixels as the picture before (a
  // still screen's refresh).
  [[nodiscard]] std::optional<Error> send(AVFrame& picture, int64_t pts, bool repeat);
  // A key frame came out at `pts` (x264 adds its own at a change of scene).
  void keyFrameWritten(int64_t pts);
  // The capture time of a packet x264 stamped `encoderPts`.
  int64_t captureTime(int64_t encoderPts) const;

 private:
  VideoEncoder(AVCodecContext* codec, int64_t frameDuration, VideoCodec kind)
      : codec_(codec), frameDuration_(frameDuration), kind_(kind) {}

  AVCodecContext* codec_ = nullptr;
  int64_t frameDuration_ = 1;
  VideoCodec kind_ = VideoCodec::H264;
  int64_t keyFrameTicks_ = kKeyFrameTicks;
  // Time of the last key frame asked for or received; none before the first.
  std::optional<int64_t> lastKeyPts_;
  // The encoder is given frames a nominal frame apart (see send()); the
  // capture times wait here, by frame number, until their packets come back
  // (SVT-AV1's pipeline holds a few dozen at most).
  static constexpr int kPendingTimes = 128;
  std::array<int64_t, kPendingTimes> captureTimes_{};
  int64_t framesSent_ = 0;
};

// The threads x264 is given for a `height`-row picture when the settings ask
// for `threads` (0: as many as there are cores). zerolatency makes x264 code
// each picture in slices, one per thread, so that no frame waits in the
// encoder for another; but no prediction crosses a slice's edge, and the more
// cores, the larger the movie (at 1080p, 15 slices took 6-36 % more bits at
// equal quality than 2, and more CPU; bench/README.md, "Quality"). So one
// slice per 540 rows, at least two, which keeps a 4K picture coded within a
// frame's time; never more than asked for.
int sliceThreads(int threads, int height);

// Whether an encoded picture (Annex B, as libx264 gives it) is an IDR, the
// only kind a player can start decoding from: the one kind the movie marks as
// a sync sample.
bool holdsIdrSlice(const uint8_t* data, int size);

// Whether two 4:2:0 pictures of the same size show the same pixels: a repeat
// for VideoEncoder::send. Pictures that differ usually differ in their first
// rows, so this costs little but on a still screen.
bool samePixels(const AVFrame& a, const AVFrame& b);

}  // namespace tamsel::ffmpeg
