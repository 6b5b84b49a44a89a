#pragma once

// Fixtures for tests that need a real X server: child processes (test
// windows, a private Xvfb, a window manager) and a small xcb client.

#include <sys/types.h>
#include <xcb/xcb.h>

#include "child_process.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamsel::testing {

// The backend suite always runs under a virtual X server; a missing DISPLAY
// is a broken setup, and the tests say so instead of passing quietly.
inline constexpr const char* kNoDisplayMessage =
    "DISPLAY is not set: the backend tests need an X server (scripts/test starts Xvfb; "
    "by hand: Xvfb :57 -screen 0 1280x720x24 -nolisten tcp -noreset & export DISPLAY=:57)";
bool displayIsSet();

// An Xvfb of our own on a free display number, for tests that must change
// the whole server (a window manager, killing the server).
class PrivateXServer {
 public:
  static std::unique_ptr<PrivateXServer> start(int width = 640, int height = 480);
  // Ends the server in order (SIGTERM) unless kill() already did.
  ~PrivateXServer();
  const std::string& name() const { return name_; }
  // SIGKILL: the server vanishes without closing its clients' windows. Its
  // socket and lock file are removed for it.
  void kill();

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string name_;
};

// Runs xrandr with `args` on `display`. Returns an empty string, or what
// went wrong.
std::string xrandr(const std::string& display, const std::vector<std::string>& args);

// A RandR monitor: its name and its frame on the screen.
struct MonitorSpec {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
};

// Divides the screen of `display` into these RandR monitors with `xrandr
// --setmonitor` (Xvfb has one output and one monitor of its own; xcb's
// SetMonitor request is sent with a wrong length by libxcb 1.15). The first
// takes over the screen's output, so that exactly these are listed.
// Returns an empty string, or what went wrong.
std::string setMonitors(const std::string& display, const std::vector<MonitorSpec>& monitors);

// openbox, a light reparenting window manager, on the given display.
std::unique_ptr<ChildProcess> startWindowManager(const std::string& display);

// A tamsel_test_window process; see tests/programs/test_window/main.cpp.
class TestWindow {
 public:
  static std::unique_ptr<TestWindow> open(const std::vector<std::string>& args,
                                          const std::string& display = "");
  uint32_t id() const { return id_; }
  uint32_t coverId() const { return cover_; }
  // Ends the program; its window is destroyed with its connection.
  void close() { process_->terminate(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  uint32_t id_ = 0;
  uint32_t cover_ = 0;
};

// A plain xcb client for the test's own look at the server.
class XClient {
 public:
  explicit XClient(const std::string& display = "");
  ~XClient();
  bool ok() const { return conn_ && !xcb_connection_has_error(conn_); }
  xcb_connection_t* get() const { return conn_; }
  xcb_screen_t* screen() const { return screen_; }
  void resize(uint32_t window, int width, int height);
  // Moves the pointer to (x, y) of the root through XTest, as a mouse would
  // (so that XInput2 reports raw motion), and waits for the server to do it.
  void movePointer(int x, int y);
  // Moves it there as xdotool and other programs do, by WarpPointer, which
  // makes no raw motion; waits for the server to do it.
  void warpPointer(int x, int y);
  // A child of `parent` at (x, y) of it, filled with `rgb`, on screen; it
  // lasts as long as this client.
  uint32_t openChild(uint32_t parent, int x, int y, int width, int height, uint32_t rgb);
  // Gives `window` a pointer that is a solid width x height box of `rgb`
  // with its hotspot at (hotX, hotY) of the box. It lasts as long as this
  // client.
  void setBoxCursor(uint32_t window, int width, int height, uint32_t rgb, int hotX, int hotY);
  // Where (x, y) of `window` is on the root.
  std::pair<int, int> toRoot(uint32_t window, int x, int y);
  // Waits until an EWMH window manager publishes its client list.
  bool waitForWindowManager(std::chrono::milliseconds timeout);

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace tamsel::testing
