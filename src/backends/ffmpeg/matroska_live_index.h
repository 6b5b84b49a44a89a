#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/error.h"

namespace tamsel::ffmpeg {

// Keeps a growing Matroska movie telling players how long it is and where to
// start decoding (GStreamer's seeks), which libavformat writes only at its end,
// so that a killed writer's movie does too: a Duration and a SeekHead in the
// room the muxer keeps for them, Cues of the key frames after the last cluster.
// Read back from the file itself. Not thread-safe; the caller syncs the file.
class MatroskaLiveIndex {
 public:
  // `fd`: the movie, open for reading and writing, whose header ends at
  // `headerEnd`. An error when the header is not laid out as expected.
  static Result<MatroskaLiveIndex> open(int fd, int64_t headerEnd);
  // The clusters in [previous end, `end`) are complete in the file, and the
  // next begins at `nextMilliseconds` (the muxer's time scale). Frames are
  // never closer than `frameMilliseconds`, so the last one lasts that long
  // at least, even where a sound packet began the next cluster.
  [[nodiscard]] std::optional<Error> clustersWritten(int64_t end, double nextMilliseconds,
                                                     double frameMilliseconds);

 private:
  explicit MatroskaLiveIndex(int fd) : fd_(fd) {}
  [[nodiscard]] std::optional<Error> readCluster(int64_t at, int64_t size);
  [[nodiscard]] std::optional<Error> writeDuration(double milliseconds) const;
  [[nodiscard]] std::optional<Error> writeIndex(int64_t end);

  struct Cue {
    uint64_t time;
    uint64_t cluster;  // from the segment's data start
  };
  int fd_ = -1;
  int64_t durationAt_ = 0;
  int64_t segmentData_ = 0;
  int64_t seekHeadAt_ = 0;
  int64_t seekHeadRoom_ = 0;
  int64_t scanned_ = 0;
  // The end of the last block read, in the muxer's milliseconds.
  double end_ = 0;
  // The start of the last video block read; none before the first.
  std::optional<double> lastFrame_;
  std::vector<Cue> cues_;
  std::vector<uint8_t> buffer_;
};

}  // namespace tamsel::ffmpeg
