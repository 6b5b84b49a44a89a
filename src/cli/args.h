#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace tamsel {

// The command line, read forgivingly: unknown elements are skipped, unreadable
// values leave their field absent, at its default or unchanged (see
// parseArgs). A plain value, copied wherever it goes.
struct Args {
  std::string mode;
  std::optional<uint32_t> windowID;
  std::optional<uint32_t> displayID;
  std::string outPath;
  std::optional<Rect> crop;
  int64_t fps = 30;
  std::optional<double> duration;
  std::optional<std::string> windowTitle;
  std::optional<std::string> windowOwner;
  std::optional<Rect> displayBounds;
  bool showCursor = false;  // --show-cursor, a flag without a value
  bool pickWindow = false;  // --pick-window, a flag without a value
};

// argv[0] is the program path and is never looked at; argv[1] is the mode
// word, whatever it holds. Returns nothing only when there is no mode word.
// Never prints, never fails.
std::optional<Args> parseArgs(const std::vector<std::string>& argv);

}  // namespace tamsel
