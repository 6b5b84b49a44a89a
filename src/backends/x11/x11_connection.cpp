/*
 * Opens an X server connection, owns it until destruction, and runs atom, extension and property
 * lookups over it. Only opening reports an error with text; a later lookup that fails yields
 * XCB_ATOM_NONE, false or no value. A property read takes two steps, and each cookie from the
 * request must be redeemed once for its reply.
 */
#include "backends/x11/x11_connection.h"

#include <cstring>

namespace tamsel::x11 {

Result<std::unique_ptr<Connection>> Connection::open(const std::string& displayName) {
  const char* env = std::getenv("DISPLAY");
  const std::string shown = !displayName.empty() ? displayName : (env ? env : "");
  if (shown.empty()) return Error{"cannot connect to an X display: DISPLAY is not set"};
  int screenIndex = 0;
  xcb_connection_t* c = xcb_connect(shown.c_str(), &screenIndex);
  // xcb_connect returns an object even when it fails, so the error is asked for separately and the
  // object still has to be disconnected.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return Error{"cannot connect to X display '" + shown + "'"};
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The screen number comes from the display name: ":0.1" gives 1, so the iterator steps once. It
  // runs out when the server has fewer screens.
  for (int i = 0; i < screenIndex && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return Error{"X display '" + shown + "' has no screen " + std::to_string(screenIndex)};
  }
  return std::unique_ptr<Connection>(new Connection(c, it.data));
}

Connection::~Connection() { xcb_disconnect(conn_); }

xcb_atom_t Connection::atom(const std::string& name) {
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  auto cookie = xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn_, cookie, nullptr));
  // A failure is not cached, so the next call asks the server again.
  if (!r) return XCB_ATOM_NONE;
  atoms_.emplace(name, r->atom);
  return r->atom;
}

bool Connection::hasExtension(xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(conn_, ext);
  return r && r->present;
}

xcb_get_property_cookie_t Connection::requestProperty(xcb_window_t w, xcb_atom_t prop,
                                                      xcb_atom_t type) {
  // Titles and window lists are small; 16 MiB bounds a hostile property.
  return xcb_get_property(conn_, 0, w, prop, type, 0, 1u << 22);
}

std::optional<std::string> Connection::takeProperty(xcb_get_property_cookie_t cookie,
                                                    xcb_atom_t type, xcb_atom_t* actualType) {
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(conn_, cookie, nullptr));
  // An unset property still gets a reply, with type None; one set but empty yields an empty string
  // instead.
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  if (type != XCB_ATOM_ANY && r->type != type) return std::nullopt;
  if (actualType) *actualType = r->type;
  const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
  // Copied by length, since the reply is freed on return and values such as WM_CLASS contain NUL
  // bytes.
  return std::string(data, static_cast<size_t>(xcb_get_property_value_length(r.get())));
}

std::string errorName(const xcb_generic_error_t* e) {
  if (!e) return "no reply";
  switch (e->error_code) {
    case XCB_WINDOW: return "BadWindow";
    case XCB_DRAWABLE: return "BadDrawable";
    case XCB_MATCH: return "BadMatch";
    case XCB_VALUE: return "BadValue";
    case XCB_ACCESS: return "BadAccess";
    case XCB_ALLOC: return "BadAlloc";
    default: return "X error " + std::to_string(e->error_code);
  }
}

}  // namespace tamsel::x11
