// tamsel_flash_click: an X11 window that turns from black to white (or back)
// at the very moment a click is heard from the default sound output, again
// and again: what the sound tests and the benchmark record to measure how
// far the movie's sound is from its picture. xcb and libpulse-simple.
//
// The click is written into a playback stream that runs without a break
// (silence between clicks), so the server's clock paces it; just before the
// click is written the stream's latency says when its first sample will be
// played, and the window flips at that instant, on a thread of its own.
//
// Options (all optional):
//   --interval-ms N  between clicks; default 1000
//   --count N        clicks, then exit; default 60
//   --lead-ms N      silence before the first click; default 2000. The
//                    playback stream's latency is read through libpulse's
//                    interpolation, which is tens of ms off (up to 70
//                    measured) in a stream's first second; clicks that come
//                    sooner are timed that far off.
//   --size WxH       default 160x120, at 0,0
//   --signal PID     no window: at each flip's instant send SIGUSR1 to PID
//                    instead, which flips a picture of its own (the Wayland
//                    stage's source, tamsel_pw_source --flash-on-signal)
//
// Output on stdout, flushed: "WINDOW <id>" once mapped (or "SIGNAL <pid>"),
// "CLICK <n> <t>" for each click with the monotonic time in seconds when it
// was due, "END".

#include <signal.h>
#include <sys/types.h>

#include <pulse/error.h>
#include <pulse/simple.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 240;  // 5 ms

struct Options {
  int intervalMs = 1000;
  int count = 60;
  int leadMs = 2000;
  int width = 160, height = 120;
  pid_t signalPid = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--interval-ms") o.intervalMs = std::atoi(v);
    else if (a == "--count") o.count = std::atoi(v);
    else if (a == "--lead-ms") o.leadMs = std::atoi(v);
    else if (a == "--size") std::sscanf(v, "%dx%d", &o.width, &o.height);
    else if (a == "--signal") o.signalPid = static_cast<pid_t>(std::atol(v));
  }
  return o;
}

double monotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

class Window {
 public:
  Window(int width, int height) {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) {
      std::fprintf(stderr, "tamsel_flash_click: no X display\n");
      std::exit(2);
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    black_ = screen->black_pixel;
    white_ = screen->white_pixel;
    id_ = xcb_generate_id(conn_);
    const uint32_t values[] = {black_, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id_, screen->root, 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, id_);
    sync();
  }
  ~Window() { xcb_disconnect(conn_); }
  uint32_t id() const { return id_; }

  void flip() {
    white_now_ = !white_now_;
    const uint32_t value = white_now_ ? white_ : black_;
    xcb_change_window_attributes(conn_, id_, XCB_CW_BACK_PIXEL, &value);
    xcb_clear_area(conn_, 0, id_, 0, 0, 0, 0);
    sync();
  }

 private:
  // A round trip: the server has drawn what was asked once it answers.
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_ = nullptr;
  uint32_t id_ = 0;
  uint32_t black_ = 0, white_ = 0;
  bool white_now_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::unique_ptr<Window> window;
  if (o.signalPid > 0) {
    std::printf("SIGNAL %ld\n", static_cast<long>(o.signalPid));
  } else {
    window = std::make_unique<Window>(o.width, o.height);
    std::printf("WINDOW %u\n", window->id());
  }
  std::fflush(stdout);
  const auto flip = [&] {
    if (window) window->flip();
    else kill(o.signalPid, SIGUSR1);
  };

  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  // A short queue: the latency asked before each click is then small and
  // its measure exact enough.
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(30000, &spec));
  int error = 0;
  pa_simple* out = pa_simple_new(nullptr, "tamsel_flash_click", PA_STREAM_PLAYBACK, nullptr, "click", &spec,
                                 nullptr, &attr, &error);
  if (out == nullptr) {
    std::fprintf(stderr, "tamsel_flash_click: %s\n", pa_strerror(error));
    return 2;
  }

  // The flips, due at the times the clicks are played.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> due;
  bool done = false;
  std::thread flipper([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return done || !due.empty(); });
      if (due.empty()) return;
      const double at = due.front();
      due.erase(due.begin());
      lock.unlock();
      const double wait = at - monotonicSeconds();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
      flip();
      lock.lock();
    }
  });

  std::vector<float> silence(kBlock * 2, 0.0f);
  std::vector<float> click(kBlock * 2 * 2);  // 10 ms
  for (int i = 0; i < kBlock * 2; ++i) {
    const float v = 0.8f * static_cast<float>(std::sin(2 * M_PI * 2000.0 * i / kRate));
    click[2 * i] = v;
    click[2 * i + 1] = v;
  }
  const double blocksPerClick = o.intervalMs * (kRate / 1000.0) / kBlock;
  const long lead = std::lround(o.leadMs * (kRate / 1000.0) / kBlock);
  long block = 0;
  for (int n = 0; n < o.count; ++n) {
    const long clickAt = lead + std::lround(n * blocksPerClick);
    for (; block < clickAt; ++block) pa_simple_write(out, silence.data(), silence.size() * sizeof(float), &error);
    const pa_usec_t latency = pa_simple_get_latency(out, &error);
    const double at = monotonicSeconds() + latency / 1e6;
    pa_simple_write(out, click.data(), click.size() * sizeof(float), &error);
    block += 2;
    {
      std::lock_guard lock(mu);
      due.push_back(at);
    }
    cv.notify_all();
    std::printf("CLICK %d %.6f\n", n, at);
    std::fflush(stdout);
  }
  // A little silence after the last, so that it is played whole.
  for (int i = 0; i < 40; ++i) pa_simple_write(out, silence.data(), silence.size() * sizeof(float), &error);
  pa_simple_drain(out, &error);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  flipper.join();
  pa_simple_free(out);
  std::printf("END\n");
  std::fflush(stdout);
  return 0;
}
