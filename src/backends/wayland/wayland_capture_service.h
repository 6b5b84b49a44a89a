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

// Makes the service's streams (the screen-cast portal and PipeWire: the
// module of stream_module.h, or WaylandStream directly where it is linked).
using WaylandStreamMaker =
    std::function<std::shared_ptr<Stream>(const WaylandCaptureOptions&, const ContentFilter&,
                                          const StreamConfiguration&, std::shared_ptr<StreamDelegate>)>;

// The capture service of a Wayland desktop: outputs listed through the
// compositor (wl_output and xdg-output), streams made by `streams`. Nothing
// is contacted until the first request. A service made without `streams`
// (for listing) makes no stream: makeStream gives null.
std::shared_ptr<CaptureService> makeWaylandCaptureService(WaylandCaptureOptions options,
                                                          WaylandStreamMaker streams);

}  // namespace tamsel
