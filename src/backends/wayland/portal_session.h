#pragma once

// Private to the Wayland backend: one screen-cast session of the desktop's
// portal (org.freedesktop.portal.ScreenCast, through libportal), on a GLib
// thread of its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace tamsel::wayland {

enum class CastSource { Monitor, Window };

// What the portal handed over once the user (or a restore token) chose.
struct CastStart {
  int pipewireFd = -1;  // owned by the receiver
  uint32_t node = 0;
  std::optional<std::pair<int32_t, int32_t>> position;  // logical, monitors only
  int32_t width = 0, height = 0;                         // logical
  std::string restoreToken;                              // empty when none
  // Asked for the pointer and the desktop draws it into the stream's frames.
  bool pointerEmbedded = false;
  // Asked for the pointer, and the desktop sends it as metadata beside the
  // frames instead (it offers no embedded pointer): ours to draw.
  bool pointerMetadata = false;
  // Asked for the pointer: the cursor modes the desktop offers (the portal's
  // AvailableCursorModes: 1 hidden, 2 embedded, 4 metadata); 0 when not asked
  // or not told.
  uint32_t cursorModes = 0;
};

// The portal's cursor modes, as bits.
inline constexpr uint32_t kCursorHidden = 1, kCursorEmbedded = 2, kCursorMetadata = 4;

class PortalSession {
 public:
  // Both run on the portal's thread. `started` is called exactly once;
  // `closed` at most once, after a successful start, when the desktop or the
  // user ends the session.
  using Started = std::function<void(Result<CastStart>)>;
  using Closed = std::function<void()>;

  PortalSession();
  // Closes the session and ends the thread; the callbacks are not called any
  // more. A start still under way (the chooser may be open) is first given a
  // few seconds to be answered, then withdrawn. Never call it on the portal's
  // thread, i.e. from one of the callbacks.
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // Opens a persistent session for one source (restoring from `restoreToken`
  // when given). The pointer is
  // hidden unless `showPointer`; then it is embedded when the desktop offers
  // that, else sent as metadata when it offers that, and hidden otherwise
  // (CastStart says which).
  void start(CastSource source, std::optional<std::string> restoreToken, bool showPointer, Started started,
             Closed closed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsel::wayland
