#pragma once

// The Wayland capture stack as a module of its own (wayland_stream.so): the
// screen-cast portal (libportal, GIO) and PipeWire. Listing outputs needs
// only the compositor, so the program opens the module when it records.

#include <memory>

#include "platform/capture_service.h"
#include "backends/wayland/wayland_capture_service.h"

namespace tamsel {

// What the module hands the program that opens it. Built with the program
// from the same sources; it resolves the core's symbols against the program.
struct WaylandStreamModule {
  std::shared_ptr<Stream> (*makeStream)(const WaylandCaptureOptions& options,
                                        std::unique_ptr<wayland::PickedCast> picked, const ContentFilter& filter,
                                        const StreamConfiguration& config,
                                        std::shared_ptr<StreamDelegate> delegate);
  Result<PickedWindow> (*pickWindow)(const WaylandCaptureOptions& options, bool showPointer);
};

inline constexpr const char* kWaylandStreamModuleFile = "wayland_stream.so";
inline constexpr const char* kWaylandStreamModuleSymbol = "tamsel_wayland_stream_module";

}  // namespace tamsel
