/*
 * Mixes sources into a ring of stereo floats indexed by movie position modulo kCapacityFrames. The
 * window starts at taken_ and spans one capacity: add() sums into it, readyUntil() tells how far
 * it may be consumed, and take() or drop() moves its start forward, all under mu_.
 */
#include "backends/ffmpeg/sound_mix.h"

#include <algorithm>
#include <limits>

namespace tamsel::ffmpeg {

SoundMix::SoundMix(int64_t start)
    : ring_(static_cast<size_t>(kCapacityFrames * kSoundChannels), 0.0f), taken_(start) {}

bool SoundMix::add(int source, int64_t position, const float* samples, int64_t frames) {
  MutexLock lock(mu_);
  Source* own = nullptr;
  for (int i = 0; i < sourceCount_; ++i) {
    if (sources_[i].id == source) own = &sources_[i];
  }
  if (own == nullptr) {
    // More sources than the mix follows share the last one's place.
    own = &sources_[std::min(sourceCount_, kMaxSources - 1)];
    if (sourceCount_ < kMaxSources) ++sourceCount_;
    own->id = source;
  }
  // With taken_ at 1000, 300 frames at position 900 keep 1000 to 1200, and the input skips its
  // first 100 frames.
  int64_t from = std::max(position, taken_);
  const int64_t to = std::min(position + frames, taken_ + kCapacityFrames);
  if (from >= to) return false;
  own->end = std::max(own->end, to);
  const float* in = samples + (from - position) * kSoundChannels;
  for (; from < to; ++from) {
    float* slot = &ring_[static_cast<size_t>((from % kCapacityFrames) * kSoundChannels)];
    for (int c = 0; c < kSoundChannels; ++c) slot[c] += *in++;
  }
  return true;
}

int64_t SoundMix::readyUntil(int64_t picture) const {
  MutexLock lock(mu_);
  int64_t least = sourceCount_ > 0 ? std::numeric_limits<int64_t>::max() : taken_;
  int64_t most = picture;
  for (int i = 0; i < sourceCount_; ++i) {
    least = std::min(least, sources_[i].end);
    most = std::max(most, sources_[i].end);
  }
  // A stalled source holds the track back only until another source or the picture is more than
  // kWaitFrames ahead of it.
  return std::max({taken_, least, most - kWaitFrames});
}

void SoundMix::take(float* left, float* right, int64_t frames) {
  MutexLock lock(mu_);
  for (int64_t i = 0; i < frames; ++i, ++taken_) {
    float* slot = &ring_[static_cast<size_t>((taken_ % kCapacityFrames) * kSoundChannels)];
    left[i] = std::clamp(slot[0], -1.0f, 1.0f);
    right[i] = std::clamp(slot[1], -1.0f, 1.0f);
    // add() accumulates, so a slot must be zero again before the position one capacity later
    // reuses it.
    slot[0] = 0.0f;
    slot[1] = 0.0f;
  }
}

void SoundMix::drop(int64_t frames) {
  MutexLock lock(mu_);
  for (int64_t i = 0; i < frames; ++i, ++taken_) {
    float* slot = &ring_[static_cast<size_t>((taken_ % kCapacityFrames) * kSoundChannels)];
    slot[0] = 0.0f;
    slot[1] = 0.0f;
  }
}

int64_t SoundMix::taken() const {
  MutexLock lock(mu_);
  return taken_;
}

}  // namespace tamsel::ffmpeg
