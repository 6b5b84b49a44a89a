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

// Media time between key frames (IDR), from which a player can start decoding.
// A screen's key frames are large against the frames between them, so they are
// rarer than fragments (bench/README.md, "Recording against ffmpeg's X11 grabber").
inline constexpr int64_t kKeyFrameTicks = 10 * kTicksPerSecond;

// A nominal frame of the settings' rate, in kTicksPerSecond (at least one).
int64_t nominalFrameTicks(const FfmpegWriterSettings& settings);

// The movie's video encoder (libx264, SVT-AV1 or libaom through libavcodec)
// for 4:2:0 pictures, with the writer's settings and the choices made per
// picture: which become key frames, how a repeat is coded. The benchmark of
// x264 alone encodes through this too, so both encode alike. Not thread-safe.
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
// for `threads` (0: as many as there are cores). zerolatency codes a slice per
// thread and every slice costs bits: one per 540 rows, at least two (a 4K
// picture within a frame's time), never more than asked for (bench/README.md,
// "Quality").
int sliceThreads(int threads, int height);

// Whether two 4:2:0 pictures of the same size show the same pixels: a repeat
// for VideoEncoder::send. Pictures that differ usually differ in their first
// rows, so this costs little but on a still screen.
bool samePixels(const AVFrame& a, const AVFrame& b);

}  // namespace tamsel::ffmpeg
