#include "x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/xtest.h>

extern char** environ;

namespace tamsel::testing {

bool displayIsSet() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

namespace {

// An X server started without -noreset resets when its last client goes, and
// a client that connects during the reset is dropped: "cannot connect to X
// display", in whichever test came next, more often the more loaded the
// machine. Each test runs in a process of its own, so each process first
// waits until the display takes a connection (a reset left by the previous
// process may still be under way) and then holds that connection to its
// end, so that no reset can come between the test's own connections.
class DisplayHeldOpen final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!displayIsSet()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      conn_ = xcb_connect(nullptr, nullptr);
      if (!xcb_connection_has_error(conn_)) return;
      xcb_disconnect(conn_);
      conn_ = nullptr;
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "the X display %s never took a connection\n", std::getenv("DISPLAY"));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void TearDown() override {
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
  }

 private:
  xcb_connection_t* conn_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const kDisplayHeldOpen =
    ::testing::AddGlobalTestEnvironment(new DisplayHeldOpen);

// Helpers of the tests: stdout is read for their announcements, stderr is of
// no interest. An empty display keeps the inherited DISPLAY.
std::unique_ptr<ChildProcess> spawnHelper(const std::vector<std::string>& argv,
                                          const std::string& display, bool quiet) {
  ChildProcess::Options options;
  options.stdinFromDevNull = true;
  options.stderrToDevNull = quiet;
  if (!display.empty()) options.env["DISPLAY"] = display;
  return ChildProcess::spawn(argv, options);
}

}  // namespace

std::unique_ptr<PrivateXServer> PrivateXServer::start(int width, int height) {
  auto server = std::make_unique<PrivateXServer>();
  // -displayfd 1: Xvfb picks a free display and writes its number to stdout
  // once it accepts connections.
  server->process_ = spawnHelper(
      {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
       std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"},
      "", true);
  if (!server->process_) return nullptr;
  auto number = server->process_->readLine(Stream::kOut, std::chrono::seconds(10));
  if (!number || number->empty()) return nullptr;
  server->name_ = ":" + *number;
  return server;
}

PrivateXServer::~PrivateXServer() {
  if (process_) process_->terminate();
}

std::string xrandr(const std::string& display, const std::vector<std::string>& args) {
  ChildProcess::Options options;
  options.stdinFromDevNull = true;
  options.env["DISPLAY"] = display;
  std::vector<std::string> argv{"/usr/bin/xrandr"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = runToEnd(argv, std::chrono::seconds(20), options);
  if (!run) return "xrandr did not run";
  std::string said;
  for (const auto& a : args) said += " " + a;
  if (run->status != ExitStatus::exitCode(0)) return "xrandr" + said + ": " + run->err;
  return "";
}

std::string setMonitors(const std::string& display, const std::vector<MonitorSpec>& monitors) {
  for (size_t i = 0; i < monitors.size(); ++i) {
    const MonitorSpec& m = monitors[i];
    // Sizes in millimetres at about 96 dpi; nothing here reads them. Xvfb's
    // only output is called "screen".
    const std::string geometry = std::to_string(m.width) + "/" + std::to_string(m.width * 254 / 960) +
                                 "x" + std::to_string(m.height) + "/" +
                                 std::to_string(m.height * 254 / 960) + "+" + std::to_string(m.x) +
                                 "+" + std::to_string(m.y);
    const std::string failed = xrandr(display, {"--setmonitor", m.name, geometry, i == 0 ? "screen" : "none"});
    if (!failed.empty()) return failed;
  }
  return "";
}

std::unique_ptr<ChildProcess> startWindowManager(const std::string& display) {
  return spawnHelper({"/usr/bin/openbox", "--sm-disable"}, display, true);
}

void PrivateXServer::kill() {
  process_->terminate(SIGKILL);
  const std::string number = name_.substr(1);
  unlink(("/tmp/.X11-unix/X" + number).c_str());
  unlink(("/tmp/.X" + number + "-lock").c_str());
}

std::unique_ptr<TestWindow> TestWindow::open(const std::vector<std::string>& args,
                                             const std::string& display) {
  std::vector<std::string> argv{TAMSEL_TEST_WINDOW};
  argv.insert(argv.end(), args.begin(), args.end());
  auto w = std::make_unique<TestWindow>();
  w->process_ = spawnHelper(argv, display, false);
  if (!w->process_) return nullptr;
  auto line = w->process_->readLine(Stream::kOut, std::chrono::seconds(10));
  if (!line || line->rfind("WINDOW ", 0) != 0) {
    // Say why, so that a failure in CI can be told apart from a slow start.
    std::fprintf(stderr, "test window did not open: %s\n",
                 w->process_->readToEnd(Stream::kErr, std::chrono::seconds(2)).c_str());
    return nullptr;
  }
  w->id_ = static_cast<uint32_t>(std::stoul(line->substr(7)));
  for (const auto& a : args) {
    if (a != "--cover") continue;
    auto cover = w->process_->readLine(Stream::kOut, std::chrono::seconds(10));
    if (!cover || cover->rfind("COVER ", 0) != 0) return nullptr;
    w->cover_ = static_cast<uint32_t>(std::stoul(cover->substr(6)));
  }
  return w;
}

XClient::XClient(const std::string& display) {
  conn_ = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (!xcb_connection_has_error(conn_)) screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
}

XClient::~XClient() {
  if (conn_) xcb_disconnect(conn_);
}

void XClient::resize(uint32_t window, int width, int height) {
  const uint32_t values[] = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // round trip
}

void XClient::movePointer(int x, int y) {
  xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root,
                      static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
  free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // round trip
}

void XClient::warpPointer(int x, int y) {
  xcb_warp_pointer(conn_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
  free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // round trip
}

uint32_t XClient::openChild(uint32_t parent, int x, int y, int width, int height, uint32_t rgb) {
  const xcb_window_t child = xcb_generate_id(conn_);
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, child, parent, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, &rgb);
  xcb_map_window(conn_, child);
  free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // round trip
  return child;
}

void XClient::setBoxCursor(uint32_t window, int width, int height, uint32_t rgb, int hotX, int hotY) {
  const xcb_pixmap_t bits = xcb_generate_id(conn_);
  xcb_create_pixmap(conn_, 1, bits, screen_->root, static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height));
  const xcb_gcontext_t gc = xcb_generate_id(conn_);
  const uint32_t one = 1;
  xcb_create_gc(conn_, gc, bits, XCB_GC_FOREGROUND, &one);
  const xcb_rectangle_t all = {0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
  xcb_poly_fill_rectangle(conn_, bits, gc, 1, &all);
  // The same bits as source and mask: every pixel opaque, in the foreground.
  auto channel = [](uint32_t c) { return static_cast<uint16_t>((c & 0xff) * 0x101); };
  const xcb_cursor_t cursor = xcb_generate_id(conn_);
  xcb_create_cursor(conn_, cursor, bits, bits, channel(rgb >> 16), channel(rgb >> 8), channel(rgb), 0,
                    0, 0, static_cast<uint16_t>(hotX), static_cast<uint16_t>(hotY));
  xcb_change_window_attributes(conn_, window, XCB_CW_CURSOR, &cursor);
  xcb_free_gc(conn_, gc);
  xcb_free_pixmap(conn_, bits);
  free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // round trip
}

std::pair<int, int> XClient::toRoot(uint32_t window, int x, int y) {
  auto* r = xcb_translate_coordinates_reply(
      conn_,
      xcb_translate_coordinates(conn_, window, screen_->root, static_cast<int16_t>(x),
                                static_cast<int16_t>(y)),
      nullptr);
  std::pair<int, int> at{x, y};
  if (r) at = {r->dst_x, r->dst_y};
  free(r);
  return at;
}

bool XClient::waitForWindowManager(std::chrono::milliseconds timeout) {
  // The client list comes after the manager's mark, once it manages windows.
  const char* name = "_NET_CLIENT_LIST_STACKING";
  auto* a = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
  if (!a) return false;
  const xcb_atom_t atom = a->atom;
  free(a);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto* r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, screen_->root, atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool present = r && r->type == XCB_ATOM_WINDOW;
    free(r);
    if (present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tamsel::testing
