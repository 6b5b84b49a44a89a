// The X11 capture's pointer follower, driven by the test rather than by the
// capture thread. On the way a server without XInput2 makes it go: no motion
// events, the place asked again whenever the poll interval has passed (the
// servers the tests run have XInput2, but the test feeds it none of their
// events).
// And in the capture source's grabs, with the events a move makes still
// unread when the grab comes, as they are when the pointer moves between the
// capture thread's last look at its events and its grab (on a loaded
// machine, for milliseconds).
#include <xcb/xfixes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "backends/x11/x11_capture_source.h"
#include "backends/x11/x11_connection.h"
#include "backends/x11/x11_pointer.h"
#include "x_server.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using testing::TestWindow;
using testing::XClient;
using x11::PointerTracker;

constexpr int kWidth = 200, kHeight = 150;
constexpr uint32_t kGreen = 0xff00ff00, kRed = 0xffff0000;
// As pixels of a captured frame, whose fourth byte the server leaves undefined.
constexpr uint32_t kRgbGreen = 0x00ff00, kRgbRed = 0xff0000, kRgbBlue = 0x0000ff;

class X11PointerPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::displayIsSet()) << testing::kNoDisplayMessage;
    auto opened = x11::Connection::open();
    ASSERT_TRUE(opened.ok()) << opened.error().description;
    c_ = std::move(opened.value());
    // The follower expects XFixes announced, as the capture does first.
    x11::Reply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
        c_->get(), xcb_xfixes_query_version(c_->get(), XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr));
    ASSERT_TRUE(version);
    window_ = TestWindow::open({"--color", "00ff00", "--size", "200x150", "--pos", "120,90"});
    ASSERT_TRUE(window_);
    ASSERT_TRUE(x_.ok());
    // A 10 x 8 red box whose hotspot is 3,2 of it.
    x_.setBoxCursor(window_->id(), 10, 8, 0xff0000, 3, 2);
    x_.movePointer(0, 0);
  }

  // The follower's idea of the place, once a poll is due: no event of the
  // server says that the pointer moved.
  static PixelBox polledBox(PointerTracker& tracker, std::vector<uint32_t>& pixels) {
    const auto deadline = PointerTracker::Clock::now() + 5s;
    while (!tracker.stale() && PointerTracker::Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    tracker.readPlace(false);
    tracker.takeShape(kWidth, kHeight);
    std::fill(pixels.begin(), pixels.end(), kGreen);
    tracker.draw(Image{reinterpret_cast<uint8_t*>(pixels.data()), kWidth, kHeight, kWidth * 4});
    return tracker.drawnBox();
  }

  std::unique_ptr<x11::Connection> c_;
  std::unique_ptr<TestWindow> window_;
  XClient x_;
};

// A frame of the window, and one of the screen cut to the window's place:
// the same pointer in both, followed from move to move by polls alone.
TEST_F(X11PointerPollTest, WithoutMotionEventsEachPollFindsWhereThePointerWent) {
  const auto [windowX, windowY] = x_.toRoot(window_->id(), 0, 0);
  PointerTracker ofWindow(*c_, window_->id(), 0, 0, 20ms);
  PointerTracker ofScreen(*c_, c_->root(), windowX, windowY, 20ms);
  std::vector<uint32_t> pixels(static_cast<size_t>(kWidth) * kHeight);

  struct Case {
    const char* name;
    int x, y;  // in the window
    PixelBox expected;
  };
  const Case cases[] = {
      {"inside", 50, 40, {47, 38, 10, 8}},
      {"another place", 120, 100, {117, 98, 10, 8}},
      {"across the right and bottom edges", 196, 147, {193, 145, 7, 5}},
      {"away from the window", -40, 60, {}},
      {"back inside", 10, 10, {7, 8, 10, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [rootX, rootY] = x_.toRoot(window_->id(), c.x, c.y);
    x_.movePointer(rootX, rootY);
    for (PointerTracker* tracker : {&ofWindow, &ofScreen}) {
      SCOPED_TRACE(tracker == &ofWindow ? "of the window" : "of the screen");
      const PixelBox box = polledBox(*tracker, pixels);
      EXPECT_EQ(box, c.expected) << box.x << "," << box.y << " " << box.width << "x" << box.height;
      if (box.empty()) continue;
      EXPECT_EQ(pixels[static_cast<size_t>(box.y) * kWidth + box.x], kRed);
      if (box.x > 0) {
        EXPECT_EQ(pixels[static_cast<size_t>(box.y) * kWidth + box.x - 1], kGreen);
      }
    }
  }
}

struct Box {
  int x, y, width, height;
  uint32_t colour;
};

class X11PointerGrabTest : public X11PointerPollTest {
 protected:
  // Exactly the box in its colour, the window's colour elsewhere; else what
  // the frame shows instead.
  std::string mismatch(const Box& box) const {
    const auto& b = *frame_.buffer;
    int x0 = kWidth, y0 = kHeight, x1 = -1, y1 = -1;
    uint32_t seen = 0;
    bool exact = true;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, b.data() + static_cast<size_t>(y) * b.bytesPerRow() + x * 4, 4);
        pixel &= 0xffffff;
        const bool inside = x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
        if (pixel != (inside ? box.colour : kRgbGreen)) exact = false;
        if (pixel == kRgbGreen) continue;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        seen = pixel;
      }
    }
    if (exact) return "";
    std::ostringstream os;
    os << "pixels off the window's colour in " << x0 << "," << y0 << " to " << x1 << "," << y1
       << ", e.g. " << std::hex << seen;
    return os.str();
  }

  bool grab() {
    ChangedArea changed;
    return source_->grab(frame_, changed);
  }
  // What the capture thread does between grabs: takes in every event come.
  void takeEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_->get())) {
      source_->handle(event);
      std::free(event);
    }
  }

  std::unique_ptr<x11::CaptureSource> source_;
  x11::AttachedBuffer frame_;
};

// The server changes the shape as the pointer enters a window with another
// one and says so ahead of its answer with the new place: the frame that
// shows the pointer at a new place shows the shape that belongs there, the
// way in and out, for a pointer moved as by a mouse and one warped.
TEST_F(X11PointerGrabTest, AFrameAtANewPlaceShowsTheShapeThatBelongsThere) {
  // A red box over the window, a tall blue one over a child of the same
  // colour in its right half.
  x_.setBoxCursor(window_->id(), 10, 8, kRgbRed, 0, 0);
  const uint32_t child = x_.openChild(window_->id(), 100, 0, 100, 150, kRgbGreen);
  x_.setBoxCursor(child, 6, 20, kRgbBlue, 0, 0);
  auto [rootX, rootY] = x_.toRoot(window_->id(), 30, 40);
  x_.movePointer(rootX, rootY);

  Window target;
  target.windowID = window_->id();
  auto opened = x11::CaptureSource::open(*c_, ContentFilter::desktopIndependentWindow(target), 20ms);
  ASSERT_TRUE(opened.ok()) << opened.error().description;
  source_ = std::move(opened.value());
  auto attached = x11::attachNewBuffer(*c_, kWidth, kHeight);
  ASSERT_TRUE(attached.ok()) << attached.error().description;
  frame_ = std::move(attached.value());

  struct Case {
    const char* name;
    bool warp;
    int x, y;
    Box expected;
  };
  const Case cases[] = {
      {"moved into the child", false, 140, 60, Box{140, 60, 6, 20, kRgbBlue}},
      {"moved back out", false, 40, 70, Box{40, 70, 10, 8, kRgbRed}},
      {"warped into the child", true, 160, 30, Box{160, 30, 6, 20, kRgbBlue}},
      {"warped back out", true, 20, 100, Box{20, 100, 10, 8, kRgbRed}},
  };
  Box before{30, 40, 10, 8, kRgbRed};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    takeEvents();
    ASSERT_TRUE(grab());
    EXPECT_EQ(mismatch(before), "") << "before the move";
    std::tie(rootX, rootY) = x_.toRoot(window_->id(), c.x, c.y);
    if (c.warp) {
      x_.warpPointer(rootX, rootY);
    } else {
      x_.movePointer(rootX, rootY);
    }
    ASSERT_TRUE(grab());
    EXPECT_EQ(mismatch(c.expected), "");
    before = c.expected;
  }
}

}  // namespace
}  // namespace tamsel
