// tamsel_bench_pointer: moves the pointer in circles through XTest, as a
// mouse would, for the benchmark of a still screen with a moving pointer.
//
//   tamsel_bench_pointer [--radius PIXELS] [--rate HZ] [--period SECONDS] [--log PATH]
//                        [--move xtest|warp]
//
// The circle is centred on the screen; the pointer goes round once a period
// (default 2 s), moved `rate` times a second (default 60, a common mouse
// report rate after the desktop's smoothing). "READY" is printed after the
// first move. Ends on SIGTERM or SIGINT.
//
// --move warp moves it as xdotool and other programs do, by WarpPointer (no
// raw motion), instead of as a mouse does, through XTest.
//
// --log writes where the pointer was put and when, for tamsel_bench_pointer_check:
// first "box X0 Y0 X1 Y1", the part of the pointer's picture (XFixes) that
// stands out from the benchmark's paper, in pixels from its hotspot (X1, Y1
// past the last); then "T X Y S" for each move, in CLOCK_MONOTONIC seconds:
// S just before the move was sent, T once the server had answered a request
// sent after it. The server applied the move somewhere between the two; on a
// loaded machine that is milliseconds (the server, or this program, waits
// its turn for a processor), so neither alone is the move's time.

#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace {

volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

// The box of the pointer's picture, from its hotspot, whose pixels over the
// benchmark's paper (bench/content: f4f4f0) differ from it in luma by more
// than a coder's blur: what a movie shows of the pointer. Nothing when the
// server does not tell the picture.
bool writeBox(xcb_connection_t* c, FILE* log) {
  xcb_xfixes_query_version_reply_t* v =
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr);
  std::free(v);
  xcb_xfixes_get_cursor_image_reply_t* r =
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
  if (!r) return false;
  const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r);
  constexpr double kPaperLuma = 0.299 * 0xf4 + 0.587 * 0xf4 + 0.114 * 0xf0;
  int x0 = r->width, y0 = r->height, x1 = -1, y1 = -1;
  for (int y = 0; y < r->height; ++y) {
    for (int x = 0; x < r->width; ++x) {
      const uint32_t p = px[y * r->width + x], a = p >> 24;
      // Premultiplied over the paper.
      const double over = (0.299 * ((p >> 16) & 0xff) + 0.587 * ((p >> 8) & 0xff) + 0.114 * (p & 0xff)) +
                          kPaperLuma * (255 - a) / 255.0;
      if (std::abs(over - kPaperLuma) <= 48) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  }
  if (x1 >= 0) std::fprintf(log, "box %d %d %d %d\n", x0 - r->xhot, y0 - r->yhot, x1 + 1 - r->xhot, y1 + 1 - r->yhot);
  std::free(r);
  return x1 >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  double radius = 200, rate = 60, period = 2;
  const char* logPath = nullptr;
  bool warp = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const double v = std::strtod(argv[i + 1], nullptr);
    if (a == "--radius") radius = v;
    else if (a == "--rate") rate = v;
    else if (a == "--period") period = v;
    else if (a == "--log") logPath = argv[i + 1];
    else if (a == "--move") warp = std::string(argv[i + 1]) == "warp";
  }
  if (!(rate > 0) || !(period > 0)) {
    std::fprintf(stderr, "tamsel_bench_pointer: --rate and --period must be positive\n");
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "tamsel_bench_pointer: cannot connect to the X display\n");
    return 1;
  }
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  FILE* log = logPath ? std::fopen(logPath, "w") : nullptr;
  if (logPath && (!log || !writeBox(c, log))) {
    std::fprintf(stderr, "tamsel_bench_pointer: cannot log to %s or read the pointer's picture\n", logPath);
    return 1;
  }
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  const double cx = s->width_in_pixels / 2.0, cy = s->height_in_pixels / 2.0;
  const auto step = std::chrono::duration<double>(1.0 / rate);
  const auto start = std::chrono::steady_clock::now();
  bool ready = false;
  for (long n = 0; !stopping; ++n) {
    const auto at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(step * n);
    std::this_thread::sleep_until(at);
    const double t = std::chrono::duration<double>(at - start).count();
    const double angle = 2 * M_PI * t / period;
    const auto x = static_cast<int16_t>(std::lround(cx + radius * std::cos(angle)));
    const auto y = static_cast<int16_t>(std::lround(cy + radius * std::sin(angle)));
    timespec sent{};
    clock_gettime(CLOCK_MONOTONIC, &sent);
    if (warp) {
      xcb_warp_pointer(c, XCB_NONE, s->root, 0, 0, 0, 0, x, y);
    } else {
      xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, s->root, x, y, 0);
    }
    // The move has happened once the server answered a request after it.
    if (log) {
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::fprintf(log, "%.6f %d %d %.6f\n", now.tv_sec + now.tv_nsec / 1e9, x, y,
                   sent.tv_sec + sent.tv_nsec / 1e9);
    } else {
      xcb_flush(c);
    }
    if (!ready) {
      std::printf("READY\n");
      std::fflush(stdout);
      ready = true;
    }
  }
  if (log) std::fclose(log);
  xcb_disconnect(c);
  return 0;
}
