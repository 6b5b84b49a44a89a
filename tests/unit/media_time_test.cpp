/*
 * Checks subtraction of times held as a value counted in units of 1/timescale second: which
 * timescale the result gets, how it rounds, and how it saturates at the 64-bit limits. Value and
 * timescale are compared separately, so an equal time on another scale, such as 2/4 for 1/2, would
 * fail.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/media_time.h"

namespace tamsel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int32_t kMaxScale = std::numeric_limits<int32_t>::max();

TEST(MediaTimeTest, Subtract) {
  // Two rows worked through: 1/2 - 1/4 becomes 2/4 - 1/4 = 1/4. For 0 - 2/3 at the largest scale,
  // 2147483647 * 2 / 3 is 1431655764.67, which rounds to 1431655765 and is then negated.
  struct {
    const char* what;
    MediaTime a, b, expected;
  } cases[] = {
      {"same timescale", MediaTime::make(1500, 1000), MediaTime::make(500, 1000),
       MediaTime::make(1000, 1000)},
      {"negative result", MediaTime::make(1, 600), MediaTime::make(3, 600),
       MediaTime::make(-2, 600)},
      {"zero minus zero", MediaTime::zero(), MediaTime::zero(), MediaTime::zero()},
      {"first frame minus itself", MediaTime::make(123456789, 1000000000),
       MediaTime::make(123456789, 1000000000), MediaTime::make(0, 1000000000)},
      {"one scale divides the other", MediaTime::make(1, 2), MediaTime::make(1, 4),
       MediaTime::make(1, 4)},
      {"common multiple keeps it exact", MediaTime::make(1, 2), MediaTime::make(1, 3),
       MediaTime::make(1, 6)},
      // The common multiple 3e9 does not fit: the finer scale, rounded.
      {"common multiple too large", MediaTime::make(1000000000, 1000000000),
       MediaTime::make(1, 30), MediaTime::make(966666667, 1000000000)},
      {"rounds to nearest", MediaTime::make(0, kMaxScale), MediaTime::make(2, 3),
       MediaTime::make(-1431655765, kMaxScale)},
      {"saturates at the top", MediaTime::make(kMax, 1), MediaTime::make(-1, 1),
       MediaTime::make(kMax, 1)},
      {"saturates at the bottom", MediaTime::make(kMin, 1), MediaTime::make(1, 1),
       MediaTime::make(kMin, 1)},
      {"rescaling that overflows saturates", MediaTime::make(kMax, 1),
       MediaTime::make(0, 1000), MediaTime::make(kMax, 1000)},
  };
  for (const auto& c : cases) {
    MediaTime d = subtract(c.a, c.b);
    EXPECT_EQ(d.value, c.expected.value) << c.what;
    EXPECT_EQ(d.timescale, c.expected.timescale) << c.what;
    EXPECT_TRUE(d.isValid()) << c.what;
  }
}

TEST(MediaTimeTest, AnInvalidOperandGivesAnInvalidResult) {
  const MediaTime valid = MediaTime::make(5, 30);
  // Besides invalid() itself, these have no valid flag, a zero timescale and a negative one, so
  // the flag alone does not make a time valid.
  const MediaTime invalids[] = {MediaTime::invalid(), MediaTime{5, 30, 0, 0},
                                MediaTime{5, 0, MediaTime::kValid, 0},
                                MediaTime{5, -30, MediaTime::kValid, 0}};
  for (const MediaTime& bad : invalids) {
    EXPECT_FALSE(subtract(valid, bad).isValid());
    EXPECT_FALSE(subtract(bad, valid).isValid());
  }
  EXPECT_FALSE(MediaTime::invalid().isValid());
  // An invalid time reads as 0.0 seconds, the same as a real zero; only isValid() tells them
  // apart.
  EXPECT_EQ(MediaTime::invalid().seconds(), 0.0);
  EXPECT_EQ(MediaTime::make(3, 2).seconds(), 1.5);
}

}  // namespace
}  // namespace tamsel
