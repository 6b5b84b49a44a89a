// Sound in the movie against a real sound server: scripts/test starts one of
// its own (Debian's pulseaudio daemon for one run, PipeWire with WirePlumber
// and pipewire-pulse for another, each with a null sink) and names it in
// PULSE_SERVER, TAMSEL_SOUND_SERVER and TAMSEL_SOUND_SINK. A window flips
// black and white at the instant a click is played (tamsel_flash_click);
// the movie's clicks and flips are found by decoding and compared. The
// bounds catch a wrong clock or a lost latency (tens of ms); the finer
// figures are the benchmark's.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "child_process.h"
#include "movie_probe.h"
#include "sound_probe.h"
#include "../backend/x_server.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Lines;
using testing::RecorderRun;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class SoundE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
    if (env("TAMSEL_SOUND_SERVER").empty() || env("PULSE_SERVER").empty()) {
      GTEST_SKIP() << "no sound server named: scripts/test starts one (TAMSEL_SOUND_SERVER, PULSE_SERVER)";
    }
    display_ = e2e::firstDisplayId();
    ASSERT_FALSE(display_.empty());
  }

  // Records the top-left corner, where tamsel_flash_click's window goes.
  std::vector<std::string> recordArgs(const std::string& out, const std::string& audio) const {
    return {"record", "--display", display_, "--crop", "0,0,160,120", "--out", out, "--audio", audio};
  }

  std::unique_ptr<ChildProcess> flashClick(int count, int intervalMs,
                                          const ChildProcess::Options& options = ChildProcess::Options{}) {
    auto p = ChildProcess::spawn({TAMSEL_FLASH_CLICK, "--count", std::to_string(count), "--interval-ms",
                                  std::to_string(intervalMs), "--lead-ms", "2000"},
                                 options);
    if (!p) return p;
    auto line = p->readLine(testing::Stream::kOut, 10s);
    EXPECT_TRUE(line && line->rfind("WINDOW ", 0) == 0) << "tamsel_flash_click did not start";
    return p;
  }

  // Waits for tamsel_flash_click to have played all its clicks.
  static void waitForClicks(ChildProcess& clicker, int clicks) {
    bool ended = false;
    for (int i = 0; i < clicks + 3 && !ended; ++i) {
      auto line = clicker.readLine(testing::Stream::kOut, 30s);
      ended = line && *line == "END";
    }
    EXPECT_TRUE(ended) << "tamsel_flash_click did not finish";
  }

  // Once the clicks are played, the recording is stopped and must end as
  // always.
  static void stopAfterClicks(RecorderRun& run, ChildProcess& clicker, int clicks) {
    waitForClicks(clicker, clicks);
    run.send("stop\n");
    run.end();
    ASSERT_FALSE(run.out.empty());
    ASSERT_EQ(run.out.back().rfind("DONE frames=", 0), 0u) << run.out.back();
  }

  // Every click of the movie is heard with its flip, in order. A flip the
  // busy machine drew or captured late is seen late (by 100 ms at times on
  // a loaded 2-core machine); a click placed by a wrong clock or out of
  // order is off by more. Returns each click's offset from its flip.
  static std::vector<double> expectClicksWithFlips(const std::string& path, int clicks) {
    const std::vector<double> flips = e2e::pictureFlips(path);
    const std::vector<double> heard = e2e::soundOnsets(e2e::decodeSound(path));
    EXPECT_EQ(flips.size(), static_cast<size_t>(clicks));
    EXPECT_EQ(heard.size(), static_cast<size_t>(clicks)) << "not every click is in the movie";
    if (flips.size() != static_cast<size_t>(clicks) || heard.size() != static_cast<size_t>(clicks)) return {};
    std::vector<double> offsets;
    for (int i = 0; i < clicks; ++i) {
      offsets.push_back(heard[i] - flips[i]);
      EXPECT_NEAR(offsets.back(), 0.0, 0.25) << "click " << i << " at " << heard[i] << " s, flip at " << flips[i];
    }
    return offsets;
  }

  // The two tracks of a finished movie last as long as each other, within a
  // frame's time.
  static void expectTracksAgree(const std::string& path) {
    const std::vector<double> d = e2e::trackDurations(path);
    ASSERT_EQ(d.size(), 2u) << path;
    EXPECT_NEAR(d[1], d[0], 1.0 / 30) << "video " << d[0] << " s, sound " << d[1] << " s";
  }

  // Runs pactl with `args`; its first line of output.
  static std::string pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/pactl");
    auto done = testing::runToEnd(args, 10s);
    EXPECT_TRUE(done && done->status == testing::ExitStatus::exitCode(0)) << (done ? done->err : "pactl");
    return done ? done->out.substr(0, done->out.find('\n')) : std::string();
  }

  std::string display_;
};

TEST_F(SoundE2ETest, ListNamesTheNullSinksMonitorAndARecordingWithoutAudioLoadsNoSoundLibrary) {
  RecorderRun list(TAMSEL_PROGRAM, {"list", "--audio"});
  list.end();
  const std::string monitor = "audio\t" + env("TAMSEL_SOUND_SINK") + ".monitor\tmonitor\t";
  EXPECT_TRUE(std::any_of(list.out.begin(), list.out.end(),
                          [&](const std::string& l) { return l.rfind(monitor, 0) == 0; }))
      << "no line starting " << monitor;

  // What a recording has mapped, read while it runs: without --audio no
  // sound library, with it the sound module.
  const auto mapsSound = [](RecorderRun& run) {
    const std::string maps = testing::readTextFile("/proc/" + std::to_string(run.child().pid()) + "/maps");
    return maps.find("libpulse") != std::string::npos || maps.find("pulse_sound.so") != std::string::npos;
  };
  const std::string path = e2e::tempPath("no sound.mp4");
  RecorderRun plain(TAMSEL_PROGRAM, {"record", "--display", display_, "--out", path});
  ASSERT_TRUE(plain.waitForStarted());
  EXPECT_FALSE(mapsSound(plain));
  std::this_thread::sleep_for(1s);
  plain.send("stop\n");
  plain.end();
  RecorderRun withSound(TAMSEL_PROGRAM, recordArgs(e2e::tempPath("sound.mp4"), "system"));
  ASSERT_TRUE(withSound.waitForStarted());
  EXPECT_TRUE(mapsSound(withSound));
  withSound.send("stop\n");
  withSound.end();
  EXPECT_EQ(e2e::trackDurations(path).size(), 1u);
}

TEST_F(SoundE2ETest, EveryClickIsHeardWithItsFlipInOrder) {
  const std::string path = e2e::tempPath("clicks.mp4");
  RecorderRun run(TAMSEL_PROGRAM, recordArgs(path, "system"));
  ASSERT_TRUE(run.waitForStarted());
  const int clicks = 12;
  auto clicker = flashClick(clicks, 700);
  ASSERT_TRUE(clicker);
  ASSERT_NO_FATAL_FAILURE(stopAfterClicks(run, *clicker, clicks));

  // The median catches a lost latency.
  std::vector<double> offsets = expectClicksWithFlips(path, clicks);
  ASSERT_EQ(offsets.size(), static_cast<size_t>(clicks));
  std::nth_element(offsets.begin(), offsets.begin() + clicks / 2, offsets.end());
  EXPECT_NEAR(offsets[clicks / 2], 0.0, 0.035) << "median offset of the clicks from their flips";
  expectTracksAgree(path);
}

TEST_F(SoundE2ETest, RefusalsComeBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    std::string audio;
    std::map<std::string, std::optional<std::string>> env;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a device that does not exist", "system,no_such_device", {}, "ERROR: no sound device named no_such_device"},
      {"no sound server", "system", {{"PULSE_SERVER", "unix:/nonexistent/native"}}, "ERROR: no sound server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = e2e::tempPath("refused.mp4");
    std::ofstream(path, std::ios::trunc) << "an older movie";
    RecorderRun run(TAMSEL_PROGRAM, recordArgs(path, c.audio), {.env = c.env});
    run.end();
    ASSERT_EQ(run.out.size(), 1u);
    EXPECT_EQ(run.out[0].rfind(c.line, 0), 0u) << run.out[0];
    EXPECT_EQ(testing::readTextFile(path), "an older movie");
  }
}

TEST_F(SoundE2ETest, EveryWayOfStoppingLeavesAMovieWhoseTwoTracksPlay) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::function<void(RecorderRun&)> stop;
  };
  const std::vector<Case> cases = {
      {"stdin", {}, [](RecorderRun& r) { r.send("stop\n"); }},
      {"SIGINT", {}, [](RecorderRun& r) { r.signal(SIGINT); }},
      {"SIGTERM", {}, [](RecorderRun& r) { r.signal(SIGTERM); }},
      {"duration", {"--duration", "2.5"}, [](RecorderRun&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = e2e::tempPath("stopped.mp4");
    std::vector<std::string> args = recordArgs(path, "system");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RecorderRun run(TAMSEL_PROGRAM, args);
    ASSERT_TRUE(run.waitForStarted());
    std::this_thread::sleep_for(2500ms);
    c.stop(run);
    run.end();
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back().rfind("DONE frames=", 0), 0u) << run.out.back();
    e2e::expectPlayable(run, path);
    expectTracksAgree(path);
  }

  // Killed: the growing movie already holds both tracks, and its sound plays.
  const std::string path = e2e::tempPath("killed.mp4");
  RecorderRun run(TAMSEL_PROGRAM, recordArgs(path, "system"));
  ASSERT_TRUE(run.waitForStarted());
  auto clicker = flashClick(3, 1000);
  ASSERT_TRUE(clicker);
  // The clicks come 2, 3 and 4 s in; the growing movie holds what is a
  // second or two older than the kill.
  std::this_thread::sleep_for(7000ms);
  run.signal(SIGKILL);
  run.child().wait(10s);
  EXPECT_EQ(e2e::trackDurations(path).size(), 2u);
  EXPECT_GE(e2e::soundOnsets(e2e::decodeSound(path)).size(), 1u) << "no click in the killed movie's sound";
}

// --audio-tracks separate: the default output and a second output's monitor
// each on a track of its own, named by its source; each output's clicks
// (played one after the other, two to each) with their flips on its own
// track and not on the other. Killed after the clicks, the growing movie
// holds all three tracks, each as long as the picture, and plays in
// GStreamer.
TEST_F(SoundE2ETest, SeparateTracksHoldEachSourcesClicksWithTheirFlipsAlsoWhenKilled) {
  const std::string module = pactl({"load-module", "module-null-sink", "sink_name=tamsel_second"});
  ASSERT_FALSE(module.empty());
  struct Restore {
    std::function<void()> undo;
    ~Restore() { undo(); }
  } restore{[&] { pactl({"unload-module", module}); }};

  const std::string path = e2e::tempPath("tracks.mp4");
  std::vector<std::string> args = recordArgs(path, "system,tamsel_second.monitor");
  args.insert(args.end(), {"--audio-tracks", "separate"});
  RecorderRun run(TAMSEL_PROGRAM, args);
  ASSERT_TRUE(run.waitForStarted());
  const int clicks = 2;  // even: the window ends black, as it began
  for (const char* sink : {"", "tamsel_second"}) {
    ChildProcess::Options options;
    if (*sink != '\0') options.env["PULSE_SINK"] = sink;
    auto clicker = flashClick(clicks, 500, options);
    ASSERT_TRUE(clicker);
    waitForClicks(*clicker, clicks);
  }
  // What the growing movie holds is at most a second or two older.
  std::this_thread::sleep_for(2500ms);
  run.signal(SIGKILL);
  run.child().wait(10s);

  const std::vector<double> d = e2e::trackDurations(path);
  ASSERT_EQ(d.size(), 3u);
  for (size_t t = 1; t < d.size(); ++t) EXPECT_NEAR(d[t], d[0], 1.0 / 30) << "track " << t;
  auto names = testing::runToEnd({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                  "stream_tags=handler_name", "-of", "csv=p=0", path},
                                 30s);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->out, "system\ntamsel_second.monitor\n");

  const std::vector<double> flips = e2e::pictureFlips(path);
  ASSERT_EQ(flips.size(), static_cast<size_t>(2 * clicks));
  for (int t = 0; t < 2; ++t) {
    const std::vector<double> heard = e2e::soundOnsets(e2e::decodeSound(path, t));
    ASSERT_EQ(heard.size(), static_cast<size_t>(clicks)) << "track " << t << " holds another's clicks or lost its own";
    for (int i = 0; i < clicks; ++i) {
      const double flip = flips[static_cast<size_t>(t * clicks + i)];
      EXPECT_NEAR(heard[i], flip, 0.25) << "track " << t << " click " << i << " at " << heard[i] << " s";
    }
  }
  const auto shown = e2e::gstFrameAt(path, flips[2] + 0.1, 10, 10);
  ASSERT_TRUE(shown);
  EXPECT_NEAR(shown->duration, d[0], 0.1);
}

// A steady tone, playing from before the recording to after it, on a machine
// loaded beyond its cores (two busy loops per core from just before the
// start to the end): the track has it from the first frame, and no hole
// longer than one block (1024 samples, 21 ms) inside it. The sound was lost
// where the stream's data came after the first frame (0.04 to 1 s), and
// where a late-read timing report moved the sound early and the next one
// back (holes of 20 to 200 ms at the start, up to 826 ms at load 30).
TEST_F(SoundE2ETest, AToneOnALoadedMachineIsWholeFromTheFirstFrame) {
  const std::string wav = e2e::tempPath("tone.wav");
  auto made = testing::runToEnd({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "sine=frequency=440:duration=30", "-ac", "2", "-ar", "48000", wav},
                                30s);
  ASSERT_TRUE(made && made->status == testing::ExitStatus::exitCode(0)) << (made ? made->err : "ffmpeg");
  ChildProcess::Options quietly;
  quietly.stdinFromDevNull = true;
  quietly.stderrToDevNull = true;
  auto tone = ChildProcess::spawn({"/usr/bin/paplay", "--device=" + env("TAMSEL_SOUND_SINK"), wav}, quietly);
  ASSERT_TRUE(tone);
  std::this_thread::sleep_for(1000ms);
  std::vector<std::unique_ptr<ChildProcess>> busy;
  for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
    busy.push_back(ChildProcess::spawn({"/bin/sh", "-c", "while :; do :; done"}, quietly));
  }
  const std::string path = e2e::tempPath("tone.mp4");
  std::vector<std::string> args = recordArgs(path, "system");
  args.insert(args.end(), {"--duration", "3"});
  RecorderRun run(TAMSEL_PROGRAM, args);
  run.end();
  busy.clear();
  tone.reset();
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back().rfind("DONE frames=", 0), 0u) << run.out.back();

  const e2e::SoundTrack track = e2e::decodeSound(path);
  ASSERT_GT(track.rate, 0);
  const auto quiet = [&](size_t i) { return std::fabs(track.left[i]) < 1e-3f; };
  size_t first = 0;
  while (first < track.left.size() && quiet(first)) ++first;
  ASSERT_LT(first, track.left.size()) << "no sound in the movie";
  EXPECT_LE(track.start + static_cast<double>(first) / track.rate, 2048.0 / track.rate)
      << "the tone starts " << track.start + static_cast<double>(first) / track.rate << " s into the movie (the first packet at " << track.start << " s)";
  // The last 0.3 s are left out: the player may end first.
  const size_t end = track.left.size() - std::min(track.left.size(), static_cast<size_t>(0.3 * track.rate));
  size_t longest = 0;
  double longestAt = 0;
  for (size_t i = first; i < end;) {
    size_t j = i;
    while (j < track.left.size() && quiet(j)) ++j;
    if (j - i > longest) {
      longest = j - i;
      longestAt = track.start + static_cast<double>(i) / track.rate;
    }
    i = j + 1;
  }
  EXPECT_LE(longest, 1024u) << "a hole of " << longest << " samples at " << longestAt << " s";
}

// A device that goes away mid-recording: the picture goes on, the track goes
// on with silence, one line on standard error says so, and the movie ends as
// always.
TEST_F(SoundE2ETest, AVanishingDeviceLeavesSilenceAndOneTraceLine) {
  auto loaded = testing::runToEnd({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=tamsel_vanish"}, 10s);
  ASSERT_TRUE(loaded && loaded->status == testing::ExitStatus::exitCode(0)) << (loaded ? loaded->err : "pactl");
  const std::string module = loaded->out.substr(0, loaded->out.find('\n'));
  const std::string path = e2e::tempPath("vanished.mp4");
  RecorderRun run(TAMSEL_PROGRAM, recordArgs(path, "tamsel_vanish.monitor"));
  ASSERT_TRUE(run.waitForStarted());
  std::this_thread::sleep_for(1000ms);
  auto unloaded = testing::runToEnd({"/usr/bin/pactl", "unload-module", module}, 10s);
  EXPECT_TRUE(unloaded && unloaded->status == testing::ExitStatus::exitCode(0));
  std::this_thread::sleep_for(1500ms);
  run.send("stop\n");
  run.end();
  EXPECT_EQ(run.out.back().rfind("DONE frames=", 0), 0u) << run.out.back();
  EXPECT_EQ(std::count_if(run.err.begin(), run.err.end(),
                          [](const std::string& l) { return l.rfind("TRACE: sound: ", 0) == 0; }),
            1)
      << [&] {
           std::string all;
           for (const auto& l : run.err) {
             if (l.rfind("TRACE: sound", 0) == 0) all += l + "\n";
           }
           return all;
         }();
  expectTracksAgree(path);
}


// The default output changing mid-recording: --audio system follows it, says
// so once on standard error, and what the new one plays is in the movie with
// its flips, as it would have been from the start.
TEST_F(SoundE2ETest, ANewDefaultOutputIsFollowed) {
  const std::string module = pactl({"load-module", "module-null-sink", "sink_name=tamsel_other"});
  ASSERT_FALSE(module.empty());
  // Put back whatever happens below: the other tests play to the null sink.
  struct Restore {
    std::function<void()> undo;
    ~Restore() { undo(); }
  } restore{[&] {
    pactl({"set-default-sink", env("TAMSEL_SOUND_SINK")});
    pactl({"unload-module", module});
  }};

  const std::string path = e2e::tempPath("followed.mp4");
  RecorderRun run(TAMSEL_PROGRAM, recordArgs(path, "system"));
  ASSERT_TRUE(run.waitForStarted());
  std::this_thread::sleep_for(1000ms);
  pactl({"set-default-sink", "tamsel_other"});
  const int clicks = 4;
  auto clicker = flashClick(clicks, 700);
  ASSERT_TRUE(clicker);
  ASSERT_NO_FATAL_FAILURE(stopAfterClicks(run, *clicker, clicks));

  std::vector<std::string> told;
  std::copy_if(run.err.begin(), run.err.end(), std::back_inserter(told),
               [](const std::string& l) { return l.rfind("TRACE: sound: ", 0) == 0; });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("tamsel_other.monitor"), std::string::npos) << told[0];

  expectClicksWithFlips(path, clicks);
  expectTracksAgree(path);
}


// The sound server going away mid-recording and coming back: the picture
// goes on, the track goes on with silence, standard error says so, and once
// the server is back its sound is in the movie again. The server is a
// private pulseaudio daemon of this test's own, killed and started again on
// the same socket.
TEST_F(SoundE2ETest, ASoundServerThatRestartsLeavesSilenceThenSoundAgain) {
  if (env("TAMSEL_SOUND_SERVER") != "pulseaudio") {
    GTEST_SKIP() << "restarts a pulseaudio daemon of its own; run once, with the pulseaudio server";
  }
  const std::string dir = e2e::tempPath("restarted-server");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string server = "unix:" + dir + "/native";
  ChildProcess::Options onServer;
  onServer.env = {{"PULSE_SERVER", server}, {"XDG_RUNTIME_DIR", dir}, {"HOME", dir}};
  int starts = 0;
  auto startServer = [&] {
    ChildProcess::Options options = onServer;
    options.stderrToDevNull = true;
    // Without a display, so that it does not start a session bus through X
    // (the second daemon found the first one's bus, dead, there).
    options.env["DISPLAY"] = std::nullopt;
    auto daemon = ChildProcess::spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                       "--use-pid-file=no",
                                       "--log-target=file:" + dir + "/pulseaudio-" + std::to_string(++starts) + ".log", "-L",
                                       "module-native-protocol-unix socket=" + dir + "/native auth-anonymous=1",
                                       "-L", "module-null-sink sink_name=tamsel_restarted"},
                                      options);
    for (int i = 0; i < 100; ++i) {
      auto info = testing::runToEnd({"/usr/bin/pactl", "info"}, 5s, onServer);
      if (info && info->status == testing::ExitStatus::exitCode(0)) return daemon;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the private pulseaudio did not come up; see " << dir;
    return std::unique_ptr<ChildProcess>();
  };

  auto daemon = startServer();
  ASSERT_TRUE(daemon);
  const std::string path = e2e::tempPath("server restarted.mp4");
  RecorderRun run(TAMSEL_PROGRAM, recordArgs(path, "system"), RecorderRun::Options{.env = {{"PULSE_SERVER", server}}});
  ASSERT_TRUE(run.waitForStarted());
  std::this_thread::sleep_for(1000ms);
  daemon.reset();  // SIGKILL: gone without a word to its clients
  std::this_thread::sleep_for(1500ms);
  daemon = startServer();
  ASSERT_TRUE(daemon);
  // The recorder looks for the server twice a second.
  std::this_thread::sleep_for(1500ms);

  // An even count: the window ends black, as the screen below it reads.
  const int clicks = 4;
  auto clicker = flashClick(clicks, 700, onServer);
  ASSERT_TRUE(clicker);
  ASSERT_NO_FATAL_FAILURE(stopAfterClicks(run, *clicker, clicks));
  EXPECT_TRUE(std::any_of(run.err.begin(), run.err.end(), [](const std::string& l) {
    return l.rfind("TRACE: sound: ", 0) == 0 && l.find("sound server went away") != std::string::npos;
  })) << "no TRACE line on the lost server";

  expectClicksWithFlips(path, clicks);
  expectTracksAgree(path);
}

}  // namespace
}  // namespace tamsel
