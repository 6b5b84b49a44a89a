#pragma once

// Private to the Wayland backend: one capture stream of a wlroots output
// through the compositor's screen copy (no portal, no chooser).

#include <memory>

#include "platform/capture_service.h"
#include "backends/wayland/wayland_capture_service.h"

namespace tamsel::wayland {

std::shared_ptr<Stream> makeScreencopyStream(WaylandCaptureOptions options, ContentFilter filter,
                                             StreamConfiguration config, std::shared_ptr<StreamDelegate> delegate);

}  // namespace tamsel::wayland
