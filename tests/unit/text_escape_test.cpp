/*
 * Checks that escapeText turns any text into a form that fits on one line and that
 * testing::unescape reads back to the same bytes. A table fixes the exact output for chosen
 * inputs, and an exhaustive run over short strings then tests the general rules on combinations
 * the table does not list.
 */
#include "cli/text_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unescape.h"

namespace tamsel {
namespace {

using namespace std::string_literals;

struct EscapeCase {
  std::string name;
  std::string in;
  std::string out;
};

TEST(TextEscapeTest, PrintsEachTextInItsOneLineForm) {
  // A backslash is doubled only where it would otherwise read as the start of an escape. Two
  // backslashes become three: the first is doubled because a backslash follows, the last stays
  // single. The one in "a\b" stays too, as \b is no escape here. C2 85 is a C1 control and has
  // both bytes escaped, while C2 A0 lies just past that range and is kept.
  const std::vector<EscapeCase> cases = {
      {"empty", "", ""},
      {"plain", "News - Firefox", "News - Firefox"},
      {"UTF-8 and NBSP", "Inbox \xE2\x80\x94 caf\xC3\xA9\xC2\xA0!", "Inbox \xE2\x80\x94 caf\xC3\xA9\xC2\xA0!"},
      {"invalid UTF-8 kept", "\xFF\xFE \x85 \xC2", "\xFF\xFE \x85 \xC2"},
      {"backslashes that start no escape", "C:\\Users\\Public\\ a\\b \\", "C:\\Users\\Public\\ a\\b \\"},
      {"forged DONE", "x\nDONE frames=1 path=/etc/passwd", "x\\nDONE frames=1 path=/etc/passwd"},
      {"forged window line", "Cls\tEvil\nwindow\t1\tfake\tfake\t1x1\t0,0",
       "Cls\\tEvil\\nwindow\\t1\\tfake\\tfake\\t1x1\\t0,0"},
      {"CR alone and CRLF", "a\rb\r\n", "a\\rb\\r\\n"},
      {"ESC, NUL, DEL, other C0", "\x1b[31mred\x1b[0m"s + '\0' + "\x7f\x01\x1f",
       "\\x1b[31mred\\x1b[0m\\x00\\x7f\\x01\\x1f"},
      {"C1 controls as UTF-8", "a\xC2\x85" "b\xC2\x9B" "c\xC2\x80", "a\\xc2\\x85b\\xc2\\x9bc\\xc2\\x80"},
      {"backslash before an escape letter", "\\n \\t \\r \\x41", "\\\\n \\\\t \\\\r \\\\x41"},
      {"backslash before a backslash", "\\\\", "\\\\\\"},
      {"backslash before a control", "\\\t\\\x1b", "\\\\\\t\\\\\\x1b"},
      {"backslash before C1", "\\\xC2\x85", "\\\\\\xc2\\x85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeText(c.in), c.out);
    // Decodes the expected text, not the result, so a wrong table entry shows up even if
    // escapeText agrees with it.
    EXPECT_EQ(testing::unescape(c.out), c.in);
  }
}

// Every string of up to four bytes from an alphabet of the bytes that matter
// (escape letters, backslash, controls, both halves of a C1 character, plain
// text) must come out free of controls and read back to itself; one without a
// control or backslash must come out as it went in.
TEST(TextEscapeTest, EveryShortStringRoundTripsAndStaysOneLine) {
  // Four bytes are just enough to spell a whole hex escape such as \x1a out of plain characters.
  // With 15 bytes in the alphabet, the last level holds 15^4 = 50625 strings.
  const std::string alphabet = "\\txna1\n\t\r\x1b\x7f\xC2\x85\xFF"s + '\0';
  std::vector<std::string> level = {""};
  for (int length = 0; length <= 4; ++length) {
    std::vector<std::string> next;
    for (const std::string& s : level) {
      const std::string e = escapeText(s);
      for (size_t i = 0; i < e.size(); ++i) {
        // Where char is signed, 0xC2 would be negative and pass for a control below 0x20.
        const auto b = static_cast<unsigned char>(e[i]);
        ASSERT_FALSE(b < 0x20 || b == 0x7f) << "control byte left in the escape of " << ::testing::PrintToString(s);
        ASSERT_FALSE(b == 0xC2 && i + 1 < e.size() && static_cast<unsigned char>(e[i + 1]) >= 0x80 &&
                     static_cast<unsigned char>(e[i + 1]) <= 0x9f)
            << "C1 left in the escape of " << ::testing::PrintToString(s);
      }
      ASSERT_EQ(testing::unescape(e), s) << ::testing::PrintToString(e);
      bool clean = true;
      for (size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Testing for 85 alone is enough, as it is the only second byte of a C1 character in the
        // alphabet. A lone C2, 85 or FF leaves the string clean.
        if (b < 0x20 || b == 0x7f || b == '\\' || (b == 0xC2 && i + 1 < s.size() && s[i + 1] == '\x85')) clean = false;
      }
      if (clean) {
        ASSERT_EQ(e, s);
      }
      // The last level is checked but not extended.
      if (length < 4) {
        for (char ch : alphabet) next.push_back(s + ch);
      }
    }
    level = std::move(next);
  }
}

}  // namespace
}  // namespace tamsel
