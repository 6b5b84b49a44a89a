// The program's modules on a virtual X server: the usage opens none and loads
// none of the libraries behind them, list opens only the X11 backend's; a copy
// of the program laid out as installed (bin/ and lib/tamsel_capture/) records
// through them; and a run whose module is missing or is no module ends with
// one ERROR line that says which and why, before anything on disk is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../backend/x_server.h"
#include "loaded_libraries.h"
#include "movie_probe.h"

namespace tamsel::e2e {
namespace {

using testing::Lines;
using testing::RecorderRun;
namespace fs = std::filesystem;

const fs::path kModules = TAMSEL_MODULE_DIR;

TEST(ModulesTest, UsageLoadsNoBackendAndListOnlyTheX11One) {
  if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"list"}}) {
    const bool usage = args.empty();
    SCOPED_TRACE(usage ? "usage" : "list");
    RecorderRun run(TAMSEL_PROGRAM, args, {.env = {{kLoadReportVariable, kLoadReportValue}}});
    run.end();
    ASSERT_FALSE(run.out.empty());
    const LoadedLibraries loaded = loadedLibraries(run.err);
    EXPECT_GT(loaded.count, 0) << "the dynamic linker reported nothing: the check below would see nothing";
    EXPECT_EQ(loaded.recordingOnly, std::vector<std::string>{});
    EXPECT_EQ(loaded.soundOnly, std::vector<std::string>{});
    // The usage text needs no backend at all; listing on X11 opens its module.
    if (usage) {
      EXPECT_EQ(loaded.x11Only, std::vector<std::string>{});
    } else {
      EXPECT_NE(loaded.x11Only, std::vector<std::string>{});
    }
  }
}

class InstalledCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
    prefix_ = fs::path(tempPath("installed copy")).lexically_normal();
    fs::remove_all(prefix_);
    fs::create_directories(prefix_ / "bin");
    fs::create_directories(modules());
    fs::copy_file(TAMSEL_PROGRAM, program());
    for (const char* module : {"x11_capture.so", "ffmpeg_writer.so", "wayland_stream.so"}) {
      fs::copy_file(kModules / module, modules() / module);
    }
    display_ = firstDisplayId();
    ASSERT_FALSE(display_.empty());
  }
  void TearDown() override { fs::remove_all(prefix_); }

  fs::path program() const { return prefix_ / "bin" / "tamsel_capture"; }
  std::string notFound(const std::string& module) const {
    return module + " is in neither " + modules().string() + " nor " +
           (prefix_ / "bin" / "lib" / "tamsel_capture").string();
  }
  fs::path modules() const { return prefix_ / "lib" / "tamsel_capture"; }
  std::string movie() const { return (prefix_ / "movie.mp4").string(); }

  Lines record(RecorderRun::Options options = {}) {
    RecorderRun run(program().string(), {"record", "--display", display_, "--out", movie(), "--duration", "1"},
                    options);
    run.end();
    return run.out;
  }

  // A recording over an older file at --out prints `line` alone and leaves
  // the file as it was.
  void expectRefusedUntouched(const std::string& line) {
    std::ofstream(movie(), std::ios::trunc) << "an older movie";
    EXPECT_EQ(record(), Lines{line});
    std::ifstream kept(movie());
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "an older movie") << "the file at --out was touched";
  }

  fs::path prefix_;
  std::string display_;
};

TEST_F(InstalledCopyTest, RecordsThroughTheModulesBesideIt) {
  const Lines out = record();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().rfind("DONE frames=", 0), 0u) << out.back();
  EXPECT_GE(probe(movie()).frames(), 1);
}

TEST_F(InstalledCopyTest, AMissingOrBrokenWriterEndsTheRecordingWithOneLineAndTouchesNothing) {
  const fs::path writer = modules() / "ffmpeg_writer.so";
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string line;
  };
  const std::string cannot = "ERROR: cannot load the movie writer: ";
  const Row rows[] = {
      {"missing", [&] { fs::remove(writer); }, cannot + notFound("ffmpeg_writer.so")},
      {"not a shared object", [&] { std::ofstream(writer, std::ios::trunc) << "not a module"; },
       cannot + writer.string() + ": file too short"},
      {"another module under its name",
       [&] { fs::copy_file(modules() / "wayland_stream.so", writer, fs::copy_options::overwrite_existing); },
       cannot + writer.string() + " has no tamsel_ffmpeg_writer_module"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    expectRefusedUntouched(row.line);
    // Listing needs no writer.
    RecorderRun list(program().string(), {"list"});
    list.end();
    ASSERT_FALSE(list.out.empty());
    EXPECT_EQ(list.out.front().rfind("display\t", 0), 0u) << list.out.front();
  }
}

TEST_F(InstalledCopyTest, WithoutTheX11ModuleListAndRecordSayWhyAndTouchNothing) {
  fs::remove(modules() / "x11_capture.so");
  const std::string why = "ERROR: cannot load the X11 capture: " + notFound("x11_capture.so");
  expectRefusedUntouched(why);
  RecorderRun list(program().string(), {"list"});
  list.end();
  EXPECT_EQ(list.out, Lines{why});
  // The usage text needs no module.
  RecorderRun usage(program().string(), {});
  usage.end();
  ASSERT_FALSE(usage.out.empty());
  EXPECT_EQ(usage.out.front().rfind("usage", 0), 0u) << usage.out.front();
}

TEST_F(InstalledCopyTest, OnlyAWaylandRecordingNeedsTheWaylandModule) {
  fs::remove(modules() / "wayland_stream.so");
  const Lines x11 = record();
  ASSERT_FALSE(x11.empty());
  EXPECT_EQ(x11.back().rfind("DONE frames=", 0), 0u) << x11.back();
  // Refused before any compositor is asked: none is needed to see it.
  EXPECT_EQ(record({.env = {{"TAMSEL_CAPTURE_BACKEND", "wayland"}}}),
            Lines{"ERROR: cannot load the Wayland capture (portal and PipeWire): " + notFound("wayland_stream.so")});
}

}  // namespace
}  // namespace tamsel::e2e
