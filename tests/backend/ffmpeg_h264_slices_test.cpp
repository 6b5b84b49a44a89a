// How many slices x264 cuts a picture into, and that it still holds no frame
// back: what the writer's thread choice is for.

#include <gtest/gtest.h>

#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "backends/ffmpeg/video_encoder.h"

namespace tamsel {
namespace {

// Slices of any kind in an Annex B picture (NAL types 1 and 5).
int slicesIn(const AVPacket& packet) {
  int slices = 0;
  for (int i = 0; i + 3 < packet.size; ++i) {
    if (packet.data[i] == 0 && packet.data[i + 1] == 0 && packet.data[i + 2] == 1) {
      const int type = packet.data[i + 3] & 0x1f;
      slices += type == 1 || type == 5;
      i += 2;
    }
  }
  return slices;
}

TEST(H264Slices, ManyCoresGiveTwoSlicesAndEverySendItsPacketAtOnce) {
  constexpr int kWidth = 1280, kHeight = 720;
  // Threads asked for: one, the default (the machine's cores), and 16 as a
  // large machine's default would be.
  for (int threads : {1, 0, 16}) {
    SCOPED_TRACE(threads);
    FfmpegWriterSettings settings;
    settings.threads = threads;
    auto opened = ffmpeg::VideoEncoder::open(kWidth, kHeight, settings, true);
    ASSERT_TRUE(opened.ok());
    auto& encoder = *opened.value();
    AVFrame* picture = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = kWidth;
    picture->height = kHeight;
    ASSERT_EQ(av_frame_get_buffer(picture, 0), 0);
    std::mt19937 random(7);
    for (int frame = 0; frame < 6; ++frame) {
      ASSERT_EQ(av_frame_make_writable(picture), 0);
      for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? kHeight : kHeight / 2;
        for (int i = 0; i < rows * picture->linesize[plane]; ++i) {
          picture->data[plane][i] = static_cast<uint8_t>(random());
        }
      }
      ASSERT_FALSE(encoder.send(*picture, frame * encoder.frameDuration(), false));
      // Nothing held back: the picture just sent is out before the next.
      ASSERT_EQ(avcodec_receive_packet(encoder.context(), packet), 0) << "frame " << frame;
      EXPECT_EQ(encoder.captureTime(packet->pts), frame * encoder.frameDuration());
      EXPECT_LE(slicesIn(*packet), 2) << "frame " << frame;
      EXPECT_GE(slicesIn(*packet), 1);
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&picture);
  }
}

TEST(H264Slices, ThreadsGrowWithThePictureNeverBeyondWhatIsAsked) {
  struct Case {
    int asked, height, threads;
  };
  for (const Case c : {Case{16, 540, 2}, Case{16, 1080, 2}, Case{16, 1619, 2}, Case{16, 2160, 4},
                       Case{3, 2160, 3}, Case{2, 1080, 2}, Case{1, 1080, 1}, Case{16, 100, 2}}) {
    EXPECT_EQ(ffmpeg::sliceThreads(c.asked, c.height), c.threads) << c.asked << " " << c.height;
  }
  EXPECT_GE(ffmpeg::sliceThreads(0, 1080), 1);
  EXPECT_LE(ffmpeg::sliceThreads(0, 1080), 2);
}

}  // namespace
}  // namespace tamsel
