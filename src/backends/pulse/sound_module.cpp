#include "backends/pulse/sound_module.h"

#include "backends/pulse/pulse_sound.h"

// The one symbol the program looks up in the module (kPulseSoundModuleSymbol).
extern "C" __attribute__((visibility("default"))) const tamsel::PulseSoundModule tamsel_pulse_sound_module{
    [](std::function<void(std::string_view)> diagnostic) {
      return tamsel::pulse::makePulseSoundServer(std::move(diagnostic));
    }};
