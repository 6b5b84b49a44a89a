#pragma once

// The screen copy of wlroots compositors (sway and its kin) as a module of
// its own (wlroots_capture.so), opened when such a desktop is recorded.

#include <memory>

#include "platform/capture_service.h"
#include "backends/wayland/wayland_capture_service.h"

namespace tamsel {

struct ScreencopyModule {
  // `picked` is always null: the screen copy picks no window.
  std::shared_ptr<Stream> (*makeStream)(const WaylandCaptureOptions& options,
                                        std::unique_ptr<wayland::PickedCast> picked, const ContentFilter& filter,
                                        const StreamConfiguration& config,
                                        std::shared_ptr<StreamDelegate> delegate);
};

inline constexpr const char* kScreencopyModuleFile = "wlroots_capture.so";
inline constexpr const char* kScreencopyModuleSymbol = "tamsel_screencopy_module";

}  // namespace tamsel
