#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/sample_buffer.h"
#include "sync/mutex.h"

namespace tamsel::ffmpeg {

// The sound track before it is encoded: stereo samples addressed by their
// place in the movie (samples at kSoundRate since its start), into which
// every source adds, so that sources mix by when they played and what none
// filled is silence. The appending thread adds; the writer's thread takes the
// track in order. Nothing is allocated while sound comes.
class SoundMix {
 public:
  static constexpr int64_t kCapacityFrames = int64_t{4} * kSoundRate;
  static constexpr int64_t kWaitFrames = kSoundRate / 2;
  static constexpr int kMaxSources = 8;

  // Sound before `start` is never taken.
  explicit SoundMix(int64_t start);

  // Adds `frames` interleaved stereo samples at `position`. What lies before
  // what was already taken is too late and left out, as is what lies beyond
  // the ring; returns whether anything was added.
  bool add(int source, int64_t position, const float* samples, int64_t frames);
  // How far the track may be taken now: as far as every source reached, or
  // kWaitFrames behind the source furthest ahead or behind `picture` (the
  // movie's last frame, so that a track no source fills yet still keeps up
  // with the picture and the muxer's interleaving never holds frames back
  // for long).
  int64_t readyUntil(int64_t picture) const;
  // Takes the next `frames` samples, de-interleaved, and clears them in the
  // ring. Frames not taken yet that no source filled come out as silence.
  void take(float* left, float* right, int64_t frames);
  // Takes the next `frames` samples and throws them away.
  void drop(int64_t frames);
  int64_t taken() const;

 private:
  struct Source {
    int id = -1;
    int64_t end = 0;
  };

  mutable Mutex mu_;
  std::vector<float> ring_ GUARDED_BY(mu_);  // kCapacityFrames * kSoundChannels
  int64_t taken_ GUARDED_BY(mu_);
  std::array<Source, kMaxSources> sources_ GUARDED_BY(mu_){};
  int sourceCount_ GUARDED_BY(mu_) = 0;
};

}  // namespace tamsel::ffmpeg
