#include "platform/media_time.h"

#include <algorithm>
#include <limits>
#include <numeric>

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

// The least common multiple keeps both operands exact (1/2 s - 1/3 s is
// 1/6 s); when it does not fit the timescale type the finer of the two is
// used and values are rounded to it.
int32_t commonTimescale(int32_t a, int32_t b) {
  if (a == b) return a;
  int64_t lcm = static_cast<int64_t>(a) / std::gcd(a, b) * b;
  if (lcm <= std::numeric_limits<int32_t>::max()) return static_cast<int32_t>(lcm);
  return std::max(a, b);
}

}  // namespace

MediaTime subtract(MediaTime a, MediaTime b) {
  if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
  int32_t scale = commonTimescale(a.timescale, b.timescale);
  __int128 diff = rescale(a.value, a.timescale, scale) - rescale(b.value, b.timescale, scale);
  return MediaTime::make(saturate(diff), scale);
}

bool operator==(const MediaTime& a, const MediaTime& b) {
  return a.value == b.value && a.timescale == b.timescale && a.flags == b.flags &&
         a.epoch == b.epoch;
}

}  // namespace tamsel
