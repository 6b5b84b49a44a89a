// The entry routine over the simulated platform under descriptor and memory
// limits: a thread, a descriptor or memory that cannot be had is one ERROR
// line and exit status 0, never an abort, in both modes.
#include <gtest/gtest.h>

#include "resource_limits.h"
#include "temp_dir.h"

namespace tamsel {
namespace {

const std::vector<std::string> kScenario = {"--window", "7",        "40",       "30", "800", "600",
                                            "=Main",    "=Editor", "--frames", "5",  "-1",  "-1"};

std::vector<std::string> withScenario(std::vector<std::string> args) {
  std::vector<std::string> all = kScenario;
  all.push_back("--");
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

TEST(ResourceLimitsTest, EveryShortageIsOneErrorLine) {
  testing::TempDir dir("tamsel_limits_");
  const std::string out = dir.file("limited.mp4");
  const auto limits = testing::resourceLimits();
  if (limits.empty()) GTEST_SKIP() << "no limit this build can run under (see resourceLimits())";
  for (const auto& limit : limits) {
    testing::expectOneErrorOrNormalRun(TAMSEL_SIM_PROGRAM, withScenario({"list"}), limit);
    // Everything the simulated session needs is got before the old file is
    // removed.
    testing::expectOneErrorOrNormalRun(
        TAMSEL_SIM_PROGRAM, withScenario({"record", "--window", "7", "--out", out, "--duration", "0.3"}), limit,
        out, /*oldFileKept=*/true);
  }
}

}  // namespace
}  // namespace tamsel
