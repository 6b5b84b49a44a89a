#include "backends/ffmpeg/live_index.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "backends/ffmpeg/av_error.h"

namespace tamsel::ffmpeg {
namespace {

// Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would not
// fit a signed int. The caller must have checked that four bytes are there.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }
// Appends the highest byte first, as MP4 stores its numbers: 0x01000000 becomes 1, 0, 0, 0.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}
void putType(std::vector<uint8_t>& out, const char* type) { out.insert(out.end(), type, type + 4); }

// Reads errno, so it has to be called before anything else can change it.
Error systemError() { return Error{errorText(AVERROR(errno))}; }

// One box in a byte range: its type, where its payload starts and where the
// box ends (offsets into the range).
struct Box {
  char type[5] = {};
  size_t start = 0;
  size_t payload = 0;
  size_t end = 0;
};

// The boxes of data[from, to); stops at the first that does not fit.
std::vector<Box> boxes(const std::vector<uint8_t>& data, size_t from, size_t to) {
  std::vector<Box> found;
  while (from + 8 <= to) {
    uint64_t size = be32(&data[from]);
    size_t header = 8;
    // A 32-bit size of 1 means the real size follows the type as 64 bits, which moves the payload
    // from offset 8 to 16.
    if (size == 1 && from + 16 <= to) {
      size = be64(&data[from + 8]);
      header = 16;
    }
    // The size counts the header too, so anything smaller is invalid. Stopping here also keeps a
    // size of 0 from looping forever, and comparing with what is left avoids an overflow in from +
    // size.
    if (size < header || size > to - from) break;
    Box box;
    std::memcpy(box.type, &data[from + 4], 4);
    box.start = from;
    box.payload = from + header;
    box.end = from + size;
    found.push_back(box);
    from = box.end;
  }
  return found;
}

// Returns the first match only, as a pointer into the given vector, so that vector must outlive
// the result.
const Box* find(const std::vector<Box>& in, const char* type) {
  for (const Box& b : in) {
    if (std::memcmp(b.type, type, 4) == 0) return &b;
  }
  return nullptr;
}

// Fills the buffer completely or fails: a short read is continued, an interrupted one is repeated,
// and reaching the end of the file counts as failure. pread leaves the descriptor's own position
// alone.
bool readAt(int fd, std::vector<uint8_t>& into, int64_t at, size_t size) {
  into.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, into.data() + done, size - done, at + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

[[nodiscard]] std::optional<Error> writeAt(int fd, const uint8_t* data, size_t size, int64_t at) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, at + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return systemError();
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

// A sync sample is one whose flags have this bit clear.
constexpr uint32_t kSampleIsNonSync = 0x00010000;
// 8 bytes of box header, 4 of version and flags, 8 of duration.
constexpr size_t kMehdSize = 20;  // version 1: a 64-bit duration
// sidx, version 1: the box header, version and flags, reference id,
// timescale, 64-bit earliest time and first offset, reserved, count.
constexpr int64_t kSegmentIndexHeader = 8 + 4 + 4 + 4 + 8 + 8 + 2 + 2;
constexpr int64_t kReferenceSize = 12;
// A reference's byte count has 31 bits.
constexpr int64_t kLargestReference = 0x7fffffff;
constexpr uint32_t kStartsWithSap1 = 0x90000000;  // starts with a SAP, of type 1

}  // namespace

Result<LiveIndex> LiveIndex::open(int fd, int64_t headerEnd) {
  LiveIndex index(fd);
  index.scanned_ = headerEnd;
  std::vector<uint8_t>& data = index.buffer_;
  if (headerEnd <= 0 || headerEnd > (1 << 20) || !readAt(fd, data, 0, static_cast<size_t>(headerEnd))) {
    return Error{"the movie's header could not be read back"};
  }
  const std::vector<Box> top = boxes(data, 0, data.size());
  const Box* moov = find(top, "moov");
  if (moov == nullptr) return Error{"the movie's header holds no moov box"};
  const std::vector<Box> inMoov = boxes(data, moov->payload, moov->end);
  if (const Box* mvhd = find(inMoov, "mvhd")) {
    const size_t at = mvhd->payload + (data[mvhd->payload] == 1 ? 20 : 12);
    if (at + 4 <= mvhd->end) index.movieTimescale_ = be32(&data[at]);
  }
  // Each track's id and timescale; the first is the picture's.
  bool first = true;
  for (const Box& trak : inMoov) {
    if (std::memcmp(trak.type, "trak", 4) != 0) continue;
    const std::vector<Box> inTrak = boxes(data, trak.payload, trak.end);
    std::optional<uint32_t> id, timescale;
    if (const Box* tkhd = find(inTrak, "tkhd")) {
      const size_t at = tkhd->payload + (data[tkhd->payload] == 1 ? 20 : 12);
      if (at + 4 <= tkhd->end) id = be32(&data[at]);
    }
    if (const Box* mdia = find(inTrak, "mdia")) {
      const std::vector<Box> inMdia = boxes(data, mdia->payload, mdia->end);
      if (const Box* mdhd = find(inMdia, "mdhd")) {
        const size_t at = mdhd->payload + (data[mdhd->payload] == 1 ? 20 : 12);
        if (at + 4 <= mdhd->end) timescale = be32(&data[at]);
      }
    }
    if (first && timescale) index.trackTimescale_ = *timescale;
    if (!first && id && timescale && *timescale > 0) index.soundTracks_.emplace_back(*id, *timescale);
    first = false;
  }
  // The mvex box, and the user data box right after it whose room the
  // duration takes: mvex grows by a mehd box, the rest of udta's bytes
  // become a "free" box, and the header keeps its size.
  for (size_t i = 0; i < inMoov.size(); ++i) {
    const Box& mvex = inMoov[i];
    if (std::memcmp(mvex.type, "mvex", 4) != 0) continue;
    const std::vector<Box> inMvex = boxes(data, mvex.payload, mvex.end);
    if (const Box* trex = find(inMvex, "trex"); trex != nullptr && trex->payload + 24 <= trex->end) {
      index.trackId_ = be32(&data[trex->payload + 4]);
      index.trexDuration_ = be32(&data[trex->payload + 12]);
      index.trexFlags_ = be32(&data[trex->payload + 20]);
    }
    if (find(inMvex, "mehd") != nullptr || i + 1 >= inMoov.size()) break;
    const Box& udta = inMoov[i + 1];
    const size_t room = udta.end - mvex.end;
    // A 64-bit size header on mvex would not be rewritten as one.
    if (std::memcmp(udta.type, "udta", 4) != 0 || room < kMehdSize + 8 || mvex.payload != mvex.start + 8) {
      break;
    }
    std::vector<uint8_t> rewritten;
    put32(rewritten, static_cast<uint32_t>(mvex.end - mvex.start + kMehdSize));
    putType(rewritten, "mvex");
    put32(rewritten, kMehdSize);
    putType(rewritten, "mehd");
    put32(rewritten, 0x01000000);  // version 1, no flags
    put64(rewritten, 0);
    rewritten.insert(rewritten.end(), data.begin() + static_cast<ptrdiff_t>(mvex.payload),
                     data.begin() + static_cast<ptrdiff_t>(mvex.end));
    put32(rewritten, static_cast<uint32_t>(room - kMehdSize));
    putType(rewritten, "free");
    rewritten.resize(udta.end - mvex.start, 0);
    const int64_t at = static_cast<int64_t>(mvex.start);
    if (auto error = writeAt(fd, rewritten.data(), rewritten.size(), at)) return *error;
    index.mehdValueAt_ = at + 8 + 12;
    break;
  }
  if (!top.empty() && std::memcmp(top.back().type, "free", 4) == 0 &&
      static_cast<int64_t>(top.back().end) == headerEnd &&
      static_cast<int64_t>(top.back().end - top.back().start) >=
          kSegmentIndexHeader + 8 + kReferenceSize) {
    index.segmentIndexAt_ = static_cast<int64_t>(top.back().start);
    index.segmentIndexRoom_ = static_cast<int64_t>(top.back().end - top.back().start);
  }
  return index;
}

std::optional<Error> LiveIndex::fragmentsWritten(int64_t end) {
  while (scanned_ + 8 <= end) {
    std::vector<uint8_t>& head = buffer_;
    if (!readAt(fd_, head, scanned_, 16)) return Error{"a fragment could not be read back"};
    uint64_t size = be32(head.data());
    if (size == 1) size = be64(&head[8]);
    if (size < 8 || static_cast<int64_t>(size) > end - scanned_) {
      return Error{"a fragment's box runs past what was written"};
    }
    if (std::memcmp(&head[4], "moof", 4) == 0) {
      const size_t entriesBefore = entries_.size();
      const int64_t timeBefore = fragmentsEnd_;
      if (auto error = readFragment(scanned_, static_cast<int64_t>(size))) return error;
      const bool startsWithSync =
          entries_.size() > entriesBefore && entries_[entriesBefore].sample == 1;
      // A segment index per track (the sound's too), each a reference per
      // fragment, and the free box after them.
      const int64_t indexes = 1 + static_cast<int64_t>(soundTracks_.size());
      const size_t capacity = static_cast<size_t>(
          (segmentIndexRoom_ - 8 - indexes * kSegmentIndexHeader) / (indexes * kReferenceSize));
      // One reference per fragment: libavformat, given a complete segment
      // index, takes its references for the movie's fragments and goes from
      // one to the next, so a reference of several would skip all but the
      // first. A full room stops the index there; what follows is not in it.
      if (segmentIndexAt_ && !indexFull_) {
        indexFull_ = references_.size() >= capacity;
        if (!indexFull_) {
          references_.push_back(Reference{
              startsWithSync ? entries_[entriesBefore].time : timeBefore, 0, startsWithSync});
        }
      }
    }
    if (!references_.empty() && !indexFull_) {
      references_.back().bytes += static_cast<int64_t>(size);
      indexedEnd_ = fragmentsEnd_;
    }
    scanned_ += static_cast<int64_t>(size);
  }
  return writeIndex(end);
}

std::optional<Error> LiveIndex::readFragment(int64_t at, int64_t size) {
  std::vector<uint8_t>& data = buffer_;
  if (size > (64 << 20) || !readAt(fd_, data, at, static_cast<size_t>(size))) {
    return Error{"a fragment could not be read back"};
  }
  const std::vector<Box> inMoof = boxes(data, 8, data.size());
  for (const Box& traf : inMoof) {
    if (std::memcmp(traf.type, "traf", 4) != 0) continue;
    const std::vector<Box> inTraf = boxes(data, traf.payload, traf.end);
    const Box* tfhd = find(inTraf, "tfhd");
    if (tfhd == nullptr || tfhd->payload + 8 > tfhd->end) continue;
    const uint32_t tfhdFlags = be32(&data[tfhd->payload]) & 0xffffff;
    if (be32(&data[tfhd->payload + 4]) != trackId_) continue;
    size_t field = tfhd->payload + 8;
    if (tfhdFlags & 0x01) field += 8;  // base data offset
    if (tfhdFlags & 0x02) field += 4;  // sample description index
    uint32_t defaultDuration = trexDuration_;
    uint32_t defaultFlags = trexFlags_;
    if (tfhdFlags & 0x08) {
      if (field + 4 > tfhd->end) continue;
      defaultDuration = be32(&data[field]);
      field += 4;
    }
    if (tfhdFlags & 0x10) field += 4;  // default sample size
    if ((tfhdFlags & 0x20) && field + 4 <= tfhd->end) defaultFlags = be32(&data[field]);

    int64_t time = fragmentsEnd_;
    if (const Box* tfdt = find(inTraf, "tfdt"); tfdt != nullptr && tfdt->payload + 8 <= tfdt->end) {
      time = data[tfdt->payload] == 1 && tfdt->payload + 12 <= tfdt->end
                 ? static_cast<int64_t>(be64(&data[tfdt->payload + 4]))
                 : static_cast<int64_t>(be32(&data[tfdt->payload + 4]));
    }
    uint32_t runNumber = 0;
    for (const Box& trun : inTraf) {
      if (std::memcmp(trun.type, "trun", 4) != 0 || trun.payload + 8 > trun.end) continue;
      ++runNumber;
      const uint32_t flags = be32(&data[trun.payload]) & 0xffffff;
      const uint32_t count = be32(&data[trun.payload + 4]);
      size_t p = trun.payload + 8;
      if (flags & 0x01) p += 4;  // data offset
      std::optional<uint32_t> firstFlags;
      if (flags & 0x04) {
        if (p + 4 > trun.end) break;
        firstFlags = be32(&data[p]);
        p += 4;
      }
      const size_t perSample = 4 * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) +
                                    ((flags >> 11) & 1));
      for (uint32_t s = 0; s < count; ++s) {
        if (p + perSample > trun.end) return Error{"a fragment's sample table is cut off"};
        size_t q = p;
        uint32_t duration = defaultDuration;
        if (flags & 0x100) {
          duration = be32(&data[q]);
          q += 4;
        }
        if (flags & 0x200) q += 4;  // size
        uint32_t sampleFlags = s == 0 && firstFlags ? *firstFlags : defaultFlags;
        if (flags & 0x400) sampleFlags = be32(&data[q]);
        // Only the first run is named by the index (trun number 1), as this
        // muxer writes one run per fragment.
        if (!(sampleFlags & kSampleIsNonSync) && runNumber == 1) {
          entries_.push_back(Entry{time, at, s + 1});
        }
        time += duration;
        p += perSample;
      }
      samples_ += count;
    }
    fragmentsEnd_ = std::max(fragmentsEnd_, time);
  }
  return std::nullopt;
}

std::optional<Error> LiveIndex::writeIndex(int64_t end) {
  constexpr size_t kEntry = 8 + 8 + 1 + 1 + 4;
  const size_t tfraSize = 24 + kEntry * entries_.size();
  std::vector<uint8_t>& out = buffer_;
  out.clear();
  put32(out, static_cast<uint32_t>(8 + tfraSize + 16));
  putType(out, "mfra");
  put32(out, static_cast<uint32_t>(tfraSize));
  putType(out, "tfra");
  put32(out, 0x01000000);  // version 1: 64-bit times and offsets
  put32(out, trackId_);
  put32(out, 0x3);  // traf and trun numbers in 1 byte, sample numbers in 4
  put32(out, static_cast<uint32_t>(entries_.size()));
  for (const Entry& e : entries_) {
    put64(out, static_cast<uint64_t>(e.time));
    put64(out, static_cast<uint64_t>(e.moofOffset));
    out.push_back(1);
    out.push_back(1);
    put32(out, e.sample);
  }
  put32(out, 16);
  putType(out, "mfro");
  put32(out, 0);
  put32(out, static_cast<uint32_t>(8 + tfraSize + 16));
  if (auto error = writeAt(fd_, out.data(), out.size(), end)) return error;
  if (::ftruncate(fd_, end + static_cast<int64_t>(out.size())) != 0) return systemError();
  if (mehdValueAt_) {
    const int64_t duration = av_rescale(fragmentsEnd_, movieTimescale_, trackTimescale_ > 0 ? trackTimescale_ : 1);
    std::vector<uint8_t> value;
    put64(value, static_cast<uint64_t>(duration));
    if (auto error = writeAt(fd_, value.data(), value.size(), *mehdValueAt_)) return error;
  }
  return writeSegmentIndex();
}

std::optional<Error> LiveIndex::writeSegmentIndex() {
  if (!segmentIndexAt_ || references_.empty()) return std::nullopt;
  const int64_t at = *segmentIndexAt_;
  const size_t count = references_.size();
  // A key frame's stretch of fragments is timed as a whole on its first
  // reference, the others taking none: a seek (libavformat, VLC) then lands on
  // the key frame before the time asked for, and every fragment is still listed.
  stated_.resize(count + 1);
  stated_[count] = indexedEnd_;
  int64_t stretchEnd = indexedEnd_;
  for (size_t i = count; i-- > 0;) {
    if (i == 0 || references_[i].startsWithSync) stretchEnd = references_[i].time;
    stated_[i] = stretchEnd;
  }
  const int64_t indexSize = kSegmentIndexHeader + kReferenceSize * static_cast<int64_t>(count);
  const int64_t indexes = 1 + static_cast<int64_t>(soundTracks_.size());
  std::vector<uint8_t>& out = buffer_;
  out.clear();
  bool fits = true;
  // libavformat seeks each track by itself, the sound by its own index when
  // it has one (else by the picture's times taken in the sound's timescale):
  // the sound's index states the same fragments at the same times.
  auto putIndex = [&](uint32_t track, uint32_t timescale) {
    const int64_t boxEnd = static_cast<int64_t>(out.size()) + indexSize;
    // Rounded down: a key frame's fragment is never stated to start after
    // the picture's time, where the sound's seek looks it up.
    const int64_t from = trackTimescale_ > 0 ? trackTimescale_ : 1;
    auto time = [&](size_t i) {
      return timescale == trackTimescale_ ? stated_[i]
                                          : av_rescale_rnd(stated_[i], timescale, from, AV_ROUND_DOWN);
    };
    put32(out, static_cast<uint32_t>(indexSize));
    putType(out, "sidx");
    put32(out, 0x01000000);  // version 1: 64-bit time and offset
    put32(out, track);
    put32(out, timescale);
    put64(out, static_cast<uint64_t>(time(0)));
    // The first fragment comes after the rest of the room.
    put64(out, static_cast<uint64_t>(segmentIndexRoom_ - boxEnd));
    put32(out, static_cast<uint32_t>(count));  // reserved 16 bits, then the count
    for (size_t i = 0; i < count; ++i) {
      const Reference& r = references_[i];
      const int64_t duration = time(i + 1) - time(i);
      fits = fits && r.bytes <= kLargestReference && duration >= 0 &&
             duration <= int64_t{UINT32_MAX};
      put32(out, static_cast<uint32_t>(r.bytes));
      put32(out, static_cast<uint32_t>(duration));
      put32(out, r.startsWithSync ? kStartsWithSap1 : 0);
    }
  };
  putIndex(trackId_, trackTimescale_);
  for (const auto& [track, timescale] : soundTracks_) putIndex(track, timescale);
  put32(out, static_cast<uint32_t>(segmentIndexRoom_ - indexes * indexSize));
  putType(out, "free");
  if (!fits) {
    // A stretch too long to state: the room goes back to being free, and
    // the movie has no segment index rather than a wrong one.
    out.clear();
    put32(out, static_cast<uint32_t>(segmentIndexRoom_));
    putType(out, "free");
    segmentIndexAt_.reset();
    references_.clear();
  }
  return writeAt(fd_, out.data(), out.size(), at);
}

}  // namespace tamsel::ffmpeg
