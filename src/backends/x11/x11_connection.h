#pragma once

// Private to the X11 backend: an owned xcb connection and the small helpers
// every part of the backend uses to talk through it.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.h"

namespace tamsel::x11 {

// xcb hands out malloc'ed replies; this owns one.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class Connection {
 public:
  // Connects to `displayName`, or to DISPLAY when it is empty.
  static Result<std::unique_ptr<Connection>> open(const std::string& displayName = "");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return conn_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  // True once the server is gone or the stream of replies broke.
  bool broken() const { return xcb_connection_has_error(conn_) != 0; }

  // Interned once per connection, then served from the cache.
  xcb_atom_t atom(const std::string& name);
  // Whether the server offers the extension (the answer is cached by xcb).
  bool hasExtension(xcb_extension_t* ext);

  // A property's raw bytes, when it is set with the given type (or any type
  // for XCB_ATOM_ANY); `actualType` receives the type it has. The request and
  // the reply are split so that a caller can pipeline many reads.
  xcb_get_property_cookie_t requestProperty(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type);
  std::optional<std::string> takeProperty(xcb_get_property_cookie_t cookie, xcb_atom_t type,
                                          xcb_atom_t* actualType = nullptr);
  std::optional<std::string> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                      xcb_atom_t* actualType = nullptr) {
    return takeProperty(requestProperty(w, prop, type), type, actualType);
  }

 private:
  Connection(xcb_connection_t* c, xcb_screen_t* s) : conn_(c), screen_(s) {}
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
};

// The description of a protocol error, e.g. "BadWindow".
std::string errorName(const xcb_generic_error_t* e);

}  // namespace tamsel::x11
