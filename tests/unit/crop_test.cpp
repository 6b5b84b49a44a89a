#include "frames/crop_pixel_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "frames/memory_pixel_buffer.h"
#include "hidden_base_buffer.h"

namespace tamsel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr uint8_t kSourcePadding = 0xEE;
constexpr uint8_t kDestPadding = 0xAB;

// Every pixel of a source gets bytes no other pixel has (for sources up to
// 256 x 256), so a copy from a wrong row or column shows.
void pixelAt(int64_t row, int64_t col, uint8_t out[4]) {
  out[0] = static_cast<uint8_t>(row);
  out[1] = static_cast<uint8_t>(col);
  out[2] = static_cast<uint8_t>(row * 7 + col * 13);
  out[3] = 0x7F;  // never the 255 of the black fill
}

// A source whose padding bytes hold a marker; stridePad 0 gives tight rows.
std::shared_ptr<MemoryPixelBuffer> makeSource(int64_t w, int64_t h, int64_t stridePad) {
  auto buf = MemoryPixelBuffer::make(w, h, kPixelFormatBGRA, w * 4 + stridePad);
  for (int64_t r = 0; r < h; ++r) {
    uint8_t* row = buf->data() + r * buf->bytesPerRow();
    for (int64_t c = 0; c < w; ++c) pixelAt(r, c, row + c * 4);
    for (int64_t b = w * 4; b < buf->bytesPerRow(); ++b) row[b] = kSourcePadding;
  }
  return buf;
}

// Hands out buffers with padded rows whose every byte starts as kDestPadding,
// and can fail in the two ways an allocator can.
class TestAllocator final : public PixelBufferAllocator {
 public:
  enum class Mode { Normal, ReturnNull, HideBase, TooSmall };
  explicit TestAllocator(Mode mode = Mode::Normal) : mode_(mode) {}

  PixelBufferRef create(int64_t width, int64_t height, uint32_t pixelFormat) override {
    ++calls;
    lastFormat = pixelFormat;
    if (mode_ == Mode::ReturnNull) return nullptr;
    if (mode_ == Mode::TooSmall) width = height = 1;
    auto buf = MemoryPixelBuffer::make(width, height, pixelFormat, width * 4 + 20);
    if (!buf) return nullptr;
    std::fill_n(buf->data(), buf->bytesPerRow() * height, kDestPadding);
    last = buf;
    if (mode_ == Mode::HideBase) return std::make_shared<HiddenBaseBuffer>(buf);
    return buf;
  }

  int calls = 0;
  uint32_t lastFormat = 0;
  std::shared_ptr<MemoryPixelBuffer> last;  // kept so tests can inspect it afterwards

 private:
  Mode mode_;
};

struct CropCase {
  std::string name;
  int64_t srcW, srcH;
  int64_t x, y, w, h;
  int64_t outW, outH;  // expected size
  int64_t cx, cy;      // expected source pixel of output (0, 0)
};

// Output pixel (i, j) must be source pixel (cy + i, cx + j) where that exists
// and opaque black where it does not; row padding of the output stays as the
// allocator left it.
void expectCrop(const CropCase& c, const MemoryPixelBuffer& source, MemoryPixelBuffer& out) {
  ASSERT_EQ(out.width(), c.outW);
  ASSERT_EQ(out.height(), c.outH);
  EXPECT_EQ(out.pixelFormat(), kPixelFormatBGRA);
  const uint8_t* base = out.data();
  for (int64_t i = 0; i < c.outH; ++i) {
    const uint8_t* row = base + i * out.bytesPerRow();
    for (int64_t j = 0; j < c.outW; ++j) {
      uint8_t want[4] = {0, 0, 0, 255};
      if (c.cy + i < source.height() && c.cx + j < source.width()) pixelAt(c.cy + i, c.cx + j, want);
      for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(row[j * 4 + k], want[k]) << "pixel row " << i << " col " << j << " byte " << k;
      }
    }
    for (int64_t b = c.outW * 4; b < out.bytesPerRow(); ++b) {
      ASSERT_EQ(row[b], kDestPadding) << "padding of row " << i << " byte " << b;
    }
  }
}

void runCases(const std::vector<CropCase>& cases, int64_t stridePad) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = makeSource(c.srcW, c.srcH, stridePad);
    TestAllocator alloc;
    PixelBufferRef out = cropPixelBuffer(source, c.x, c.y, c.w, c.h, alloc);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(alloc.calls, 1);
    EXPECT_EQ(alloc.lastFormat, kPixelFormatBGRA);
    auto* mem = dynamic_cast<MemoryPixelBuffer*>(out.get());
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(source->lockCount(), 0);
    EXPECT_EQ(mem->lockCount(), 0);
    expectCrop(c, *source, *mem);
  }
}

// A 100 x 50 frame with padded rows, cut in the ways the recorder can ask for,
// including arguments at the ends of the int64 range.
TEST(CropPixelBufferTest, ClampsOriginAndSizeIntoTheFrame) {
  runCases(
      {
          {"inside", 100, 50, 10, 20, 30, 15, 30, 15, 10, 20},
          {"past right and bottom is cut", 100, 50, 90, 40, 30, 30, 10, 10, 90, 40},
          {"negative origin keeps its size", 100, 50, -5, -5, 20, 20, 20, 20, 0, 0},
          {"zero size becomes 2x2", 100, 50, 10, 10, 0, 0, 2, 2, 10, 10},
          {"negative and 1 become 2", 100, 50, 10, 10, -7, 1, 2, 2, 10, 10},
          {"whole frame", 100, 50, 0, 0, 100, 50, 100, 50, 0, 0},
          {"origin past the frame goes to the last pixel", 100, 50, 500, 500, 10, 10, 2, 2, 99,
           49},
          {"int64 max everywhere", 100, 50, kMax, kMax, kMax, kMax, 2, 2, 99, 49},
          {"int64 min origin, max size", 100, 50, kMin, kMin, kMax, kMax, 100, 50, 0, 0},
          {"int64 min size", 100, 50, 3, 4, kMin, kMin, 2, 2, 3, 4},
      },
      /*stridePad=*/52);
}

// Where the 2-pixel minimum reaches past the right or bottom edge, only the
// pixels that exist are read. Tight rows put the first byte past the last
// pixel outside the allocation, so a read there is an AddressSanitizer report.
TEST(CropPixelBufferTest, MinimumSizePastTheEdgeIsFilledWithBlack) {
  runCases(
      {
          {"1x1 source", 1, 1, 0, 0, 1, 1, 2, 2, 0, 0},
          {"1x1 source, large crop", 1, 1, 0, 0, 10, 10, 2, 2, 0, 0},
          {"last column and row", 16, 4, 15, 3, 5, 5, 2, 2, 15, 3},
          {"last column only", 16, 4, 15, 1, 1, 3, 2, 3, 15, 1},
          {"last row only", 16, 4, 3, 3, 4, 1, 4, 2, 3, 3},
          {"one pixel wide source", 1, 4, 0, 0, 1, 4, 2, 4, 0, 0},
          {"one pixel high source", 16, 1, 0, 0, 16, 1, 16, 2, 0, 0},
      },
      /*stridePad=*/0);
}

// Every failure gives none and leaves no buffer locked; a buffer the crop
// could not use is given up. TooSmall: an allocator that ignores the size it
// is asked for must not make the copy write past the end of its buffer.
TEST(CropPixelBufferTest, FailuresGiveNoneAndReleaseEveryLock) {
  using Mode = TestAllocator::Mode;
  struct Case {
    const char* name;
    bool sourceHidesBase;
    Mode mode;
    int allocations;
  } cases[] = {
      {"source without base address", true, Mode::Normal, 0},
      {"allocator gives nothing", false, Mode::ReturnNull, 1},
      {"new buffer without base address", false, Mode::HideBase, 1},
      {"new buffer smaller than asked", false, Mode::TooSmall, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = makeSource(8, 8, 0);
    const PixelBufferRef given =
        c.sourceHidesBase ? std::make_shared<HiddenBaseBuffer>(source) : PixelBufferRef(source);
    TestAllocator alloc(c.mode);
    EXPECT_EQ(cropPixelBuffer(given, 0, 0, 4, 4, alloc), nullptr);
    EXPECT_EQ(alloc.calls, c.allocations);
    EXPECT_EQ(source->lockCount(), 0);
    if (alloc.last) {
      EXPECT_EQ(alloc.last->lockCount(), 0);
      EXPECT_EQ(alloc.last.use_count(), 1) << "the crop kept the buffer it could not use";
    }
  }
}

// Wraps a memory buffer and logs every lock and unlock with its flags.
class LoggingBuffer final : public PixelBuffer {
 public:
  LoggingBuffer(std::string name, std::shared_ptr<MemoryPixelBuffer> inner,
                std::vector<std::string>& log)
      : name_(std::move(name)), inner_(std::move(inner)), log_(log) {}
  int64_t width() const override { return inner_->width(); }
  int64_t height() const override { return inner_->height(); }
  int64_t bytesPerRow() const override { return inner_->bytesPerRow(); }
  uint32_t pixelFormat() const override { return inner_->pixelFormat(); }
  void lock(uint32_t flags) override {
    log_.push_back(name_ + " lock " + std::to_string(flags));
    inner_->lock(flags);
  }
  void unlock(uint32_t flags) override {
    log_.push_back(name_ + " unlock " + std::to_string(flags));
    inner_->unlock(flags);
  }
  uint8_t* baseAddress() const override { return inner_->baseAddress(); }

 private:
  std::string name_;
  std::shared_ptr<MemoryPixelBuffer> inner_;
  std::vector<std::string>& log_;
};

// The source is locked read-only for the whole call, the new buffer without
// flags only around the copy, each unlocked with the flags it was locked with.
TEST(CropPixelBufferTest, LocksNestNewBufferInsideReadOnlySource) {
  std::vector<std::string> log;
  auto source = std::make_shared<LoggingBuffer>("source", makeSource(8, 8, 0), log);
  struct Alloc final : PixelBufferAllocator {
    std::vector<std::string>& log;
    explicit Alloc(std::vector<std::string>& l) : log(l) {}
    PixelBufferRef create(int64_t w, int64_t h, uint32_t f) override {
      log.push_back("create");
      return std::make_shared<LoggingBuffer>("new", MemoryPixelBuffer::make(w, h, f), log);
    }
  } alloc(log);
  ASSERT_NE(cropPixelBuffer(source, 1, 1, 3, 3, alloc), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"source lock 1", "create", "new lock 0", "new unlock 0",
                                           "source unlock 1"}));
}

}  // namespace
}  // namespace tamsel
