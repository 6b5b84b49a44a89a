#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/trace.h"

namespace tamsel {
namespace {

// Points a descriptor of this process at a pipe whose other end a thread
// drains (so large outputs cannot block the writer), and puts it back.
class Redirect {
 public:
  explicit Redirect(int fd) : fd_(fd) {
    std::fflush(nullptr);
    EXPECT_EQ(::pipe(pipe_), 0);
    saved_ = ::dup(fd_);
    ::dup2(pipe_[1], fd_);
    ::close(pipe_[1]);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) bytes_.append(buf, static_cast<size_t>(n));
    });
  }
  // Restores the descriptor and returns everything written to it meanwhile.
  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);  // drops the last write end: the reader sees the end
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(pipe_[0]);
    }
    return bytes_;
  }
  ~Redirect() { finish(); }

 private:
  int fd_;
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::string bytes_;
};

struct Captured {
  std::string out;
  std::string err;
};

template <typename F>
Captured capture(F&& body) {
  Redirect out(STDOUT_FILENO);
  Redirect err(STDERR_FILENO);
  body();
  Captured c;
  c.err = err.finish();
  c.out = out.finish();
  return c;
}

TEST(TraceTest, WritesExactlyTheMessageAndOneLineFeedOnStandardError) {
  struct {
    std::string message;
    std::string bytes;
  } cases[] = {
      {"TRACE: x", "TRACE: x\n"},
      {"", "\n"},
      {"TRACE: Fenster „Grüße“ ✓", "TRACE: Fenster \xE2\x80\x9EGr\xC3\xBC\xC3\x9F" "e\xE2\x80\x9C \xE2\x9C\x93\n"},
      {"two\nlines", "two\\nlines\n"},  // one message, one line: names it quotes cannot split it
      {"wrote 3 frames", "wrote 3 frames\n"},  // no prefix added
  };
  for (const auto& c : cases) {
    Captured got = capture([&] { trace(c.message); });
    EXPECT_EQ(got.err, c.bytes) << "message: " << c.message;
    EXPECT_EQ(got.out, "") << "message: " << c.message;
  }
}

TEST(TraceTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  Captured got = capture([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Long enough that a line written in pieces would likely be split.
        std::string filler(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          trace("TRACE: thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler);
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(got.out, "");
  // Every line must be whole, and each thread's lines arrive in its own order.
  std::map<int, int> next;
  std::istringstream lines(got.err);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    char fill = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "TRACE: thread %d line %d %c", &t, &i, &fill), 3) << line;
    ASSERT_EQ(line, "TRACE: thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        std::string(200, static_cast<char>('a' + t)));
    EXPECT_EQ(i, next[t]++);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace tamsel
