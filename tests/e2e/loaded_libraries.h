#pragma once

// What the dynamic linker loaded into a run of the program, read from the
// lines it writes to standard error under LD_DEBUG=files.

#include <string>
#include <vector>

#include "recorder_run.h"

namespace tamsel::e2e {

// The environment that makes the dynamic linker report what it loads.
inline const char* const kLoadReportVariable = "LD_DEBUG";
inline const char* const kLoadReportValue = "files";

struct LoadedLibraries {
  int count = 0;  // objects the dynamic linker mapped
  // Lines naming a library that only a recording may load: the modules, FFmpeg,
  // x264, PipeWire, libportal, GIO.
  std::vector<std::string> recordingOnly;
  // Lines naming a library that only the X11 backend loads: its module, xcb,
  // libyuv. Neither the usage text nor Wayland needs them.
  std::vector<std::string> x11Only;
  // Lines naming what only a run with --audio loads: the sound module and
  // libpulse.
  std::vector<std::string> soundOnly;
};
LoadedLibraries loadedLibraries(const testing::Lines& standardError);

}  // namespace tamsel::e2e
