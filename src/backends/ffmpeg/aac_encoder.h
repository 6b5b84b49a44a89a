#pragma once

#include <cstdint>
#include <memory>

#include "platform/error.h"

struct AVCodecContext;
struct AVFrame;

namespace tamsel::ffmpeg {

class SoundMix;

// libavcodec's own AAC-LC encoder, stereo at kSoundRate, fed from the sound
// mix one encoder frame (1024 samples) at a time through a frame made once.
// The encoder's first 1024 output samples are its priming; the track is fed
// from the movie's sample kPrimingFrames on, so that the priming is the
// movie's first 21 ms: every packet's time is then the movie time of what it
// sounds, and players place the sound alike whether or not they honour an
// edit list, since the file needs none. Not thread-safe.
class AacEncoder {
 public:
  static constexpr int64_t kPrimingFrames = 1024;

  static Result<std::unique_ptr<AacEncoder>> open(int64_t bitRate, bool globalHeader);
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  AVCodecContext* context() const { return context_; }
  // Samples per encoder frame.
  int64_t frameSize() const;
  // Sends the next `frames` samples of `mix` (at most frameSize(); fewer only
  // for the last one). Returns libavcodec's code.
  int send(SoundMix& mix, int64_t frames);
  // Ends the track; the packets it still holds can then be drained.
  int flush();

 private:
  AacEncoder(AVCodecContext* context, AVFrame* frame) : context_(context), frame_(frame) {}
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace tamsel::ffmpeg
