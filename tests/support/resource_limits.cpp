#include "resource_limits.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "recorder_run.h"

namespace tamsel::testing {
namespace {

// Both sanitizers reserve far more address space than any limit below.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The address sanitizer's build also has UndefinedBehaviorSanitizer, whose
// check of an object's type opens a pipe to probe the memory: under a
// descriptor limit it fails and reports a wrong type in our first
// make_shared, before anything of ours runs.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kTypeChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kTypeChecked = true;
#else
constexpr bool kTypeChecked = false;
#endif
#else
constexpr bool kTypeChecked = false;
#endif

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<ResourceLimit> resourceLimits() {
  std::vector<ResourceLimit> limits;
  if (!kTypeChecked) {
    for (int n = 4; n <= 20; ++n) limits.push_back({"descriptors " + std::to_string(n), "ulimit -n " + std::to_string(n)});
  }
  if (!kSanitized) {
    for (int kb : {20000, 60000, 100000, 200000, 300000, 600000}) {
      limits.push_back({"address space " + std::to_string(kb) + " kB", "ulimit -v " + std::to_string(kb)});
    }
  }
  return limits;
}

void expectOneErrorOrNormalRun(const std::string& program, const std::vector<std::string>& args,
                               const ResourceLimit& limit, const std::string& outPath, bool oldFileKept) {
  SCOPED_TRACE(limit.name);
  const bool record = !outPath.empty();
  if (record) std::ofstream(outPath) << "old";
  RecorderRun::Options options = RecorderRun::Options::afterShell(limit.ulimit);
  options.stdinFromDevNull = true;
  RecorderRun run(program, args, options);
  run.end();
  EXPECT_FALSE(anyLineContains(run.err, "terminate called"));

  int errors = 0;
  for (const auto& l : run.out) errors += startsWith(l, "ERROR");
  EXPECT_LE(errors, 1) << ::testing::PrintToString(run.out);
  const std::string done = "DONE frames=" + std::to_string(run.doneFrames(outPath)) + " path=" + outPath;
  if (!record) {
    if (errors == 1) {
      EXPECT_EQ(run.out.size(), 1u) << ::testing::PrintToString(run.out);
    } else {
      EXPECT_FALSE(run.out.empty());
      for (const auto& l : run.out) EXPECT_TRUE(startsWith(l, "display\t") || startsWith(l, "window\t")) << l;
    }
    return;
  }
  const bool started = run.doneFrames(outPath) >= 0;
  if (errors == 0) {
    ASSERT_TRUE(started) << ::testing::PrintToString(run.out);
    EXPECT_EQ(run.out.back(), done);
  } else if (started) {
    // The error came while a movie was made: it is finished all the same.
    EXPECT_EQ(run.out.back(), done);
    EXPECT_EQ(countLines(run.out, done), 1);
  } else {
    // Without a movie, the ERROR line is the last, and no movie was made.
    ASSERT_FALSE(run.out.empty());
    EXPECT_TRUE(startsWith(run.out.back(), "ERROR")) << ::testing::PrintToString(run.out);
    struct stat st;
    const bool exists = ::stat(outPath.c_str(), &st) == 0;
    if (oldFileKept || exists) {
      EXPECT_EQ(readTextFile(outPath), "old");
    }
  }
  for (const auto& l : run.out) {
    EXPECT_TRUE(startsWith(l, "ERROR") || startsWith(l, "DIMENSIONS ") || startsWith(l, "OWNER ") ||
                startsWith(l, "WINDOWFRAME ") || startsWith(l, "RECORDING ") || l == done)
        << l;
  }
}

}  // namespace tamsel::testing
