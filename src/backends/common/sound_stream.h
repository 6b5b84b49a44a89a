#pragma once

#include <memory>

#include "platform/capture_service.h"
#include "platform/sound_server.h"

namespace tamsel {

// A capture service whose streams also deliver sound when their
// configuration asks for it: the screen capture of `screens` and a capture of
// `sound` as one stream. Sound starts before the picture (so the first frame
// finds it flowing) and stops before it; it goes to the Audio and Microphone
// outputs, on their queues, on the frames' clock.
std::shared_ptr<CaptureService> withSound(std::shared_ptr<CaptureService> screens,
                                          std::unique_ptr<SoundServer> sound);

}  // namespace tamsel
