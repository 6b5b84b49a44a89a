/*
 * Exports a constant function table with one entry, a captureless lambda that converts to a plain
 * function pointer and forwards to makeScreencopyStream, leaving the cast parameter unnamed
 * because that function takes none.
 */
#include "backends/wayland/screencopy_module.h"

#include "backends/wayland/screencopy_stream.h"

// The one symbol the program looks up in the module (kScreencopyModuleSymbol).
extern "C" __attribute__((visibility("default"))) const tamsel::ScreencopyModule tamsel_screencopy_module{
    [](const tamsel::WaylandCaptureOptions& options, std::unique_ptr<tamsel::wayland::PickedCast>,
       const tamsel::ContentFilter& filter, const tamsel::StreamConfiguration& config,
       std::shared_ptr<tamsel::StreamDelegate> delegate) -> std::shared_ptr<tamsel::Stream> {
      return tamsel::wayland::makeScreencopyStream(options, filter, config, std::move(delegate));
    }};
