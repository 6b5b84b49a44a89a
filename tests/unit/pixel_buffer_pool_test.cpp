#include "frames/pixel_buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "frames/crop_pixel_buffer.h"
#include "frames/memory_pixel_buffer.h"

namespace tamsel {
namespace {

TEST(PixelBufferPoolTest, ReleasedBufferOfTheSameSizeIsHandedOutAgain) {
  PixelBufferPool pool;
  PixelBufferRef first = pool.create(32, 16, kPixelFormatBGRA);
  ASSERT_NE(first, nullptr);
  const PixelBuffer* firstAddress = first.get();
  PixelBufferRef held = pool.create(32, 16, kPixelFormatBGRA);
  EXPECT_NE(held.get(), firstAddress) << "a buffer still in use was handed out twice";

  first.reset();
  EXPECT_EQ(pool.idleCount(), 1u);
  PixelBufferRef again = pool.create(32, 16, kPixelFormatBGRA);
  EXPECT_EQ(again.get(), firstAddress);
  EXPECT_EQ(again->width(), 32);
  EXPECT_EQ(again->height(), 16);
  EXPECT_EQ(pool.idleCount(), 0u);

  // Another size never gets it.
  again.reset();
  PixelBufferRef other = pool.create(16, 16, kPixelFormatBGRA);
  EXPECT_NE(other.get(), firstAddress);
  EXPECT_EQ(other->width(), 16);
}

TEST(PixelBufferPoolTest, KeepsAtMostMaxIdleAndRefusesImpossibleSizes) {
  PixelBufferPool pool(2);
  std::vector<PixelBufferRef> bufs;
  for (int i = 0; i < 5; ++i) bufs.push_back(pool.create(8, 8, kPixelFormatBGRA));
  bufs.clear();
  EXPECT_EQ(pool.idleCount(), 2u);
  EXPECT_EQ(pool.create(0, 8, kPixelFormatBGRA), nullptr);
}

// A recycled buffer holds the previous frame's pixels; the crop must still
// give exactly the new frame, including the black it fills past the edge.
TEST(PixelBufferPoolTest, CropIntoRecycledBufferLeavesNothingOfTheOldFrame) {
  PixelBufferPool pool;
  auto white = MemoryPixelBuffer::make(4, 4);
  std::fill_n(white->data(), white->bytesPerRow() * 4, 0xFF);
  auto gray = MemoryPixelBuffer::make(4, 4);
  std::fill_n(gray->data(), gray->bytesPerRow() * 4, 0x40);

  // The first crop is all white; the second has one pixel of its source.
  const PixelBuffer* recycled = cropPixelBuffer(white, 0, 0, 2, 2, pool).get();
  PixelBufferRef out = cropPixelBuffer(gray, 3, 3, 2, 2, pool);
  ASSERT_EQ(out.get(), recycled);
  out->lock(kLockReadOnly);
  const uint8_t* p = out->baseAddress();
  const uint8_t gray4[4] = {0x40, 0x40, 0x40, 0x40};
  const uint8_t black[4] = {0, 0, 0, 255};
  EXPECT_EQ(std::memcmp(p, gray4, 4), 0);  // the one source pixel
  EXPECT_EQ(std::memcmp(p + 4, black, 4), 0);
  EXPECT_EQ(std::memcmp(p + out->bytesPerRow(), black, 4), 0);
  EXPECT_EQ(std::memcmp(p + out->bytesPerRow() + 4, black, 4), 0);
  out->unlock(kLockReadOnly);
}

// The writer lets frames go on its own thread, possibly after the pool is gone.
TEST(PixelBufferPoolTest, BuffersReleasedOnOtherThreadsAndAfterThePool) {
  auto pool = std::make_unique<PixelBufferPool>(4);
  std::vector<std::thread> releasers;
  for (int round = 0; round < 50; ++round) {
    PixelBufferRef buf = pool->create(16, 16, kPixelFormatBGRA);
    ASSERT_NE(buf, nullptr);
    buf->lock(kLockNone);
    buf->baseAddress()[0] = static_cast<uint8_t>(round);
    buf->unlock(kLockNone);
    releasers.emplace_back([b = std::move(buf)]() mutable { b.reset(); });
  }
  PixelBufferRef outliving = pool->create(16, 16, kPixelFormatBGRA);
  for (auto& t : releasers) t.join();
  EXPECT_LE(pool->idleCount(), 4u);
  pool.reset();
  ASSERT_NE(outliving, nullptr);
  EXPECT_EQ(outliving->width(), 16);
  outliving.reset();  // goes back to a shelf the pool no longer owns: no leak, no crash
}

}  // namespace
}  // namespace tamsel
