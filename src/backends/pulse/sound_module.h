#pragma once

// The sound capture as a module of its own (pulse_sound.so): only a run with
// --audio opens it, so that runs without sound load no sound library.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/sound_server.h"

namespace tamsel {

// What the module hands the program that opens it. `diagnostic` takes the
// lines that say what happened to a device (for standard error).
struct PulseSoundModule {
  std::unique_ptr<SoundServer> (*makeSoundServer)(std::function<void(std::string_view)> diagnostic);
};

inline constexpr const char* kPulseSoundModuleFile = "pulse_sound.so";
inline constexpr const char* kPulseSoundModuleSymbol = "tamsel_pulse_sound_module";

}  // namespace tamsel
