/*
 * Takes a one-time snapshot of the compositor's outputs over a connection of its own. Listener
 * callbacks run inside the round trips of listOutputs and write into one state object per output,
 * which is turned into the result at the end. The wl_output events come first and the xdg-output
 * ones later, so logical geometry overwrites the basic kind. Everything bound is released before
 * returning, also when a round trip fails.
 */
#include "backends/wayland/wayland_outputs.h"

#include <wayland-client.h>

#include <cstring>
#include <memory>

// Generated from wayland-protocols into the build tree.
#include <xdg-output-unstable-v1-client-protocol.h>

namespace tamsel::wayland {
namespace {

// What the callbacks gather about one output; its address is their user data, so it must not move
// while the listeners are attached.
struct OutputState {
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  Output info;
  int32_t modeWidth = 0, modeHeight = 0;
  std::string wlName;
  std::string xdgName;
  bool logicalPosition = false, logicalSize = false;
};

struct Registry {
  // Held by pointer, since growing the vector would move plain elements away from under their
  // listeners.
  std::vector<std::unique_ptr<OutputState>> outputs;
  zxdg_output_manager_v1* manager = nullptr;
};

void outputGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
                    const char*, int32_t) {
  auto* s = static_cast<OutputState*>(data);
  s->info.x = x;
  s->info.y = y;
}
void outputMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  auto* s = static_cast<OutputState*>(data);
  // An output may report several modes; only the one flagged current gives the size to fall back
  // on.
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    s->modeWidth = width;
    s->modeHeight = height;
  }
}
// Empty handlers still fill their slots: libwayland aborts when an event arrives for a null one.
void outputDone(void*, wl_output*) {}
void outputScale(void*, wl_output*, int32_t) {}
void outputName(void* data, wl_output*, const char* name) { static_cast<OutputState*>(data)->wlName = name; }
void outputDescription(void*, wl_output*, const char*) {}

const wl_output_listener kOutputListener = {outputGeometry, outputMode, outputDone, outputScale,
                                            outputName, outputDescription};

// Replaces the position from outputGeometry, which came in an earlier round trip.
void xdgPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* s = static_cast<OutputState*>(data);
  s->info.x = x;
  s->info.y = y;
  s->logicalPosition = true;
}
// At scale 2, a 3840x2160 mode typically arrives here as 1920x1080.
void xdgSize(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
  auto* s = static_cast<OutputState*>(data);
  s->info.width = w;
  s->info.height = h;
  s->logicalSize = true;
}
void xdgDone(void*, zxdg_output_v1*) {}
void xdgName(void* data, zxdg_output_v1*, const char* name) { static_cast<OutputState*>(data)->xdgName = name; }
void xdgDescription(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener kXdgListener = {xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* r = static_cast<Registry*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto s = std::make_unique<OutputState>();
    // The version is capped by what the compositor offers, as binding above that is a protocol
    // error, and by 4, the last whose events the listener covers. A compositor offering 2 is bound
    // at 2 and sends no name event, leaving wlName empty.
    s->output = static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min<uint32_t>(version, 4)));
    wl_output_add_listener(s->output, &kOutputListener, s.get());
    r->outputs.push_back(std::move(s));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    r->manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(version, 3)));
  }
}
void globalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {global, globalRemove};

}  // namespace

Result<std::vector<Output>> listOutputs(const std::string& displayName) {
  // libwayland consults the environment only for a null name, so an empty string has to become
  // null.
  wl_display* display = wl_display_connect(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) return Error{"cannot connect to the Wayland compositor"};
  Registry r;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &r);
  // The first round trip announces the globals, the second their outputs'
  // descriptions, the third the xdg-output details asked for after it.
  bool ok = wl_display_roundtrip(display) >= 0 && wl_display_roundtrip(display) >= 0;
  // Waits until all globals are known, because the manager may be announced after the outputs it
  // describes.
  if (ok && r.manager) {
    for (auto& s : r.outputs) {
      s->xdg = zxdg_output_manager_v1_get_xdg_output(r.manager, s->output);
      zxdg_output_v1_add_listener(s->xdg, &kXdgListener, s.get());
    }
    ok = wl_display_roundtrip(display) >= 0;
  }
  std::vector<Output> outputs;
  for (auto& s : r.outputs) {
    // Without a logical size, the current mode's pixel size stands in.
    if (!s->logicalSize) {
      s->info.width = s->modeWidth;
      s->info.height = s->modeHeight;
    }
    // Either protocol may supply the name, depending on the bound versions; wl_output's wins, and
    // with neither the connector is empty.
    s->info.connector = !s->wlName.empty() ? s->wlName : s->xdgName;
    if (s->xdg) zxdg_output_v1_destroy(s->xdg);
    // The release request exists only from version 3 on. For an older binding, just the client's
    // object is destroyed.
    if (wl_output_get_version(s->output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release(s->output);
    } else {
      wl_output_destroy(s->output);
    }
    // Drops outputs with no usable size, such as one that reported neither a current mode nor a
    // logical size.
    if (s->info.width > 0 && s->info.height > 0) outputs.push_back(s->info);
  }
  if (r.manager) zxdg_output_manager_v1_destroy(r.manager);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  // Checked only after the clean-up, so that a lost connection frees its objects too; the partial
  // list is discarded.
  if (!ok) return Error{"the Wayland compositor connection was lost"};
  return outputs;
}

}  // namespace tamsel::wayland
