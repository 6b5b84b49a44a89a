#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tamsel::ffmpeg {

// What a Matroska movie that is still growing tells players about itself,
// kept true after every cluster, so that a movie whose writer is killed says
// how long it is and where a player may start decoding. libavformat writes
// both only at the end, into room it keeps in the header (Voids): the
// duration in the Info element, a SeekHead in front of it. Meanwhile:
//
// - a Duration element in the duration's room, to the end of the last whole
//   cluster;
// - Cues (the time and cluster of every key frame of the first track) after
//   the last cluster, which the next cluster overwrites and which follow it
//   again, and a SeekHead in its room that points at them, so that a player
//   seeking (GStreamer's matroskademux) starts at a key frame.
//
// The clusters are read back from the file itself. The muxer's own end
// writes its duration, cues and SeekHead over these. Not thread-safe; the
// caller syncs the file after each update.
class MatroskaLiveIndex {
 public:
  // `fd`: the movie, open for reading and writing, whose header ends at
  // `headerEnd`. None when the header is not laid out as expected.
  static std::optional<MatroskaLiveIndex> find(int fd, int64_t headerEnd);
  // The clusters in [previous end, `end`) are complete in the file, and the
  // next begins at `nextMilliseconds` (the muxer's time scale). Frames are
  // never closer than `frameMilliseconds`, so the last one lasts that long
  // at least, even where a sound packet began the next cluster.
  bool clustersWritten(int64_t end, double nextMilliseconds, double frameMilliseconds);

 private:
  MatroskaLiveIndex(int fd) : fd_(fd) {}
  bool readCluster(int64_t at, int64_t size);
  bool writeDuration(double milliseconds) const;
  bool writeIndex(int64_t end);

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
