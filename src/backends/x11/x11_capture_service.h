#pragma once

#include <memory>
#include <string>

#include "platform/capture_service.h"

namespace tamsel {

// The capture service of an X11 desktop, reached through the display that
// DISPLAY names. Nothing touches the X server until the first request: a
// program that never lists or records never needs one, and a missing server
// shows up as an error of that request rather than at start-up.
// `displayName` overrides DISPLAY (tests use it for private servers).
std::shared_ptr<CaptureService> makeX11CaptureService(std::string displayName = "");

}  // namespace tamsel
