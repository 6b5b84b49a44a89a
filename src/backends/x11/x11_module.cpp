#include "backends/x11/x11_module.h"

#include "backends/x11/x11_capture_service.h"

// The one symbol the program looks up in the module (kX11CaptureModuleSymbol).
extern "C" __attribute__((visibility("default"))) const tamsel::X11CaptureModule tamsel_x11_capture_module{
    [](const std::string& displayName) { return tamsel::makeX11CaptureService(displayName); }};
