// The real program on the virtual X server under descriptor and memory
// limits: the X connection, the modules, the writer and its threads may each
// be refused; every refusal is one ERROR line and exit status 0, a movie that
// was started is finished, and none is made when the error came first.
#include <gtest/gtest.h>

#include "../backend/x_server.h"
#include "movie_probe.h"
#include "resource_limits.h"
#include "temp_dir.h"

namespace tamsel::e2e {
namespace {

TEST(ResourceLimitsE2eTest, EveryShortageIsOneErrorLine) {
  if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  const std::string display = firstDisplayId();
  ASSERT_FALSE(display.empty());
  testing::TempDir dir("tamsel_limits_x11_");
  const std::string out = dir.file("limited.mp4");
  const auto limits = testing::resourceLimits();
  if (limits.empty()) GTEST_SKIP() << "no limit this build can run under (see resourceLimits())";
  for (const auto& limit : limits) {
    testing::expectOneErrorOrNormalRun(TAMSEL_PROGRAM, {"list"}, limit);
    // A whole second, so that a loaded machine still delivers a first frame
    // before the stop (a run without one rightly prints no DONE).
    testing::expectOneErrorOrNormalRun(TAMSEL_PROGRAM,
                                       {"record", "--display", display, "--out", out, "--duration", "1"},
                                       limit, out);
  }
}

}  // namespace
}  // namespace tamsel::e2e
