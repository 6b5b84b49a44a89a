// The segment index of a growing movie when its room fills: a file of the
// muxer's layout (a header whose last box is the room, then fragments) with
// a room for three references. The index must keep listing the fragments it
// has, exactly, and never be dropped.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backends/ffmpeg/live_index.h"
#include "temp_dir.h"

namespace tamsel::ffmpeg {
namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
uint32_t be32(const Bytes& d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}
Bytes box(const char* type, const Bytes& payload) {
  Bytes out;
  put32(out, static_cast<uint32_t>(8 + payload.size()));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes words(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) put32(out, v);
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One track (id 1, 90 kHz), samples non-sync unless a fragment says so.
Bytes header(uint32_t room) {
  const Bytes trak = box("trak", concat({box("tkhd", words({0, 0, 0, 1, 0})),
                                         box("mdia", box("mdhd", words({0, 0, 0, 90000, 0})))}));
  const Bytes mvex = box("mvex", box("trex", words({0, 1, 1, 0, 0, 0x00010000})));
  const Bytes moov = box("moov", concat({box("mvhd", words({0, 0, 0, 1000, 0})), trak, mvex}));
  return concat({box("ftyp", words({0x69736f6d, 0})), moov, box("free", Bytes(room - 8, 0))});
}

std::string typeAt(const Bytes& d, size_t at) {
  return std::string(d.begin() + static_cast<ptrdiff_t>(at) + 4, d.begin() + static_cast<ptrdiff_t>(at) + 8);
}

// A fragment of 30 samples of 3000 ticks from `start`, its first a key
// frame or not, and its mdat.
Bytes fragment(uint64_t start, bool key) {
  Bytes trun = words({0x000105, 30, 0, key ? 0u : 0x00010000u});
  for (int i = 0; i < 30; ++i) put32(trun, 3000);
  const Bytes traf = box("traf", concat({box("tfhd", words({0, 1})),
                                         box("tfdt", words({0x01000000, static_cast<uint32_t>(start >> 32),
                                                            static_cast<uint32_t>(start)})),
                                         box("trun", trun)}));
  return concat({box("moof", concat({box("mfhd", words({0, 1})), traf})), box("mdat", Bytes(100, 7))});
}

TEST(LiveIndex, AFullRoomKeepsTheFragmentsItListsAndDropsNothing) {
  testing::TempDir dir;
  const std::string path = dir.file("growing.mp4");
  // The sidx header (40 bytes), three references and the free box after it.
  const uint32_t room = 40 + 3 * 12 + 8;
  Bytes file = header(room);
  const int64_t headerEnd = static_cast<int64_t>(file.size());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  auto index = LiveIndex::open(fd, headerEnd);
  ASSERT_TRUE(index.ok()) << index.error().description;
  // Key frames begin fragments 0 and 2; five fragments of 1 s each.
  std::vector<int64_t> moofs;
  int64_t end = headerEnd;
  for (int i = 0; i < 5; ++i) {
    const Bytes f = fragment(static_cast<uint64_t>(i) * 90000, i == 0 || i == 2);
    moofs.push_back(end);
    ASSERT_EQ(::pwrite(fd, f.data(), f.size(), end), static_cast<ssize_t>(f.size()));
    end += static_cast<int64_t>(f.size());
    ASSERT_FALSE(index.value().fragmentsWritten(end).has_value());
  }
  ::close(fd);

  Bytes d(static_cast<size_t>(headerEnd));
  const int in = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(::pread(in, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  ::close(in);
  const size_t sidx = static_cast<size_t>(headerEnd) - room;
  ASSERT_EQ(typeAt(d, sidx), "sidx");
  const size_t sidxEnd = sidx + be32(d, sidx);
  // The first reference starts at the first fragment.
  EXPECT_EQ(sidxEnd + be32(d, sidx + 32), static_cast<size_t>(moofs[0]));
  ASSERT_EQ(be32(d, sidx + 36) & 0xffff, 3u) << "as many references as the room holds";
  // Each a whole fragment; the key frames' carry their stretch: fragment 0
  // the 2 s up to the key frame at 2 s, fragment 2 the one fragment the
  // index holds of its stretch. The fragments after the third are not in it.
  const uint32_t durations[3] = {180000, 0, 90000};
  const bool keys[3] = {true, false, true};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("reference " + std::to_string(i));
    const size_t at = sidx + 40 + 12 * i;
    EXPECT_EQ(be32(d, at), static_cast<uint32_t>(moofs[i + 1] - moofs[i]));
    EXPECT_EQ(be32(d, at + 4), durations[i]);
    EXPECT_EQ(be32(d, at + 8) >> 28 == 0x9, keys[i]);
  }
  EXPECT_EQ(typeAt(d, sidxEnd), "free");
}

}  // namespace
}  // namespace tamsel::ffmpeg
