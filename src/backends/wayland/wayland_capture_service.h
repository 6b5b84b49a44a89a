#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/capture_service.h"

namespace tamsel {

namespace wayland {
// A window's screen cast from its pick until a stream takes it over; made,
// taken over and ended inside the stream module (wayland_stream.cpp).
class PickedCast {
 public:
  virtual ~PickedCast() = default;
};
}  // namespace wayland

struct WaylandCaptureOptions {
  // The compositor to list outputs of; empty means WAYLAND_DISPLAY.
  std::string displayName;
  // Where restore tokens are kept; nothing means they are not kept, and the
  // desktop asks every time.
  std::optional<std::filesystem::path> tokenDirectory;
  // Diagnostic lines (the chooser gave another output than the one asked for).
  std::function<void(std::string_view)> diagnostic;
};

// A window picked in the portal's chooser, with its screen cast running.
struct PickedWindow {
  Window window;
  std::unique_ptr<wayland::PickedCast> cast;
};

// Makes the service's streams (the screen-cast portal and PipeWire: the
// module of stream_module.h, or WaylandStream directly where it is linked).
// `picked`: the cast of the window the filter names, when it was picked
// already (pickWindow); the stream takes it over instead of asking the portal
// again.
using WaylandStreamMaker = std::function<std::shared_ptr<Stream>(
    const WaylandCaptureOptions&, std::unique_ptr<wayland::PickedCast> picked, const ContentFilter&,
    const StreamConfiguration&, std::shared_ptr<StreamDelegate>)>;

// Asks the portal for a window through its chooser; blocks until answered.
using WaylandWindowPicker = std::function<Result<PickedWindow>(const WaylandCaptureOptions&, bool showPointer)>;

// The capture service of a Wayland desktop: outputs listed through the
// compositor (wl_output and xdg-output), streams made by `streams`, windows
// picked by `picker`. Nothing is contacted until the first request. A service
// made without `streams` (for listing) makes no stream: makeStream gives
// null; one without `picker` picks no window.
std::shared_ptr<CaptureService> makeWaylandCaptureService(WaylandCaptureOptions options,
                                                          WaylandStreamMaker streams,
                                                          WaylandWindowPicker picker = {});

}  // namespace tamsel
