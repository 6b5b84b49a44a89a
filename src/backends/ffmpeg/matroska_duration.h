#pragma once

#include <cstdint>
#include <optional>

namespace tamsel::ffmpeg {

// The duration of a Matroska movie that is still growing, kept true after
// every cluster, so that a movie whose writer is killed says how long it
// is. libavformat keeps room for the duration in the header (an 11-byte
// Void in the Info element) and writes it there only at the end; this
// writes a Duration element into that room in place, which the muxer's own
// end overwrites alike. Not thread-safe.
class MatroskaDuration {
 public:
  // `fd`: the movie, open for reading and writing, whose header ends at
  // `headerEnd`. None when the header holds no such room.
  static std::optional<MatroskaDuration> find(int fd, int64_t headerEnd);
  // The movie lasts `milliseconds` (the muxer's default time scale).
  bool write(double milliseconds) const;

 private:
  MatroskaDuration(int fd, int64_t at) : fd_(fd), at_(at) {}
  int fd_ = -1;
  int64_t at_ = 0;
};

}  // namespace tamsel::ffmpeg
