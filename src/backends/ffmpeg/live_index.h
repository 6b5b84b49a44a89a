#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tamsel::ffmpeg {

// Keeps a growing fragmented movie telling players how long it is and where to
// start decoding, so that a killed writer's movie does too: its duration (mehd),
// a random-access index (mfra) after the last fragment, and a segment index
// (sidx) before the first (README, "What a killed recording leaves"). Read back
// from the file itself. Not thread-safe; the caller syncs the file.
class LiveIndex {
 public:
  // The segment index's room: 32760 references, one per fragment, which at
  // a fragment a second covers 9 hours; with sound, an index per track that
  // share it (two of 16380 with one sound track).
  static constexpr int64_t kSegmentIndexRoom = 393216;

  // `fd`: the movie, open for reading and writing. `headerEnd`: where the
  // header (ftyp, moov, and the segment index's room when there is one: a
  // "free" box as its last box) ends and the first fragment will begin. A
  // header of another layout than expected keeps no duration.
  static Result<LiveIndex> open(int fd, int64_t headerEnd);

  // The fragments in [previous end, `end`) are complete in the file: reads
  // them, rewrites the duration and writes the index after them.
  [[nodiscard]] std::optional<Error> fragmentsWritten(int64_t end);
  // Samples of the track in the fragments read so far, which end at
  // samplesEnd() (also when writing the index failed afterwards).
  int64_t samples() const { return samples_; }
  int64_t samplesEnd() const { return scanned_; }

 private:
  explicit LiveIndex(int fd) : fd_(fd) {}
  [[nodiscard]] std::optional<Error> readFragment(int64_t at, int64_t size);
  [[nodiscard]] std::optional<Error> writeIndex(int64_t end);

  struct Entry {
    int64_t time;
    int64_t moofOffset;
    uint32_t sample;  // 1-based, in the fragment's first run
  };
  // A stretch of fragments in the segment index.
  struct Reference {
    int64_t time;
    int64_t bytes;
    bool startsWithSync;
  };
  [[nodiscard]] std::optional<Error> writeSegmentIndex();

  int fd_ = -1;
  int64_t scanned_ = 0;
  // Where mehd's 64-bit duration sits in the file; none when there is no mehd.
  std::optional<int64_t> mehdValueAt_;
  uint32_t movieTimescale_ = 1000;
  uint32_t trackTimescale_ = 1;
  uint32_t trackId_ = 1;
  uint32_t trexDuration_ = 0;
  uint32_t trexFlags_ = 0;
  int64_t fragmentsEnd_ = 0;
  int64_t samples_ = 0;
  std::vector<Entry> entries_;
  // Where the segment index's room is and how large; none without one.
  std::optional<int64_t> segmentIndexAt_;
  int64_t segmentIndexRoom_ = 0;
  std::vector<Reference> references_;
  // Each sound track's id and timescale; each gets an index of its own.
  std::vector<std::pair<uint32_t, uint32_t>> soundTracks_;
  // Where each reference is stated to start (see writeSegmentIndex).
  std::vector<int64_t> stated_;
  // Once the room is full the index keeps the fragments it has.
  bool indexFull_ = false;
  // Where the fragments in the index end, in the track's time.
  int64_t indexedEnd_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace tamsel::ffmpeg
