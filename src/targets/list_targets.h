#pragma once

#include "platform/capture_service.h"

namespace tamsel {

// List mode: one tab-separated line per display, then one per window, on
// standard output; or the one failure line. Never fails toward its caller.
void listTargets(CaptureService& capture);

}  // namespace tamsel
