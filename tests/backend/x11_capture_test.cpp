// The X11 capture service against a real (virtual) X server: what it lists,
// what its streams deliver, and how they end.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "backends/common/frame_pacer.h"
#include "backends/x11/x11_capture_service.h"
#include "posix/monotonic_clock.h"
#include "runtime/dispatch.h"
#include "x_server.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using testing::TestWindow;
using testing::XClient;

// Colours as red, green and blue only: the fourth byte of a captured pixel is
// whatever X leaves there, and the sink drops it.
constexpr uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff,
                   kBlack = 0x000000;
// Masks off the top byte, so that a pixel such as 0x7fff0000 compares equal to kRed.
constexpr uint32_t kRgb = 0x00ffffff;

// Collects what a stream delivers. Keeps the latest frame's pixels and, when
// asked, holds on to every buffer as a slow consumer would.
class FrameSink final : public StreamOutput {
 public:
  // A copy of one frame. `at` does no bounds check, so callers must keep x and y within width and
  // height, and a default Snapshot has no pixels to ask for.
  struct Snapshot {
    int64_t width = 0, height = 0;
    std::vector<uint32_t> pixels;  // tightly packed, the fourth byte cleared
    MediaTime time;
    uint32_t at(int64_t x, int64_t y) const { return pixels[static_cast<size_t>(y * width + x)]; }
  };

  // Called by the stream through the queue it was given, while the test thread reads through the
  // accessors below, so all state is touched under `mu_`. A sample that is not a usable screen
  // frame still raises the count, but leaves the last snapshot and the per-frame lists as they
  // were.
  void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) override {
    std::lock_guard lock(mu_);
    ++count_;
    if (type != StreamOutputType::Screen || !sample.isValid() || !sample.imageBuffer) {
      ++unusable_;
      cv_.notify_all();
      return;
    }
    PixelBuffer& b = *sample.imageBuffer;
    b.lock(kLockReadOnly);
    last_.width = b.width();
    last_.height = b.height();
    last_.pixels.resize(static_cast<size_t>(b.width() * b.height()));
    for (int64_t row = 0; row < b.height(); ++row) {
      uint32_t* to = &last_.pixels[static_cast<size_t>(row * b.width())];
      // Copied row by row because the buffer's stride may be larger than width * 4. The snapshot
      // has no padding, so row `y` starts at y * width there and at y * bytesPerRow in the buffer.
      std::memcpy(to, b.baseAddress() + row * b.bytesPerRow(), static_cast<size_t>(b.width() * 4));
      for (int64_t x = 0; x < b.width(); ++x) to[x] &= kRgb;
    }
    b.unlock(kLockReadOnly);
    last_.time = sample.presentationTime;
    changed_.push_back(sample.changed);
    sizes_.insert({b.width(), b.height()});
    times_.push_back(sample.presentationTime);
    // The addresses serve for telling buffers apart and are not dereferenced. They hold no
    // reference, so noting a buffer here does not keep it from going back to the pool; only
    // `held_` does that.
    buffers_.insert(sample.imageBuffer.get());
    if (hold_) held_.push_back(sample.imageBuffer);
    cv_.notify_all();
  }

  // Counts from the sink's creation, not from this call, so it returns at once when enough samples
  // have already come. To wait for a fresh one, read count() first and ask for one more.
  bool waitFor(int frames, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= frames; });
  }
  // Waits for a frame whose pixels satisfy `pred`.
  template <typename Pred>
  bool waitForFrame(Pred pred, std::chrono::milliseconds timeout) {
    // `pred` runs with `mu_` held and must not call the sink's own methods, which would lock the
    // same mutex again. It sees just the latest frame at each wake-up, so a picture that is
    // quickly replaced can be missed. The check for pixels lets it index the snapshot without
    // testing for an empty one.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ > 0 && !last_.pixels.empty() && pred(last_); });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Returns a copy, so the caller can look at the pixels while newer frames go on replacing
  // `last_`.
  Snapshot last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::set<std::pair<int64_t, int64_t>> sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  std::vector<MediaTime> times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  std::set<const PixelBuffer*> buffers() {
    std::lock_guard lock(mu_);
    return buffers_;
  }
  std::vector<ChangedArea> changed() {
    std::lock_guard lock(mu_);
    return changed_;
  }
  // Turning this on affects frames that arrive afterwards, so a test that wants every buffer held
  // must do it before the stream starts. Turning it off drops all the references at once.
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    if (!on) held_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0, unusable_ = 0;
  Snapshot last_;
  std::set<std::pair<int64_t, int64_t>> sizes_;
  std::vector<MediaTime> times_;
  std::set<const PixelBuffer*> buffers_;
  std::vector<ChangedArea> changed_;
  bool hold_ = false;
  std::vector<PixelBufferRef> held_;
};

// Keeps each error in the order reported instead of just the first, so that a test can prove a
// stream failed exactly once.
class ErrorLog final : public StreamDelegate {
 public:
  void didStopWithError(const Error& error) override {
    std::lock_guard lock(mu_);
    errors_.push_back(error.description);
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return !errors_.empty(); });
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;
};

// Turns a completion-handler call into a blocking one. An empty result means success, which is why
// the tests write EXPECT_FALSE(await(...)) for a call that should work and EXPECT_TRUE for one
// that should be refused.
std::optional<Error> await(const std::function<void(CompletionHandler)>& call) {
  std::promise<std::optional<Error>> done;
  call([&done](std::optional<Error> e) { done.set_value(std::move(e)); });
  // Taking the future after the call is fine even if the handler has already run: the promise's
  // shared state exists from its construction and keeps a value set early.
  auto f = done.get_future();
  if (f.wait_for(10s) != std::future_status::ready) return Error{"completion never called"};
  return f.get();
}

// A window known by its id alone, with the other fields at their defaults. It lets a test build a
// filter without listing the window first, or for an id that has no window.
Window windowWithId(uint32_t id) {
  Window w;
  w.windowID = id;
  return w;
}

// The interval is the inverse of the rate, so 30 fps becomes 1/30 s. The cursor is off by default
// because most tests compare exact pixels, and a pointer resting over the window would change
// them.
StreamConfiguration configFor(int64_t w, int64_t h, int fps = 30, int depth = 6) {
  StreamConfiguration c;
  c.showsCursor = false;
  c.queueDepth = depth;
  c.minimumFrameInterval = MediaTime::make(1, fps);
  c.width = w;
  c.height = h;
  return c;
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs with a null `service_`.
    ASSERT_TRUE(testing::displayIsSet()) << testing::kNoDisplayMessage;
    service_ = makeX11CaptureService(display_);
  }

  // The listed window with this id, waiting for a window manager to list it.
  std::optional<Window> findWindow(uint32_t id) {
    // A hundred tries 20 ms apart, so about two seconds plus the time the listings take. A listing
    // that fails ends the search at once, since waiting is meant for a window that is late, not
    // for a server that cannot be reached.
    for (int i = 0; i < 100; ++i) {
      auto content = service_->getShareableContent(false, true);
      if (!content.ok()) return std::nullopt;
      for (const auto& w : content.value().windows) {
        if (w.windowID == id) return w;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // What a test needs to watch one stream. The sink and the error log exist as soon as the struct
  // does, so they can be handed over while the stream is being made; `stream` stays null until
  // then.
  struct Running {
    std::shared_ptr<Stream> stream;
    std::shared_ptr<FrameSink> sink = std::make_shared<FrameSink>();
    std::shared_ptr<ErrorLog> errors = std::make_shared<ErrorLog>();
  };

  // The output goes in before the start because a stream without one refuses to start. The checks
  // are EXPECT and not ASSERT since gtest's fatal assertions return without a value, which a
  // function returning Running cannot do.
  Running startStream(const ContentFilter& filter, const StreamConfiguration& config) {
    Running r;
    r.stream = service_->makeStream(filter, config, r.errors);
    EXPECT_FALSE(r.stream->addStreamOutput(r.sink, StreamOutputType::Screen, queue_));
    auto err = await([&](CompletionHandler h) { r.stream->startCapture(std::move(h)); });
    EXPECT_FALSE(err) << err->description;
    return r;
  }

  Running startWindowStream(const TestWindow& w, int64_t width, int64_t height, int fps = 30,
                            int depth = 6) {
    // If the window is never listed, the failure is recorded and the stream is still made from the
    // bare id, so the empty optional is not dereferenced.
    auto listed = findWindow(w.id());
    EXPECT_TRUE(listed);
    return startStream(ContentFilter::desktopIndependentWindow(listed.value_or(windowWithId(w.id()))),
                       configFor(width, height, fps, depth));
  }

  std::string display_;
  std::shared_ptr<CaptureService> service_;
  Dispatcher dispatcher_{2};
  std::shared_ptr<SerialQueue> queue_ = dispatcher_.makeSerialQueue();
};

// The title has a dash outside ASCII, so the listing must carry the text through undamaged. The
// size and position are uneven numbers that differ from each other, so swapped fields would show.
TEST_F(X11CaptureTest, ListsTheScreenAndTheTestWindowWithItsFacts) {
  auto w = TestWindow::open({"--title", "Report – draft", "--class", "TamselDemo", "--size",
                             "210x130", "--pos", "33,47"});
  ASSERT_TRUE(w);
  auto bare = TestWindow::open({"--title", "", "--size", "50x50", "--pos", "400,300"});
  ASSERT_TRUE(bare);
  XClient x;
  ASSERT_TRUE(x.ok());

  // Taken after both windows were opened. The stacking check further down uses this same listing,
  // so both positions come from one moment.
  auto content = service_->getShareableContent(false, true);
  ASSERT_TRUE(content.ok()) << content.error().description;
  ASSERT_FALSE(content.value().displays.empty());
  // Xvfb has one monitor covering the screen.
  const Display& d = content.value().displays.front();
  EXPECT_EQ(d.width, x.screen()->width_in_pixels);
  EXPECT_EQ(d.height, x.screen()->height_in_pixels);
  EXPECT_EQ(d.frame.x, 0);
  EXPECT_EQ(d.frame.width, x.screen()->width_in_pixels);
  EXPECT_NE(d.displayID, 0u);

  auto listed = findWindow(w->id());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->title, "Report – draft");
  ASSERT_TRUE(listed->owningApplication);
  EXPECT_EQ(listed->owningApplication->applicationName, "TamselDemo");
  EXPECT_EQ(listed->frame.x, 33);
  EXPECT_EQ(listed->frame.y, 47);
  EXPECT_EQ(listed->frame.width, 210);
  EXPECT_EQ(listed->frame.height, 130);

  auto other = findWindow(bare->id());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->owningApplication) << "no WM_CLASS means no owner";
  EXPECT_EQ(other->title, "");

  // Front to back: the window mapped last is on top.
  const auto& windows = content.value().windows;
  // Gives the place in the front-to-back list as an iterator, so a smaller one is nearer the
  // front: with `bare` at index 0 and `w` at index 1 the comparison holds.
  auto pos = [&](uint32_t id) {
    return std::find_if(windows.begin(), windows.end(), [&](const Window& x) { return x.windowID == id; });
  };
  EXPECT_LT(pos(bare->id()), pos(w->id()));

  // A closed window is no longer listed.
  bare->close();
  auto after = service_->getShareableContent(false, true);
  ASSERT_TRUE(after.ok());
  for (const auto& win : after.value().windows) EXPECT_NE(win.windowID, bare->id());
}

// Making the service, making a stream and adding an output all go through without a server. The
// failure comes out of the first call that needs the connection: the listing in one case,
// startCapture in the other, with the same message.
TEST_F(X11CaptureTest, NoServerIsAnErrorThatNamesTheDisplay) {
  auto service = makeX11CaptureService(":4242");
  auto content = service->getShareableContent(false, true);
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().description, "cannot connect to X display ':4242'");

  auto stream = service->makeStream(ContentFilter::desktopIndependentWindow(windowWithId(1)),
                                    configFor(10, 10), std::make_shared<ErrorLog>());
  ASSERT_FALSE(stream->addStreamOutput(std::make_shared<FrameSink>(), StreamOutputType::Screen, queue_));
  auto err = await([&](CompletionHandler h) { stream->startCapture(std::move(h)); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->description, "cannot connect to X display ':4242'");
  EXPECT_TRUE(await([&](CompletionHandler h) { stream->stopCapture(std::move(h)); }))
      << "stopping a stream that failed to start is an error";
}

// The quadrants of a 200 x 120 window are 100 x 60 each, so (50, 30), (150, 30), (50, 90) and
// (150, 90) are their centres. The two outermost corners are checked as well, because a picture
// shifted by a pixel could still get the centres right.
TEST_F(X11CaptureTest, WindowFramesHaveTheConfiguredSizeAndTheWindowsPixels) {
  auto w = TestWindow::open({"--quadrants", "--size", "200x120", "--pos", "60,60"});
  ASSERT_TRUE(w);
  auto r = startWindowStream(*w, 200, 120);
  // Waits for the colour and not merely for a frame, since the first frame may be taken before the
  // window has painted itself.
  ASSERT_TRUE(r.sink->waitForFrame([](const FrameSink::Snapshot& s) { return s.at(50, 30) == kRed; }, 5s));
  auto f = r.sink->last();
  EXPECT_EQ(f.width, 200);
  EXPECT_EQ(f.height, 120);
  EXPECT_EQ(f.at(50, 30), kRed);
  EXPECT_EQ(f.at(150, 30), kGreen);
  EXPECT_EQ(f.at(50, 90), kBlue);
  EXPECT_EQ(f.at(150, 90), kWhite);
  EXPECT_EQ(f.at(0, 0), kRed);
  EXPECT_EQ(f.at(199, 119), kWhite);

  ASSERT_TRUE(r.sink->waitFor(2, 3s)) << "an idle window still gets a refresh";
  // Presentation times are in nanoseconds, and the refresh must carry a later time than the
  // picture it repeats.
  auto times = r.sink->times();
  for (const auto& t : times) EXPECT_EQ(t.timescale, 1000000000);
  EXPECT_GT(times.back().value, times.front().value);
  EXPECT_FALSE(await([&](CompletionHandler h) { r.stream->stopCapture(std::move(h)); }));
  EXPECT_TRUE(r.errors->errors().empty());
}

// All pixels are compared, not just a sample, so a single one showing the cover would fail the
// test.
TEST_F(X11CaptureTest, ACoveredWindowIsCapturedWithItsOwnContent) {
  auto w = TestWindow::open({"--color", "00ff00", "--size", "160x100", "--pos", "300,200", "--cover"});
  ASSERT_TRUE(w);
  ASSERT_NE(w->coverId(), 0u);
  auto r = startWindowStream(*w, 160, 100);
  ASSERT_TRUE(r.sink->waitFor(1, 5s));
  // The cover is magenta; the stream must show the window beneath it.
  EXPECT_TRUE(r.sink->waitForFrame(
      [](const FrameSink::Snapshot& s) {
        return std::all_of(s.pixels.begin(), s.pixels.end(), [](uint32_t p) { return p == kGreen; });
      },
      3s))
      << "centre pixel: " << std::hex << r.sink->last().at(80, 50);
}

TEST_F(X11CaptureTest, ADisplayFilterCapturesTheScreen) {
  auto w = TestWindow::open({"--color", "0000ff", "--size", "64x48", "--pos", "500,260"});
  ASSERT_TRUE(w);
  auto content = service_->getShareableContent(false, true);
  ASSERT_TRUE(content.ok());
  // The display is captured at its own size and starts at the left of the root, so root
  // coordinates can be used as frame coordinates. The 64 x 48 window at (500, 260) therefore ends
  // at pixel (563, 307), and its middle is (532, 284).
  const Display d = content.value().displays.front();
  auto r = startStream(ContentFilter::display(d), configFor(d.width, d.height));
  ASSERT_TRUE(r.sink->waitForFrame(
      [](const FrameSink::Snapshot& s) { return s.at(532, 284) == kBlue; }, 5s));
  auto f = r.sink->last();
  EXPECT_EQ(f.width, d.width);
  EXPECT_EQ(f.height, d.height);
  EXPECT_EQ(f.at(500, 260), kBlue);
  EXPECT_EQ(f.at(563, 307), kBlue);
  // One pixel to the left and one to the right of the window must not be blue, which pins its
  // edges down exactly.
  EXPECT_NE(f.at(499, 260), kBlue);
  EXPECT_NE(f.at(564, 307), kBlue);
}

// Each frame says what changed since the one before, in the frame's own
// pixels: here a display that starts at (400, 200) of the root, and in it a
// window that repaints 30 times a second at (500, 260) of the root, so at
// (100, 60) of the frame. The first frame changed everywhere.
TEST_F(X11CaptureTest, FramesSayWhatChangedInTheirOwnPixels) {
  auto w = TestWindow::open({"--animate", "--size", "64x48", "--pos", "500,260"});
  ASSERT_TRUE(w);
  // A display described by hand, not taken from the listing. Its origin away from (0, 0) is the
  // point: boxes left in root coordinates would start at 500, 260 and fail the check below.
  Display d;
  d.displayID = 1;
  d.width = 320;
  d.height = 240;
  d.frame = Rect{400, 200, 320, 240};
  auto r = startStream(ContentFilter::display(d), configFor(320, 240));
  ASSERT_TRUE(r.sink->waitFor(6, 5s));
  // Stopped before the areas are read, so that the list is complete and no longer growing.
  EXPECT_FALSE(await([&](CompletionHandler h) { r.stream->stopCapture(std::move(h)); }));
  const std::vector<ChangedArea> areas = r.sink->changed();
  ASSERT_GE(areas.size(), 6u);
  EXPECT_FALSE(areas[0].known()) << "the first frame has nothing before it";
  int withBoxes = 0;
  for (size_t i = 0; i < areas.size(); ++i) {
    // The areas are numbered from 1, so index 0 holds frame 1. A gap would mean that a consumer
    // adding up the changes had missed some.
    EXPECT_EQ(areas[i].frame(), static_cast<int64_t>(i) + 1) << "frames are numbered one by one";
    if (i == 0) continue;
    EXPECT_TRUE(areas[i].known()) << "frame " << i + 1;
    // The window covers x from 100 to 164 and y from 60 to 108, as 100 + 64 and 60 + 48. The far
    // edges are exclusive, hence the <=. A known area may have no boxes at all; such frames are
    // accepted, but they do not count towards `withBoxes`.
    for (const PixelBox& b : areas[i].boxes()) {
      EXPECT_TRUE(b.x >= 100 && b.y >= 60 && b.x + b.width <= 164 && b.y + b.height <= 108)
          << "frame " << i + 1 << ": a box at " << b.x << "," << b.y << " of " << b.width << "x" << b.height
          << " outside the window";
    }
    withBoxes += areas[i].boxes().empty() ? 0 : 1;
  }
  EXPECT_GT(withBoxes, 0) << "the window's repaints are in no frame's area";
}

TEST_F(X11CaptureTest, AResizedWindowIsScaledIntoTheConfiguredFrameWhole) {
  auto w = TestWindow::open({"--color", "ff0000", "--size", "200x100", "--pos", "80,80"});
  ASSERT_TRUE(w);
  auto r = startWindowStream(*w, 200, 100);
  // A first frame at the original size must be out before the resize, so that the size change
  // happens in a running stream.
  ASSERT_TRUE(r.sink->waitFor(1, 5s));
  XClient x;
  ASSERT_TRUE(x.ok());
  // Twice as high, same width: shown at half size, centred, black beside it.
  x.resize(w->id(), 200, 200);
  ASSERT_TRUE(r.sink->waitForFrame(
      [](const FrameSink::Snapshot& s) { return s.at(5, 50) == kBlack; }, 5s))
      << "left edge: " << std::hex << r.sink->last().at(5, 50);
  // The 200 x 200 window fits a 200 x 100 frame at scale 0.5, giving a 100 x 100 picture with (200
  // - 100) / 2 = 50 black columns on either side, so red runs from x = 50 to 149. The points at 52
  // and 147 lie slightly inside, where blending at the edges should not reach, and 5 and 194 lie
  // well within the bars.
  auto f = r.sink->last();
  EXPECT_EQ(f.width, 200);
  EXPECT_EQ(f.height, 100);
  EXPECT_EQ(f.at(100, 50), kRed);
  EXPECT_EQ(f.at(52, 2), kRed);
  EXPECT_EQ(f.at(147, 97), kRed);
  EXPECT_EQ(f.at(194, 50), kBlack);
  EXPECT_EQ(r.sink->sizes().size(), 1u) << "every frame keeps the configured size";
}

TEST_F(X11CaptureTest, ClosingTheWindowStopsTheStreamWithOneError) {
  auto w = TestWindow::open({"--size", "80x60", "--pos", "10,10"});
  ASSERT_TRUE(w);
  auto r = startWindowStream(*w, 80, 60);
  ASSERT_TRUE(r.sink->waitFor(1, 5s));
  w->close();
  ASSERT_TRUE(r.errors->waitFor(5s));
  // Leaves time for a second error to arrive, since waitFor returns on the first one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.errors->errors(), std::vector<std::string>{"the window was closed"});
  const int frames = r.sink->count();
  // Longer than the one-second refresh of a still picture, so a stream that was still running
  // would deliver at least one more frame in this time.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(r.sink->count(), frames) << "no frames after the stream failed";
  EXPECT_TRUE(await([&](CompletionHandler h) { r.stream->stopCapture(std::move(h)); }));
}

// Runs on a server of its own, because killing the shared one would take the other tests' display
// with it. The first frame is awaited before the kill, so the loss hits a running stream and not
// one that is starting.
TEST_F(X11CaptureTest, LosingTheServerStopsTheStream) {
  auto server = testing::PrivateXServer::start();
  ASSERT_TRUE(server);
  display_ = server->name();
  service_ = makeX11CaptureService(display_);
  auto w = TestWindow::open({"--size", "80x60"}, display_);
  ASSERT_TRUE(w);
  auto r = startWindowStream(*w, 80, 60);
  ASSERT_TRUE(r.sink->waitFor(1, 5s));
  server->kill();
  ASSERT_TRUE(r.errors->waitFor(5s));
  auto errors = r.errors->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "the X server connection was lost");
}

// The rate is the inverse of the interval, so a zero or negative value in either the numerator or
// the timescale leaves no usable pacing. Each case must be refused at the start, with the same
// message and without a single sample.
TEST_F(X11CaptureTest, StartRefusesAFrameRateThatIsNotPositive) {
  auto w = TestWindow::open({"--size", "40x40"});
  ASSERT_TRUE(w);
  struct Case {
    const char* name;
    MediaTime interval;
  };
  const Case cases[] = {{"fps 0", MediaTime::make(1, 0)},
                        {"fps -5", MediaTime::make(1, -5)},
                        {"zero interval", MediaTime::make(0, 30)},
                        {"negative interval", MediaTime::make(-1, 30)},
                        {"invalid time", MediaTime::invalid()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = configFor(40, 40);
    config.minimumFrameInterval = c.interval;
    auto stream = service_->makeStream(ContentFilter::desktopIndependentWindow(windowWithId(w->id())),
                                       config, std::make_shared<ErrorLog>());
    auto sink = std::make_shared<FrameSink>();
    ASSERT_FALSE(stream->addStreamOutput(sink, StreamOutputType::Screen, queue_));
    auto err = await([&](CompletionHandler h) { stream->startCapture(std::move(h)); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->description, "invalid minimum frame interval: the frame rate must be positive");
    EXPECT_FALSE(sink->waitFor(1, 100ms));
  }
}

// Walks one stream through its states in order, so the steps depend on each other. The refused
// audio output does not count as an output, and neither the failed start nor the early stop spoils
// the stream: it starts normally once a screen output is there.
TEST_F(X11CaptureTest, OutputsAndStopsFollowTheStreamsState) {
  auto w = TestWindow::open({"--size", "40x40"});
  ASSERT_TRUE(w);
  auto stream = service_->makeStream(ContentFilter::desktopIndependentWindow(windowWithId(w->id())),
                                     configFor(40, 40), std::make_shared<ErrorLog>());
  auto sink = std::make_shared<FrameSink>();
  EXPECT_TRUE(stream->addStreamOutput(sink, StreamOutputType::Audio, queue_));
  EXPECT_TRUE(await([&](CompletionHandler h) { stream->startCapture(std::move(h)); }))
      << "no output registered";
  EXPECT_TRUE(await([&](CompletionHandler h) { stream->stopCapture(std::move(h)); }))
      << "never started";
  ASSERT_FALSE(stream->addStreamOutput(sink, StreamOutputType::Screen, queue_));
  ASSERT_FALSE(await([&](CompletionHandler h) { stream->startCapture(std::move(h)); }));
  EXPECT_TRUE(stream->addStreamOutput(sink, StreamOutputType::Screen, queue_)) << "already started";
  ASSERT_TRUE(sink->waitFor(1, 5s));
  EXPECT_FALSE(await([&](CompletionHandler h) { stream->stopCapture(std::move(h)); }));
  const int frames = sink->count();
  // Outlasts the one-second idle refresh, so silence here shows that the stream has really ended
  // and is not merely waiting for its next repeat.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(sink->count(), frames) << "no frame after the stop completed";
  EXPECT_TRUE(await([&](CompletionHandler h) { stream->stopCapture(std::move(h)); }))
      << "second stop";
}

int threadsOfThisProcess() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) n += task.is_directory() ? 1 : 0;
  return n;
}

// A stream's end waits for its capture thread, whether it was stopped first
// or dropped while it ran.
TEST_F(X11CaptureTest, TheStreamsEndLeavesNoCaptureThreadBehind) {
  auto w = TestWindow::open({"--size", "40x40"});
  ASSERT_TRUE(w);
  ASSERT_TRUE(findWindow(w->id()));
  const int before = threadsOfThisProcess();
  for (const bool stopFirst : {true, false}) {
    const char* how = stopFirst ? "stopped, then dropped" : "dropped while running";
    auto r = startWindowStream(*w, 40, 40);
    ASSERT_TRUE(r.sink->waitFor(1, 5s)) << how;
    EXPECT_EQ(threadsOfThisProcess(), before + 1) << how << ": the capture thread runs";
    if (stopFirst) {
      EXPECT_FALSE(await([&](CompletionHandler h) { r.stream->stopCapture(std::move(h)); }));
    }
    r.stream.reset();
    EXPECT_EQ(threadsOfThisProcess(), before) << how;
  }
}

// Adding the output works although the window is missing, as the window is looked for at the
// start. Just a part of the message is compared, which leaves the rest of its wording free.
TEST_F(X11CaptureTest, AStreamOfAMissingWindowFailsToStart) {
  auto stream = service_->makeStream(ContentFilter::desktopIndependentWindow(windowWithId(0x7ffffff)),
                                     configFor(40, 40), std::make_shared<ErrorLog>());
  ASSERT_FALSE(stream->addStreamOutput(std::make_shared<FrameSink>(), StreamOutputType::Screen, queue_));
  auto err = await([&](CompletionHandler h) { stream->startCapture(std::move(h)); });
  ASSERT_TRUE(err);
  EXPECT_NE(err->description.find("does not exist"), std::string::npos) << err->description;
}

// An idle window costs about a frame a second, an animated one up to the
// frame rate. Counted over the span the frames' own times cover, not the
// time the test slept: a loaded machine may give fewer frames, but never
// more than the pacing allows.
TEST_F(X11CaptureTest, IdleContentCostsAboutAFrameASecondAnimatedAboutTheFrameRate) {
  auto idle = TestWindow::open({"--size", "120x90", "--pos", "20,300"});
  auto busy = TestWindow::open({"--size", "120x90", "--pos", "200,300", "--animate"});
  ASSERT_TRUE(idle && busy);
  auto a = startWindowStream(*idle, 120, 90, 30);
  auto b = startWindowStream(*busy, 120, 90, 30);
  std::this_thread::sleep_for(3s);
  const std::vector<MediaTime> idleTimes = a.sink->times();
  const std::vector<MediaTime> busyTimes = b.sink->times();
  ASSERT_FALSE(idleTimes.empty() || busyTimes.empty());
  // Needs at least one time, which the assertion above makes sure of; a single frame gives a span
  // of 0.
  auto span = [](const std::vector<MediaTime>& t) { return t.back().seconds() - t.front().seconds(); };
  // The picture, its two repeats at 1/fps, then one a second; a window's
  // first drawing may come in two or three pieces, each a new picture.
  auto stillMost = [](double seconds) { return 3 + static_cast<int>(seconds) + 2; };
  const int idleFrames = static_cast<int>(idleTimes.size());
  const int busyFrames = static_cast<int>(busyTimes.size());
  EXPECT_GE(idleFrames, 2);
  // For a span of 2.6 s the bound is 3 + 2 + 2 = 7: the picture with its two repeats, one refresh
  // for each whole second, and two more for a first drawing that comes in pieces.
  EXPECT_LE(idleFrames, stillMost(span(idleTimes))) << "over " << span(idleTimes) << " s";
  // The animated window must beat the bound for a still one and yet keep to its pacing. Over 2.9 s
  // that means more than 7 frames and at most 88: 87 intervals of 1/30 s, plus one because n
  // frames have n - 1 gaps between them. The small addend there keeps truncation from losing a
  // frame when the product comes out just under 87.
  EXPECT_GT(busyFrames, stillMost(span(busyTimes))) << "no more than a still window, over " << span(busyTimes) << " s";
  // Frames at least 1/30 s apart (a microsecond of rounding).
  EXPECT_LE(busyFrames, static_cast<int>(span(busyTimes) * 30 + 1e-3) + 1) << "over " << span(busyTimes) << " s";
  RecordProperty("idle_frames_3s", idleFrames);
  RecordProperty("animated_frames_3s", busyFrames);
}

// Paused, an animated window makes no frame (nothing is grabbed: a frame
// is stamped when it is taken, so none may fall inside the pause past the
// one grab that may be under way); the resume brings frames at once, the
// first of them stamped after it.
TEST_F(X11CaptureTest, APausedStreamGrabsNothingUntilItResumes) {
  auto busy = TestWindow::open({"--size", "120x90", "--pos", "20,300", "--animate"});
  ASSERT_TRUE(busy);
  auto r = startWindowStream(*busy, 120, 90, 30);
  ASSERT_TRUE(r.sink->waitFor(3, 10s));
  const MediaTime pausedAt = monotonicNow();
  r.stream->setPaused(true, pausedAt);
  std::this_thread::sleep_for(900ms);
  const MediaTime resumedAt = monotonicNow();
  const int before = r.sink->count();
  r.stream->setPaused(false, resumedAt);
  ASSERT_TRUE(r.sink->waitFor(before + 2, 10s));
  int inside = 0;
  bool firstAfter = false;
  for (const MediaTime& t : r.sink->times()) {
    if (t.seconds() > pausedAt.seconds() + 0.3 && t.seconds() < resumedAt.seconds()) ++inside;
    if (t.seconds() >= resumedAt.seconds()) firstAfter = true;
  }
  EXPECT_EQ(inside, 0) << "frames grabbed while paused";
  EXPECT_TRUE(firstAfter);
  auto err = await([&](CompletionHandler h) { r.stream->stopCapture(std::move(h)); });
  EXPECT_FALSE(err);
}

TEST_F(X11CaptureTest, TheBufferPoolSkipsFramesWhileTheConsumerHoldsEveryBuffer) {
  auto w = TestWindow::open({"--size", "100x80", "--animate"});
  ASSERT_TRUE(w);
  auto listed = findWindow(w->id());
  ASSERT_TRUE(listed);
  // Put together by hand instead of through startStream, because holding must be switched on
  // before the first frame. Otherwise an early buffer could go back to the pool and be delivered
  // again, and the count would not stop at 3.
  Running r;
  r.sink->hold(true);
  r.stream = service_->makeStream(ContentFilter::desktopIndependentWindow(*listed),
                                  configFor(100, 80, 60, 3), r.errors);
  ASSERT_FALSE(r.stream->addStreamOutput(r.sink, StreamOutputType::Screen, queue_));
  ASSERT_FALSE(await([&](CompletionHandler h) { r.stream->startCapture(std::move(h)); }));
  ASSERT_TRUE(r.sink->waitFor(3, 5s));
  // At 60 fps this is about 30 ticks, and the window keeps repainting, so frames would surely come
  // if a buffer were free.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(r.sink->count(), 3) << "with all three buffers held, ticks are skipped";
  const auto pool = r.sink->buffers();
  EXPECT_EQ(pool.size(), 3u);

  r.sink->hold(false);
  // The count includes the three frames from before, so this waits for seven more, which three
  // buffers can carry only by being used again.
  ASSERT_TRUE(r.sink->waitFor(10, 5s)) << "frames resume once buffers come back";
  EXPECT_EQ(r.sink->buffers(), pool) << "the same three buffers are reused";
  EXPECT_TRUE(r.errors->errors().empty());
}

TEST_F(X11CaptureTest, UnderAReparentingWindowManagerTheClientWindowIsListedAndCaptured) {
  auto server = testing::PrivateXServer::start();
  ASSERT_TRUE(server);
  display_ = server->name();
  service_ = makeX11CaptureService(display_);
  // Started and waited for before the windows are opened, so that it manages them from the
  // beginning and puts its frames around them.
  auto wm = testing::startWindowManager(display_);
  ASSERT_TRUE(wm);
  XClient x(display_);
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(x.waitForWindowManager(10s)) << "openbox did not start";

  auto back = TestWindow::open({"--title", "Back", "--class", "Tamsel", "--size", "150x100",
                                "--color", "00ff00", "--pos", "40,40"}, display_);
  auto front = TestWindow::open({"--title", "Front", "--size", "150x100", "--color", "ff00ff",
                                 "--pos", "60,60"}, display_);
  ASSERT_TRUE(back && front);
  auto listedBack = findWindow(back->id());
  auto listedFront = findWindow(front->id());
  ASSERT_TRUE(listedBack && listedFront) << "the client windows, not the frames, are listed";
  EXPECT_EQ(listedBack->title, "Back");
  ASSERT_TRUE(listedBack->owningApplication);
  EXPECT_EQ(listedBack->owningApplication->applicationName, "Tamsel");
  EXPECT_EQ(listedBack->frame.width, 150);
  EXPECT_EQ(listedBack->frame.height, 100);

  auto content = service_->getShareableContent(false, true);
  ASSERT_TRUE(content.ok());
  // Which of the two openbox puts on top depends on its focus rules; what
  // matters is that only the two client windows are listed, never frames.
  std::set<uint32_t> listed;
  for (const auto& w : content.value().windows) listed.insert(w.windowID);
  // Compared as a whole set, so a listed frame or any other helper window fails the test just as a
  // missing client does.
  EXPECT_EQ(listed, (std::set<uint32_t>{front->id(), back->id()}));

  // The back window is partly covered by the front one and its decorations.
  auto r = startStream(ContentFilter::desktopIndependentWindow(*listedBack), configFor(150, 100));
  EXPECT_TRUE(r.sink->waitForFrame(
      [](const FrameSink::Snapshot& s) {
        return std::all_of(s.pixels.begin(), s.pixels.end(), [](uint32_t p) { return p == kGreen; });
      },
      5s));
  back->close();
  ASSERT_TRUE(r.errors->waitFor(5s));
  EXPECT_EQ(r.errors->errors(), std::vector<std::string>{"the window was closed"});
}

// The pointer, drawn by the capture when the stream shows it. The test window
// gets a pointer of its own (a solid box with a known hotspot), so that every
// pixel of a frame is known: the box's colour where the pointer's picture
// lies, the window's colour everywhere else.
class X11PointerTest : public X11CaptureTest {
 protected:
  // These and the colour must agree with the arguments the window is opened with in SetUp: the
  // stream is configured from the one and the window is made from the other, and a difference
  // would bring in scaling.
  static constexpr int kWidth = 200, kHeight = 150;
  static constexpr uint32_t kWindowColour = kGreen;

  void SetUp() override {
    X11CaptureTest::SetUp();
    window_ = TestWindow::open({"--color", "00ff00", "--size", "200x150", "--pos", "120,90"});
    ASSERT_TRUE(window_);
    ASSERT_TRUE(x_.ok());
    // Start away from the window, so that the first frames show no pointer.
    x_.movePointer(0, 0);
  }

  Running start(bool showsCursor) {
    auto listed = findWindow(window_->id());
    EXPECT_TRUE(listed);
    auto config = configFor(kWidth, kHeight);
    config.showsCursor = showsCursor;
    return startStream(ContentFilter::desktopIndependentWindow(listed.value_or(windowWithId(window_->id()))),
                       config);
  }

  // Moves the pointer to (x, y) of the window as a mouse would or, with
  // `warp`, as a program does; returns when, in the frames' time.
  double moveTo(int x, int y, bool warp = false) {
    auto [rx, ry] = x_.toRoot(window_->id(), x, y);
    const double at = mediaTimeOf(std::chrono::steady_clock::now()).seconds();
    if (warp) {
      x_.warpPointer(rx, ry);
    } else {
      x_.movePointer(rx, ry);
    }
    return at;
  }

  struct Box {
    int x, y, width, height;
    uint32_t colour;
  };
  // Exactly the box (cut to the frame) in its colour, the window's colour
  // elsewhere; no box at all when `box` is empty.
  static bool shows(const FrameSink::Snapshot& s, const std::optional<Box>& box) {
    // Compares the whole frame, so a stray pixel anywhere fails, such as a trace of the pointer
    // left at its former place. The box's right and bottom edges are exclusive. Parts of it beyond
    // the frame are never visited, which is what cuts it.
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        const bool inside = box && x >= box->x && x < box->x + box->width && y >= box->y &&
                            y < box->y + box->height;
        if (s.at(x, y) != (inside ? box->colour : kWindowColour)) return false;
      }
    }
    return true;
  }
  // Text for failure messages: the smallest rectangle around all pixels that differ from the
  // window's colour, with both corners included. A box at (47, 38) of 10 x 8 reads as 47,38 to
  // 56,45. The sample colour is taken at the rectangle's top-left corner, which for a shape that
  // is not a rectangle may be the window's own colour. A sink with no frame yet reads as the
  // window's colour only.
  static std::string describe(const FrameSink::Snapshot& s) {
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        if (s.at(x, y) == kWindowColour) continue;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
    if (x1 < 0) return "a frame of the window's colour only";
    std::ostringstream os;
    os << "pixels off the window's colour in " << x0 << "," << y0 << " to " << x1 << "," << y1
       << ", e.g. " << std::hex << s.at(x0, y0);
    return os.str();
  }
  // The window has been still long enough for its settling repeats to go;
  // the time of its last frame.
  double stillSince(Running& r) {
    // Two repeats at 1/30 s take about 67 ms, so after 200 ms the next frame of an unchanged
    // window is the refresh, one second after the last. Callers use this: a frame earlier than the
    // returned time plus 1.0 must come from a change.
    std::this_thread::sleep_for(200ms);
    return r.sink->last().time.seconds();
  }

  std::unique_ptr<TestWindow> window_;
  XClient x_;
};

TEST_F(X11PointerTest, ThePointerIsDrawnWhereItIsAndOnlyThereAndMovesMakeFrames) {
  // Hotspot 3,2 of a 10 x 8 box: the box starts 3 left of and 2 above the
  // pointer's place.
  x_.setBoxCursor(window_->id(), 10, 8, 0xff0000, 3, 2);
  auto r = start(true);
  ASSERT_TRUE(r.sink->waitForFrame([](const auto& s) { return shows(s, std::nullopt); }, 5s))
      << describe(r.sink->last());

  struct Case {
    const char* name;
    int x, y;
    bool warp;  // by a program, without raw motion
    std::optional<Box> expected;
  };
  const Case cases[] = {
      {"inside", 50, 40, false, Box{47, 38, 10, 8, kRed}},
      {"another place", 120, 100, false, Box{117, 98, 10, 8, kRed}},
      {"across the right and bottom edges", 196, 147, false, Box{193, 145, 7, 5, kRed}},
      {"box cut by the top-left corner", 1, 1, false, Box{0, 0, 8, 7, kRed}},
      {"away from the window", -40, 60, false, std::nullopt},
      {"warped inside", 80, 60, true, Box{77, 58, 10, 8, kRed}},
      {"warped to another place", 150, 30, true, Box{147, 28, 10, 8, kRed}},
      {"warped away from the window", 250, 60, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = stillSince(r);
    const double movedAt = moveTo(c.x, c.y, c.warp);
    ASSERT_TRUE(r.sink->waitForFrame([&](const auto& s) { return shows(s, c.expected); }, 5s))
        << describe(r.sink->last());
    // The window stands still: only the move can have made this frame before
    // the once-a-second refresh of an unchanged picture, which would come
    // 0.8 s after the move.
    const double shownAt = r.sink->last().time.seconds();
    EXPECT_LT(shownAt, before + 1.0) << "the move showed only with the idle refresh";
    EXPECT_LT(shownAt - movedAt, 0.5) << "the move showed only with the idle refresh";
  }
  EXPECT_FALSE(await([&](CompletionHandler h) { r.stream->stopCapture(std::move(h)); }));
  EXPECT_TRUE(r.errors->errors().empty());
}

TEST_F(X11PointerTest, AShapeChangeShowsWhileThePointerStandsStill) {
  // With the hotspot at 0, 0 the box starts exactly at the pointer's place, (60, 50).
  x_.setBoxCursor(window_->id(), 10, 8, 0xff0000, 0, 0);
  auto r = start(true);
  moveTo(60, 50);
  ASSERT_TRUE(r.sink->waitForFrame([](const auto& s) { return shows(s, Box{60, 50, 10, 8, kRed}); }, 5s))
      << describe(r.sink->last());
  const double before = stillSince(r);
  // A taller blue pointer whose hotspot is its centre.
  x_.setBoxCursor(window_->id(), 6, 20, 0x0000ff, 3, 10);
  // The pointer is still at (60, 50), and the new hotspot moves the picture's corner to (60 - 3,
  // 50 - 10) = (57, 40). The wait therefore proves that shape, colour and hotspot were all taken
  // over together.
  ASSERT_TRUE(r.sink->waitForFrame([](const auto& s) { return shows(s, Box{57, 40, 6, 20, kBlue}); }, 5s))
      << describe(r.sink->last());
  EXPECT_LT(r.sink->last().time.seconds(), before + 1.0) << "the new shape showed only with the idle refresh";
}

TEST_F(X11PointerTest, WithoutTheSettingNoPointerIsDrawn) {
  x_.setBoxCursor(window_->id(), 10, 8, 0xff0000, 0, 0);
  // Over the window before the stream starts: every frame is taken with the
  // pointer there.
  moveTo(60, 50);
  auto r = start(false);
  ASSERT_TRUE(r.sink->waitFor(2, 5s));
  EXPECT_TRUE(shows(r.sink->last(), std::nullopt)) << describe(r.sink->last());
  moveTo(80, 70);
  // Without a drawn pointer the move need not cause a frame, so the wait allows three seconds,
  // enough for the once-a-second refresh to bring one.
  const int seen = r.sink->count();
  ASSERT_TRUE(r.sink->waitFor(seen + 1, 3s));
  EXPECT_TRUE(shows(r.sink->last(), std::nullopt)) << describe(r.sink->last());
}

}  // namespace
}  // namespace tamsel
