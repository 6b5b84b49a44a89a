#pragma once

// Private to the X11 backend: what the X server shows, in the capture
// service's terms.

#include <vector>

#include "platform/capture_service.h"
#include "backends/x11/x11_connection.h"

namespace tamsel::x11 {

// One display per RandR monitor, in the server's order; the whole screen as
// one display when the server has no monitors to report.
std::vector<Display> listDisplays(Connection& c);

// The viewable top-level application windows, front to back.
std::vector<Window> listWindows(Connection& c);

}  // namespace tamsel::x11
