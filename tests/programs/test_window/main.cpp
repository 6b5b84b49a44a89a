// tamsel_test_window: a plain X11 window with known content, for the tests
// and demos of the capture backend. xcb only, no toolkit.
//
// Options (all optional):
//   --title T        window title (_NET_WM_NAME and WM_NAME); default "tamsel test window"
//   --class C        WM_CLASS "tamsel_test_window\0C\0" (the owning application's name)
//   --size WxH       size in pixels; default 320x240
//   --pos X,Y        position of the window on the root; default 100,100
//   --color RRGGBB   fill colour; default 3366cc
//   --quadrants      four colours instead of one: top-left ff0000, top-right
//                    00ff00, bottom-left 0000ff, bottom-right ffffff
//   --animate        repaint 30 times a second, alternating the fill colour
//                    with its inverse (the quadrants rotate instead)
//   --rate N         repaint N times a second instead, on an exact grid of
//                    1/N s (a screen that changes exactly N times a second)
//   --scenes S       with --animate: the fill takes the next of eight distinct
//                    colours every S seconds of frames (a change of scene),
//                    and a dark bar steps across it with each frame, so that
//                    every frame is a different picture
//   --cover          map a second window (magenta ff00ff, override-redirect)
//                    exactly on top of the first
//   --lifetime S     exit after S seconds; default: run until SIGTERM/SIGINT
//
// Output on stdout, each line flushed: "WINDOW <id>" (decimal) once the
// window is mapped, then "COVER <id>" when --cover is given.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct Options {
  std::string title = "tamsel test window";
  std::string appClass;
  int width = 320, height = 240, x = 100, y = 100;
  uint32_t color = 0x3366cc;
  bool quadrants = false, animate = false, cover = false;
  double scenes = 0;
  double rate = 0;  // 0: about 30 a second, each repaint 1/30 s after the last
  double lifetime = -1;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "tamsel_test_window: %s (see the comment at the top of main.cpp)\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--title") o.title = next();
    else if (a == "--class") o.appClass = next();
    else if (a == "--size") { if (std::sscanf(next(), "%dx%d", &o.width, &o.height) != 2) usage("bad --size"); }
    else if (a == "--pos") { if (std::sscanf(next(), "%d,%d", &o.x, &o.y) != 2) usage("bad --pos"); }
    else if (a == "--color") o.color = static_cast<uint32_t>(std::strtoul(next(), nullptr, 16));
    else if (a == "--quadrants") o.quadrants = true;
    else if (a == "--animate") o.animate = true;
    else if (a == "--rate") { o.rate = std::atof(next()); if (!(o.rate > 0)) usage("bad --rate"); }
    else if (a == "--scenes") { o.scenes = std::atof(next()); if (!(o.scenes > 0)) usage("bad --scenes"); }
    else if (a == "--cover") o.cover = true;
    else if (a == "--lifetime") o.lifetime = std::atof(next());
    else usage(("unknown option " + a).c_str());
  }
  if (o.width <= 0 || o.height <= 0) usage("the size must be positive");
  return o;
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

void fill(xcb_connection_t* c, xcb_window_t w, xcb_gcontext_t gc, uint32_t color, int x, int y,
          int width, int height) {
  xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &color);
  const xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
  xcb_poly_fill_rectangle(c, w, gc, 1, &r);
}

void paint(xcb_connection_t* c, xcb_window_t w, xcb_gcontext_t gc, const Options& o, int frame) {
  if (o.quadrants) {
    static const uint32_t colors[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
    const int hw = o.width / 2, hh = o.height / 2;
    const int shift = o.animate ? frame % 4 : 0;
    fill(c, w, gc, colors[shift % 4], 0, 0, hw, hh);
    fill(c, w, gc, colors[(1 + shift) % 4], hw, 0, o.width - hw, hh);
    fill(c, w, gc, colors[(2 + shift) % 4], 0, hh, hw, o.height - hh);
    fill(c, w, gc, colors[(3 + shift) % 4], hw, hh, o.width - hw, o.height - hh);
  } else if (o.scenes > 0) {
    static const uint32_t colors[8] = {0x3366cc, 0xcc9933, 0x33cc66, 0xcc3366,
                                       0x66ccff, 0xffcc66, 0x9966cc, 0xcccccc};
    const int framesPerScene = std::max(1, static_cast<int>(o.scenes * (o.rate > 0 ? o.rate : 30)));
    fill(c, w, gc, colors[(frame / framesPerScene) % 8], 0, 0, o.width, o.height);
    const int bar = std::max(1, o.width / 10);
    fill(c, w, gc, 0x101010, (frame * 4) % (o.width - bar + 1), 0, bar, o.height);
  } else {
    const uint32_t color = o.animate && frame % 2 ? (~o.color & 0xffffff) : o.color;
    fill(c, w, gc, color, 0, 0, o.width, o.height);
  }
  xcb_flush(c);
}

xcb_window_t makeWindow(xcb_connection_t* c, xcb_screen_t* s, const Options& o, uint32_t background,
                        bool overrideRedirect) {
  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t values[] = {background, overrideRedirect ? 1u : 0u,
                             XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, static_cast<int16_t>(o.x),
                    static_cast<int16_t>(o.y), static_cast<uint16_t>(o.width),
                    static_cast<uint16_t>(o.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "tamsel_test_window: cannot connect to the X display\n");
    return 1;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;

  // SIGTERM and SIGINT arrive through a descriptor, so the loop below can
  // end cleanly and the window is destroyed with the connection.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int sigfd = signalfd(-1, &signals, SFD_CLOEXEC);

  const xcb_window_t w = makeWindow(c, s, o, o.quadrants ? 0 : o.color, false);
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, "_NET_WM_NAME"), utf8, 8,
                      static_cast<uint32_t>(o.title.size()), o.title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(o.title.size()), o.title.data());
  if (!o.appClass.empty()) {
    const std::string wmClass = std::string("tamsel_test_window") + '\0' + o.appClass + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(wmClass.size()), wmClass.data());
  }
  // WM_NORMAL_HINTS with USPosition|USSize: a window manager keeps the place
  // and size we ask for.
  uint32_t hints[18] = {};
  hints[0] = 1 | 2;
  hints[1] = static_cast<uint32_t>(o.x);
  hints[2] = static_cast<uint32_t>(o.y);
  hints[3] = static_cast<uint32_t>(o.width);
  hints[4] = static_cast<uint32_t>(o.height);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, w, 0, nullptr);
  xcb_map_window(c, w);
  xcb_flush(c);

  xcb_window_t cover = 0;
  xcb_gcontext_t coverGc = 0;
  bool announced = false;
  int frame = 0;
  const auto started = std::chrono::steady_clock::now();
  auto nextFrame = started;
  auto lastMapRequest = started;
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      const uint8_t type = e->response_type & 0x7f;
      if (type == XCB_EXPOSE) {
        const auto* ex = reinterpret_cast<xcb_expose_event_t*>(e);
        if (ex->window == w && ex->count == 0) paint(c, w, gc, o, frame);
        if (ex->window == cover && ex->count == 0) fill(c, cover, coverGc, 0xff00ff, 0, 0, o.width, o.height);
      } else if (type == XCB_MAP_NOTIFY && !announced &&
                 reinterpret_cast<xcb_map_notify_event_t*>(e)->window == w) {
        announced = true;
        paint(c, w, gc, o, frame);
        std::printf("WINDOW %u\n", w);
        std::fflush(stdout);
        if (o.cover) {
          cover = makeWindow(c, s, o, 0xff00ff, true);
          coverGc = xcb_generate_id(c);
          xcb_create_gc(c, coverGc, cover, 0, nullptr);
          xcb_map_window(c, cover);
          xcb_flush(c);
          std::printf("COVER %u\n", cover);
          std::fflush(stdout);
        }
      }
      std::free(e);
    }
    if (xcb_connection_has_error(c)) break;
    const auto now = std::chrono::steady_clock::now();
    if (o.lifetime >= 0 && now - started >= std::chrono::duration<double>(o.lifetime)) break;
    // A window manager that is still starting up can lose the first map
    // request; asking again is harmless.
    if (!announced && now - lastMapRequest >= std::chrono::seconds(1)) {
      xcb_map_window(c, w);
      lastMapRequest = now;
    }
    if (o.animate && announced && now >= nextFrame) {
      ++frame;
      paint(c, w, gc, o, frame);
      if (o.rate > 0) {
        const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1 / o.rate));
        // On the grid, unless a wake-up came a whole step late.
        nextFrame = now - nextFrame > step ? now + step : nextFrame + step;
      } else {
        nextFrame = now + std::chrono::microseconds(33333);
      }
    }
    xcb_flush(c);
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {sigfd, POLLIN, 0}};
    std::chrono::nanoseconds timeout = std::chrono::milliseconds(o.animate ? 5 : 100);
    if (o.animate && o.rate > 0 && announced) {
      timeout = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(nextFrame - std::chrono::steady_clock::now()),
                         std::chrono::nanoseconds(0));
    }
    const auto ns = timeout.count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (ppoll(fds, 2, &wait, nullptr) > 0 && (fds[1].revents & POLLIN)) break;
  }
  xcb_disconnect(c);
  return 0;
}
