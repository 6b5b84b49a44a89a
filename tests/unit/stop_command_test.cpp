/*
 * Runs three readers of a text chunk over tables of input and expected answer: one for "stop", one
 * for "save", and one that picks between "pause" and "resume". The same rules are tried on each. A
 * word counts anywhere in the chunk, even inside a longer one, but only in lower case, and a chunk
 * that is not valid UTF-8 holds no command at all.
 */
#include "session/stop_command.h"

#include <gtest/gtest.h>

#include <string>

namespace tamsel {
namespace {

TEST(StopCommandTest, MatchesAnywhereInValidUtf8Only) {
  // 0xFF never occurs in UTF-8, and a lone 0xC3 needs a continuation byte that 's' is not, so both
  // spoil a chunk whose "stop" is intact. The explicit length 5 keeps the trailing NUL in the
  // string.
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

// "save" is read as "stop" is, by itself and beside it.
TEST(StopCommandTest, SaveIsJudgedAsStopIs) {
  const std::pair<std::string, bool> cases[] = {
      {"save", true},         {"save\n", true},     {"unsaved", true}, {"save\nstop\n", true},
      {"SAVE", false},        {"sav", false},        {"stop", false},   {"save\xFF", false},
      {"\xC3\xA9 save", true}, {std::string("\xC3", 1) + "save", false},
  };
  for (const auto& [chunk, saves] : cases) {
    EXPECT_EQ(holdsSaveCommand(chunk), saves) << chunk;
  }
}

// Read as the stop is; of both words, the later one in the chunk.
TEST(StopCommandTest, PauseAndResumeAreReadLikeTheStop) {
  // "pause resume pause" gives Pause: the last occurrence decides, not the first word found.
  const std::pair<std::string, PauseCommand> cases[] = {
      {"pause\n", PauseCommand::Pause},
      {"resume\n", PauseCommand::Resume},
      {"xxpausexx", PauseCommand::Pause},
      {"pause resume", PauseCommand::Resume},
      {"resume pause", PauseCommand::Pause},
      {"pause resume pause", PauseCommand::Pause},
      {"PAUSE", PauseCommand::None},
      {"paws", PauseCommand::None},
      {"", PauseCommand::None},
      {"pause\xFF", PauseCommand::None},
      {"\xC3\xA9 resume", PauseCommand::Resume},
  };
  for (const auto& [chunk, command] : cases) {
    EXPECT_EQ(pauseCommandIn(chunk), command) << chunk;
  }
}

}  // namespace
}  // namespace tamsel
