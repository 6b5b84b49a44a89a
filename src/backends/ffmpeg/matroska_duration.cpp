#include "backends/ffmpeg/matroska_duration.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tamsel::ffmpeg {
namespace {

constexpr std::array<uint8_t, 4> kInfoId{0x15, 0x49, 0xa9, 0x66};
// A Void element of 11 bytes as libavformat writes it: its size in 8 bytes.
constexpr std::array<uint8_t, 11> kRoom{0xec, 0x01, 0, 0, 0, 0, 0, 0, 0x02, 0, 0};
// The header is a few hundred bytes; its codec data can make it a few KB.
constexpr int64_t kMostHeader = 1 << 16;

}  // namespace

std::optional<MatroskaDuration> MatroskaDuration::find(int fd, int64_t headerEnd) {
  std::vector<uint8_t> header(static_cast<size_t>(std::clamp<int64_t>(headerEnd, 0, kMostHeader)));
  if (header.empty() || ::pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    return std::nullopt;
  }
  const auto info = std::search(header.begin(), header.end(), kInfoId.begin(), kInfoId.end());
  if (info == header.end()) return std::nullopt;
  const auto room = std::search(info, header.end(), kRoom.begin(), kRoom.end());
  if (room == header.end()) return std::nullopt;
  return MatroskaDuration(fd, room - header.begin());
}

bool MatroskaDuration::write(double milliseconds) const {
  // Duration (0x4489), 8 bytes, a big-endian double.
  std::array<uint8_t, 11> element{0x44, 0x89, 0x88};
  uint64_t bits = 0;
  std::memcpy(&bits, &milliseconds, sizeof bits);
  for (int i = 0; i < 8; ++i) element[3 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return ::pwrite(fd_, element.data(), element.size(), at_) == static_cast<ssize_t>(element.size());
}

}  // namespace tamsel::ffmpeg
