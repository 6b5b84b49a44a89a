#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/sound_server.h"

namespace tamsel::pulse {

// Sound through libpulse: PulseAudio itself, or PipeWire's PulseAudio
// service (pipewire-pulse), which Debian's GNOME runs. The server converts
// every device to 32-bit float stereo at 48 kHz. Each block's time is the
// moment its first sample was played (an output's monitor) or heard (an
// input), from the server's latency measure: a monitor's data precedes its
// playing by the output's latency, which the server reports as a negative
// latency. Lost devices and a lost server are reconnected every half
// second; meanwhile nothing is delivered, and the track is silent.
std::shared_ptr<SoundServer> makePulseSoundServer(std::function<void(std::string_view)> diagnostic);

}  // namespace tamsel::pulse
