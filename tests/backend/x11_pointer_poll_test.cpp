// The X11 capture's pointer follower on the way a server without XInput2
// makes it go: no motion events, the place asked again whenever the poll
// interval has passed. The servers the tests run have XInput2, so the
// follower is told to poll only.
#include <xcb/xfixes.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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
    tracker.refresh(kWidth, kHeight);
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
  PointerTracker ofWindow(*c_, window_->id(), 0, 0, 20ms, PointerTracker::Motion::kPollOnly);
  PointerTracker ofScreen(*c_, c_->root(), windowX, windowY, 20ms, PointerTracker::Motion::kPollOnly);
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

}  // namespace
}  // namespace tamsel
