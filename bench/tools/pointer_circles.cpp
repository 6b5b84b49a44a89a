// tamsel_bench_pointer: moves the pointer in circles through XTest, as a
// mouse would, for the benchmark of a still screen with a moving pointer.
//
//   tamsel_bench_pointer [--radius PIXELS] [--rate HZ] [--period SECONDS]
//
// The circle is centred on the screen; the pointer goes round once a period
// (default 2 s), moved `rate` times a second (default 60, a common mouse
// report rate after the desktop's smoothing). "READY" is printed after the
// first move. Ends on SIGTERM or SIGINT.

#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
  double radius = 200, rate = 60, period = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const double v = std::strtod(argv[i + 1], nullptr);
    if (a == "--radius") radius = v;
    else if (a == "--rate") rate = v;
    else if (a == "--period") period = v;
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
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, s->root,
                        static_cast<int16_t>(std::lround(cx + radius * std::cos(angle))),
                        static_cast<int16_t>(std::lround(cy + radius * std::sin(angle))), 0);
    xcb_flush(c);
    if (!ready) {
      std::printf("READY\n");
      std::fflush(stdout);
      ready = true;
    }
  }
  xcb_disconnect(c);
  return 0;
}
