#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/capture_service.h"

namespace tamsel {

struct WaylandCaptureOptions {
  // The compositor to list outputs of; empty means WAYLAND_DISPLAY.
  std::string displayName;
  // Where restore tokens are kept; nothing means they are not kept, and the
  // desktop asks every time.
  std::optional<std::filesystem::path> tokenDirectory;
  // Diagnostic lines (the chooser gave another output than the one asked for).
  std::function<void(std::string_view)> diagnostic;
};

// The capture service of a Wayland desktop: outputs listed through the
// compositor (wl_output and xdg-output), streams through the desktop's
// screen-cast portal and PipeWire. Nothing is contacted until the first
// request.
std::shared_ptr<CaptureService> makeWaylandCaptureService(WaylandCaptureOptions options);

}  // namespace tamsel
