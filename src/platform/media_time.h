#pragma once

#include <cstdint>

namespace tamsel {

// A rational media time: value / timescale seconds. Only times with the valid
// flag take part in arithmetic; an invalid time stands for "no time".
struct MediaTime {
  static constexpr uint32_t kValid = 1;

  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;
  int64_t epoch = 0;

  static MediaTime make(int64_t value, int32_t timescale) {
    return MediaTime{value, timescale, kValid, 0};
  }
  static MediaTime zero() { return make(0, 1); }
  static MediaTime invalid() { return MediaTime{}; }

  bool isValid() const { return (flags & kValid) != 0 && timescale > 0; }
  double seconds() const {
    return isValid() ? static_cast<double>(value) / timescale : 0.0;
  }
};

// a - b. With different timescales the result takes their least common
// multiple, or the finer of the two when that does not fit in 32 bits (then
// values are rounded to nearest); 128-bit intermediates, and the value
// saturates rather than wraps. An invalid operand gives an invalid result.
MediaTime subtract(MediaTime a, MediaTime b);

bool operator==(const MediaTime& a, const MediaTime& b);

}  // namespace tamsel
