#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/movie_writer.h"
#include "sync/mutex.h"

struct AVCodecParameters;
struct AVPacket;

namespace tamsel::ffmpeg {

// The encoded movie of the last few seconds in memory, from the newest key
// frame at least `keepTicks` old on (video in kTicksPerSecond, sound in
// samples). Packets take over the encoder's buffers, so the frame path
// allocates nothing once the ring has grown. Thread-safety: push() from the
// writer's thread; save() and waitForSaves() from any thread.
class ReplayBuffer {
 public:
  // Saves are movies of `type`. `stretchLast`: a save's last frame lasts
  // until the save, not one frame (a constant rate keeps it at one frame).
  explicit ReplayBuffer(int64_t keepTicks, FileType type = FileType::Mpeg4, bool stretchLast = true)
      : keepTicks_(keepTicks), type_(type), stretchLast_(stretchLast) {}
  ~ReplayBuffer();
  ReplayBuffer(const ReplayBuffer&) = delete;
  ReplayBuffer& operator=(const ReplayBuffer&) = delete;

  // A sound track: its parameters and its name in the file (none when empty).
  struct SoundTrack {
    const AVCodecParameters* codec = nullptr;
    std::string title;
  };
  // The tracks' parameters, once the encoders are open: the video's, then
  // each sound track's, whose packets come with stream index 1 on.
  void setTracks(const AVCodecParameters& video, const std::vector<SoundTrack>& sound);
  // Takes the data of `packet` (left blank); a sound packet keeps its
  // stream index.
  void push(AVPacket& packet, bool video);
  // Writes the movie of the keepTicks before `until` (from the key frame at
  // or before its start) on its own thread, its last frame lasting until
  // then; `done` runs there. Without `until`, up to the last frame.
  void save(const std::string& path, std::optional<int64_t> until,
            std::function<void(Result<SavedReplay>)> done);
  // Waits for every save started so far.
  void waitForSaves();

 private:
  struct Snapshot;
  AVPacket*& at(size_t i) REQUIRES(mu_) { return slots_[(head_ + i) % slots_.size()]; }
  // Drops what lies before the newest key frame keepTicks_ or more before `now`.
  void trim(int64_t now) REQUIRES(mu_);
  Result<Snapshot> snapshot(std::optional<int64_t> until);

  const int64_t keepTicks_;
  const FileType type_;
  const bool stretchLast_;
  mutable Mutex mu_;
  // A ring of packets: count_ from head_ on hold data; the others are blank
  // packets kept for reuse (or null, not made yet).
  std::vector<AVPacket*> slots_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  AVCodecParameters* videoTrack_ GUARDED_BY(mu_) = nullptr;
  std::vector<AVCodecParameters*> soundTracks_ GUARDED_BY(mu_);
  std::vector<std::string> soundTitles_ GUARDED_BY(mu_);

  Mutex savesMu_;
  std::vector<std::thread> saves_ GUARDED_BY(savesMu_);
};

}  // namespace tamsel::ffmpeg
