// tamsel_bench_capture: the product's program with the encoder settings
// chosen on the command line, so the benchmark can compare presets without
// the product growing an option, a variable or a file for them.
//
//   tamsel_bench_capture --defaults
//       prints the writer's defaults: "preset=P crf=C tune=T threads=N"
//   tamsel_bench_capture [--preset P] [--crf C] [--tune T] [--threads N] -- <tamsel_capture arguments>
//       runs the product's entry routine on the Linux platform, with the
//       given settings in place of the defaults

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/linux_platform.h"

int main(int argc, char** argv) {
  tamsel::FfmpegWriterSettings settings;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--defaults") {
      std::printf("preset=%s crf=%d tune=%s threads=%d\n", settings.preset.c_str(), settings.crf,
                  settings.tune.c_str(), settings.threads);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "tamsel_bench_capture: %s needs a value\n", a.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (a == "--preset") {
      settings.preset = value;
    } else if (a == "--crf") {
      settings.crf = std::atoi(value.c_str());
    } else if (a == "--tune") {
      settings.tune = value;
    } else if (a == "--threads") {
      settings.threads = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "tamsel_bench_capture: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::vector<std::string> args{argv[0]};
  args.insert(args.end(), argv + i, argv + argc);
  // The product's platform, with the writer's settings swapped.
  return tamsel::TamselCapture::main(
      args, [&settings](const tamsel::Args& options) { return tamsel::makeLinuxPlatform(options, settings); });
}
