#pragma once

#include "platform/capture_service.h"

namespace tamsel {

// List mode: one tab-separated line per display, then one per window, on
// standard output; or the one failure line. Never fails toward its caller.
void listTargets(CaptureService& capture);

// List mode with --audio: one tab-separated line per sound device, "audio",
// its name, "input" or "monitor", its description; or one ERROR line when
// no sound server answers.
void listAudioDevices(CaptureService& capture);

}  // namespace tamsel
