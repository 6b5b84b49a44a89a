#include "platform/media_time.h"

#include <limits>

namespace tamsel {
namespace {

int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

__int128 rescale(int64_t value, int32_t from, int32_t to) {
  if (from == to) return value;
  __int128 num = static_cast<__int128>(value) * to;
  __int128 half = from / 2;
  return num >= 0 ? (num + half) / from : (num - half) / from;
}

}  // namespace

MediaTime subtract(MediaTime a, MediaTime b) {
  if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
  int32_t scale = a.timescale >= b.timescale ? a.timescale : b.timescale;
  __int128 diff = rescale(a.value, a.timescale, scale) - rescale(b.value, b.timescale, scale);
  return MediaTime::make(saturate(diff), scale);
}

bool operator==(const MediaTime& a, const MediaTime& b) {
  return a.value == b.value && a.timescale == b.timescale && a.flags == b.flags &&
         a.epoch == b.epoch;
}

}  // namespace tamsel
