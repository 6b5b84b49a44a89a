#include "backends/x11/x11_content.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tamsel::x11 {
namespace {

std::vector<xcb_window_t> windowIds(const std::optional<std::string>& bytes) {
  std::vector<xcb_window_t> ids;
  if (!bytes) return ids;
  ids.resize(bytes->size() / sizeof(xcb_window_t));
  std::memcpy(ids.data(), bytes->data(), ids.size() * sizeof(xcb_window_t));
  return ids;
}

// An EWMH window manager marks the root with a check window that names
// itself; a stale mark left by a manager that has exited does not.
bool hasEwmhWindowManager(Connection& c) {
  const xcb_atom_t check = c.atom("_NET_SUPPORTING_WM_CHECK");
  auto onRoot = windowIds(c.property(c.root(), check, XCB_ATOM_WINDOW));
  if (onRoot.empty()) return false;
  auto onSelf = windowIds(c.property(onRoot[0], check, XCB_ATOM_WINDOW));
  return !onSelf.empty() && onSelf[0] == onRoot[0];
}

// WM_NAME is Latin-1 when typed STRING; everything else is passed as it is.
std::string latin1ToUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

struct Candidates {
  std::vector<xcb_window_t> frontToBack;
  bool managed = false;  // listed by a window manager
};

Candidates candidateWindows(Connection& c) {
  Candidates out;
  if (hasEwmhWindowManager(c)) {
    auto ids = windowIds(c.property(c.root(), c.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW));
    if (ids.empty()) ids = windowIds(c.property(c.root(), c.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW));
    if (!ids.empty()) {
      // The stacking list runs bottom to top.
      std::reverse(ids.begin(), ids.end());
      out.frontToBack = std::move(ids);
      out.managed = true;
      return out;
    }
  }
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), c.root()), nullptr));
  if (!tree) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  // Children come bottom to top.
  out.frontToBack.assign(children, children + n);
  std::reverse(out.frontToBack.begin(), out.frontToBack.end());
  return out;
}

}  // namespace

std::vector<Display> listDisplays(Connection& c) {
  std::vector<Display> displays;
  if (c.hasExtension(&xcb_randr_id)) {
    Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
        c.get(), xcb_randr_query_version(c.get(), 1, 5), nullptr));
    // Monitors arrived with RandR 1.5.
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
      Reply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
          c.get(), xcb_randr_get_monitors(c.get(), c.root(), 1), nullptr));
      if (monitors) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
             xcb_randr_monitor_info_next(&it)) {
          const xcb_randr_monitor_info_t* m = it.data;
          Display d;
          // The first output names the monitor for as long as it is plugged
          // in; a monitor made without outputs has only its name.
          d.displayID = xcb_randr_monitor_info_outputs_length(m) > 0
                            ? xcb_randr_monitor_info_outputs(m)[0]
                            : m->name;
          d.width = m->width;
          d.height = m->height;
          d.frame = Rect{static_cast<double>(m->x), static_cast<double>(m->y),
                         static_cast<double>(m->width), static_cast<double>(m->height)};
          displays.push_back(d);
        }
      }
    }
  }
  if (displays.empty()) {
    // The size the connection was opened with is stale once RandR resized
    // the screen; the root's geometry is not.
    const xcb_screen_t* s = c.screen();
    Reply<xcb_get_geometry_reply_t> root(
        xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), s->root), nullptr));
    Display d;
    d.displayID = s->root;
    d.width = root ? root->width : s->width_in_pixels;
    d.height = root ? root->height : s->height_in_pixels;
    d.frame = Rect{0, 0, static_cast<double>(d.width), static_cast<double>(d.height)};
    displays.push_back(d);
  }
  return displays;
}

std::vector<Window> listWindows(Connection& c) {
  const Candidates candidates = candidateWindows(c);
  const xcb_atom_t netWmName = c.atom("_NET_WM_NAME");
  const xcb_atom_t utf8 = c.atom("UTF8_STRING");

  // Every request goes out before the first reply is read: one round trip
  // for the whole list instead of six per window.
  struct Pending {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t netName, name, wmClass;
  };
  std::vector<Pending> pending;
  pending.reserve(candidates.frontToBack.size());
  for (xcb_window_t w : candidates.frontToBack) {
    pending.push_back({xcb_get_window_attributes(c.get(), w), xcb_get_geometry(c.get(), w),
                       xcb_translate_coordinates(c.get(), w, c.root(), 0, 0),
                       c.requestProperty(w, netWmName, utf8),
                       c.requestProperty(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY),
                       c.requestProperty(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)});
  }

  std::vector<Window> windows;
  for (size_t i = 0; i < pending.size(); ++i) {
    const Pending& p = pending[i];
    // Every reply is taken, even for a window that is skipped, so that none
    // is left queued on the connection.
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c.get(), p.attributes, nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c.get(), p.geometry, nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c.get(), p.origin, nullptr));
    auto netName = c.takeProperty(p.netName, utf8);
    xcb_atom_t nameType = XCB_ATOM_NONE;
    auto name = c.takeProperty(p.name, XCB_ATOM_ANY, &nameType);
    auto wmClass = c.takeProperty(p.wmClass, XCB_ATOM_STRING);

    // Gone since the list was read, or not on screen.
    if (!attrs || !geometry || !origin) continue;
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    if (attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    // Without a manager, popups and tooltips would otherwise pass for
    // application windows.
    if (!candidates.managed && attrs->override_redirect) continue;

    Window w;
    w.windowID = candidates.frontToBack[i];
    if (netName) {
      w.title = *netName;
    } else if (name) {
      w.title = nameType == XCB_ATOM_STRING ? latin1ToUtf8(*name) : *name;
    }
    if (wmClass) {
      // "instance\0class\0": the class names the application.
      const size_t split = wmClass->find('\0');
      if (split != std::string::npos && split + 1 < wmClass->size()) {
        std::string cls = wmClass->substr(split + 1);
        if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
        w.owningApplication = RunningApplication{std::move(cls)};
      }
    }
    w.frame = Rect{static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                   static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
    windows.push_back(std::move(w));
  }
  return windows;
}

}  // namespace tamsel::x11
