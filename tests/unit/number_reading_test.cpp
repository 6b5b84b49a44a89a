#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "child_process.h"
#include "cli/number_reading.h"
#include "cli/number_format.h"
#include "cli/shortest_decimal.h"

namespace tamsel {
namespace {

using namespace std::string_view_literals;

// Makes a locale whose decimal point is a comma current for LC_NUMERIC, for
// the duration of a test. Uses an installed German locale when there is one;
// otherwise compiles one from the system's locale sources into a temporary
// directory (LOCPATH), as a fresh machine has none installed.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
      if (activate(name)) return;
    }
    char dirTemplate[] = "/tmp/tamsel-locale-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) return;
    dir_ = dirTemplate;
    auto built = testing::runToEnd(
        {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", dir_ + "/de_DE.UTF-8"},
        std::chrono::seconds(60));
    if (!built) return;
    ::setenv("LOCPATH", dir_.c_str(), 1);
    activate("de_DE.UTF-8");
  }
  ~CommaDecimalLocale() {
    std::setlocale(LC_NUMERIC, "C");
    if (!dir_.empty()) {
      ::unsetenv("LOCPATH");
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  bool active() const { return active_; }

 private:
  bool activate(const char* name) {
    active_ = std::setlocale(LC_NUMERIC, name) != nullptr &&
              std::string(std::localeconv()->decimal_point) == ",";
    return active_;
  }
  std::string dir_;
  bool active_ = false;
};

TEST(NumberReadingTest, FloatsUseThePointWhateverTheProcessLocale) {
  CommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma could be made";
  // The locale really is in force for the plain C function...
  char* end = nullptr;
  const char* text = "2,5";
  EXPECT_EQ(std::strtod(text, &end), 2.5);
  EXPECT_EQ(end, text + 3);
  // ...but not for ours.
  EXPECT_FALSE(readDouble("2,5").has_value());
  EXPECT_EQ(readDouble("2.5"), 2.5);
  EXPECT_EQ(readDouble("1.5e1"), 15.0);
  std::optional<Rect> r = readRect("1.5,2.25,3,4");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->x, 1.5);
  EXPECT_EQ(r->y, 2.25);
  // Writing too, including the fallback for libraries without floating-point
  // to_chars, which goes through snprintf.
  EXPECT_EQ(formatDouble(2.5), "2.5");
  EXPECT_EQ(shortestDecimal(2.5), "2.5");
  EXPECT_EQ(shortestDecimal(-1.25e-7), "-1.25e-07");
  EXPECT_EQ(shortestDecimal(1e21), "1e+21");
}

// Choices for texts strtod accepts at the edge of the double range: they are
// numbers, read as strtod rounds them.
TEST(NumberReadingTest, OutOfRangeFloatsAreReadAsStrtodRoundsThem) {
  EXPECT_EQ(readDouble("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(readDouble("-1e400"), -std::numeric_limits<double>::infinity());
  auto tiny = readDouble("1e-400");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(*tiny, 0.0);
}

TEST(NumberReadingTest, TextWithAnEmbeddedNulIsNotANumber) {
  // strtod would stop at the NUL and report "1" as the whole text.
  EXPECT_FALSE(readDouble("1\0" "5"sv).has_value());
  EXPECT_FALSE(readUnsigned32("1\0" "5"sv).has_value());
}

}  // namespace
}  // namespace tamsel
