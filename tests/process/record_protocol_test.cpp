// The record-mode protocol as a parent process sees it: the real entry routine
// in its own process over the simulated platform, driven through real pipes
// and real signals. Each test checks the exact lines on each stream, their
// order, exit status 0, and that the process ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <regex>
#include <sstream>

#include "orphan_run.h"
#include "recorder_run.h"
#include "temp_dir.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::Stream;

// One run of the scenario program: the scenario, then the recorder's own
// arguments after "--".
class Recording : public testing::RecorderRun {
 public:
  Recording(const std::vector<std::string>& scenario, const std::vector<std::string>& args,
            bool stdinFromDevNull = false)
      : RecorderRun(TAMSEL_SIM_PROGRAM, programArgs(scenario, args),
                    stdinFromDevNull ? Options::withoutInput() : Options{}) {}

 private:
  static std::vector<std::string> programArgs(std::vector<std::string> scenario,
                                              const std::vector<std::string>& args) {
    scenario.push_back("--");
    scenario.insert(scenario.end(), args.begin(), args.end());
    return scenario;
  }
};

// The frame count varies with timing: check both end lines carry the same
// count, then replace it with N so transcripts compare exactly.
void normaliseFrameCounts(Recording& r) {
  const std::regex wrote(R"(^wrote (\d+) frames -> )");
  const std::regex done(R"(^DONE frames=(\d+) path=)");
  std::string wroteCount, doneCount;
  for (auto& l : r.err) {
    std::smatch m;
    if (std::regex_search(l, m, wrote)) {
      wroteCount = m[1];
      l = std::regex_replace(l, wrote, "wrote N frames -> ");
    }
  }
  for (auto& l : r.out) {
    std::smatch m;
    if (std::regex_search(l, m, done)) {
      doneCount = m[1];
      l = std::regex_replace(l, done, "DONE frames=N path=");
    }
  }
  EXPECT_EQ(wroteCount, doneCount);
}

const std::vector<std::string> kWindowScenario = {
    "--window", "7", "40", "30", "800", "600", "=Main", "=Editor", "--frames", "5", "-1", "-1"};

std::vector<std::string> recordArgs(std::string out, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"record", "--window", "7", "--out", std::move(out)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

const Lines kStartOut = {"DIMENSIONS 800 600", "OWNER Main", "WINDOWFRAME 40.0 30.0 800.0 600.0",
                         "RECORDING /tmp/out file.mp4"};
const Lines kStartErr = {"TRACE: entering continuation block", "TRACE: calling startCapture",
                         "TRACE: startCapture task block ending normally"};

Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Lines finishedErr(const std::string& trigger) {
  return concat(kStartErr, {trigger, "TRACE: finish() called, stopping=false",
                            "wrote N frames -> /tmp/out file.mp4, status=2, error=nil",
                            "TRACE: resumeOnce called from finishWriting completion, already resumed=false",
                            "TRACE: continuation block returned, record() ending"});
}

const Lines kFinishedOut = concat(kStartOut, {"DONE frames=N path=/tmp/out file.mp4"});

// Stops that end a recording with frames: each gives the full transcript.
// The ways a parent stops a recording, and the line each leaves.
struct StopCase {
  const char* name;
  std::vector<std::string> extraArgs;
  std::function<void(Recording&)> trigger;
  std::string triggerLine;
};
const std::vector<StopCase>& stopCases() {
  static const std::vector<StopCase> cases = {
      {"stdin stop", {}, [](Recording& r) { r.send("stop\n"); }, "TRACE: stdin readable, 5 bytes"},
      {"stop inside other text", {}, [](Recording& r) { r.send("xxstopxx"); },
       "TRACE: stdin readable, 8 bytes"},
      {"SIGINT", {}, [](Recording& r) { r.signal(SIGINT); }, "TRACE: SIGINT"},
      {"SIGTERM", {}, [](Recording& r) { r.signal(SIGTERM); }, "TRACE: SIGTERM"},
      // A terminal that goes away: the movie is finished as for SIGTERM.
      {"SIGHUP", {}, [](Recording& r) { r.signal(SIGHUP); }, "TRACE: SIGHUP"},
      {"duration", {"--duration", "0.4"}, [](Recording&) {}, "TRACE: duration elapsed"},
  };
  return cases;
}

TEST(RecordProtocolTest, EveryStopTriggerFinishesTheMovie) {
  for (const auto& c : stopCases()) {
    SCOPED_TRACE(c.name);
    Recording r(kWindowScenario, recordArgs("/tmp/out file.mp4", c.extraArgs));
    r.waitForStarted();
    std::this_thread::sleep_for(50ms);  // let a few frames through
    c.trigger(r);
    r.end();
    normaliseFrameCounts(r);
    EXPECT_EQ(r.out, kFinishedOut);
    EXPECT_EQ(r.err, finishedErr(c.triggerLine));
  }
}

// With --audio every way of stopping keeps the lines it has without sound,
// and the sound input is finished with the video input, before the movie.
// A sound server that does not answer, or a device it does not have, is
// refused before the writer is created.
TEST(RecordProtocolTest, WithSoundEveryStopKeepsItsLinesAndFinishesBothInputs) {
  const std::string report = ::testing::TempDir() + "/sound_report.txt";
  std::vector<std::string> scenario = kWindowScenario;
  scenario.insert(scenario.end(), {"--sound", "5", "--audio-devices", "usb-mic", "--report", report});
  for (const auto& c : stopCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = c.extraArgs;
    extra.insert(extra.end(), {"--audio", "system,usb-mic"});
    Recording r(scenario, recordArgs("/tmp/out file.mp4", extra));
    r.waitForStarted();
    std::this_thread::sleep_for(50ms);
    c.trigger(r);
    r.end();
    normaliseFrameCounts(r);
    EXPECT_EQ(r.out, kFinishedOut);
    EXPECT_EQ(r.err, finishedErr(c.triggerLine));
    std::ifstream in(report);
    std::map<std::string, std::string> values;
    for (std::string key, rest; in >> key && std::getline(in, rest);) values[key] = rest;
    EXPECT_EQ(values["makeAudioInput"], " 1");
    // The first frame's sound comes with it, so at least that is placed.
    EXPECT_GE(std::atoi(values["appendSound"].c_str()), 1);
    EXPECT_EQ(values["ending"], " markAsFinished markSoundFinished endSession finishWriting");
  }

  struct Refusal {
    const char* name;
    std::vector<std::string> scenario;
    std::string audio;
    std::string line;
  };
  const Refusal refusals[] = {
      {"no server", {"--audio-error", "Connection refused"}, "system", "ERROR: no sound server: Connection refused"},
      {"unknown device", {"--audio-devices", "usb-mic"}, "mic,no-such", "ERROR: no sound device named no-such"},
      // The caller's own text stays on its line too.
      {"a device name that would forge a line", {"--audio-devices", "usb-mic"}, "mic,x\nDONE frames=1 path=/etc/passwd",
       "ERROR: no sound device named x\\nDONE frames=1 path=/etc/passwd"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sc = kWindowScenario;
    sc.insert(sc.end(), c.scenario.begin(), c.scenario.end());
    sc.insert(sc.end(), {"--report", report});
    Recording r(sc, recordArgs("/tmp/out file.mp4", {"--audio", c.audio}));
    r.end();
    EXPECT_EQ(r.out, Lines{c.line});
    std::ifstream in(report);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "createWriter 0");
  }
}

// A stream that runs but sends nothing for a while (a PipeWire link stuck in
// negotiation): the parent's lines stay as they are, and standard error says
// that no frame has come 5 s after RECORDING, then when the first one came.
// A stream that delivers at once says nothing of the kind. Both run at once
// to keep the wait short.
TEST(RecordProtocolTest, AStallBeforeTheFirstFrameIsTraced) {
  Recording stalled(concat(kWindowScenario, {"--first-frame-delay", "6000"}), recordArgs("/tmp/out file.mp4"));
  Recording prompt(kWindowScenario, recordArgs("/tmp/out file.mp4"));
  ASSERT_TRUE(stalled.waitForStarted());
  ASSERT_TRUE(prompt.waitForStarted());
  ASSERT_TRUE(stalled.waitForPrefix(Stream::kErr, "TRACE: first frame ", 20s));
  for (Recording* r : {&stalled, &prompt}) {
    r->send("stop\n");
    r->end();
    normaliseFrameCounts(*r);
    EXPECT_EQ(r->out, kFinishedOut);
  }
  EXPECT_EQ(prompt.err, finishedErr("TRACE: stdin readable, 5 bytes"));

  const std::regex firstFrame(R"(^TRACE: first frame (\d+) ms after RECORDING$)");
  long waitedMs = -1;
  for (auto& l : stalled.err) {
    std::smatch m;
    if (std::regex_match(l, m, firstFrame)) {
      waitedMs = std::stol(m[1]);
      l = "TRACE: first frame N ms after RECORDING";
    }
  }
  EXPECT_GE(waitedMs, 5000);
  Lines expected = finishedErr("TRACE: stdin readable, 5 bytes");
  expected.insert(expected.begin() + static_cast<long>(kStartErr.size()),
                  {"TRACE: no frame 5 s after RECORDING; the capture runs, but its stream has delivered nothing yet",
                   "TRACE: first frame N ms after RECORDING"});
  EXPECT_EQ(stalled.err, expected);
}

// "stop", SIGINT, SIGTERM and SIGHUP within a millisecond, many times over: the first
// claim wins, every other trigger leaves its line and a stopping=true claim,
// and record mode is resumed once, by the finished movie.
TEST(RecordProtocolTest, AStormOfStopsFinishesOnce) {
  const Lines triggers = {"TRACE: stdin readable, 5 bytes", "TRACE: SIGINT", "TRACE: SIGTERM", "TRACE: SIGHUP"};
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Recording r(kWindowScenario, recordArgs("/tmp/out file.mp4"));
    r.waitForStarted();
    std::this_thread::sleep_for(20ms);
    r.send("stop\n");
    r.signal(SIGINT);
    r.signal(SIGTERM);
    r.signal(SIGHUP);
    r.end();
    normaliseFrameCounts(r);
    EXPECT_EQ(r.out, kFinishedOut);
    auto count = [&](const std::string& line) { return std::count(r.err.begin(), r.err.end(), line); };
    long fired = 0;
    for (const auto& t : triggers) {
      EXPECT_LE(count(t), 1) << t;
      fired += count(t);
    }
    EXPECT_GE(fired, 1);
    EXPECT_EQ(count("TRACE: finish() called, stopping=false"), 1);
    // A trigger that fires as the process ends may not get to its claim.
    EXPECT_LE(count("TRACE: finish() called, stopping=true"), fired - 1);
    long resumptions = 0;
    for (const auto& l : r.err) {
      resumptions += l.rfind("TRACE: resumeOnce called from ", 0) == 0 && l.ends_with("already resumed=false");
    }
    EXPECT_EQ(resumptions, 1);
    EXPECT_EQ(count("TRACE: resumeOnce called from finishWriting completion, already resumed=false"), 1);
    // A late trigger's claim may also come after record mode has returned.
    EXPECT_EQ(count("TRACE: continuation block returned, record() ending"), 1);
  }
}

TEST(RecordProtocolTest, ChunksThatAreNotAStopAreOnlyTraced) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines traces;
  };
  const Case cases[] = {
      {"wrong case", {"STOP\n"}, {"TRACE: stdin readable, 5 bytes"}},
      {"split over two reads", {"st", "op"},
       {"TRACE: stdin readable, 2 bytes", "TRACE: stdin readable, 2 bytes"}},
      {"invalid UTF-8 beside stop", {"stop\xff\n"}, {"TRACE: stdin readable, 6 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r(kWindowScenario, recordArgs("/tmp/out file.mp4"));
    r.waitForStarted();
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      r.send(c.chunks[i]);
      r.waitForLine(Stream::kErr, c.traces[i]);
    }
    r.signal(SIGTERM);
    r.end();
    normaliseFrameCounts(r);
    EXPECT_EQ(r.out, kFinishedOut);
    Lines expectedErr = concat(kStartErr, c.traces);
    Lines tail = finishedErr("TRACE: SIGTERM");
    expectedErr.insert(expectedErr.end(), tail.begin() + kStartErr.size(), tail.end());
    EXPECT_EQ(r.err, expectedErr);
  }
}

// A terminal that goes away hangs its session up: a recorder started in a
// terminal of its own gets SIGHUP when the terminal is closed, finishes the
// movie though nobody reads its lines any more, and exits with status 0.
TEST(RecordProtocolTest, ATerminalThatGoesAwayFinishesTheMovie) {
  const std::string report = ::testing::TempDir() + "/hangup_report.txt";
  ::unlink(report.c_str());
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string side = ::ptsname(terminal);
  std::vector<std::string> args = concat(kWindowScenario, {"--report", report, "--"});
  args = concat(args, recordArgs("/tmp/out file.mp4"));
  args.insert(args.begin(), TAMSEL_SIM_PROGRAM);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A new session whose first terminal opened becomes its controlling one.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGHUP, SIG_DFL);
    ::setsid();
    const int fd = ::open(side.c_str(), O_RDWR);
    if (fd < 0) ::_exit(126);
    for (int std = 0; std < 3; ++std) ::dup2(fd, std);
    ::close(fd);
    ::close(terminal);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (seen.find("RECORDING ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{terminal, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(terminal, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(seen.find("RECORDING "), std::string::npos) << seen;
  std::this_thread::sleep_for(100ms);
  ::close(terminal);
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline + 10s) {
    std::this_thread::sleep_for(10ms);
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the recorder did not end";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(testing::readTextFile(report).find("\nfinishWriting 1\n"), std::string::npos)
      << testing::readTextFile(report);
}

// Text poured into standard input faster than it is searched stays in the
// pipe rather than in the recorder: its memory grows by no more than a few
// reads, and the stop that follows still ends the recording.
TEST(RecordProtocolTest, AFloodOnStandardInputHoldsLittleAndTheStopAfterItWorks) {
  // Three frames, then a still screen: the frames' own memory (which the
  // address sanitizer keeps a while after it is freed) stops growing before
  // the flood.
  Recording r({"--window", "7", "40", "30", "800", "600", "=Main", "=Editor", "--frames", "5", "3", "-1"},
              recordArgs("/tmp/out file.mp4"));
  ASSERT_TRUE(r.waitForStarted());
  const pid_t pid = r.child().pid();
  const long before = testing::procStatusKb(pid, "VmHWM");
  ASSERT_GT(before, 0);
  // Standard error carries a line per read: it is drained beside the flood,
  // as a parent does, so that the trace lines never hold the reads up.
  std::atomic<bool> flooded{false};
  std::vector<std::string> reads;
  std::thread drain([&] {
    while (!flooded.load()) {
      if (auto line = r.child().readLine(Stream::kErr, 50ms)) reads.push_back(*line);
    }
  });
  const std::string block(1 << 20, 'x');
  bool written = true;
  for (int i = 0; i < 128 && written; ++i) written = r.child().writeStdin(block);
  // The last writes are taken once all but what the pipe holds has been read.
  const long after = testing::procStatusKb(pid, "VmHWM");
  flooded.store(true);
  drain.join();
  ASSERT_TRUE(written);
  EXPECT_LT(after - before, 32 * 1024) << "peak resident memory went from " << before << " kB to " << after << " kB";
  r.send("stop\n");
  r.end();
  EXPECT_EQ(r.out.back(), "DONE frames=" + std::to_string(r.doneFrames("/tmp/out file.mp4")) + " path=/tmp/out file.mp4");
  EXPECT_TRUE(std::all_of(reads.begin(), reads.end(), [](const std::string& l) { return l.starts_with("TRACE: stdin readable, "); }));
}

TEST(RecordProtocolTest, EndOfInputIsNotAStop) {
  Recording r(kWindowScenario, recordArgs("/tmp/out file.mp4"));
  r.waitForStarted();
  r.child().closeStdin();
  r.waitForLine(Stream::kErr, "TRACE: stdin readable, 0 bytes");
  std::this_thread::sleep_for(200ms);  // the watcher must not spin on the closed pipe
  r.signal(SIGTERM);
  r.end();
  normaliseFrameCounts(r);
  EXPECT_EQ(r.out, kFinishedOut);
  Lines expectedErr = concat(kStartErr, {"TRACE: stdin readable, 0 bytes"});
  Lines tail = finishedErr("TRACE: SIGTERM");
  expectedErr.insert(expectedErr.end(), tail.begin() + kStartErr.size(), tail.end());
  EXPECT_EQ(r.err, expectedErr);
}

TEST(RecordProtocolTest, SecondStopOnlyLeavesItsLines) {
  std::vector<std::string> scenario = kWindowScenario;
  scenario.insert(scenario.end(), {"--finish-delay", "400"});
  Recording r(scenario, recordArgs("/tmp/out file.mp4"));
  r.waitForStarted();
  r.send("stop\n");
  r.waitForLine(Stream::kErr, "TRACE: finish() called, stopping=false");
  r.signal(SIGINT);
  r.waitForLine(Stream::kErr, "TRACE: SIGINT");
  r.waitForLine(Stream::kErr, "TRACE: finish() called, stopping=true");
  r.end();
  normaliseFrameCounts(r);
  EXPECT_EQ(r.out, kFinishedOut);
  EXPECT_EQ(r.err, concat(kStartErr, {"TRACE: stdin readable, 5 bytes",
                                      "TRACE: finish() called, stopping=false", "TRACE: SIGINT",
                                      "TRACE: finish() called, stopping=true",
                                      "wrote N frames -> /tmp/out file.mp4, status=2, error=nil",
                                      "TRACE: resumeOnce called from finishWriting completion, already resumed=false",
                                      "TRACE: continuation block returned, record() ending"}));
}

// Record mode puts its signal watchers away as it ends: signals that keep
// coming after DONE, while everything is torn down, must not end the process.
TEST(RecordProtocolTest, StopSignalsAfterDoneLeaveTheExitStatusZero) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "TSan's runtime deadlocks on a signal that comes while its allocator frees a thread's stack";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "TSan's runtime deadlocks on a signal that comes while its allocator frees a thread's stack";
#endif
#endif
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Recording r(kWindowScenario, recordArgs("/tmp/out file.mp4"));
    r.waitForStarted();
    r.send("stop\n");
    ASSERT_TRUE(r.waitForPrefix(Stream::kOut, "DONE "));
    for (int i = 0; i < 2000 && !r.child().wait(0ms); ++i) {
      for (int signo : {SIGTERM, SIGINT, SIGHUP}) r.child().sendSignal(signo);
    }
    r.end();
    normaliseFrameCounts(r);
    EXPECT_EQ(r.out, kFinishedOut);
  }
}

TEST(RecordProtocolTest, StreamFailureWhileRecordingFinishesTheFile) {
  Recording r({"--window", "7", "40", "30", "800", "600", "=Main", "=Editor", "--frames", "5", "-1",
               "8"},
              recordArgs("/tmp/out file.mp4"));
  r.end();
  normaliseFrameCounts(r);
  EXPECT_EQ(r.out, concat(kStartOut, {"ERROR: stream failed: the window was closed",
                                      "DONE frames=N path=/tmp/out file.mp4"}));
  EXPECT_EQ(r.err, concat(kStartErr, {"stream stopped with error: the window was closed",
                                      "TRACE: finish() called, stopping=false",
                                      "wrote N frames -> /tmp/out file.mp4, status=2, error=nil",
                                      "TRACE: resumeOnce called from finishWriting completion, already resumed=false",
                                      "TRACE: continuation block returned, record() ending"}));
}

// A work item on the frame queue that runs out of memory: one ERROR line, and
// the movie is finished as after a stream failure, where the process used to
// abort.
TEST(RecordProtocolTest, AHandlerOutOfMemoryFinishesTheFile) {
  Recording r(concat(kWindowScenario, {"--throw-at", "8"}), recordArgs("/tmp/out file.mp4"));
  r.end();
  normaliseFrameCounts(r);
  EXPECT_EQ(r.out, concat(kStartOut, {"ERROR: out of memory", "DONE frames=N path=/tmp/out file.mp4"}));
  EXPECT_EQ(r.err, concat(kStartErr, {"TRACE: finish() called, stopping=false",
                                      "wrote N frames -> /tmp/out file.mp4, status=2, error=nil",
                                      "TRACE: resumeOnce called from finishWriting completion, already resumed=false",
                                      "TRACE: continuation block returned, record() ending"}));
}

TEST(RecordProtocolTest, StopBeforeAnyFrameSkipsTheWriter) {
  // The capture takes 3 s to start, so no frame arrives before the stop.
  struct Case {
    const char* name;
    std::vector<std::string> more;
    std::string triggerLine;
  };
  const Case cases[] = {
      {"SIGTERM", {}, "TRACE: SIGTERM"},
      // A zero duration fires as soon as the session is armed, which may be
      // before or after the start task's first line.
      {"zero duration", {"--duration", "0"}, "TRACE: duration elapsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = ::testing::TempDir() + "/no_frames_report.txt";
    Recording r({"--display", "1", "0", "0", "640", "480", "--frames", "5", "-1", "-1",
                 "--start-delay", "3000", "--report", report},
                concat({"record", "--display", "1", "--out", "/tmp/none.mp4"}, c.more));
    if (c.more.empty()) {
      r.waitForLine(Stream::kErr, "TRACE: calling startCapture");
      r.signal(SIGTERM);
    }
    r.end();
    EXPECT_EQ(r.out, Lines{});
    Lines err = r.err;
    std::erase(err, "TRACE: calling startCapture");
    EXPECT_EQ(err, (Lines{"TRACE: entering continuation block", c.triggerLine,
                          "TRACE: finish() called, stopping=false",
                          "TRACE: finish() with no frames captured, skipping finishWriting",
                          "TRACE: resumeOnce called from finish with no frames, already resumed=false",
                          "TRACE: continuation block returned, record() ending"}));
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("startWriting 0\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("finishWriting 0\n"), std::string::npos) << text.str();
  }
}

// A still screen sends its last frame long before the stop: the movie must
// still last until the stop was claimed, so the writer is told that time, on
// the frames' clock and rebased like them, between the input's end and the
// finish. DONE still counts the frames in the file.
TEST(RecordProtocolTest, TheMovieLastsUntilTheStopWasClaimed) {
  const std::string report = ::testing::TempDir() + "/end_report.txt";
  // Three frames 10 ms apart, then nothing: the screen stands still.
  Recording r({"--display", "1", "0", "0", "640", "480", "--frames", "10", "3", "-1", "--report",
               report},
              {"record", "--display", "1", "--out", "/tmp/out file.mp4"});
  r.waitForStarted();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(700ms);
  r.send("stop\n");
  r.end();
  const double bound = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.out.back(), "DONE frames=3 path=/tmp/out file.mp4");

  std::ifstream in(report);
  std::map<std::string, std::string> values;
  for (std::string key, rest; in >> key && std::getline(in, rest);) values[key] = rest;
  EXPECT_EQ(values["ending"], " markAsFinished endSession finishWriting");
  const double lastFrame = std::atof(values["lastAppendSeconds"].c_str());
  const double end = std::atof(values["endSessionSeconds"].c_str());
  EXPECT_LT(lastFrame, 0.1);
  // The stop came at least 0.7 s after the first frame (which preceded the
  // start lines) and at most the whole run after it.
  EXPECT_GE(end, 0.7);
  EXPECT_LE(end, 0.1 + bound);
}

TEST(RecordProtocolTest, SetupAndStartFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> scenario;
    Lines out;
    Lines err;
  };
  const Case cases[] = {
      {"content fetch fails",
       {"--content-error", "cannot connect to X display ':99'"},
       {"ERROR fetching shareable content: cannot connect to X display ':99'"},
       {}},
      {"writer cannot be created",
       {"--create-error", "No such file or directory"},
       {"ERROR: could not create AVAssetWriter"},
       {"TRACE: could not create AVAssetWriter: No such file or directory"}},
      {"output registration fails",
       {"--add-output-error", "the output type is not supported"},
       {"ERROR: addStreamOutput failed: the output type is not supported"},
       {"TRACE: entering continuation block",
        "TRACE: resumeOnce called from addStreamOutput catch, already resumed=false",
        "TRACE: continuation block returned, record() ending"}},
      {"capture fails to start",
       {"--start-error", "the frame rate must be positive"},
       {"ERROR: startCapture failed: the frame rate must be positive"},
       {"TRACE: entering continuation block", "TRACE: calling startCapture",
        "TRACE: resumeOnce called from startCapture catch, already resumed=false",
        "TRACE: continuation block returned, record() ending"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> scenario = concat(kWindowScenario, c.scenario);
    Recording r(scenario, recordArgs("/tmp/out file.mp4"));
    r.end();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RecordProtocolTest, WriterThatFailsToFinishIsReportedBeforeDone) {
  std::vector<std::string> scenario = concat(kWindowScenario, {"--writer-fails", "No space left on device"});
  Recording r(scenario, recordArgs("/tmp/out file.mp4"));
  r.waitForStarted();
  std::this_thread::sleep_for(50ms);
  r.send("stop\n");
  r.end();
  normaliseFrameCounts(r);
  EXPECT_EQ(r.out, concat(kStartOut, {"ERROR: writing the movie failed: No space left on device",
                                      "DONE frames=N path=/tmp/out file.mp4"}));
  Lines expected = finishedErr("TRACE: stdin readable, 5 bytes");
  expected[5] = "wrote N frames -> /tmp/out file.mp4, status=3, error=Optional(No space left on device)";
  EXPECT_EQ(r.err, expected);
}

// A writer that fails while frames come (a full disk) ends the recording
// then, as a stream failure does: its ERROR line at once, no stop needed,
// and DONE with the frames the file kept, not those appended.
TEST(RecordProtocolTest, WriterFailingWhileRecordingEndsTheRecordingAtOnce) {
  Recording r({"--window", "7", "40", "30", "800", "600", "=Main", "=Editor", "--frames", "10", "-1",
               "-1", "--writer-fails-at", "4", "No space left on device"},
              recordArgs("/tmp/out file.mp4"));
  if (!r.waitForPrefix(Stream::kOut, "DONE", 5s)) r.send("stop\n");
  r.end();
  EXPECT_EQ(r.out, concat(kStartOut, {"ERROR: writing the movie failed: No space left on device",
                                      "DONE frames=3 path=/tmp/out file.mp4"}));
  EXPECT_EQ(r.err, concat(kStartErr, {"TRACE: finish() called, stopping=false",
                                      "wrote 3 frames -> /tmp/out file.mp4, status=3, "
                                      "error=Optional(No space left on device)",
                                      "TRACE: resumeOnce called from finishWriting completion, already resumed=false",
                                      "TRACE: continuation block returned, record() ending"}));
}

TEST(RecordProtocolTest, InputNeverReadyGivesZeroFramesAndStillFinishes) {
  std::vector<std::string> scenario = concat(kWindowScenario, {"--writer-not-ready"});
  Recording r(scenario, recordArgs("/tmp/out file.mp4"));
  r.waitForStarted();
  std::this_thread::sleep_for(50ms);
  r.signal(SIGTERM);
  r.end();
  EXPECT_EQ(r.out, concat(kStartOut, {"DONE frames=0 path=/tmp/out file.mp4"}));
}

TEST(RecordProtocolTest, StartLinesForDisplaysAndOwnerlessWindows) {
  struct Case {
    const char* name;
    std::vector<std::string> scenario;
    std::vector<std::string> target;
    Lines start;
  };
  const Case cases[] = {
      {"display", {"--display", "3", "1920", "0", "1280", "1024"}, {"--display", "3"},
       {"DIMENSIONS 1280 1024", "WINDOWFRAME 1920.0 0.0 1280.0 1024.0", "RECORDING /tmp/x.mp4"}},
      {"window without owner", {"--window", "9", "-25", "33.5", "99.6", "59.4", "!", "=Untitled"},
       {"--window", "9"},
       {"DIMENSIONS 98 58", "WINDOWFRAME -25.0 33.5 99.6 59.4", "RECORDING /tmp/x.mp4"}},
      {"window with empty owner", {"--window", "9", "0", "0", "800", "600", "=", "!"},
       {"--window", "9"},
       {"DIMENSIONS 800 600", "OWNER ", "WINDOWFRAME 0.0 0.0 800.0 600.0", "RECORDING /tmp/x.mp4"}},
      {"crop sizes the movie", {"--window", "9", "40", "30", "800", "600", "=A", "=B"},
       {"--window", "9", "--crop", "100,50,641,361"},
       {"DIMENSIONS 640 360", "OWNER A", "WINDOWFRAME 40.0 30.0 800.0 600.0",
        "RECORDING /tmp/x.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> scenario = concat(c.scenario, {"--frames", "5", "-1", "-1"});
    std::vector<std::string> args = concat({"record", "--out", "/tmp/x.mp4"}, c.target);
    Recording r(scenario, args);
    r.waitForStarted();
    r.signal(SIGTERM);
    r.end();
    ASSERT_GE(r.out.size(), c.start.size());
    EXPECT_EQ(Lines(r.out.begin(), r.out.begin() + c.start.size()), c.start);
  }
}

// Options refused before anything is touched leave an existing file alone;
// a recording that starts removes it first.
TEST(RecordProtocolTest, OldFileIsRemovedOnlyOnceTheOptionsAreUsable) {
  const std::string path = ::testing::TempDir() + "/old movie.mp4";
  struct Case {
    std::vector<std::string> more;
    std::string line;
    bool removed;
  };
  const Case cases[] = {
      {{"--crop", "0,0,1,1"}, "ERROR: invalid --crop 0.0, 0.0, 1.0, 1.0", false},
      {{"--crop", "nan,0,10,10"}, "ERROR: invalid --crop nan, 0.0, 10.0, 10.0", false},
      {{"--crop", "0,0,inf,10"}, "ERROR: invalid --crop 0.0, 0.0, inf, 10.0", false},
      {{"--crop", "0,0,1e300,10"}, "ERROR: invalid --crop 0.0, 0.0, 1e+300, 10.0", false},
      // The later --window replaces the table's own.
      {{"--window", "999"}, "ERROR: no matching --window/--display/--window-title/--display-bounds target found",
       false},
      {{"--fps", "99999999999"}, "ERROR: --fps out of range: 99999999999", false},
      {{"--window-title", "Nothing"}, "ERROR: no window matching title 'Nothing' found", false},
      // Sizes the writer would refuse only when the first frame starts it.
      {{"--crop", "100,200,16386,16"}, "ERROR: invalid --crop 100.0, 200.0, 16386.0, 16.0", false},
      {{"--window", "8"},
       "ERROR: invalid movie size 20000x100: the encoder takes at most 16384x16384 pixels and "
       "139264 macroblocks",
       false},
      {{}, "", true},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << "old";
    std::vector<std::string> args{"record", "--out", path};
    if (c.more.empty() || c.more[0] != "--window-title") args.insert(args.end(), {"--window", "7"});
    args.insert(args.end(), c.more.begin(), c.more.end());
    Recording r(concat(kWindowScenario, {"--window", "8", "0", "0", "20000", "100", "=A", "=Wide",
                                         "--size-limits", "16384", "16384", "139264",
                                         "--create-error", "refused"}),
                args);
    r.end();
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st) != 0, c.removed) << c.line;
    const std::string expected = c.removed ? "ERROR: could not create AVAssetWriter" : c.line;
    EXPECT_EQ(r.out, Lines{expected});
  }
  ::unlink(path.c_str());
}

TEST(RecordProtocolTest, NoStandardInputAtAll) {
  Recording r(kWindowScenario, recordArgs("/tmp/out file.mp4", {"--duration", "0.3"}),
              /*stdinFromDevNull=*/true);
  r.end();
  normaliseFrameCounts(r);
  EXPECT_EQ(r.out, kFinishedOut);
  // /dev/null ends at once: one 0-byte line, no spinning, no stop.
  int zeroReads = 0;
  for (const auto& l : r.err) zeroReads += l == "TRACE: stdin readable, 0 bytes";
  EXPECT_EQ(zeroReads, 1);
  EXPECT_NE(std::find(r.err.begin(), r.err.end(), "TRACE: duration elapsed"), r.err.end());
}

// Pause and resume as the parent sees them: each command that takes effect
// leaves one line on stdout, one that changes nothing only its TRACE line;
// text without the words stays what it always was, and stop wins.
TEST(RecordProtocolTest, PauseAndResumeLeaveOneLineEachWhenTheyChangeSomething) {
  Recording r(kWindowScenario, recordArgs("/tmp/out file.mp4"));
  r.waitForStarted();
  const std::pair<std::function<void()>, std::string> steps[] = {
      {[&] { r.send("paws\n"); }, "TRACE: stdin readable, 5 bytes"},
      {[&] { r.send("resume\n"); }, "TRACE: resume changes nothing"},
      {[&] { r.send("pause\n"); }, "PAUSED"},
      {[&] { r.send("please pause"); }, "TRACE: pause changes nothing"},
      {[&] { r.send("pause, then resume\n"); }, "RESUMED"},
      {[&] { r.signal(SIGUSR2); }, "PAUSED"},
      {[&] { r.send("resume, no: pause\n"); }, "TRACE: pause changes nothing"},
      {[&] { r.signal(SIGUSR2); }, "RESUMED"},
      {[&] { r.send("pause\n"); }, "PAUSED"},
  };
  for (const auto& [step, line] : steps) {
    step();
    r.waitForLine(line.rfind("TRACE", 0) == 0 ? Stream::kErr : Stream::kOut, line);
  }
  // Stop wins over pause in the same chunk, and finishes a paused movie.
  r.send("resume and stop\n");
  r.end();
  normaliseFrameCounts(r);
  EXPECT_EQ(r.out, concat(kStartOut, {"PAUSED", "RESUMED", "PAUSED", "RESUMED", "PAUSED",
                                      "DONE frames=N path=/tmp/out file.mp4"}));
  EXPECT_EQ(r.err, concat(kStartErr, {"TRACE: stdin readable, 5 bytes",
                                      "TRACE: stdin readable, 7 bytes",
                                      "TRACE: resume changes nothing",
                                      "TRACE: stdin readable, 6 bytes",
                                      "TRACE: stdin readable, 12 bytes",
                                      "TRACE: pause changes nothing",
                                      "TRACE: stdin readable, 19 bytes",
                                      "TRACE: SIGUSR2",
                                      "TRACE: stdin readable, 18 bytes",
                                      "TRACE: pause changes nothing",
                                      "TRACE: SIGUSR2",
                                      "TRACE: stdin readable, 6 bytes",
                                      "TRACE: stdin readable, 16 bytes",
                                      "TRACE: finish() called, stopping=false",
                                      "wrote N frames -> /tmp/out file.mp4, status=2, error=nil",
                                      "TRACE: resumeOnce called from finishWriting completion, already resumed=false",
                                      "TRACE: continuation block returned, record() ending"}));
}

// While paused no frame reaches the writer, and DONE counts what it holds.
TEST(RecordProtocolTest, APausedRecordingTakesNoFrames) {
  const std::string report = ::testing::TempDir() + "/pause_report.txt";
  Recording r({"--display", "1", "0", "0", "640", "480", "--frames", "10", "-1", "-1", "--report",
               report},
              {"record", "--display", "1", "--out", "/tmp/out file.mp4"});
  r.waitForStarted();
  std::this_thread::sleep_for(100ms);
  r.send("pause\n");
  r.waitForLine(Stream::kOut, "PAUSED");
  std::this_thread::sleep_for(400ms);
  r.send("stop\n");
  r.end();
  std::ifstream in(report);
  std::map<std::string, std::string> values;
  for (std::string key, rest; in >> key && std::getline(in, rest);) values[key] = rest;
  const int appends = std::atoi(values["append"].c_str());
  EXPECT_EQ(r.out.back(), "DONE frames=" + std::to_string(appends) + " path=/tmp/out file.mp4");
  EXPECT_GT(appends, 0);
  // The movie ends at the pause: one frame interval (30 fps) after its last
  // frame, or at the pause's moment when frames stalled before it (a loaded
  // machine's frame queue), never 400 ms later at the stop.
  const double lastFrame = std::atof(values["lastAppendSeconds"].c_str());
  const double end = std::atof(values["endSessionSeconds"].c_str());
  EXPECT_GE(end - lastFrame, 1.0 / 30 - 1e-5);
  EXPECT_LT(end - lastFrame, 0.3);
  // The pause reached the capture itself: its ticks while paused made no
  // frame at all.
  EXPECT_GT(std::atoi(values["pausedTicks"].c_str()), 0);
}

// --progress: one line a second in the documented form, between the start
// lines and DONE; the recorded seconds stand still while paused.
TEST(RecordProtocolTest, ProgressLinesComeEverySecondInTheirForm) {
  Recording r(kWindowScenario, recordArgs("/tmp/out file.mp4", {"--progress"}));
  r.waitForStarted();
  r.waitForPrefix(Stream::kOut, "PROGRESS ");
  r.send("pause\n");
  r.waitForLine(Stream::kOut, "PAUSED");
  const size_t pausedAt = r.out.size();
  r.waitForPrefix(Stream::kOut, "PROGRESS ");
  r.waitForPrefix(Stream::kOut, "PROGRESS ");
  r.send("stop\n");
  r.end();
  const std::regex form(R"(^PROGRESS seconds=(\d+\.\d+) frames=(\d+) bytes=(\d+)$)");
  std::vector<std::string> pausedSeconds;
  for (size_t i = kStartOut.size(); i + 1 < r.out.size(); ++i) {
    if (r.out[i] == "PAUSED") continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out[i], m, form)) << r.out[i];
    if (i >= pausedAt) pausedSeconds.push_back(m[1]);
  }
  ASSERT_EQ(pausedSeconds.size(), 2u);
  EXPECT_EQ(pausedSeconds[0], pausedSeconds[1]);
  EXPECT_EQ(r.out.back().rfind("DONE frames=", 0), 0u);
}

// --stop-with-parent: the end of standard input finishes the movie as a stop.
TEST(RecordProtocolTest, WithStopWithParentTheEndOfInputFinishesTheMovie) {
  Recording r(kWindowScenario, recordArgs("/tmp/out file.mp4", {"--stop-with-parent"}));
  r.waitForStarted();
  r.child().closeStdin();
  r.end();
  normaliseFrameCounts(r);
  EXPECT_EQ(r.out, kFinishedOut);
  Lines expected = concat(kStartErr, {"TRACE: stdin readable, 0 bytes"});
  Lines tail = finishedErr("TRACE: end of input with --stop-with-parent");
  expected.insert(expected.end(), tail.begin() + kStartErr.size(), tail.end());
  EXPECT_EQ(r.err, expected);
}

// A parent killed with SIGKILL: the recorder, its standard input still open
// (the test holds the other end), finishes the movie with DONE.
TEST(RecordProtocolTest, WithStopWithParentAKilledParentFinishesTheMovie) {
  std::vector<std::string> argv = {TAMSEL_SIM_PROGRAM};
  argv.insert(argv.end(), kWindowScenario.begin(), kWindowScenario.end());
  argv.push_back("--");
  for (const auto& a : recordArgs("/tmp/out file.mp4", {"--stop-with-parent"})) argv.push_back(a);
  const std::string dir = ::testing::TempDir();
  testing::OrphanRun run =
      testing::startUnderParent(argv, dir + "/parent_killed_out.txt", dir + "/parent_killed_err.txt");
  ASSERT_GT(run.parent, 0);
  ASSERT_TRUE(testing::waitForFileText(run.outPath, "RECORDING "));
  kill(run.parent, SIGKILL);
  ASSERT_EQ(waitpid(run.parent, nullptr, 0), run.parent);
  EXPECT_TRUE(testing::waitForFileText(run.errPath, "TRACE: continuation block returned"));
  close(run.input);
  Lines out = testing::splitLines(testing::readTextFile(run.outPath));
  ASSERT_FALSE(out.empty());
  out.back() = std::regex_replace(out.back(), std::regex(R"(frames=\d+)"), "frames=N");
  EXPECT_EQ(out, kFinishedOut);
  EXPECT_TRUE(testing::anyLineContains(testing::splitLines(testing::readTextFile(run.errPath)),
                                       "TRACE: parent gone with --stop-with-parent"));
}

}  // namespace
}  // namespace tamsel

namespace tamsel {
namespace {

// Without --replay-buffer, "save" is input like any other: its trace line
// and nothing else.
TEST(RecordProtocolTest, SaveWithoutAReplayBufferIsIgnored) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--replay-buffer", "abc"}}) {
    Recording r(kWindowScenario, recordArgs("/tmp/out file.mp4", extra));
    r.waitForStarted();
    r.send("save\n");
    std::this_thread::sleep_for(100ms);
    r.send("stop\n");
    r.end();
    normaliseFrameCounts(r);
    EXPECT_EQ(r.out, kFinishedOut);
    Lines err = finishedErr("TRACE: stdin readable, 5 bytes");
    err.insert(err.begin() + static_cast<long>(kStartErr.size()), "TRACE: stdin readable, 5 bytes");
    EXPECT_EQ(r.err, err);
  }
}

// With it, each save gives one SAVED line naming a new path beside --out
// (taken names skipped), --out is left as it was, "save" and "stop" in one
// chunk save before the end, and DONE names no movie.
TEST(RecordProtocolTest, EachSaveNamesANewMovieAndTheStopNone) {
  testing::TempDir dir;
  const std::string out = dir.file("clip.mp4");
  std::ofstream(out) << "kept";
  std::ofstream(dir.file("clip-replay-1.mp4")) << "earlier";
  Recording r(kWindowScenario, recordArgs(out, {"--replay-buffer", "5"}));
  ASSERT_TRUE(r.waitForStarted());
  std::this_thread::sleep_for(100ms);
  r.send("save\n");
  ASSERT_TRUE(r.waitForPrefix(Stream::kOut, "SAVED ", 20s));
  r.send("save\nstop\n");
  r.end();
  const std::regex saved(R"(^SAVED path=(.*) duration=(\d+\.\d+)$)");
  std::vector<std::string> paths;
  for (const std::string& line : r.out) {
    std::smatch m;
    if (!std::regex_match(line, m, saved)) continue;
    paths.push_back(m[1]);
    const double seconds = std::stod(m[2]);
    EXPECT_GT(seconds, 0);
    EXPECT_LE(seconds, 5);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{dir.file("clip-replay-2.mp4"), dir.file("clip-replay-3.mp4")}));
  ASSERT_EQ(r.out.size(), kStartOut.size() + 3);
  EXPECT_EQ(r.out.back(), "DONE frames=0 path=");
  EXPECT_EQ(r.out[kStartOut.size() - 1], "RECORDING " + out);
  std::ifstream in(out);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "kept");
}


// --segment: each piece but the last is told in a SEGMENT line as it is
// finished, at names beside --out that skip a file of an earlier run; DONE
// counts every piece's frames and names the last piece; --out is left as it
// was.
TEST(RecordProtocolTest, EachFinishedPieceIsToldAndDoneNamesTheLast) {
  testing::TempDir dir;
  const std::string out = dir.file("clip.mp4");
  std::ofstream(out) << "kept";
  std::ofstream(dir.file("clip-1.mp4")) << "earlier";
  Recording r(kWindowScenario, recordArgs(out, {"--segment", "0.1"}));
  ASSERT_TRUE(r.waitForStarted());
  ASSERT_TRUE(r.waitForPrefix(Stream::kOut, "SEGMENT ", 20s));
  r.send("stop\n");
  r.end();
  const std::regex segment(R"(^SEGMENT path=(.*) frames=(\d+)$)");
  std::vector<std::string> paths;
  int64_t frames = 0;
  size_t lines = 0;
  for (const std::string& line : r.out) {
    std::smatch m;
    if (!std::regex_match(line, m, segment)) continue;
    ++lines;
    paths.push_back(m[1]);
    EXPECT_GT(std::stoll(m[2]), 0) << line;
    frames += std::stoll(m[2]);
  }
  ASSERT_GE(paths.size(), 1u);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i], dir.file("clip-" + std::to_string(i + 2) + ".mp4"));
  }
  ASSERT_EQ(r.out.size(), kStartOut.size() + lines + 1);
  EXPECT_EQ(r.out[kStartOut.size() - 1], "RECORDING " + out);
  const std::regex done(R"(^DONE frames=(\d+) path=(.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out.back(), m, done)) << r.out.back();
  EXPECT_GT(std::stoll(m[1]), frames);
  EXPECT_EQ(m[2], dir.file("clip-" + std::to_string(paths.size() + 2) + ".mp4"));
  for (const char* name : {"clip.mp4", "clip-1.mp4"}) {
    std::ifstream in(dir.file(name));
    std::string kept;
    std::getline(in, kept);
    EXPECT_NE(kept, "") << name;
  }
}

// Pieces of a movie kept only in memory are no promise either can keep: one
// ERROR line, nothing recorded, --out untouched. An unreadable length is no
// --segment at all.
TEST(RecordProtocolTest, SegmentWithAReplayBufferIsRefusedAndAnUnreadableOneIgnored) {
  testing::TempDir dir;
  const std::string out = dir.file("clip.mp4");
  std::ofstream(out) << "kept";
  Recording refused(kWindowScenario, recordArgs(out, {"--segment", "5", "--replay-buffer", "5"}));
  refused.end();
  EXPECT_EQ(refused.out, (Lines{"ERROR: --segment and --replay-buffer cannot be combined"}));
  std::ifstream in(out);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "kept");

  Recording r(kWindowScenario, recordArgs("/tmp/out file.mp4", {"--segment", "abc"}));
  ASSERT_TRUE(r.waitForStarted());
  r.send("stop\n");
  r.end();
  normaliseFrameCounts(r);
  EXPECT_EQ(r.out, kFinishedOut);
}

}  // namespace
}  // namespace tamsel
