// The writer's ring of pictures between the appending thread and the
// encoder's: what it hands out, in which order, and how it ends.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "backends/ffmpeg/picture_ring.h"

namespace tamsel::ffmpeg {
namespace {

constexpr int kCapacity = PictureRing::kCapacity;

class PictureRingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(ring_.allocate(64, 48)); }

  // Acquires and publishes a picture at each of `pts`.
  void publishAll(const std::vector<int64_t>& pts) {
    for (int64_t p : pts) {
      AVFrame* picture = ring_.acquire();
      ASSERT_NE(picture, nullptr);
      ASSERT_TRUE(ring_.publish(picture, p));
    }
  }
  // Pops `n` pictures, releasing each, and returns their times.
  std::vector<int64_t> popAll(int n) {
    std::vector<int64_t> times;
    for (int i = 0; i < n; ++i) {
      AVFrame* picture = nullptr;
      int64_t pts = -1;
      EXPECT_EQ(ring_.pop(picture, pts), PictureRing::Next::Picture);
      times.push_back(pts);
      ring_.release(picture);
    }
    return times;
  }

  PictureRing ring_;
};

TEST_F(PictureRingTest, HandsOutDistinctPicturesOfTheMoviesSizeUntilNoneIsFree) {
  std::set<AVFrame*> seen;
  for (int i = 0; i < kCapacity; ++i) {
    EXPECT_TRUE(ring_.ready());
    AVFrame* picture = ring_.acquire();
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width, 64);
    EXPECT_EQ(picture->height, 48);
    EXPECT_EQ(picture->format, AV_PIX_FMT_YUV420P);
    EXPECT_TRUE(seen.insert(picture).second);
    ASSERT_TRUE(ring_.publish(picture, i));
  }
  EXPECT_FALSE(ring_.ready());
  EXPECT_EQ(ring_.acquire(), nullptr);

  // The encoder's pace decides when room comes back, in the order published.
  EXPECT_EQ(popAll(1), std::vector<int64_t>{0});
  EXPECT_TRUE(ring_.ready());
  AVFrame* again = ring_.acquire();
  EXPECT_NE(again, nullptr);
  ring_.giveBack(again);
  EXPECT_EQ(popAll(kCapacity - 1), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
}

// The pictures waiting for x264 hold a bounded amount of memory: the whole
// ring up to 1080p, fewer pictures for larger movies, never fewer than two.
TEST(PictureRingSizeTest, LargerMoviesGetFewerPicturesAndNeverFewerThanTwo) {
  struct Case {
    int width, height, pictures;
  };
  for (const Case& c : {Case{64, 48, PictureRing::kCapacity}, Case{1920, 1080, PictureRing::kCapacity},
                        Case{2560, 1440, 6}, Case{3840, 2160, 2}, Case{8192, 4352, 2}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    PictureRing ring;
    ASSERT_FALSE(ring.allocate(c.width, c.height));
    int handedOut = 0;
    while (AVFrame* picture = ring.acquire()) {
      ASSERT_TRUE(ring.publish(picture, handedOut++));
      ASSERT_LE(handedOut, PictureRing::kCapacity);
    }
    EXPECT_EQ(handedOut, c.pictures);
  }
}

// An encoder that keeps up should touch as few pictures as possible: the one
// just released is the next one handed out.
TEST_F(PictureRingTest, TheMostRecentlyReleasedPictureIsReusedFirst) {
  std::set<AVFrame*> used;
  for (int i = 0; i < 20; ++i) {
    AVFrame* picture = ring_.acquire();
    ASSERT_NE(picture, nullptr);
    used.insert(picture);
    ASSERT_TRUE(ring_.publish(picture, i));
    EXPECT_EQ(popAll(1), std::vector<int64_t>{i});
  }
  EXPECT_EQ(used.size(), 1u);
}

TEST_F(PictureRingTest, FinishComesAfterTheQueuedPicturesAndNothingMoreIsTaken) {
  publishAll({10, 20});
  AVFrame* held = ring_.acquire();
  ASSERT_NE(held, nullptr);
  ring_.requestFinish();
  EXPECT_FALSE(ring_.ready());
  EXPECT_EQ(ring_.acquire(), nullptr);
  EXPECT_FALSE(ring_.publish(held, 30)) << "a picture filled during the finish is not queued";
  EXPECT_EQ(popAll(2), (std::vector<int64_t>{10, 20}));
  AVFrame* picture = nullptr;
  int64_t pts = 0;
  EXPECT_EQ(ring_.pop(picture, pts), PictureRing::Next::Finish);
}

TEST_F(PictureRingTest, AbandonEndsAtOnceAndCloseDropsWhatIsQueued) {
  {
    SCOPED_TRACE("abandon");
    publishAll({1, 2, 3});
    ring_.abandon();
    AVFrame* picture = nullptr;
    int64_t pts = 0;
    EXPECT_EQ(ring_.pop(picture, pts), PictureRing::Next::Abandon);
  }
  {
    SCOPED_TRACE("close");
    PictureRing ring;
    ASSERT_FALSE(ring.allocate(16, 16));
    for (int i = 0; i < kCapacity; ++i) ASSERT_TRUE(ring.publish(ring.acquire(), i));
    ring.close();
    EXPECT_FALSE(ring.ready());
    EXPECT_EQ(ring.acquire(), nullptr);
    ring.requestFinish();
    AVFrame* picture = nullptr;
    int64_t pts = 0;
    EXPECT_EQ(ring.pop(picture, pts), PictureRing::Next::Finish) << "nothing queued is left";
  }
}

// One producer and one consumer on their own threads, the consumer slower:
// every picture taken arrives once, in order, with the pixels it was given.
TEST_F(PictureRingTest, AProducerAndAConsumerOnTwoThreadsLoseAndMixNothing) {
  constexpr int kFrames = 500;
  std::vector<int64_t> received;
  std::vector<int> mismatches;
  std::thread consumer([&] {
    AVFrame* picture = nullptr;
    int64_t pts = 0;
    while (ring_.pop(picture, pts) == PictureRing::Next::Picture) {
      if (picture->data[0][0] != static_cast<uint8_t>(pts) ||
          picture->data[2][picture->linesize[2] * 23 + 31] != static_cast<uint8_t>(pts * 3)) {
        mismatches.push_back(static_cast<int>(pts));
      }
      received.push_back(pts);
      if (pts % 7 == 0) std::this_thread::yield();
      ring_.release(picture);
    }
  });
  std::vector<int64_t> sent;
  for (int i = 0; i < kFrames; ++i) {
    AVFrame* picture = ring_.acquire();
    if (picture == nullptr) {
      std::this_thread::yield();
      continue;
    }
    picture->data[0][0] = static_cast<uint8_t>(i);
    picture->data[2][picture->linesize[2] * 23 + 31] = static_cast<uint8_t>(i * 3);
    ASSERT_TRUE(ring_.publish(picture, i));
    sent.push_back(i);
  }
  ring_.requestFinish();
  consumer.join();
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " pictures arrived with other pixels";
}

}  // namespace
}  // namespace tamsel::ffmpeg
