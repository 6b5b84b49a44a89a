// The Wayland backend's PipeWire consumer by itself, against the tests'
// PipeWire source on the headless stack that scripts/test starts (named in
// TAMSEL_WAYLAND_STACK): frames that are the source's own buffers, a
// downstream that holds on to frames as a writer that falls behind does, and
// frames still held when the stream is gone.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "child_process.h"
#include "backends/wayland/pipewire_capture.h"
#include "frames/memory_pixel_buffer.h"
#include "recorder_run.h"
#include "writer_rig.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
namespace fs = std::filesystem;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// What a frame shows, checked against the source's picture: four quadrants
// (red, green, blue, white) and its moving black bar. Every eighth row and the
// last are read whole: rows read a wrong stride apart, or the wrong channel
// order, or the source's magenta padding all show as wrong pixels.
struct Look {
  bool readable = false;
  int wrongPixels = 0;
  int bar = -1;  // the bar's first column in the frame's first row, if seen
};

Look look(PixelBuffer& frame) {
  Look l;
  frame.lock(kLockReadOnly);
  const uint8_t* base = frame.baseAddress();
  if (base != nullptr && frame.width() == kWidth && frame.height() == kHeight) {
    l.readable = true;
    std::vector<int> rows;
    for (int y = 0; y < kHeight; y += 8) rows.push_back(y);
    rows.push_back(kHeight - 1);
    for (int y : rows) {
      const uint8_t* row = base + static_cast<int64_t>(y) * frame.bytesPerRow();
      for (int x = 0; x < kWidth; ++x) {
        const int b = row[x * 4], g = row[x * 4 + 1], r = row[x * 4 + 2];
        if (r < 40 && g < 40 && b < 40) {
          if (y == 0 && l.bar < 0) l.bar = x;
          continue;
        }
        const bool right = x >= kWidth / 2, bottom = y >= kHeight / 2;
        const int wr = right == bottom ? 255 : 0, wg = right ? 255 : 0, wb = bottom ? 255 : 0;
        if (std::abs(r - wr) > 40 || std::abs(g - wg) > 40 || std::abs(b - wb) > 40) ++l.wrongPixels;
      }
    }
  }
  frame.unlock(kLockReadOnly);
  return l;
}

// Downstream: looks at each frame as it comes and keeps the newest `keep`,
// and each for `holdFor` at least, as a writer does that converts frames
// later; a thread of its own lets them go, as the writer's does.
struct Receiver {
  explicit Receiver(size_t k, std::chrono::milliseconds hold = 0ms) : keep(k), holdFor(hold) {
    if (holdFor > 0ms) releaser = std::thread([this] { releaseLoop(); });
  }
  ~Receiver() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (releaser.joinable()) releaser.join();
  }

  void take(const PixelBufferRef& frame) {
    const Look l = look(*frame);
    std::deque<PixelBufferRef> done;
    {
      std::lock_guard lock(mu);
      ++frames;
      if (!l.readable) ++unreadable;
      wrongPixels += l.wrongPixels;
      if (bars.empty() || bars.back() != l.bar) bars.push_back(l.bar);
      strides.insert(frame->bytesPerRow());
      held.push_back({frame, std::chrono::steady_clock::now()});
      trim(done);
    }
    cv.notify_all();
  }

  bool waitForFrames(int n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return frames >= n; });
  }
  bool waitForPictures(size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return bars.size() >= n; });
  }

  // Frames let go of are moved into `done`, released after the lock.
  void trim(std::deque<PixelBufferRef>& done) {
    const auto now = std::chrono::steady_clock::now();
    while (held.size() > keep && held.front().since + holdFor <= now) {
      done.push_back(std::move(held.front().frame));
      held.pop_front();
    }
  }

  void releaseLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      cv.wait_for(lock, 5ms);
      std::deque<PixelBufferRef> done;
      trim(done);
      lock.unlock();
      done.clear();
      lock.lock();
    }
  }

  struct Held {
    PixelBufferRef frame;
    std::chrono::steady_clock::time_point since;
  };
  const size_t keep;
  const std::chrono::milliseconds holdFor;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  int frames = 0;
  int unreadable = 0;
  int wrongPixels = 0;
  std::vector<int> bars;  // the bar's position, each change of it
  std::set<int64_t> strides;
  std::deque<Held> held;
  std::thread releaser;
};

// Downstream that keeps a copy of each frame's pixels and what the frame says
// changed since the one before.
// A frame's pixels, kWidth x kHeight BGRA with its rows packed.
std::vector<uint8_t> packedPixels(PixelBuffer& frame) {
  std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
  frame.lock(kLockReadOnly);
  if (const uint8_t* base = frame.baseAddress()) {
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(pixels.data() + static_cast<size_t>(y) * kWidth * 4, base + y * frame.bytesPerRow(),
                  static_cast<size_t>(kWidth) * 4);
    }
  }
  frame.unlock(kLockReadOnly);
  return pixels;
}

struct ChangeRecorder {
  using Shown = testing::ShownFrame;  // kWidth x kHeight

  void take(const PixelBufferRef& frame, const ChangedArea& changed) {
    Shown shown{packedPixels(*frame), changed};
    std::lock_guard lock(mu);
    frames.push_back(std::move(shown));
    cv.notify_all();
  }

  bool waitForFrames(size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return frames.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Shown> frames;
};

class PipeWireCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("TAMSEL_WAYLAND_STACK");
    if (!dir || !*dir) {
      GTEST_FAIL() << "TAMSEL_WAYLAND_STACK is not set: run scripts/test, which starts the headless "
                      "Wayland desktop with the PipeWire these tests use";
    }
    env_ = testing::readEnvironmentFile((fs::path(dir) / "env").string());
    ASSERT_TRUE(env_.count("XDG_RUNTIME_DIR") && env_["XDG_RUNTIME_DIR"]) << "no runtime folder in the stack's env";
    nodeFile_ = ::testing::TempDir() + "/tamsel-pw-node-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove(nodeFile_);
  }

  void TearDown() override {
    if (source_) source_->terminate(SIGTERM);
    fs::remove(nodeFile_);
  }

  // Starts the source at kWidth x kHeight with these extra arguments; its node.
  uint32_t startSource(std::vector<std::string> extra) {
    std::vector<std::string> argv{TAMSEL_PW_SOURCE, "--node-file", nodeFile_, "--size",
                                  std::to_string(kWidth) + "x" + std::to_string(kHeight)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess::Options o;
    o.stdinFromDevNull = true;
    o.env = env_;
    std::string error;
    source_ = ChildProcess::spawn(argv, o, &error);
    EXPECT_TRUE(source_) << error;
    for (int i = 0; i < 100 && !fs::exists(nodeFile_); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream in(nodeFile_);
    uint32_t node = 0;
    in >> node;
    return node;
  }

  // A connection to the stack's PipeWire, as the portal hands one out.
  int connectToPipeWire() {
    const std::string path = *env_["XDG_RUNTIME_DIR"] + "/pipewire-0";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  std::unique_ptr<wayland::PipeWireCapture> capture(uint32_t node, Receiver& receiver, bool drawPointer = false) {
    const int fd = connectToPipeWire();
    EXPECT_GE(fd, 0) << "cannot connect to PipeWire";
    if (fd < 0) return nullptr;
    wayland::CaptureSettings settings{kWidth, kHeight, MediaTime::make(1, 30), 3, drawPointer, nullptr};
    auto opened = wayland::PipeWireCapture::open(
        fd, node, settings,
        [&receiver](const PixelBufferRef& frame, MediaTime, const ChangedArea&) { receiver.take(frame); },
        [](const Error& reason) { ADD_FAILURE() << "the stream ended: " << reason.description; });
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().description);
    return opened.ok() ? std::move(opened.value()) : nullptr;
  }

  // Records `frames` frames of the node with what each says changed, or
  // what came within 30 s.
  void recordChanges(uint32_t node, bool drawPointer, size_t frames, ChangeRecorder& recorder) {
    const int fd = connectToPipeWire();
    ASSERT_GE(fd, 0);
    wayland::CaptureSettings settings{kWidth, kHeight, MediaTime::make(1, 30), 3, drawPointer, nullptr};
    auto opened = wayland::PipeWireCapture::open(
        fd, node, settings,
        [&recorder](const PixelBufferRef& frame, MediaTime, const ChangedArea& changed) { recorder.take(frame, changed); },
        [](const Error& reason) { ADD_FAILURE() << "the stream ended: " << reason.description; });
    ASSERT_TRUE(opened.ok()) << opened.error().description;
    EXPECT_TRUE(recorder.waitForFrames(frames, 30s)) << recorder.frames.size() << " frames";
  }

  std::map<std::string, std::optional<std::string>> env_;
  std::string nodeFile_;
  std::unique_ptr<ChildProcess> source_;
};

// Rows 256 bytes longer than the picture: a frame that is the source's own
// buffer keeps its stride (a copy of ours would not) and shows the right
// pixels; the frame downstream still holds when the stream and then the
// source are gone stays whole, and letting it go then harms nothing.
TEST_F(PipeWireCaptureTest, FramesAreTheSourcesOwnRowsAndOutliveTheStream) {
  const int stride = kWidth * 4 + 256;
  const uint32_t node = startSource({"--stride", std::to_string(stride), "--animate", "--rate", "30"});
  ASSERT_NE(node, 0u) << "the PipeWire source did not come up";
  Receiver receiver(1);
  auto stream = capture(node, receiver);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(receiver.waitForFrames(20, 20s)) << receiver.frames << " frames";
  stream.reset();
  source_->terminate(SIGTERM);
  source_.reset();

  std::lock_guard lock(receiver.mu);
  EXPECT_EQ(receiver.strides, std::set<int64_t>{stride}) << "every frame lent as the source's buffer";
  EXPECT_EQ(receiver.unreadable, 0);
  EXPECT_EQ(receiver.wrongPixels, 0);
  EXPECT_GE(receiver.bars.size(), 10u) << "the pictures moved on";
  ASSERT_EQ(receiver.held.size(), 1u);
  const Look after = look(*receiver.held.front().frame);
  EXPECT_TRUE(after.readable);
  EXPECT_EQ(after.wrongPixels, 0) << "the held frame changed after the stream ended";
  receiver.held.clear();
}

// A downstream that holds each frame for 100 ms, three or four at a time at
// 30 frames a second: the capture lends no more buffers than leave the
// source one to draw into and one on its way back (the other pictures are
// copied), so the source keeps delivering. Lent buffers all held downstream
// would stall it again and again, and no picture would be copied. The
// pictures are waited for, not counted in a given time: a loaded machine
// (the sanitizer builds of the suite) delivers them late, not never.
TEST_F(PipeWireCaptureTest, TheSourceKeepsDeliveringWhileDownstreamHoldsFramesLong) {
  // Padded rows tell lent frames from our copies.
  const int stride = kWidth * 4 + 256;
  const uint32_t node = startSource({"--stride", std::to_string(stride), "--animate", "--rate", "30"});
  ASSERT_NE(node, 0u) << "the PipeWire source did not come up";
  Receiver receiver(1, 100ms);
  auto stream = capture(node, receiver);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(receiver.waitForPictures(30, 30s)) << "the pictures stopped moving on";
  stream.reset();

  std::lock_guard lock(receiver.mu);
  EXPECT_EQ(receiver.unreadable, 0);
  EXPECT_EQ(receiver.wrongPixels, 0);
  EXPECT_TRUE(receiver.strides.count(stride)) << "no buffer was lent";
  EXPECT_TRUE(receiver.strides.count(kWidth * 4)) << "no picture was copied: the hold limit was never reached";
  receiver.held.clear();
}

// The pointer sent as metadata beside the frames (the portal's metadata
// cursor mode): drawn into each frame at its place less its hotspot when the
// capture is asked to draw it, and nowhere when it is not. The source's
// pointer is a 16 x 16 cyan box with its hotspot at (2, 3), at (100, 50), in
// the red top-left quadrant.
TEST_F(PipeWireCaptureTest, APointerSentAsMetadataIsDrawnAtItsPlaceWhenAsked) {
  const uint32_t node = startSource({"--cursor", "100,50", "--rate", "30"});
  ASSERT_NE(node, 0u) << "the PipeWire source did not come up";
  struct Case {
    const char* name;
    bool draw;
  };
  for (const Case c : {Case{"drawn", true}, Case{"not asked for", false}}) {
    SCOPED_TRACE(c.name);
    Receiver receiver(1);
    auto stream = capture(node, receiver, c.draw);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(receiver.waitForFrames(3, 20s)) << receiver.frames << " frames";
    stream.reset();
    std::lock_guard lock(receiver.mu);
    ASSERT_FALSE(receiver.held.empty());
    PixelBuffer& frame = *receiver.held.back().frame;
    frame.lock(kLockReadOnly);
    const uint8_t* base = frame.baseAddress();
    ASSERT_NE(base, nullptr);
    auto rgb = [&](int x, int y) {
      const uint8_t* p = base + static_cast<int64_t>(y) * frame.bytesPerRow() + x * 4;
      return std::array<int, 3>{p[2], p[1], p[0]};
    };
    const std::array<int, 3> cyan{0, 255, 255}, red{255, 0, 0};
    // The box spans (98, 47) to (113, 62).
    for (auto [x, y] : {std::pair{98, 47}, {113, 62}, {105, 55}}) {
      EXPECT_EQ(rgb(x, y), c.draw ? cyan : red) << "at " << x << "," << y;
    }
    for (auto [x, y] : {std::pair{97, 47}, {114, 62}, {98, 46}, {113, 63}}) {
      EXPECT_EQ(rgb(x, y), red) << "beside the box at " << x << "," << y;
    }
    frame.unlock(kLockReadOnly);
    receiver.held.clear();
  }
}

// Pixels of `after` that differ from `before` and lie in none of the boxes.
int changesOutside(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, const ChangedArea& area) {
  int outside = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const size_t at = (static_cast<size_t>(y) * kWidth + x) * 4;
      if (std::memcmp(before.data() + at, after.data() + at, 3) == 0) continue;
      bool inside = false;
      for (const PixelBox& b : area.boxes()) {
        inside = inside || (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height);
      }
      if (!inside) ++outside;
    }
  }
  return outside;
}

// Where the cyan pointer box lies in a frame of ChangeRecorder's; also how
// many pixels are neither cyan nor the quadrants' colours (the magenta of a
// buffer read that held no picture, a pointer left behind).
struct PointerLook {
  PixelBox box;
  int strayPixels = 0;
};

PointerLook lookForPointer(const std::vector<uint8_t>& pixels) {
  PointerLook l;
  int x0 = kWidth, y0 = kHeight, x1 = -1, y1 = -1;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t* p = pixels.data() + (static_cast<size_t>(y) * kWidth + x) * 4;
      const int b = p[0], g = p[1], r = p[2];
      if (r == 0 && g == 255 && b == 255) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        continue;
      }
      const bool right = x >= kWidth / 2, bottom = y >= kHeight / 2;
      const int wr = right == bottom ? 255 : 0, wg = right ? 255 : 0, wb = bottom ? 255 : 0;
      if (r != wr || g != wg || b != wb) ++l.strayPixels;
    }
  }
  if (x1 >= 0) l.box = PixelBox{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  return l;
}

// The pointer moves over a still picture, in buffers that carry only its
// metadata (the metadata cursor mode of a compositor whose screen stands
// still): each move makes a new frame with the pointer at its new place and
// nowhere else, the picture never read from such a buffer (its memory holds
// magenta), and each frame says truly what changed: the writer makes the same
// movie, byte for byte, told or converting whole.
TEST_F(PipeWireCaptureTest, APointerMovingOverAStillPictureMakesNewFrames) {
  const uint32_t node = startSource({"--cursor", "100,50", "--cursor-walk", "--rate", "30"});
  ASSERT_NE(node, 0u) << "the PipeWire source did not come up";
  ChangeRecorder recorder;
  recordChanges(node, true, 12, recorder);
  if (HasFatalFailure()) return;

  std::lock_guard lock(recorder.mu);
  const auto& frames = recorder.frames;
  ASSERT_FALSE(frames.empty());
  std::set<int> places;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const PointerLook l = lookForPointer(frames[i].pixels);
    EXPECT_EQ(l.strayPixels, 0);
    // The box is 16 x 16 with its hotspot at (2, 3); the source moves it 6
    // pixels right from (100, 50) each time, so it stays in the red quadrant.
    EXPECT_EQ(l.box.width, 16);
    EXPECT_EQ(l.box.height, 16);
    EXPECT_EQ(l.box.y, 47);
    EXPECT_EQ((l.box.x + 2 - 100) % 6, 0) << "at x " << l.box.x;
    places.insert(l.box.x);
    if (i > 0) {
      EXPECT_EQ(changesOutside(frames[i - 1].pixels, frames[i].pixels, frames[i].changed), 0);
    }
  }
  EXPECT_GE(places.size(), 3u) << "the pointer's moves made no new frames";
  const std::string dir = ::testing::TempDir();
  const std::string toldMovie = testing::movieOf(frames, kWidth, kHeight, true, dir + "/tamsel-pointer-told.mp4");
  EXPECT_FALSE(toldMovie.empty());
  EXPECT_TRUE(toldMovie == testing::movieOf(frames, kWidth, kHeight, false, dir + "/tamsel-pointer-whole.mp4"))
      << "the movie differs when the writer is told what changed";
}

// The pointer moves seven times and then stands, while downstream holds each
// frame for 200 ms, so that moves come when every frame of ours is held: the
// last move still shows once a frame is free, rather than the pointer
// standing where an earlier move left it.
TEST_F(PipeWireCaptureTest, APointerMovedWhileEveryFrameIsHeldEndsAtItsLastPlace) {
  const uint32_t node = startSource({"--cursor", "100,50", "--cursor-walk", "--frames", "8", "--rate", "30"});
  ASSERT_NE(node, 0u) << "the PipeWire source did not come up";
  Receiver receiver(1, 200ms);
  auto stream = capture(node, receiver, true);
  ASSERT_TRUE(stream);
  // Seven moves of 6 pixels from 100, less the hotspot's 2. Waited for, as a
  // loaded machine sends and draws late; without the last move drawn the
  // newest frame keeps an earlier place for good.
  auto newest = [&receiver] {
    std::lock_guard lock(receiver.mu);
    if (receiver.held.empty()) return PointerLook{};
    return lookForPointer(packedPixels(*receiver.held.back().frame));
  };
  PointerLook l;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    l = newest();
    if (l.box.x == 140) break;
    std::this_thread::sleep_for(50ms);
  }
  stream.reset();
  EXPECT_EQ(l.strayPixels, 0);
  EXPECT_EQ(l.box.x, 140);
  EXPECT_EQ(l.box.y, 47);
  std::lock_guard lock(receiver.mu);
  receiver.held.clear();
}

// Paused, an animated source keeps casting but no frame is made (its
// buffers go back, so it never stalls); the resume shows a newer picture at
// once. In-flight deliveries get a moment to land before the quiet stretch.
TEST_F(PipeWireCaptureTest, APausedCaptureMakesNoFramesAndResumesWithTheNewestPicture) {
  const uint32_t node = startSource({"--animate", "--rate", "30"});
  ASSERT_NE(node, 0u) << "the PipeWire source did not come up";
  Receiver receiver(1);
  auto stream = capture(node, receiver);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(receiver.waitForFrames(5, 20s));
  stream->setPaused(true);
  std::this_thread::sleep_for(200ms);
  int framesPaused = 0;
  int lastBar = 0;
  {
    std::lock_guard lock(receiver.mu);
    framesPaused = receiver.frames;
    lastBar = receiver.bars.back();
  }
  std::this_thread::sleep_for(700ms);
  {
    std::lock_guard lock(receiver.mu);
    EXPECT_EQ(receiver.frames, framesPaused) << "frames came while paused";
  }
  stream->setPaused(false);
  ASSERT_TRUE(receiver.waitForFrames(framesPaused + 1, 20s));
  std::lock_guard lock(receiver.mu);
  EXPECT_NE(receiver.bars.back(), lastBar) << "the resume showed the picture of before the pause";
  EXPECT_EQ(receiver.wrongPixels, 0);
}

// What the producer says changed (its damage regions) goes with each frame,
// in the frame's pixels: every pixel that differs from the frame before lies
// in the frame's boxes, whatever happens between the producer and the frame.
// The bar moves a step a buffer and the source names its old and new place;
// cases: the stream's crop (the regions are in the buffer's pixels), buffers
// faster than the frame rate (a picture replaced before it was shown leaves
// its change to the next), a picture lost on the way (its number skipped:
// the next frame is whole), empty damage lists, and no damage at all. The
// frames make the same movie, byte for byte, whether the writer is told what
// changed or converts each whole.
TEST_F(PipeWireCaptureTest, FramesSayWhatChangedAsTheProducersDamageTellsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> source;
    bool damage;
  };
  const Case cases[] = {
      {"damage", {"--animate", "--bar-step", "3", "--damage"}, true},
      {"damage within the stream's crop",
       {"--animate", "--bar-step", "3", "--damage", "--crop", "16,8,320,240", "--size", "352x256"}, true},
      {"buffers three times the frame rate", {"--animate", "--damage", "--rate", "90"}, true},
      {"a picture lost every fifth", {"--animate", "--bar-step", "3", "--damage", "--lose", "5"}, true},
      {"every third damage list empty", {"--animate", "--bar-step", "3", "--damage", "--blank-damage", "3"}, true},
      {"no damage sent", {"--animate", "--bar-step", "3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t node = startSource(c.source);
    ASSERT_NE(node, 0u) << "the PipeWire source did not come up";
    ChangeRecorder recorder;
    recordChanges(node, false, 40, recorder);
    if (HasFatalFailure()) return;
    source_->terminate(SIGTERM);
    source_.reset();
    fs::remove(nodeFile_);

    std::lock_guard lock(recorder.mu);
    const auto& frames = recorder.frames;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].changed.frame(), 1);
    EXPECT_FALSE(frames[0].changed.known()) << "the first frame has nothing before it";
    int told = 0, moved = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
      const ChangedArea& area = frames[i].changed;
      ASSERT_EQ(area.frame(), frames[i - 1].changed.frame() + 1) << "frames are numbered one by one";
      const bool same = frames[i].pixels == frames[i - 1].pixels;
      moved += same ? 0 : 1;
      if (!area.known()) continue;
      if (!area.nothing()) ++told;
      EXPECT_EQ(changesOutside(frames[i - 1].pixels, frames[i].pixels, area), 0) << "frame " << area.frame();
    }
    ASSERT_GT(moved, 0) << "the bar never moved";
    const std::string dir = ::testing::TempDir();
    const std::string toldMovie = testing::movieOf(frames, kWidth, kHeight, true, dir + "/tamsel-damage-told.mp4");
    EXPECT_FALSE(toldMovie.empty());
    EXPECT_TRUE(toldMovie == testing::movieOf(frames, kWidth, kHeight, false, dir + "/tamsel-damage-whole.mp4"))
        << "the movie differs when the writer is told what changed";
    if (c.damage) {
      EXPECT_GT(told, 0) << "no frame said what changed";
    } else {
      EXPECT_EQ(told, 0) << "without damage no frame can say what changed";
    }
  }
}


// A source whose size changes mid-stream, as an output does whose mode
// changed: the frames keep the stream's size, the new picture fitted into
// them with black around, and they keep coming. Smaller (the buffers that
// come back meanwhile are too big) and larger (too small).
TEST_F(PipeWireCaptureTest, ASourceThatChangesSizeIsFittedIntoTheFramesWhichKeepComing) {
  struct Point {
    int x, y;
    std::array<int, 3> rgb;
  };
  struct Case {
    const char* size;
    std::vector<Point> fitted;  // what the new picture, fitted, shows
  };
  constexpr std::array<int, 3> kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255},
      kBlack{0, 0, 0};
  const Case cases[] = {
      // 160x240 at full height: 160 wide at x = 80.
      {"160x240",
       {{40, 120, kBlack}, {300, 120, kBlack}, {100, 60, kRed}, {220, 60, kGreen}, {100, 180, kBlue},
        {220, 180, kWhite}}},
      // 640x240 at half size: 120 high at y = 60.
      {"640x240",
       {{160, 30, kBlack}, {160, 210, kBlack}, {80, 90, kRed}, {240, 90, kGreen}, {80, 150, kBlue},
        {240, 150, kWhite}}},
  };
  const auto rgbAt = [](const std::vector<uint8_t>& pixels, int x, int y) {
    const uint8_t* p = pixels.data() + (static_cast<size_t>(y) * kWidth + x) * 4;
    return std::array<int, 3>{p[2], p[1], p[0]};
  };
  const auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(a[i] - b[i]) > 40) return false;
    }
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const uint32_t node = startSource({"--resize", std::string("0.5,") + c.size});
    ASSERT_NE(node, 0u) << "the PipeWire source did not come up";
    ChangeRecorder recorder;
    const auto isFitted = [&](const std::vector<uint8_t>& pixels) {
      return std::all_of(c.fitted.begin(), c.fitted.end(),
                         [&](const Point& p) { return near(rgbAt(pixels, p.x, p.y), p.rgb); });
    };
    const int fd = connectToPipeWire();
    ASSERT_GE(fd, 0);
    wayland::CaptureSettings settings{kWidth, kHeight, MediaTime::make(1, 30), 3, false, nullptr};
    std::set<std::pair<int64_t, int64_t>> sizes;
    auto opened = wayland::PipeWireCapture::open(
        fd, node, settings,
        [&](const PixelBufferRef& frame, MediaTime, const ChangedArea& changed) {
          {
            std::lock_guard lock(recorder.mu);
            sizes.insert({frame->width(), frame->height()});
          }
          recorder.take(frame, changed);
        },
        [](const Error& reason) { ADD_FAILURE() << "the stream ended: " << reason.description; });
    ASSERT_TRUE(opened.ok()) << opened.error().description;
    // Ten frames of the new picture after the first: the stream goes on.
    size_t firstFitted = 0;
    {
      std::unique_lock lock(recorder.mu);
      const bool came = recorder.cv.wait_for(lock, 30s, [&] {
        for (size_t i = firstFitted; i < recorder.frames.size(); ++i) {
          if (!isFitted(recorder.frames[i].pixels)) continue;
          firstFitted = i;
          return recorder.frames.size() >= i + 10;
        }
        firstFitted = recorder.frames.size();
        return false;
      });
      ASSERT_TRUE(came) << recorder.frames.size() << " frames, of the new size from the "
                        << firstFitted + 1 << "th";
    }
    opened.value().reset();
    source_->terminate(SIGTERM);
    source_.reset();
    fs::remove(nodeFile_);

    std::lock_guard lock(recorder.mu);
    const auto& frames = recorder.frames;
    EXPECT_EQ(sizes, (std::set<std::pair<int64_t, int64_t>>{{kWidth, kHeight}}));
    ASSERT_GT(firstFitted, 0u) << "the first frame is of the source's first size";
    EXPECT_TRUE(near(rgbAt(frames[0].pixels, 40, 30), kRed)) << "the first picture fills the frame";
    for (size_t i = firstFitted; i < frames.size(); ++i) {
      EXPECT_TRUE(isFitted(frames[i].pixels)) << "frame " << i + 1 << " after the change";
    }
  }
}

}  // namespace
}  // namespace tamsel
