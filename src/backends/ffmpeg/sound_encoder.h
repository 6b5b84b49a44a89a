#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error.h"

struct AVCodecContext;
struct AVFrame;

namespace tamsel::ffmpeg {

class SoundMix;

// The sound track's codecs: AAC-LC (MPEG-4, Matroska) and Opus (WebM).
enum class SoundCodec { Aac, Opus };

// The sound track's encoder, stereo at kSoundRate, fed from the sound mix one
// encoder frame at a time: libavcodec's AAC-LC (1024 samples) or libopus (960).
// The track is fed from the movie's sample primingFrames on, so that the
// encoder's priming is the movie's first milliseconds and the file needs no
// edit list or codec delay, which players honour unalike. Not thread-safe.
class SoundEncoder {
 public:
  static constexpr int64_t kPrimingFrames = 1024;
  // libopus's look-ahead at 48 kHz.
  static constexpr int64_t kOpusPrimingFrames = 312;
  static constexpr int64_t primingFrames(SoundCodec codec) {
    return codec == SoundCodec::Opus ? kOpusPrimingFrames : kPrimingFrames;
  }

  static Result<std::unique_ptr<SoundEncoder>> open(int64_t bitRate, bool globalHeader, SoundCodec codec);
  ~SoundEncoder();
  SoundEncoder(const SoundEncoder&) = delete;
  SoundEncoder& operator=(const SoundEncoder&) = delete;

  AVCodecContext* context() const { return context_; }
  // Samples per encoder frame.
  int64_t frameSize() const;
  // Sends the next `frames` samples of `mix` (at most frameSize(); fewer only
  // for the last one).
  [[nodiscard]] std::optional<Error> send(SoundMix& mix, int64_t frames);
  // Ends the track; the packets it still holds can then be drained.
  [[nodiscard]] std::optional<Error> flush();

 private:
  SoundEncoder(AVCodecContext* context, AVFrame* frame) : context_(context), frame_(frame) {}
  // The frame of the encoder's format and frame size.
  [[nodiscard]] std::optional<Error> makeFrame();
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  // libopus takes interleaved samples, the mix gives planes: one frame's
  // planes, made once.
  std::vector<float> left_, right_;
};

}  // namespace tamsel::ffmpeg
