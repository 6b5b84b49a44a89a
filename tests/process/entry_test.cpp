#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"

// The real program, run as a parent process runs it: stdin on /dev/null (as
// under CI), stdout and stderr on pipes.
namespace tamsel {
namespace {

using std::chrono::seconds;

struct EntryCase {
  const char* name;
  std::vector<std::string> args;  // after the program path
  std::string out;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class EntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryTest, PrintsOnlyItsLinesOnStdoutAndExitsZero) {
  const EntryCase& c = GetParam();
  std::vector<std::string> argv = {TAMSEL_PROGRAM};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto run = testing::runToEnd(argv, seconds(30));
  ASSERT_TRUE(run.has_value()) << "could not run " << TAMSEL_PROGRAM << " to its end";
  EXPECT_EQ(run->out, c.out);
  EXPECT_EQ(run->err, "");
  EXPECT_EQ(run->status, testing::ExitStatus::exitCode(0));
}

const char kUsage[] =
    "usage:\n"
    "  tamsel_capture list\n"
    "  tamsel_capture record --window <id>|--display <id> --out <path.mp4> [--crop x,y,w,h] "
    "[--fps 30]\n";

INSTANTIATE_TEST_SUITE_P(
    Modes, EntryTest,
    ::testing::Values(EntryCase{"NoArguments", {}, kUsage},
                      EntryCase{"ModeWordIsCaseSensitive", {"List"}, "unknown mode List\n"},
                      EntryCase{"UpperCase", {"RECORD"}, "unknown mode RECORD\n"},
                      EntryCase{"TrailingBlank", {"list "}, "unknown mode list \n"},
                      EntryCase{"EmptyModeWord", {""}, "unknown mode \n"},
                      EntryCase{"OptionBeforeMode", {"--window", "5", "record"},
                                "unknown mode --window\n"},
                      EntryCase{"OptionsDoNotMatter", {"bogus", "--fps", "abc", "--out", "x"},
                                "unknown mode bogus\n"},
                      EntryCase{"NonAsciiMode", {"aufnahme-ü"}, "unknown mode aufnahme-ü\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A parent that has closed its end of the stdout pipe must not kill the
// program: its lines are lost, and it still ends normally.
TEST(EntrySigpipeTest, ClosedStdoutReaderDoesNotKillTheProgram) {
  testing::ChildProcess::Options options;
  options.stdinFromDevNull = true;
  options.stdoutReaderClosed = true;
  auto child = testing::ChildProcess::spawn({TAMSEL_PROGRAM, "no-such-mode"}, options);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->readToEnd(testing::Stream::kErr, seconds(30)), "");
  EXPECT_EQ(child->wait(seconds(30)), testing::ExitStatus::exitCode(0));
}

}  // namespace
}  // namespace tamsel
