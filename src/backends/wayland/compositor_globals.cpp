/*
 * Opens a short-lived connection and lets the registry listener set a flag on offersScreencopy()'s
 * stack during one roundtrip.
 */
#include "backends/wayland/compositor_globals.h"

#include <wayland-client.h>

#include <cstring>

namespace tamsel::wayland {
namespace {

void global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  // The name is the protocol's; its code lives in the screen-copy module.
  if (std::strcmp(interface, "zwlr_screencopy_manager_v1") == 0) *static_cast<bool*>(data) = true;
}
// Empty but needed: libwayland aborts when an event meets a null handler.
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kListener = {global, globalRemove};

}  // namespace

bool offersScreencopy(const std::string& displayName) {
  wl_display* display = wl_display_connect(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) return false;
  bool offered = false;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kListener, &offered);
  // Returns after the initial globals were announced; a failure discards even an offer already
  // seen.
  if (wl_display_roundtrip(display) < 0) offered = false;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return offered;
}

}  // namespace tamsel::wayland
