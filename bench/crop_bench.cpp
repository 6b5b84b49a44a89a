// The crop of a 1920x1080 region out of a 2560x1440 BGRA frame with padded
// rows, beside plain memcpy of the same number of bytes, so the two rates
// can be compared within one run.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frames/crop_pixel_buffer.h"
#include "frames/memory_pixel_buffer.h"
#include "frames/pixel_buffer_pool.h"

namespace {

constexpr int64_t kSrcW = 2560;
constexpr int64_t kSrcH = 1440;
constexpr int64_t kSrcStride = kSrcW * 4 + 256;
constexpr int64_t kCropX = 320;
constexpr int64_t kCropY = 180;
constexpr int64_t kCropW = 1920;
constexpr int64_t kCropH = 1080;
constexpr int64_t kCropBytes = kCropW * kCropH * 4;

std::shared_ptr<tamsel::MemoryPixelBuffer> makeSource() {
  auto src = tamsel::MemoryPixelBuffer::make(kSrcW, kSrcH, tamsel::kPixelFormatBGRA, kSrcStride);
  for (int64_t i = 0; i < kSrcStride * kSrcH; ++i) src->data()[i] = static_cast<uint8_t>(i * 31);
  return src;
}

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t, FreeDeleter>;

Block makeBlock(size_t bytes) {
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
  std::memset(p, 1, bytes);
  return Block(p);
}

// What the recorder does per cropped frame: a new buffer and one copy per row.
void BM_Crop(benchmark::State& state) {
  const tamsel::PixelBufferRef src = makeSource();
  tamsel::MemoryPixelBufferAllocator allocator;
  for (auto _ : state) {
    tamsel::PixelBufferRef out =
        tamsel::cropPixelBuffer(src, kCropX, kCropY, kCropW, kCropH, allocator);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kCropBytes);
}
BENCHMARK(BM_Crop);

// As the recording does it: the writer still holds the last few frames while
// new ones are cropped, so a new buffer cannot simply take the memory of the
// one just released. With the plain allocator every frame is a fresh
// multi-megabyte allocation; the pool hands back a released one.
template <typename Allocator>
void BM_CropWhileWriterHoldsFrames(benchmark::State& state) {
  const tamsel::PixelBufferRef src = makeSource();
  Allocator allocator;
  std::array<tamsel::PixelBufferRef, 6> held;  // the stream's queue depth
  size_t next = 0;
  for (auto _ : state) {
    held[next] = tamsel::cropPixelBuffer(src, kCropX, kCropY, kCropW, kCropH, allocator);
    benchmark::DoNotOptimize(held[next].get());
    benchmark::ClobberMemory();
    next = (next + 1) % held.size();
  }
  state.SetBytesProcessed(state.iterations() * kCropBytes);
}
BENCHMARK(BM_CropWhileWriterHoldsFrames<tamsel::MemoryPixelBufferAllocator>);
BENCHMARK(BM_CropWhileWriterHoldsFrames<tamsel::PixelBufferPool>);

// The buffer creation alone, to show how much of the crop it costs.
void BM_CreateBuffer(benchmark::State& state) {
  tamsel::MemoryPixelBufferAllocator allocator;
  for (auto _ : state) {
    tamsel::PixelBufferRef out = allocator.create(kCropW, kCropH, tamsel::kPixelFormatBGRA);
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(state.iterations() * kCropBytes);
}
BENCHMARK(BM_CreateBuffer);

// The same bytes in one block between two buffers made once.
void BM_MemcpyBlock(benchmark::State& state) {
  Block src = makeBlock(kCropBytes);
  Block dst = makeBlock(kCropBytes);
  for (auto _ : state) {
    std::memcpy(dst.get(), src.get(), kCropBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kCropBytes);
}
BENCHMARK(BM_MemcpyBlock);

// The same copy into seven destinations in turn: the memory that the crop
// touches while the writer holds six frames, without any buffer creation.
// Compare with BM_CropWhileWriterHoldsFrames.
void BM_MemcpyBlockRotating(benchmark::State& state) {
  Block src = makeBlock(kCropBytes);
  std::array<Block, 7> dst;
  for (auto& d : dst) d = makeBlock(kCropBytes);
  size_t next = 0;
  for (auto _ : state) {
    std::memcpy(dst[next].get(), src.get(), kCropBytes);
    benchmark::ClobberMemory();
    next = (next + 1) % dst.size();
  }
  state.SetBytesProcessed(state.iterations() * kCropBytes);
}
BENCHMARK(BM_MemcpyBlockRotating);

// The same bytes row by row out of the padded frame into a buffer made once:
// the crop's copy without its buffer creation.
void BM_MemcpyRows(benchmark::State& state) {
  auto src = makeSource();
  auto dst = tamsel::MemoryPixelBuffer::make(kCropW, kCropH);
  const uint8_t* from = src->data() + kCropY * kSrcStride + kCropX * 4;
  for (auto _ : state) {
    for (int64_t r = 0; r < kCropH; ++r) {
      std::memcpy(dst->data() + r * dst->bytesPerRow(), from + r * kSrcStride, kCropW * 4);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kCropBytes);
}
BENCHMARK(BM_MemcpyRows);

}  // namespace

BENCHMARK_MAIN();
