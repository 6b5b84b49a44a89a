/*
 * Exports a constant table of two captureless lambdas, one that makes a stream and one that picks
 * a window. The cast that a pick yields comes back through the first entry, which moves it on, so
 * it has one owner throughout.
 */
#include "backends/wayland/stream_module.h"

#include "backends/wayland/wayland_stream.h"

// The one symbol the program looks up in the module (kWaylandStreamModuleSymbol).
extern "C" __attribute__((visibility("default"))) const tamsel::WaylandStreamModule tamsel_wayland_stream_module{
    [](const tamsel::WaylandCaptureOptions& options, std::unique_ptr<tamsel::wayland::PickedCast> picked,
       const tamsel::ContentFilter& filter, const tamsel::StreamConfiguration& config,
       std::shared_ptr<tamsel::StreamDelegate> delegate) -> std::shared_ptr<tamsel::Stream> {
      return tamsel::wayland::makeWaylandStream(options, std::move(picked), filter, config, std::move(delegate));
    },
    [](const tamsel::WaylandCaptureOptions& options, bool showPointer) {
      return tamsel::wayland::pickWindowThroughPortal(options, showPointer);
    }};
