#pragma once

#include <memory>

#include "platform/capture_service.h"
#include "platform/sound_server.h"

namespace tamsel {

// A capture service whose streams also deliver sound, when their
// configuration asks for it: the screen capture of `screens` and a capture
// of `sound`, started and stopped as one stream. Sound starts before the
// picture (so the movie's first frame finds it flowing) and stops before it.
// Sound samples go to the outputs registered for Audio and Microphone, on
// their queues, on the frames' clock.
std::shared_ptr<CaptureService> withSound(std::shared_ptr<CaptureService> screens,
                                          std::shared_ptr<SoundServer> sound);

}  // namespace tamsel
