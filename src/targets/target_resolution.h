#pragma once

#include <optional>
#include <string>

#include "cli/args.h"
#include "platform/capture_service.h"

namespace tamsel {

class MainExecutor;

// The one window or display a recording captures, and what later stages need
// to know of it.
struct ResolvedTarget {
  ContentFilter contentFilter;
  Rect targetFrame;
  std::optional<std::string> ownerName;  // windows with an owning application only
};

// Picks the target from the options by fixed precedence: window id, display
// id, window title (with owner), display bounds. On failure, an error saying
// why, printed after "ERROR: ". Pure: no output, no platform call.
Result<ResolvedTarget> chooseTarget(const Args& args, const ShareableContent& content);

// Record mode's first stage: the main-thread step, the content fetch and the
// choice; with --pick-window, before all other ways, the desktop's window
// chooser instead. Prints the error line and returns nothing when no target
// results.
std::optional<ResolvedTarget> resolveTarget(const Args& args, CaptureService& capture,
                                            MainExecutor& mainExecutor);

}  // namespace tamsel
