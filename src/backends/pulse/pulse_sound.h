#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/sound_server.h"

namespace tamsel::pulse {

// Sound through libpulse (PulseAudio, or the pipewire-pulse of Debian's
// GNOME), every device as 32-bit float stereo at 48 kHz. A block's time is
// when its first sample was played (a monitor) or heard (an input). Lost
// devices and a lost server are reconnected every half second; meanwhile the
// track is silent.
std::unique_ptr<SoundServer> makePulseSoundServer(std::function<void(std::string_view)> diagnostic);

}  // namespace tamsel::pulse
