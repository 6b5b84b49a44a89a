// Windows whose titles and application names try to forge lines or fields,
// listed and recorded by the real recorder on a virtual X server: every line
// stays one line with its own fields, and each field reads back to the name
// the window gave.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "../backend/x_server.h"
#include "recorder_run.h"
#include "temp_dir.h"
#include "unescape.h"

namespace tamsel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::RecorderRun;
using testing::TestWindow;
using testing::unescape;

// Empty fields are kept, so a line with n tabs gives n + 1 fields: "a\t\tb" splits into "a", ""
// and "b". An empty title therefore still holds its place, and even an empty line gives one field,
// so fields[0] exists.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  for (size_t from = 0;;) {
    const size_t tab = line.find('\t', from);
    // On the last field tab is npos; npos - from is then a huge count, which substr cuts at the
    // end of the line.
    fields.push_back(line.substr(from, tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

// No byte a line reader could take for the end of a line or a terminal
// command; a tab only where `tabs` allows.
void expectNoControls(const std::string& line, bool tabs) {
  for (size_t i = 0; i < line.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would turn negative and count
    // as below 0x20.
    const auto b = static_cast<unsigned char>(line[i]);
    if (b == '\t' && tabs) continue;
    // The C1 controls U+0080 to U+009F are C2 80 to C2 9F in UTF-8, and the mask accepts just that
    // range of second bytes: C2 85 (next line) fails, C2 A0 (no-break space) passes.
    const bool c1 = b == 0xC2 && i + 1 < line.size() && (static_cast<unsigned char>(line[i + 1]) & 0xE0) == 0x80;
    EXPECT_FALSE(b < 0x20 || b == 0x7f || c1) << "byte " << int(b) << " at " << i << " of " << ::testing::PrintToString(line);
  }
}

// In ascending order the bytes from 0x80 up never form valid UTF-8: 0xC2, for one, is followed by
// 0xC3, which is no continuation byte.
std::string everyByte() {
  std::string s;
  for (int b = 1; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

std::string longTitle() {
  std::string s;
  while (s.size() < 10000) s += "caf\xC3\xA9\tline\n";
  // The pattern is 11 bytes long, so the loop stops at 10,010. The cut to 10,000 leaves 909 whole
  // patterns and one "c", and splits no two-byte character.
  s.resize(10000);
  return s;
}

struct Hostile {
  const char* name;
  std::string title;
  std::string owner;
};

TEST(HostileNamesTest, ListAndRecordKeepEveryNameInItsField) {
  if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  const std::vector<Hostile> rows = {
      {"a forged DONE and a forged window line", "x\nDONE frames=1 path=/etc/passwd",
       "Cls\tEvil\nwindow\t1\tfake\tfake\t1x1\t0,0"},
      {"a forged id for another window", "T\t1x1\t0,0\nwindow\t18874368\tKeePass\tBank login", "Term"},
      {"CR, ESC and a terminal title", "progress\r100%\x1b[2K\x1b]0;owned\x07", "Esc\x1b[31mRed"},
      {"every byte but NUL", everyByte(), "\x7f\x01\xC2\x85"},
      {"invalid UTF-8", "caf\xE9 \xFF\xFE \xC3", "\xC3\x28 app"},
      {"10,000 characters", longTitle(), "Long\r\n"},
      {"empty title, backslashes", "", "C:\\tmp\\ \\n"},
  };
  std::vector<std::unique_ptr<TestWindow>> windows;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The windows are 64 wide and start 70 apart, so they stand side by side without overlap.
    windows.push_back(TestWindow::open({"--title", rows[i].title, "--class", rows[i].owner, "--size", "64x48",
                                        "--pos", std::to_string(20 + 70 * i) + ",30"}));
    ASSERT_TRUE(windows.back()) << rows[i].name;
  }

  auto list = testing::runToEnd({TAMSEL_PROGRAM, "list"}, 20s);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->status, testing::ExitStatus::exitCode(0));
  // An entry stays empty until its window's line is found, which is how a window listed twice or
  // not at all shows up below.
  std::vector<std::vector<std::string>> ours(rows.size());
  const std::regex size("\\d+x\\d+"), origin("-?\\d+,-?\\d+");
  for (const std::string& line : testing::splitLines(list->out)) {
    expectNoControls(line, /*tabs=*/true);
    const auto fields = splitTabs(line);
    if (fields[0] == "display") {
      EXPECT_EQ(fields.size(), 3u) << line;
      continue;
    }
    // A raw name breaks this count: the first row's owner would end its own line after four fields
    // and leave a second one with more than six.
    if (fields[0] != "window" || fields.size() != 6) {
      ADD_FAILURE() << "not a display or window line: " << ::testing::PrintToString(line);
      continue;
    }
    EXPECT_TRUE(std::regex_match(fields[4], size) && std::regex_match(fields[5], origin)) << line;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Rows are matched by window id, since the names are what is under test. Windows with other
      // ids are passed over.
      if (fields[1] != std::to_string(windows[i]->id())) continue;
      EXPECT_TRUE(ours[i].empty()) << "listed twice: " << rows[i].name;
      ours[i] = fields;
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    if (ours[i].empty()) {
      ADD_FAILURE() << "not listed in one line";
      continue;
    }
    EXPECT_EQ(unescape(ours[i][2]), rows[i].owner);
    EXPECT_EQ(unescape(ours[i][3]), rows[i].title);
    EXPECT_EQ(ours[i][4], "64x48");
  }

  // A path from a file dialog may hold a line feed and a tab as well.
  testing::TempDir dir("tamsel_hostile_");
  // The rows share this path, so it is unlinked before each run; otherwise the final stat could
  // find the previous row's movie.
  const std::string movie = dir.file("take\nDONE frames=1 path=\tforged.mp4");
  const std::regex done("DONE frames=(\\d+) path=(.*)");
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    ::unlink(movie.c_str());
    RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(windows[i]->id()), "--out", movie,
                                     "--duration", "0.3"});
    run.end();
    for (const auto& l : run.out) expectNoControls(l, /*tabs=*/false);
    for (const auto& l : run.err) {
      expectNoControls(l, /*tabs=*/false);
      EXPECT_TRUE(l.rfind("TRACE: ", 0) == 0 || l.rfind("wrote ", 0) == 0) << l;
    }
    // A raw line feed in the owner or the path would add lines here. It is an ASSERT because the
    // checks below index up to out[4].
    ASSERT_EQ(run.out.size(), 5u) << ::testing::PrintToString(run.out);
    EXPECT_EQ(run.out[0], "DIMENSIONS 64 48");
    ASSERT_EQ(run.out[1].rfind("OWNER ", 0), 0u) << run.out[1];
    EXPECT_EQ(unescape(run.out[1].substr(6)), rows[i].owner);
    EXPECT_EQ(run.out[2].rfind("WINDOWFRAME ", 0), 0u) << run.out[2];
    ASSERT_EQ(run.out[3].rfind("RECORDING ", 0), 0u) << run.out[3];
    EXPECT_EQ(unescape(run.out[3].substr(10)), movie);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.out[4], m, done)) << run.out[4];
    EXPECT_EQ(unescape(m[2].str()), movie);
    EXPECT_GE(std::stoi(m[1].str()), 1);
    struct stat st {};
    EXPECT_EQ(::stat(movie.c_str(), &st), 0) << "no movie at the path asked for";
  }
}

}  // namespace
}  // namespace tamsel::e2e
