#pragma once

// The X11 backend as a module of its own (x11_capture.so): xcb with its
// extensions and libyuv are a dozen shared libraries, and mapping them is
// most of what printing the usage costs. `list` and `record` on X11 open the
// module; the usage text and the Wayland backend never do.

#include <memory>
#include <string>

#include "platform/capture_service.h"

namespace tamsel {

// What the module hands the program that opens it. Built with the program
// from the same sources; it resolves the core's symbols against the program.
struct X11CaptureModule {
  // makeX11CaptureService (x11_capture_service.h).
  std::shared_ptr<CaptureService> (*makeCaptureService)(const std::string& displayName);
};

inline constexpr const char* kX11CaptureModuleFile = "x11_capture.so";
inline constexpr const char* kX11CaptureModuleSymbol = "tamsel_x11_capture_module";

}  // namespace tamsel
