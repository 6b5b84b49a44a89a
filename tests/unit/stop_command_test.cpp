/*
 * Checks that holdsStopCommand finds lowercase "stop" anywhere in a chunk, even inside a longer
 * word, and refuses a chunk holding invalid UTF-8 although the word is there.
 */
#include "session/stop_command.h"

#include <gtest/gtest.h>

#include <string>

namespace tamsel {
namespace {

TEST(StopCommandTest, MatchesAnywhereInValidUtf8Only) {
  // The explicit length 5 keeps the NUL in the last chunk.
  const std::pair<std::string, bool> cases[] = {
      {"stop", true},
      {"stop\n", true},
      {"please stop", true},
      {"nonstop", true},
      {"xxstopxx", true},
      {"\xC3\xA9 stop \xE2\x80\x94", true},
      {"STOP", false},
      {"Stop", false},
      {"st", false},
      {"op", false},
      {"", false},
      {"stop\xFF", false},
      {std::string("\xC3", 1) + "stop", false},
      {std::string("stop\0", 5), true},
  };
  for (const auto& [chunk, stops] : cases) {
    EXPECT_EQ(holdsStopCommand(chunk), stops) << chunk;
  }
}

}  // namespace
}  // namespace tamsel
