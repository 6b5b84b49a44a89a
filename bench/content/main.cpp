// tamsel_bench_content: a full-screen window whose content changes 30 times
// a second, wholly or in part, or never, for the recording benchmarks. xcb
// only; the X server does the drawing (a few requests per frame), so the
// program itself costs
// almost nothing and every recorder sees the same pixels.
//
//   tamsel_bench_content scroll   a page of text-like blocks that scrolls up
//                                 4 rows every 1/30 s, as in a fast scroll:
//                                 every row of the screen moves in every frame
//   tamsel_bench_content partial  the same page, as in a text editor: every
//                                 1/30 s one line of text is rewritten (the
//                                 next line down each time) and a small
//                                 block blinks every half second; the rest
//                                 of the screen stays still
//   tamsel_bench_content idle     the same page, drawn once
//
// The window is override-redirect at 0,0 and as large as the screen. "READY"
// is printed once it is mapped and drawn. Ends on SIGTERM or SIGINT.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kLine = 16;       // height of one line of "text"
constexpr int kScrollStep = 4;  // rows moved per frame
constexpr auto kFrame = std::chrono::microseconds(33333);
constexpr uint32_t kPaper = 0xf4f4f0;

// A fixed sequence, so every run draws the same page.
uint32_t nextRandom() {
  static uint32_t state = 12345;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

void setColor(xcb_connection_t* c, xcb_gcontext_t gc, uint32_t color) {
  xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &color);
}

// One line of "words" (runs of glyph-sized blocks) in one of a few inks, on
// paper, at the top of the rows [line, line + kLine).
void drawLine(xcb_connection_t* c, xcb_drawable_t d, xcb_gcontext_t gc, int width, int line) {
  static const uint32_t inks[] = {0x202020, 0x1f4e9a, 0x8a1c1c, 0x2d6a2d};
  static std::vector<xcb_rectangle_t> glyphs;
  setColor(c, gc, kPaper);
  const xcb_rectangle_t row{0, static_cast<int16_t>(line), static_cast<uint16_t>(width), kLine};
  xcb_poly_fill_rectangle(c, d, gc, 1, &row);
  {
    glyphs.clear();
    int x = 8 + static_cast<int>(nextRandom() % 24);
    const int end = width - 16 - static_cast<int>(nextRandom() % (width / 3));
    while (x < end) {
      const int word = 2 + static_cast<int>(nextRandom() % 9);
      for (int i = 0; i < word && x < end; ++i, x += 8) {
        const int h = 6 + static_cast<int>(nextRandom() % 6);
        glyphs.push_back(xcb_rectangle_t{static_cast<int16_t>(x),
                                         static_cast<int16_t>(line + 13 - h), 6,
                                         static_cast<uint16_t>(h)});
      }
      x += 8;
    }
    setColor(c, gc, inks[nextRandom() % 4]);
    xcb_poly_fill_rectangle(c, d, gc, static_cast<uint32_t>(glyphs.size()), glyphs.data());
  }
}

// Lines of text on paper, filling the drawable.
void drawPage(xcb_connection_t* c, xcb_drawable_t d, xcb_gcontext_t gc, int width, int height) {
  setColor(c, gc, kPaper);
  const xcb_rectangle_t all{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
  xcb_poly_fill_rectangle(c, d, gc, 1, &all);
  for (int line = 0; line + kLine <= height; line += kLine) drawLine(c, d, gc, width, line);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc != 2 || (mode != "scroll" && mode != "partial" && mode != "idle")) {
    std::fprintf(stderr, "usage: tamsel_bench_content scroll|partial|idle\n");
    return 2;
  }
  const bool scrolling = mode == "scroll";
  const bool partial = mode == "partial";
  const bool moving = scrolling || partial;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "tamsel_bench_content: cannot connect to the X display\n");
    return 1;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int width = s->width_in_pixels;
  const int height = s->height_in_pixels;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int sigfd = signalfd(-1, &signals, SFD_CLOEXEC);

  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t values[] = {kPaper, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                    values);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const uint32_t noExposures = 0;
  xcb_create_gc(c, gc, w, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
  // The page that scrolls in, kept off screen and read round and round.
  const xcb_pixmap_t page = xcb_generate_id(c);
  xcb_create_pixmap(c, s->root_depth, page, w, static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height));
  drawPage(c, page, gc, width, height);
  xcb_map_window(c, w);
  xcb_flush(c);

  bool ready = false;
  int pageRow = 0;
  int frame = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY && !ready) {
        ready = true;
        xcb_copy_area(c, page, w, gc, 0, 0, 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height));
        // A round trip: the page is on screen before anyone is told.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::printf("READY\n");
        std::fflush(stdout);
        next = std::chrono::steady_clock::now();
      }
      std::free(e);
    }
    if (xcb_connection_has_error(c)) return 1;
    auto now = std::chrono::steady_clock::now();
    if (ready && moving && now >= next) {
      if (scrolling) {
        xcb_copy_area(c, w, w, gc, 0, kScrollStep, 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height - kScrollStep));
        xcb_copy_area(c, page, w, gc, 0, static_cast<int16_t>(pageRow), 0,
                      static_cast<int16_t>(height - kScrollStep), static_cast<uint16_t>(width),
                      kScrollStep);
        pageRow = (pageRow + kScrollStep) % (height - height % kLine);
      } else {
        const int lines = height / kLine;
        drawLine(c, w, gc, width, (frame % lines) * kLine);
        // The cursor: a 2 x 16 block near the middle, on for 15 frames, off for 15.
        setColor(c, gc, (frame / 15) % 2 ? kPaper : 0x000000);
        const xcb_rectangle_t cursor{static_cast<int16_t>(width / 2),
                                     static_cast<int16_t>(height / 2), 2, kLine};
        xcb_poly_fill_rectangle(c, w, gc, 1, &cursor);
      }
      ++frame;
      xcb_flush(c);
      next += kFrame;
      if (now - next > kFrame * 3) next = now + kFrame;  // fell far behind: no burst
    }
    int timeout = 1000;
    if (ready && moving) {
      now = std::chrono::steady_clock::now();
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(next - now).count();
      timeout = static_cast<int>(std::max<int64_t>(0, (us + 999) / 1000));
    }
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {sigfd, POLLIN, 0}};
    if (poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) break;
  }
  xcb_disconnect(c);
  return 0;
}
