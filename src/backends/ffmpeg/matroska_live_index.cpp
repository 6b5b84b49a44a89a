/*
 * Lets a Matroska movie that is still being written be timed and searched by players. `open` reads
 * the header once and remembers three places: where the Segment's data begins, a Void to hold a
 * SeekHead, and the smaller Void kept for the duration. After that, `clustersWritten` walks the
 * clusters added since its last call, and `readCluster` collects block times and key frames from
 * them. It then overwrites the duration and puts a Cues element at `end`, with the SeekHead
 * pointing to it. The next cluster has to be written over those Cues, because scanning resumes at
 * that same offset.
 */
#include "backends/ffmpeg/matroska_live_index.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tamsel::ffmpeg {
namespace {

// Ids are kept with their length marker bits, the way `elementAt` returns them and `putId` writes
// them.
constexpr uint32_t kSegment = 0x18538067, kSeekHead = 0x114d9b74, kInfo = 0x1549a966,
                   kCluster = 0x1f43b675, kCues = 0x1c53bb6b, kVoid = 0xec,
                   kTimestamp = 0xe7, kSimpleBlock = 0xa3, kBlockGroup = 0xa0, kBlock = 0xa1,
                   kReferenceBlock = 0xfb;
// A Void element of 11 bytes as libavformat writes it: its size in 8 bytes.
constexpr std::array<uint8_t, 11> kDurationRoom{0xec, 0x01, 0, 0, 0, 0, 0, 0, 0x02, 0, 0};
// The header is a few hundred bytes; its codec data can make it a few KB.
constexpr int64_t kMostHeader = 1 << 16;

struct Element {
  uint32_t id = 0;
  // Offsets count from the start of the parsed bytes: file offsets for the header, but relative to
  // the cluster in `readCluster`.
  int64_t data = 0;  // where its data begins
  int64_t size = 0;  // of its data
};

// The element at `at` of `bytes`, when it lies whole within them (an unknown
// size is taken as reaching to their end).
std::optional<Element> elementAt(const std::vector<uint8_t>& bytes, int64_t at) {
  const auto size = static_cast<int64_t>(bytes.size());
  if (at >= size) return std::nullopt;
  // The position of the first set bit gives the length: 0x1f begins with three zero bits, so the
  // id has four bytes, while 0xa3 is a whole id by itself.
  int idLength = 1;
  while (idLength <= 4 && !(bytes[at] & (0x80 >> (idLength - 1)))) ++idLength;
  // At least one byte must remain after the id, since the size's first byte is read next.
  if (idLength > 4 || at + idLength >= size) return std::nullopt;
  Element e;
  for (int i = 0; i < idLength; ++i) e.id = e.id << 8 | bytes[at + i];
  const int64_t s = at + idLength;
  int sizeLength = 1;
  while (sizeLength <= 8 && !(bytes[s] & (0x80 >> (sizeLength - 1)))) ++sizeLength;
  if (sizeLength > 8 || s + sizeLength > size) return std::nullopt;
  // Unlike the id, the size loses its marker bit: 0x88 is one byte long and means 8.
  uint64_t value = bytes[s] & (0xff >> sizeLength);
  // Unknown means that all value bits are ones. With eight bytes the first one (0x01) carries no
  // value bits, so the seven after it decide.
  bool unknown = value == (0xffu >> sizeLength);
  for (int i = 1; i < sizeLength; ++i) {
    value = value << 8 | bytes[s + i];
    unknown = unknown && bytes[s + i] == 0xff;
  }
  e.data = s + sizeLength;
  e.size = unknown ? size - e.data : static_cast<int64_t>(value);
  if (e.size < 0 || e.data + e.size > size) return std::nullopt;
  return e;
}

void putId(std::vector<uint8_t>& out, uint32_t id) {
  // Leading zero bytes are dropped, so 0x4dbb takes two bytes and 0xec one.
  for (int shift = 24; shift >= 0; shift -= 8) {
    if ((id >> shift) != 0 || shift == 0) out.push_back(static_cast<uint8_t>(id >> shift));
  }
}

// A size in 8 bytes, so that an element's length does not depend on it.
void putSize(std::vector<uint8_t>& out, uint64_t size) {
  out.push_back(0x01);
  for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(size >> shift));
}

void putUint(std::vector<uint8_t>& out, uint32_t id, uint64_t value) {
  putId(out, id);
  // 0x88 is a one-byte size of 8. The value takes all eight bytes even when small, so the
  // element's length depends on its id alone.
  out.push_back(0x88);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// A master element around what `body` appends.
template <typename Body>
void putMaster(std::vector<uint8_t>& out, uint32_t id, Body body) {
  putId(out, id);
  // An offset rather than a pointer, because `body` appends to the same vector and may reallocate
  // it. The zero size is overwritten once the length is known, which also lets masters nest.
  const size_t sizeAt = out.size();
  putSize(out, 0);
  const size_t start = out.size();
  body();
  const uint64_t size = out.size() - start;
  std::vector<uint8_t> coded;
  putSize(coded, size);
  std::copy(coded.begin(), coded.end(), out.begin() + static_cast<std::ptrdiff_t>(sizeAt));
}

[[nodiscard]] std::optional<Error> writeAll(int fd, const std::vector<uint8_t>& bytes, int64_t at) {
  // A short write counts as a failure; it is not continued.
  if (::pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size())) return std::nullopt;
  return Error{"the movie's live index could not be written"};
}

Error unreadable() { return Error{"a cluster could not be read back"}; }

}  // namespace

Result<MatroskaLiveIndex> MatroskaLiveIndex::open(int fd, int64_t headerEnd) {
  const Error unexpected{"the movie's header is not laid out as expected"};
  std::vector<uint8_t> header(static_cast<size_t>(std::clamp<int64_t>(headerEnd, 0, kMostHeader)));
  if (header.empty() || ::pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    return Error{"the movie's header could not be read back"};
  }
  MatroskaLiveIndex index(fd);
  const auto ebml = elementAt(header, 0);
  if (!ebml) return unexpected;
  // The Segment follows the EBML header directly. `elementAt` accepts it only with an unknown size
  // or one that ends within the bytes read.
  const auto segment = elementAt(header, ebml->data + ebml->size);
  if (!segment || segment->id != kSegment) return unexpected;
  index.segmentData_ = segment->data;
  for (int64_t at = segment->data; at < static_cast<int64_t>(header.size());) {
    const auto e = elementAt(header, at);
    if (!e) break;
    const int64_t next = e->data + e->size;
    // Only the first Void directly in the Segment is taken; later ones are left alone.
    if (e->id == kVoid && index.seekHeadRoom_ == 0) {
      index.seekHeadAt_ = at;
      index.seekHeadRoom_ = next - at;
    } else if (e->id == kInfo) {
      const auto room = std::search(header.begin() + e->data, header.begin() + next, kDurationRoom.begin(),
                                    kDurationRoom.end());
      if (room != header.begin() + next) index.durationAt_ = room - header.begin();
    }
    at = next;
  }
  // A SeekHead of its one entry and a Void of 9 bytes at least must fit.
  if (index.durationAt_ == 0 || index.seekHeadRoom_ < 64) return unexpected;
  index.scanned_ = static_cast<int64_t>(header.size());
  return index;
}

std::optional<Error> MatroskaLiveIndex::clustersWritten(int64_t end, double nextMilliseconds,
                                                        double frameMilliseconds) {
  // Clusters are a second of media; a few hundred KB at 1080p, more with a
  // key frame of a busy screen.
  while (scanned_ < end) {
    std::array<uint8_t, 12> head{};
    const ssize_t got = ::pread(fd_, head.data(), head.size(), scanned_);
    // Twelve bytes cover a four-byte id and the longest size, eight bytes. Near the end of the
    // file fewer may come back, but not under eight.
    if (got < 8) return unreadable();
    const std::vector<uint8_t> bytes(head.begin(), head.begin() + got);
    // Only the element's head is read here: its size may exceed these bytes.
    int idLength = 4, sizeLength = 1;
    while (sizeLength <= 8 && !(bytes[idLength] & (0x80 >> (sizeLength - 1)))) ++sizeLength;
    if (sizeLength > 8 || idLength + sizeLength > got) return unreadable();
    const uint32_t id = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    uint64_t size = bytes[idLength] & (0xff >> sizeLength);
    for (int i = 1; i < sizeLength; ++i) size = size << 8 | bytes[idLength + i];
    const int64_t data = scanned_ + idLength + sizeLength;
    // Nothing but whole clusters may lie before `end`. An unknown size in eight bytes reads as
    // 2^56 - 1 here and is refused as running past it.
    if (id != kCluster || data + static_cast<int64_t>(size) > end) return unreadable();
    if (auto error = readCluster(scanned_, data + static_cast<int64_t>(size) - scanned_)) return error;
    // Moves on only after the cluster was read, so a failed one is read again by the next call.
    scanned_ = data + static_cast<int64_t>(size);
  }
  // `end_` is the latest block start of any track. With a sound block at 2060, a last frame at
  // 2000 lasting 40 and a next time of 2040, the movie lasts 2060.
  double duration = std::max(end_, nextMilliseconds);
  if (lastFrame_) duration = std::max(duration, *lastFrame_ + frameMilliseconds);
  if (auto error = writeDuration(duration)) return error;
  return writeIndex(end);
}

std::optional<Error> MatroskaLiveIndex::readCluster(int64_t at, int64_t size) {
  buffer_.resize(static_cast<size_t>(size));
  if (::pread(fd_, buffer_.data(), buffer_.size(), at) != static_cast<ssize_t>(size)) return unreadable();
  const auto cluster = elementAt(buffer_, 0);
  if (!cluster) return unreadable();
  uint64_t clusterTime = 0;
  for (int64_t p = cluster->data; p < cluster->data + cluster->size;) {
    const auto e = elementAt(buffer_, p);
    if (!e) return unreadable();
    if (e->id == kTimestamp) {
      clusterTime = 0;
      for (int64_t i = 0; i < e->size; ++i) clusterTime = clusterTime << 8 | buffer_[e->data + i];
    }
    // A block: its track (a one-byte number here), its time relative to the
    // cluster's, its flags.
    std::optional<Element> block;
    bool key = false;
    if (e->id == kSimpleBlock) {
      block = e;
      key = e->size >= 4 && (buffer_[e->data + 3] & 0x80);
    } else if (e->id == kBlockGroup) {
      // A BlockGroup has no key flag: its block is a key frame unless a ReferenceBlock names
      // another one it depends on.
      key = true;
      for (int64_t q = e->data; q < e->data + e->size;) {
        const auto child = elementAt(buffer_, q);
        if (!child) return unreadable();
        if (child->id == kBlock) block = child;
        if (child->id == kReferenceBlock) key = false;
        q = child->data + child->size;
      }
    }
    if (block && block->size >= 4) {
      // The offset is signed: 0xffec is -20, so in a cluster at 5000 the block is at 4980.
      const auto relative = static_cast<int16_t>(buffer_[block->data + 1] << 8 | buffer_[block->data + 2]);
      const auto time = static_cast<int64_t>(clusterTime) + relative;
      end_ = std::max(end_, static_cast<double>(time));
      if (buffer_[block->data] == 0x81) lastFrame_ = std::max(lastFrame_.value_or(0), static_cast<double>(time));
      // 0x81 is track number 1 in one byte. Requiring a later time than the last cue keeps the
      // cues in order and avoids duplicates when a cluster is read again.
      if (key && buffer_[block->data] == 0x81 && (cues_.empty() || cues_.back().time < static_cast<uint64_t>(time))) {
        // Cluster positions count from the start of the Segment's data, not of the file.
        cues_.push_back(Cue{static_cast<uint64_t>(time), static_cast<uint64_t>(at - segmentData_)});
      }
    }
    p = e->data + e->size;
  }
  return std::nullopt;
}

std::optional<Error> MatroskaLiveIndex::writeDuration(double milliseconds) const {
  // Duration (0x4489), 8 bytes, a big-endian double.
  std::vector<uint8_t> element{0x44, 0x89, 0x88};
  uint64_t bits = 0;
  std::memcpy(&bits, &milliseconds, sizeof bits);
  for (int shift = 56; shift >= 0; shift -= 8) element.push_back(static_cast<uint8_t>(bits >> shift));
  // The 2 + 1 + 8 bytes fill the 11-byte Void exactly, so the elements after it stay where they
  // are.
  return writeAll(fd_, element, durationAt_);
}

std::optional<Error> MatroskaLiveIndex::writeIndex(int64_t end) {
  // Without a key frame there is nothing to point to, and the header's Void stays as it was.
  if (cues_.empty()) return std::nullopt;
  std::vector<uint8_t> cues;
  // Rebuilt in full on each call: 12 bytes plus 48 per cue, so three cues take 156.
  putMaster(cues, kCues, [&] {
    for (const Cue& c : cues_) {
      putMaster(cues, 0xbb, [&] {
        putUint(cues, 0xb3, c.time);
        putMaster(cues, 0xb7, [&] {
          putUint(cues, 0xf7, 1);
          putUint(cues, 0xf1, c.cluster);
        });
      });
    }
  });
  // The Cues go first, so that a failure here leaves the SeekHead unwritten rather than pointing
  // to an index that was not stored.
  if (auto error = writeAll(fd_, cues, end)) return error;
  std::vector<uint8_t> seekHead;
  putMaster(seekHead, kSeekHead, [&] {
    putMaster(seekHead, 0x4dbb, [&] {
      putId(seekHead, 0x53ab);
      // A one-byte size of 4, the length of the Cues id stored as this element's data.
      seekHead.push_back(0x84);
      putId(seekHead, kCues);
      putUint(seekHead, 0x53ac, static_cast<uint64_t>(end - segmentData_));
    });
  });
  // The rest of the room stays a Void.
  const int64_t rest = seekHeadRoom_ - static_cast<int64_t>(seekHead.size());
  putId(seekHead, kVoid);
  // The SeekHead takes 40 bytes. In the smallest room accepted, 64, that leaves 24: 9 for the
  // Void's id and size and 15 stated as its data.
  putSize(seekHead, static_cast<uint64_t>(rest - 9));
  return writeAll(fd_, seekHead, seekHeadAt_);
}

}  // namespace tamsel::ffmpeg
