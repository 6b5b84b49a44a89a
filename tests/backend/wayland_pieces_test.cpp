// The Wayland backend's pieces that need no compositor: output ids, the
// restore-token store, the turning of PipeWire buffers into frames, frames
// lent from a buffer's memory, the pacing of frames, what a buffer's damage
// says changed in its frame, the end of a picked window's session, and the
// choice of backend.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "backends/common/frame_pacer.h"
#include "app/linux_platform.h"
#include "backends/wayland/buffer_returns.h"
#include "backends/wayland/damage_area.h"
#include "backends/wayland/frame_render.h"
#include "backends/wayland/lent_frame.h"
#include "backends/wayland/output_id.h"
#include "backends/wayland/picked_output.h"
#include "backends/wayland/restore_tokens.h"
#include "backends/wayland/session_end.h"
#include "backends/wayland/upright_picture.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OutputIdTest, IsTheFnv1aHashOfTheConnectorName) {
  // Reference values of 32-bit FNV-1a.
  EXPECT_EQ(wayland::outputIdFromConnector(""), 0x811c9dc5u);
  EXPECT_EQ(wayland::outputIdFromConnector("a"), 0xe40c292cu);
  EXPECT_EQ(wayland::outputIdFromConnector("foobar"), 0xbf9cf968u);
  std::set<uint32_t> ids;
  for (const char* name : {"DP-1", "DP-2", "HDMI-A-1", "eDP-1", "headless", "Virtual-1"}) {
    ids.insert(wayland::outputIdFromConnector(name));
  }
  EXPECT_EQ(ids.size(), 6u) << "common connector names must not collide";
}

TEST(PickedOutputTest, TellsTheOutputByPositionOrElseByAUniqueSize) {
  using Kind = wayland::PickedOutput::Kind;
  Display asked;
  asked.displayID = 7;
  asked.width = 1920;
  asked.height = 1080;
  asked.frame = {1920, 0, 1920, 1080};
  const std::vector<wayland::Output> two = {{"DP-1", 0, 0, 1280, 720}, {"DP-2", 1920, 0, 1920, 1080}};
  const std::vector<wayland::Output> twins = {{"DP-1", 0, 0, 1920, 1080}, {"DP-2", 1920, 0, 1920, 1080}};
  using Pos = std::optional<std::pair<int32_t, int32_t>>;
  struct Case {
    const char* name;
    Pos position;
    int32_t w, h;
    std::vector<wayland::Output> outputs;
    bool offeredToken;
    Kind kind;
    std::optional<uint32_t> id;
  };
  const uint32_t dp1 = wayland::outputIdFromConnector("DP-1");
  const std::vector<Case> cases = {
      {"position and size of the asked", Pos{{1920, 0}}, 1920, 1080, two, false, Kind::Asked, 7},
      {"position of another output", Pos{{0, 0}}, 1280, 720, two, false, Kind::Other, dp1},
      {"position of no output", Pos{{5, 5}}, 1280, 720, two, false, Kind::Other, std::nullopt},
      {"asked size at another place", Pos{{0, 0}}, 1920, 1080, twins, false, Kind::Other, dp1},
      {"no position, only the asked has the size", std::nullopt, 1920, 1080, two, false, Kind::Asked, 7},
      {"no position, outputs unreadable", std::nullopt, 1920, 1080, {}, false, Kind::Asked, 7},
      {"no position, the other's unique size", std::nullopt, 1280, 720, two, false, Kind::Other, dp1},
      {"no position, a size nobody has", std::nullopt, 800, 600, two, false, Kind::Other, std::nullopt},
      {"no position, twins of the asked size", std::nullopt, 1920, 1080, twins, false, Kind::Ambiguous,
       std::nullopt},
      {"no position, twins, the asked's token restored", std::nullopt, 1920, 1080, twins, true, Kind::Asked, 7},
      {"no position, token offered but another size", std::nullopt, 1280, 720, twins, true, Kind::Other,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picked = wayland::identifyPickedOutput(asked, {c.position, c.w, c.h}, c.outputs, c.offeredToken);
    EXPECT_EQ(picked.kind, c.kind);
    EXPECT_EQ(picked.id, c.id);
  }
}

TEST(BackendChoiceTest, WaylandWhenTheEnvironmentNamesACompositorUnlessForced) {
  struct Case {
    const char* forced;
    const char* waylandDisplay;
    const char* sessionType;
    CaptureBackend want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, CaptureBackend::X11},
      {nullptr, "wayland-0", nullptr, CaptureBackend::Wayland},
      {nullptr, "", nullptr, CaptureBackend::X11},
      {nullptr, nullptr, "wayland", CaptureBackend::Wayland},
      {nullptr, nullptr, "x11", CaptureBackend::X11},
      {"x11", "wayland-0", "wayland", CaptureBackend::X11},
      {"wayland", nullptr, nullptr, CaptureBackend::Wayland},
      {"X11", "wayland-0", nullptr, CaptureBackend::Wayland},  // unknown words count as unset
      {"portal", "wayland-0", nullptr, CaptureBackend::Portal},
      {"wlroots", nullptr, nullptr, CaptureBackend::Screencopy},
      {"wlroots", "wayland-0", "x11", CaptureBackend::Screencopy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseCaptureBackend(c.forced, c.waylandDisplay, c.sessionType), c.want)
        << (c.forced ? c.forced : "-") << " " << (c.waylandDisplay ? c.waylandDisplay : "-") << " "
        << (c.sessionType ? c.sessionType : "-");
  }
}

// A compositor with wlroots' screen copy is recorded through it, any other
// through the portal; a backend named outright stays.
TEST(BackendChoiceTest, ScreenCopyWhereTheCompositorOffersIt) {
  struct Case {
    CaptureBackend chosen;
    bool offered;
    CaptureBackend want;
  };
  const Case cases[] = {
      {CaptureBackend::Wayland, true, CaptureBackend::Screencopy},
      {CaptureBackend::Wayland, false, CaptureBackend::Portal},
      {CaptureBackend::Portal, true, CaptureBackend::Portal},
      {CaptureBackend::Screencopy, false, CaptureBackend::Screencopy},
      {CaptureBackend::X11, true, CaptureBackend::X11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseWaylandBackend(c.chosen, c.offered), c.want)
        << static_cast<int>(c.chosen) << " offered " << c.offered;
  }
}

// A 3 x 2 copy whose pixels are numbered 0..5 row by row, turned upright for
// each output transform and by the copy's bottom-up flag, as grim shows sway
// 1.7's outputs turned so: 90 turns the copy clockwise, a flipped one mirrors
// it left to right and turns it the other way.
TEST(UprightPictureTest, EveryTransformTurnsTheCopyAsTheOutputShowsIt) {
  struct Case {
    int32_t transform;
    bool bottomUp;
    int width, height;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {0, false, 3, 2, {0, 1, 2, 3, 4, 5}},
      {0, true, 3, 2, {3, 4, 5, 0, 1, 2}},
      {1, false, 2, 3, {3, 0, 4, 1, 5, 2}},
      {2, false, 3, 2, {5, 4, 3, 2, 1, 0}},
      {3, false, 2, 3, {2, 5, 1, 4, 0, 3}},
      {4, false, 3, 2, {2, 1, 0, 5, 4, 3}},
      {5, false, 2, 3, {0, 3, 1, 4, 2, 5}},
      {7, false, 2, 3, {5, 2, 4, 1, 3, 0}},
      {1, true, 2, 3, {0, 3, 1, 4, 2, 5}},
  };
  for (const Case& c : cases) {
    // Rows padded past the picture, as a compositor's stride may be.
    std::vector<uint32_t> copy = {0, 1, 2, 99, 3, 4, 5, 99};
    std::vector<uint8_t> turned, mirrored;
    const Image up = wayland::upright(Image{reinterpret_cast<uint8_t*>(copy.data()), 3, 2, 16}, c.transform,
                                      c.bottomUp, turned, mirrored);
    int w = 0, h = 0;
    wayland::uprightSize(c.transform, 3, 2, w, h);
    ASSERT_EQ(up.width, c.width) << c.transform;
    ASSERT_EQ(up.height, c.height) << c.transform;
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    std::vector<uint32_t> got;
    for (int y = 0; y < up.height; ++y) {
      for (int x = 0; x < up.width; ++x) {
        uint32_t v = 0;
        std::memcpy(&v, up.data + static_cast<size_t>(y) * up.stride + static_cast<size_t>(x) * 4, 4);
        got.push_back(v);
      }
    }
    EXPECT_EQ(got, c.want) << "transform " << c.transform << (c.bottomUp ? " bottom-up" : "");
  }
}

class RestoreTokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tamsel-tokens-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  static mode_t modeOf(const fs::path& p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  fs::path root_;
};

TEST_F(RestoreTokenStoreTest, DefaultDirectoryFollowsXdgStateHomeThenHome) {
  using S = wayland::RestoreTokenStore;
  EXPECT_EQ(S::defaultDirectory("/s", "/h"), fs::path("/s/tamsel_capture"));
  EXPECT_EQ(S::defaultDirectory(nullptr, "/h"), fs::path("/h/.local/state/tamsel_capture"));
  // XDG base directory rules: a relative XDG_STATE_HOME is invalid and ignored.
  EXPECT_EQ(S::defaultDirectory("relative", "/h"), fs::path("/h/.local/state/tamsel_capture"));
  EXPECT_EQ(S::defaultDirectory("", ""), std::nullopt);
  EXPECT_EQ(S::defaultDirectory(nullptr, nullptr), std::nullopt);
}

TEST_F(RestoreTokenStoreTest, SavesPrivatelyReplacesAndForgets) {
  const fs::path dir = root_ / "state" / "tamsel_capture";
  wayland::RestoreTokenStore store(dir);
  EXPECT_EQ(store.load("display-1"), std::nullopt);
  ASSERT_EQ(store.save("display-1", "first-token"), std::nullopt);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(store.pathFor("display-1")), 0600u);
  EXPECT_EQ(store.load("display-1"), "first-token");
  ASSERT_EQ(store.save("display-1", "second-token"), std::nullopt);
  EXPECT_EQ(store.load("display-1"), "second-token");
  EXPECT_EQ(store.load("display-2"), std::nullopt) << "one token per output";
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
  store.forget("display-1");
  EXPECT_EQ(store.load("display-1"), std::nullopt);
}

TEST_F(RestoreTokenStoreTest, AnExistingOpenFolderIsMadePrivate) {
  const fs::path dir = root_ / "tamsel_capture";
  fs::create_directories(dir);
  chmod(dir.c_str(), 0755);
  ASSERT_EQ(wayland::RestoreTokenStore(dir).save("display-1", "t"), std::nullopt);
  EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(RestoreTokenStoreTest, RefusesTokensOthersCouldHaveReadOrPlanted) {
  const fs::path dir = root_ / "tamsel_capture";
  wayland::RestoreTokenStore store(dir);
  ASSERT_EQ(store.save("display-1", "t"), std::nullopt);
  chmod(store.pathFor("display-1").c_str(), 0644);
  EXPECT_EQ(store.load("display-1"), std::nullopt) << "readable by others";

  const fs::path elsewhere = root_ / "elsewhere";
  std::ofstream(elsewhere) << "planted\n";
  chmod(elsewhere.c_str(), 0600);
  fs::create_symlink(elsewhere, store.pathFor("display-2"));
  EXPECT_EQ(store.load("display-2"), std::nullopt) << "a symbolic link";

  // Opening a FIFO for reading waits for a writer: the start would hang
  // before its first line, and a stop could not get in.
  ASSERT_EQ(mkfifo(store.pathFor("display-4").c_str(), 0600), 0);
  EXPECT_EQ(store.load("display-4"), std::nullopt) << "a FIFO";

  EXPECT_NE(store.save("display-3", ""), std::nullopt);
  EXPECT_NE(store.save("display-3", std::string(5000, 'x')), std::nullopt);
}

TEST(VisibleRegionTest, TheCropClippedToTheBufferOrTheWholeBuffer) {
  using wayland::Region;
  struct Case {
    std::optional<Region> crop;
    Region want;
  };
  const Case cases[] = {
      {std::nullopt, {0, 0, 64, 48}},
      {Region{8, 4, 16, 12}, {8, 4, 16, 12}},
      {Region{-8, -4, 16, 12}, {0, 0, 8, 8}},
      {Region{60, 40, 16, 16}, {60, 40, 4, 8}},
      {Region{64, 0, 16, 16}, {0, 0, 64, 48}},   // entirely outside: ignored
      {Region{0, 0, 0, 10}, {0, 0, 64, 48}},     // empty: ignored
      {Region{2147483600, 0, 100, 10}, {0, 0, 64, 48}},  // no overflow
  };
  for (const Case& c : cases) {
    const Region r = wayland::visibleRegion(64, 48, c.crop);
    EXPECT_EQ(std::tie(r.x, r.y, r.width, r.height), std::tie(c.want.x, c.want.y, c.want.width, c.want.height))
        << (c.crop ? std::to_string(c.crop->x) + "," + std::to_string(c.crop->y) : "no crop");
  }
}

// Damage regions are in the buffer's pixels; the frame shows the visible part
// at its own size, or scaled (then no region says where a change lands).
TEST(DamageInFrameTest, RegionsMoveIntoTheFramesPixelsOrSayNothing) {
  using wayland::Region;
  using Boxes = std::vector<std::tuple<int, int, int, int>>;
  struct Case {
    const char* name;
    std::vector<Region> damage;
    Region visible;
    bool known;
    Boxes want;
  };
  const Case cases[] = {
      {"as they are", {{3, 4, 5, 6}, {60, 0, 4, 48}}, {0, 0, 64, 48}, true, {{3, 4, 5, 6}, {60, 0, 4, 48}}},
      {"from the visible part's corner, clipped to it",
       {{10, 10, 8, 8}, {0, 0, 12, 12}, {70, 50, 10, 10}}, {8, 6, 64, 48}, true, {{2, 4, 8, 8}, {0, 0, 4, 6}, {62, 44, 2, 4}}},
      {"all outside the visible part: nothing changed in the frame", {{0, 0, 8, 6}}, {8, 6, 64, 48}, true, {}},
      {"an empty list", {}, {0, 0, 64, 48}, false, {}},
      {"a picture scaled into the frame", {{3, 4, 5, 6}}, {0, 0, 128, 96}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChangedArea area = wayland::damageInFrame(c.damage, c.visible, 64, 48);
    EXPECT_EQ(area.known(), c.known);
    Boxes got;
    for (const PixelBox& b : area.boxes()) got.emplace_back(b.x, b.y, b.width, b.height);
    EXPECT_EQ(got, c.want);
  }
}

// What goes out with a frame gathers the pictures since the frame before;
// a picture of unknown change, or one lost, makes the next frame whole.
TEST(DamageInFrameTest, TheChangeSinceTheLastFrameGathersEveryPictureBetween) {
  wayland::ChangeSinceDelivered change;
  EXPECT_FALSE(change.take(1).known()) << "the first frame has nothing before it";
  ChangedArea a = ChangedArea::none(0), b = ChangedArea::none(0);
  a.add({1, 1, 2, 2});
  b.add({10, 10, 2, 2});
  change.add(a);
  change.add(b);
  const ChangedArea both = change.take(2);
  EXPECT_EQ(both.frame(), 2);
  EXPECT_EQ(both.boxes().size(), 2u);
  EXPECT_TRUE(change.take(3).nothing()) << "no picture since: nothing changed";
  change.add(a);
  change.add(ChangedArea::everywhere(0));
  change.add(b);
  EXPECT_FALSE(change.take(4).known());
  change.add(a);
  change.lost();
  change.add(b);
  EXPECT_FALSE(change.take(5).known());
  change.add(b);
  EXPECT_EQ(change.take(6).boxes().size(), 1u) << "known again after a whole frame";
}

// A buffer of w x h pixels in the given byte order, each pixel's colour
// given in red, green, blue.
struct TestBuffer {
  int width, height, stride;
  std::vector<uint8_t> bytes;
  TestBuffer(int w, int h, int padding = 16) : width(w), height(h), stride(w * 4 + padding), bytes(stride * h, 0xee) {}
  void set(int x, int y, wayland::ChannelOrder order, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &bytes[static_cast<size_t>(y) * stride + x * 4];
    const bool rgb = order == wayland::ChannelOrder::RGB;
    p[0] = rgb ? r : b;
    p[1] = g;
    p[2] = rgb ? b : r;
    p[3] = 0xff;
  }
};

// The B, G, R bytes of pixel (x, y) of a BGRA image.
std::array<int, 3> bgrAt(const Image& img, int x, int y) {
  const uint8_t* p = img.data + static_cast<int64_t>(y) * img.stride + x * 4;
  return {p[0], p[1], p[2]};
}

TEST(FrameRendererTest, BothByteOrdersComeOutAsBgraWithTheCropApplied) {
  for (auto order : {wayland::ChannelOrder::BGR, wayland::ChannelOrder::RGB}) {
    SCOPED_TRACE(order == wayland::ChannelOrder::RGB ? "RGBx" : "BGRx");
    TestBuffer src(8, 6);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 8; ++x) src.set(x, y, order, 255, 0, 255);  // magenta outside the crop
    }
    for (int y = 2; y < 4; ++y) {
      for (int x = 2; x < 6; ++x) src.set(x, y, order, x < 4 ? 200 : 10, 100, x < 4 ? 20 : 250);
    }
    std::vector<uint8_t> out(4 * 2 * 4 + 64, 0);
    const Image dst{out.data(), 4, 2, 4 * 4 + 16};
    wayland::FrameRenderer renderer;
    renderer.render({src.bytes.data(), 8, 6, src.stride, order}, wayland::Region{2, 2, 4, 2}, dst);
    for (int y = 0; y < 2; ++y) {
      EXPECT_EQ(bgrAt(dst, 0, y), (std::array<int, 3>{20, 100, 200}));
      EXPECT_EQ(bgrAt(dst, 3, y), (std::array<int, 3>{250, 100, 10}));
    }
  }
}

TEST(FrameRendererTest, AnotherSizeIsScaledToFitWithBlackAround) {
  for (auto order : {wayland::ChannelOrder::BGR, wayland::ChannelOrder::RGB}) {
    SCOPED_TRACE(order == wayland::ChannelOrder::RGB ? "RGBx" : "BGRx");
    TestBuffer src(4, 4);  // square, into a 16 x 8 frame: 8 x 8 in the middle
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) src.set(x, y, order, 0, 200, 0);
    }
    std::vector<uint8_t> out(16 * 8 * 4, 0x77);
    const Image dst{out.data(), 16, 8, 16 * 4};
    wayland::FrameRenderer renderer;
    renderer.render({src.bytes.data(), 4, 4, src.stride, order}, wayland::Region{0, 0, 4, 4}, dst);
    EXPECT_EQ(bgrAt(dst, 0, 4), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(bgrAt(dst, 3, 4), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(bgrAt(dst, 12, 4), (std::array<int, 3>{0, 0, 0}));
    // Bilinear scaling may soften the picture's own edges by a step or two.
    for (auto [x, y] : {std::pair{4, 0}, {11, 7}, {7, 3}}) {
      const auto bgr = bgrAt(dst, x, y);
      EXPECT_LE(bgr[0], 4);
      EXPECT_NEAR(bgr[1], 200, 4);
      EXPECT_LE(bgr[2], 4);
    }
  }
}

// A memfd of `size` bytes, byte i holding i % 251, as a PipeWire buffer's
// memory; or -1.
int patternedMemory(size_t size) {
  const int fd = memfd_create("tamsel-lent-frame-test", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  if (write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads bytes `at` of a lent frame's row 0 and row 1; -1 each when it shows
// no memory.
std::pair<int, int> firstBytesOfTwoRows(PixelBuffer& frame) {
  frame.lock(kLockReadOnly);
  const uint8_t* base = frame.baseAddress();
  std::pair<int, int> got{-1, -1};
  if (base != nullptr) got = {base[0], base[frame.bytesPerRow()]};
  frame.unlock(kLockReadOnly);
  return got;
}

// The frame's memory starts at an offset that is not page-aligned, as the
// buffers PipeWire cuts from one block do; downstream reads it on two
// threads, and whichever lets go last posts the buffer's id, once per loan.
TEST(LentFrameTest, GoesBackOnceItsLastHolderLetsGoOnAnyThreadAndCanBeLentAgain) {
  const int fd = patternedMemory(3 * 4096);
  ASSERT_GE(fd, 0);
  std::atomic<int> wakes{0};
  auto returns = std::make_shared<wayland::BufferReturns>([&wakes] { ++wakes; });
  auto mapping = wayland::BufferMapping::map(fd, 100, 2 * 4096);
  close(fd);  // the mapping keeps the memory
  ASSERT_TRUE(mapping);
  auto frame = wayland::LentFrame::make(7, mapping, returns);
  ASSERT_TRUE(frame);
  std::vector<uint64_t> ids;
  for (int loan = 1; loan <= 2; ++loan) {
    SCOPED_TRACE("loan " + std::to_string(loan));
    PixelBufferRef lent = frame->lend(64, 16, 8, 80);
    ASSERT_TRUE(lent);
    EXPECT_EQ(lent->bytesPerRow(), 80);
    std::atomic<int> right{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
      readers.emplace_back([copy = lent, &right]() mutable {
        if (firstBytesOfTwoRows(*copy) == std::pair<int, int>{(100 + 64) % 251, (100 + 64 + 80) % 251}) ++right;
        copy.reset();
      });
    }
    returns->collect(ids);
    EXPECT_TRUE(ids.empty()) << "posted while still held";
    lent.reset();
    for (auto& t : readers) t.join();
    EXPECT_EQ(right.load(), 2);
    returns->collect(ids);
    EXPECT_EQ(ids, std::vector<uint64_t>{7});
  }
  EXPECT_EQ(wakes.load(), 2);
}

// The stream is gone (its returns closed, its table of buffers let go) while
// a frame is still downstream: the frame still shows its memory, and letting
// it go then posts nothing and wakes nobody.
TEST(LentFrameTest, OutlivesTheStreamAndThenGoesNowhere) {
  const int fd = patternedMemory(4096);
  ASSERT_GE(fd, 0);
  std::atomic<int> wakes{0};
  auto returns = std::make_shared<wayland::BufferReturns>([&wakes] { ++wakes; });
  auto frame = wayland::LentFrame::make(3, wayland::BufferMapping::map(fd, 0, 4096), returns);
  close(fd);
  ASSERT_TRUE(frame);
  PixelBufferRef lent = frame->lend(8, 4, 2, 16);
  ASSERT_TRUE(lent);
  returns->close();
  frame.reset();
  EXPECT_EQ(firstBytesOfTwoRows(*lent), (std::pair<int, int>{8, 24}));
  lent.reset();
  std::vector<uint64_t> ids;
  returns->collect(ids);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(wakes.load(), 0);
}

TEST(LentFrameTest, RefusesRowsOutsideItsMemoryAndShowsNothingToAWritableLock) {
  const int fd = patternedMemory(8192);
  ASSERT_GE(fd, 0);
  auto returns = std::make_shared<wayland::BufferReturns>(nullptr);
  auto frame = wayland::LentFrame::make(1, wayland::BufferMapping::map(fd, 0, 8192), returns);
  close(fd);
  ASSERT_TRUE(frame);
  struct Case {
    uint64_t offset;
    int64_t width, height, stride;
    bool lent;
  };
  const Case cases[] = {
      {0, 16, 8, 64, true},
      {0, 16, 8, 60, false},            // rows overlap
      {8192 - 64, 16, 1, 64, true},     // the last row ends at the end
      {8192 - 63, 16, 1, 64, false},    // one byte past it
      {0, 16, 129, 64, false},          // one row too many
      {0, 0, 8, 64, false},
      {UINT64_MAX - 10, 1, 1, 4, false},  // no overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " / " +
                 std::to_string(c.stride));
    PixelBufferRef lent = frame->lend(c.offset, c.width, c.height, c.stride);
    EXPECT_EQ(lent != nullptr, c.lent);
  }
  PixelBufferRef lent = frame->lend(0, 16, 8, 64);
  ASSERT_TRUE(lent);
  lent->lock(kLockNone);
  EXPECT_EQ(lent->baseAddress(), nullptr) << "the memory is mapped read-only";
  lent->unlock(kLockNone);
}

// The session may end before a stream takes the picked window's cast over
// (the user closed the window meanwhile), after it, or on the portal's
// thread while the stream listens: the stream hears it once in every case.
TEST(SessionEndTest, TheListenerHearsTheEndOnceWhetherItCameBeforeOrAfter) {
  {
    wayland::SessionEnd end;
    end.ended();
    int heard = 0;
    end.listen([&heard] { ++heard; });
    EXPECT_EQ(heard, 1) << "an end that came first is told at once";
  }
  {
    wayland::SessionEnd end;
    int heard = 0;
    end.listen([&heard] { ++heard; });
    EXPECT_EQ(heard, 0) << "nothing ended yet";
    end.ended();
    EXPECT_EQ(heard, 1);
  }
  for (int round = 0; round < 50; ++round) {
    wayland::SessionEnd end;
    std::atomic<int> heard{0};
    std::thread portal([&end] { end.ended(); });
    end.listen([&heard] { ++heard; });
    portal.join();
    EXPECT_EQ(heard.load(), 1) << "round " << round;
  }
}

TEST(FramePacerTest, NewPicturesAtMostOncePerIntervalAndTheLastOneAgainEverySecondWhenIdle) {
  const FramePacer::Clock::time_point t0{1h};
  FramePacer pacer(100ms, 1s, 0);
  EXPECT_EQ(pacer.due(false), FramePacer::Clock::time_point::max()) << "nothing to repeat yet";
  EXPECT_LE(pacer.due(true), t0) << "the first picture goes at once";
  EXPECT_EQ(pacer.stamp(t0 - 3ms), t0 - 3ms) << "the first picture keeps its own time";
  pacer.delivered(t0, true);
  EXPECT_EQ(pacer.due(true), t0 + 100ms);
  EXPECT_EQ(pacer.due(false), t0 + 1s) << "a still screen is shown again after a second";
  // A picture that comes late moves the next one: frames are never closer
  // together than the interval, whatever the load.
  EXPECT_EQ(pacer.stamp(t0 + 180ms), t0 + 180ms);
  pacer.delivered(t0 + 180ms, true);
  EXPECT_EQ(pacer.due(true), t0 + 280ms);
  EXPECT_EQ(pacer.due(false), t0 + 180ms + 1s);
  // A picture stamped closer to the last frame than the interval (captured
  // early, handed over late) goes out at the earliest time that keeps the
  // interval, not at its own.
  EXPECT_EQ(pacer.stamp(t0 + 200ms), t0 + 280ms);
  EXPECT_EQ(pacer.stamp(t0 + 290ms), t0 + 290ms);
}

// A source whose picture changes exactly at the frame rate, each picture
// stamped with its capture time and handed over later by a varying delay,
// run through the backend's loop: the newest picture is held, sent once the
// pacer allows it, and the timer that waits for the pacer wakes a little
// late. Pacing by the hand-over (or by the late wake-up) would drift a little
// each frame and drop a step every so often; pacing by the stamps keeps all.
TEST(FramePacerTest, ASourceAtTheFrameRateKeepsEveryStepHoweverLateItsPicturesArrive) {
  using Clock = FramePacer::Clock;
  const Clock::duration interval = std::chrono::nanoseconds(1000000000 / 30);
  const Clock::duration wakeLate = 700us;
  const int steps = 300;
  const Clock::time_point t0{1h};
  auto taken = [&](int k) { return t0 + k * interval; };
  // Up to 0.9 of an interval late, varying from picture to picture.
  auto handedOver = [&](int k) { return taken(k) + (k * 7 % 10) * interval / 11; };

  FramePacer pacer(interval);
  std::vector<std::pair<Clock::time_point, int>> frames;  // time carried, step shown
  int held = -1;  // the step of the picture held, if any
  Clock::time_point timer = Clock::time_point::max();
  int next = 0;
  while (next < steps || held >= 0) {
    Clock::time_point now;
    if (next < steps && handedOver(next) <= timer) {
      now = handedOver(next);
      held = next++;  // a newer picture replaces one not yet sent
    } else {
      now = timer;
    }
    timer = Clock::time_point::max();
    if (held >= 0 && now >= pacer.due(true)) {
      const Clock::time_point at = pacer.stamp(taken(held));
      pacer.delivered(at, true);
      frames.emplace_back(at, held);
      held = -1;
    } else if (held >= 0) {
      timer = pacer.due(true) + wakeLate;
    }
  }
  ASSERT_EQ(frames.size(), static_cast<size_t>(steps)) << "every step of the source is kept";
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].second, frames[i - 1].second + 1);
    EXPECT_GE(frames[i].first - frames[i - 1].first, interval) << "frames " << i - 1 << " and " << i;
  }
}

}  // namespace
}  // namespace tamsel
