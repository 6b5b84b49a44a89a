/*
 * Checks formatDouble() against a table: whole numbers gain ".0", as in 800.0, negative zero keeps
 * its sign, and 1e+300 and inf get no point.
 */
#include "cli/number_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace tamsel {
namespace {

TEST(NumberFormatTest, ShortestRoundTripWithPointAlwaysPresent) {
  const std::pair<double, const char*> cases[] = {
      {800, "800.0"},   {-25, "-25.0"}, {33.5, "33.5"},     {0, "0.0"},
      {-0.0, "-0.0"},   {0.1, "0.1"},   {1920.25, "1920.25"}, {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(formatDouble(value), text);
}

}  // namespace
}  // namespace tamsel
