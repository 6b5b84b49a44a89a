#pragma once

// Private to the Wayland backend: one capture stream, a portal session and
// the PipeWire consumer of the stream it hands over.

#include <memory>

#include "platform/capture_service.h"
#include "backends/wayland/wayland_capture_service.h"

namespace tamsel::wayland {

// Opens a screen cast of one window through the portal's chooser (or a kept
// restore token) and waits for the answer; the stream made next for the
// window takes the cast over.
Result<PickedWindow> pickWindowThroughPortal(const WaylandCaptureOptions& options, bool showPointer);

// One capture stream: a portal session (or the picked window's cast) and the
// PipeWire consumer of the stream it hands over.
std::shared_ptr<Stream> makeWaylandStream(WaylandCaptureOptions options, std::unique_ptr<PickedCast> picked,
                                          ContentFilter filter, StreamConfiguration config,
                                          std::shared_ptr<StreamDelegate> delegate);

}  // namespace tamsel::wayland
