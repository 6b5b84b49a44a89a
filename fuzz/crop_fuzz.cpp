// Runs cropPixelBuffer over small sources with arbitrary strides and arbitrary
// int64 rectangles, and checks every output pixel against a per-pixel
// reference of the crop rules: the origin clamped into the source, the size
// cut to what lies right of and below it, at least 2 x 2, opaque black where
// that minimum reaches past the source.
//
// The test buffers end exactly after the last pixel of the last row and
// poison the padding at the end of every row, so AddressSanitizer reports any
// byte read outside the source's pixels and any write into the output's row
// padding. They also check the lock protocol: read-only locks on the source,
// flag 0 on the output, the source locked first and released last, every
// lock released on every path.

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "frames/crop_pixel_buffer.h"
#include "frames/memory_pixel_buffer.h"
#include "frames/pixel_buffer_pool.h"
#include "../tests/support/hidden_base_buffer.h"
#include "platform/pixel_buffer.h"

namespace {

using tamsel::PixelBuffer;
using tamsel::PixelBufferAllocator;
using tamsel::PixelBufferRef;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "crop_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// Locks held on the source and on the output at this moment.
struct LockState {
  int source = 0;
  int output = 0;
};

class TestBuffer final : public PixelBuffer {
 public:
  enum class Role { Source, Output };

  TestBuffer(int64_t w, int64_t h, int64_t stride, Role role, LockState& locks)
      : w_(w), h_(h), stride_(stride), role_(role), locks_(locks),
        memory_(static_cast<size_t>((h - 1) * stride + w * 4)) {
    for (int64_t r = 0; r + 1 < h; ++r) {
      ASAN_POISON_MEMORY_REGION(memory_.data() + r * stride + w * 4,
                                static_cast<size_t>(stride - w * 4));
    }
  }
  ~TestBuffer() override { ASAN_UNPOISON_MEMORY_REGION(memory_.data(), memory_.size()); }

  int64_t width() const override { return w_; }
  int64_t height() const override { return h_; }
  int64_t bytesPerRow() const override { return stride_; }
  uint32_t pixelFormat() const override { return tamsel::kPixelFormatBGRA; }

  void lock(uint32_t flags) override {
    if (role_ == Role::Source) {
      check(flags == tamsel::kLockReadOnly, "source locked without the read-only flag");
      check(locks_.output == 0, "source locked while the output is locked");
      ++locks_.source;
    } else {
      check(flags == tamsel::kLockNone, "output locked with flags");
      check(locks_.source > 0, "output locked while the source is not");
      ++locks_.output;
    }
    ++held_;
  }
  void unlock(uint32_t flags) override {
    check(held_ > 0, "unlock without a lock");
    if (role_ == Role::Source) {
      check(flags == tamsel::kLockReadOnly, "source unlocked with other flags");
      check(locks_.output == 0, "source unlocked before the output");
      --locks_.source;
    } else {
      check(flags == tamsel::kLockNone, "output unlocked with other flags");
      --locks_.output;
    }
    --held_;
  }
  uint8_t* baseAddress() const override {
    return held_ > 0 && !hidesBase_ ? const_cast<uint8_t*>(memory_.data()) : nullptr;
  }

  uint8_t* pixel(int64_t r, int64_t c) { return memory_.data() + r * stride_ + c * 4; }
  int held() const { return held_; }
  void hideBase() { hidesBase_ = true; }

 private:
  int64_t w_, h_, stride_;
  Role role_;
  LockState& locks_;
  std::vector<uint8_t> memory_;
  int held_ = 0;
  bool hidesBase_ = false;
};

enum class AllocMode : uint8_t {
  Exact,        // a TestBuffer of the size asked for, padded rows
  Null,         // no buffer
  HiddenBase,   // a buffer that shows no memory
  TooSmall,     // one pixel narrower or lower than asked, or a short stride
  Memory,       // the product's MemoryPixelBuffer allocator
  Pool,         // the recycling pool, handing back a dirty buffer
  kCount
};

// Records what the crop asked for and hands out buffers by the mode.
class TestAllocator final : public PixelBufferAllocator {
 public:
  TestAllocator(AllocMode mode, int64_t pad, LockState& locks, PixelBufferAllocator* inner)
      : mode_(mode), pad_(pad), locks_(locks), inner_(inner) {}

  PixelBufferRef create(int64_t w, int64_t h, uint32_t format) override {
    ++calls;
    askedW = w;
    askedH = h;
    askedFormat = format;
    if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return nullptr;
    PixelBufferRef out;
    switch (mode_) {
      case AllocMode::Null:
        return nullptr;
      case AllocMode::Memory:
      case AllocMode::Pool:
        out = inner_->create(w, h, format);
        break;
      case AllocMode::TooSmall: {
        int64_t ow = w, oh = h, stride = w * 4 + pad_;
        if (pad_ % 3 == 0 && w > 1) --ow;
        else if (pad_ % 3 == 1 && h > 1) --oh;
        else stride = w * 4 - 4;
        if (ow < 1 || oh < 1 || stride < ow * 4) {
          // Too small to describe honestly: a short stride on a 1-pixel row.
          stride = ow * 4;
          if (oh > 1) --oh; else if (ow > 1) --ow; else return nullptr;
        }
        test = std::make_shared<TestBuffer>(ow, oh, stride, TestBuffer::Role::Output, locks_);
        out = test;
        break;
      }
      case AllocMode::Exact:
      case AllocMode::HiddenBase:
      case AllocMode::kCount:
        test = std::make_shared<TestBuffer>(w, h, w * 4 + pad_, TestBuffer::Role::Output, locks_);
        if (mode_ == AllocMode::HiddenBase) test->hideBase();
        out = test;
        break;
    }
    given = out;
    return out;
  }

  int calls = 0;
  int64_t askedW = 0, askedH = 0;
  uint32_t askedFormat = 0;
  std::shared_ptr<TestBuffer> test;
  std::weak_ptr<PixelBuffer> given;

 private:
  AllocMode mode_;
  int64_t pad_;
  LockState& locks_;
  PixelBufferAllocator* inner_;
};

// One crop coordinate: mostly near the interesting edges, sometimes anything.
int64_t consumeCoordinate(FuzzedDataProvider& in, int64_t extent) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
      const std::array<int64_t, 14> special = {
          kMin, kMin + 1, -extent, -1, 0, 1, 2, extent - 2, extent - 1, extent, extent + 1,
          std::numeric_limits<int32_t>::max(), kMax - 1, kMax};
      return special[in.ConsumeIntegralInRange<size_t>(0, special.size() - 1)];
    }
    case 1:
      return in.ConsumeIntegralInRange<int64_t>(-70, 70);
    default:
      return in.ConsumeIntegral<int64_t>();
  }
}

// The crop rules, written out for one axis.
struct Axis {
  int64_t start;
  int64_t length;
};
Axis referenceAxis(int64_t origin, int64_t size, int64_t extent) {
  int64_t c = origin;
  if (c > extent - 1) c = extent - 1;
  if (c < 0) c = 0;
  int64_t clamped = size < extent - c ? size : extent - c;
  return Axis{c, clamped > 2 ? clamped : 2};
}

// Every source pixel differs from every other and from opaque black.
void sourcePixel(uint8_t* p, int64_t r, int64_t c, uint8_t seed) {
  p[0] = static_cast<uint8_t>(r);
  p[1] = static_cast<uint8_t>(c);
  p[2] = static_cast<uint8_t>(seed | 1);
  p[3] = static_cast<uint8_t>(~(r + c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int64_t W = in.ConsumeIntegralInRange<int64_t>(1, 64);
  const int64_t H = in.ConsumeIntegralInRange<int64_t>(1, 64);
  const int64_t srcStride = W * 4 + in.ConsumeIntegralInRange<int64_t>(0, 64);
  const uint8_t seed = in.ConsumeIntegral<uint8_t>();
  const auto mode = static_cast<AllocMode>(
      in.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(AllocMode::kCount) - 1));
  const int64_t dstPad = in.ConsumeIntegralInRange<int64_t>(0, 67);
  const bool sourceHidesBase = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  const int64_t x = consumeCoordinate(in, W);
  const int64_t y = consumeCoordinate(in, H);
  const int64_t w = consumeCoordinate(in, W);
  const int64_t h = consumeCoordinate(in, H);

  const Axis cols = referenceAxis(x, w, W);
  const Axis rows = referenceAxis(y, h, H);

  LockState locks;
  // The product's allocators pair with the product's buffer as the source;
  // the test buffers with the test source, whose padding is poisoned.
  const bool productBuffers = mode == AllocMode::Memory || mode == AllocMode::Pool;
  std::shared_ptr<TestBuffer> testSource;
  std::shared_ptr<tamsel::MemoryPixelBuffer> memorySource;
  PixelBufferRef source;
  auto pixelOf = [&](int64_t r, int64_t c) -> uint8_t* {
    return testSource ? testSource->pixel(r, c) : memorySource->data() + r * srcStride + c * 4;
  };
  if (productBuffers) {
    memorySource = tamsel::MemoryPixelBuffer::make(W, H, tamsel::kPixelFormatBGRA, srcStride);
    check(memorySource != nullptr, "MemoryPixelBuffer::make refused a valid source");
    source = memorySource;
    if (sourceHidesBase) source = std::make_shared<tamsel::HiddenBaseBuffer>(memorySource);
  } else {
    testSource = std::make_shared<TestBuffer>(W, H, srcStride, TestBuffer::Role::Source, locks);
    if (sourceHidesBase) testSource->hideBase();
    source = testSource;
  }
  for (int64_t r = 0; r < H; ++r) {
    for (int64_t c = 0; c < W; ++c) sourcePixel(pixelOf(r, c), r, c, seed);
  }

  tamsel::MemoryPixelBufferAllocator memoryAllocator;
  tamsel::PixelBufferPool pool;
  PixelBufferAllocator* inner = mode == AllocMode::Pool ? static_cast<PixelBufferAllocator*>(&pool)
                                                        : &memoryAllocator;
  if (mode == AllocMode::Pool) {
    // Leave a dirty buffer of the size the crop will ask for on the shelf.
    PixelBufferRef dirty = pool.create(cols.length, rows.length, tamsel::kPixelFormatBGRA);
    check(dirty != nullptr, "pool gave no buffer");
    dirty->lock(tamsel::kLockNone);
    std::memset(dirty->baseAddress(), 0x5a,
                static_cast<size_t>(dirty->bytesPerRow() * dirty->height()));
    dirty->unlock(tamsel::kLockNone);
  }
  TestAllocator allocator(mode, dstPad, locks, inner);

  PixelBufferRef out = tamsel::cropPixelBuffer(source, x, y, w, h, allocator);

  // Locks: none left anywhere, on every path.
  check(locks.source == 0 && locks.output == 0, "a lock was left held");
  if (memorySource) check(memorySource->lockCount() == 0, "source lock left held");

  if (sourceHidesBase) {
    check(out == nullptr, "a result from a source without memory");
    check(allocator.calls == 0, "allocated although the source shows no memory");
    return 0;
  }
  check(allocator.calls == 1, "not exactly one allocation");
  check(allocator.askedW == cols.length && allocator.askedH == rows.length,
        "asked for the wrong output size");
  check(allocator.askedFormat == tamsel::kPixelFormatBGRA, "asked for a format other than BGRA");

  if (mode == AllocMode::Null || mode == AllocMode::HiddenBase || mode == AllocMode::TooSmall) {
    check(out == nullptr, "a result although the output buffer was unusable");
    allocator.test.reset();
    check(allocator.given.expired(), "the unusable output buffer was kept");
    return 0;
  }
  check(out != nullptr, "no result from a valid crop");
  check(out == allocator.given.lock(), "the result is not the allocated buffer");
  check(out->width() == cols.length && out->height() == rows.length, "wrong result size");
  const uint8_t* dst = nullptr;
  if (allocator.test) {
    check(allocator.test->held() == 0, "result returned locked");
    dst = allocator.test->pixel(0, 0);
  } else {
    auto* m = dynamic_cast<tamsel::MemoryPixelBuffer*>(out.get());
    check(m != nullptr, "the product's allocator gave a foreign buffer");
    check(m->lockCount() == 0, "result returned locked");
    dst = m->data();
  }
  // Otherwise the pool case would prove nothing about stale pixels.
  if (mode == AllocMode::Pool) check(pool.idleCount() == 0, "the pool made a fresh buffer");
  const int64_t dstStride = out->bytesPerRow();
  static constexpr uint8_t kBlack[4] = {0, 0, 0, 255};
  uint8_t want[4];
  for (int64_t i = 0; i < rows.length; ++i) {
    for (int64_t j = 0; j < cols.length; ++j) {
      const int64_t sr = rows.start + i, sc = cols.start + j;
      const uint8_t* expected = kBlack;
      if (sr < H && sc < W) {
        sourcePixel(want, sr, sc, seed);
        expected = want;
      }
      if (std::memcmp(dst + i * dstStride + j * 4, expected, 4) != 0) fail("wrong output pixel");
    }
  }

  // The source is read only.
  uint8_t px[4];
  for (int64_t r = 0; r < H; ++r) {
    for (int64_t c = 0; c < W; ++c) {
      sourcePixel(px, r, c, seed);
      if (std::memcmp(pixelOf(r, c), px, 4) != 0) fail("the source was modified");
    }
  }
  return 0;
}
