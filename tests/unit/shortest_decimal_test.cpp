#include "cli/shortest_decimal.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace tamsel {
namespace {

// The fallback must write what floating-point to_chars writes. Where the
// standard library has it, it is the reference; the table below holds where
// the two forms meet and where digit counting goes wrong.
TEST(ShortestDecimalTest, WritesWhatToCharsWrites) {
  const double table[] = {0.0,     -0.0,    1.0,     800.0,  -25.0,   33.5,    0.1,
                          1920.25, 1e300,   1200.0,  1e15,   1e16,    1e21,    123456789.0,
                          0.001,   0.0001,  1e-5,    1.5e-7, 5e-324,  2.2250738585072014e-308,
                          1.7976931348623157e308,    0.30000000000000004,      9007199254740993.0,
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  std::mt19937_64 random(13);
  std::vector<double> values(std::begin(table), std::end(table));
  for (int i = 0; i < 20000; ++i) {
    const double v = std::bit_cast<double>(random());
    if (v == v) values.push_back(v);  // NaN payloads print alike; see below
  }
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<double>(random() % 100000) / 100);
  for (double v : values) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    ASSERT_EQ(ec, std::errc());
    ASSERT_EQ(shortestDecimal(v), std::string(buf, end)) << "bits " << std::bit_cast<uint64_t>(v);
  }
  EXPECT_EQ(shortestDecimal(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(shortestDecimal(-std::numeric_limits<double>::quiet_NaN()), "-nan");
}

}  // namespace
}  // namespace tamsel
