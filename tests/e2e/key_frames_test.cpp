// Which frames of a movie are marked as sync samples: a player starts
// decoding at one when it seeks, so each must be an IDR. A window that
// changes all over 30 times a second makes x264 see a change of scene in
// every frame.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <string>

#include "movie_probe.h"
#include "recorder_run.h"
#include "../backend/x_server.h"

namespace tamsel {
namespace {

// Whether a packet as MP4 holds it (NAL units behind 4-byte lengths) has a
// slice of an IDR picture.
bool isIdr(const AVPacket& packet) {
  int at = 0;
  while (at + 5 <= packet.size) {
    const uint32_t length = (uint32_t{packet.data[at]} << 24) | (packet.data[at + 1] << 16) |
                            (packet.data[at + 2] << 8) | packet.data[at + 3];
    if ((packet.data[at + 4] & 0x1f) == 5) return true;
    at += 4 + static_cast<int>(length);
  }
  return false;
}

struct KeyFrames {
  int packets = 0;
  int idr = 0;
  int markedKey = 0;
  int markedButNotIdr = 0;
  int idrNotMarked = 0;
};

KeyFrames keyFramesOf(const std::string& path) {
  KeyFrames k;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return k;
  }
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(ctx, packet) >= 0) {
    const bool idr = isIdr(*packet);
    const bool key = packet->flags & AV_PKT_FLAG_KEY;
    ++k.packets;
    k.idr += idr;
    k.markedKey += key;
    k.markedButNotIdr += key && !idr;
    k.idrNotMarked += idr && !key;
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&ctx);
  return k;
}

TEST(KeyFrames, OnlyIdrFramesAreSyncSamplesAndChangesOfSceneBecomeIdrs) {
  if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  auto window = testing::TestWindow::open({"--size", "320x240", "--pos", "200,150", "--animate"});
  ASSERT_TRUE(window);
  const std::string path = e2e::tempPath("scene changes.mp4");
  testing::RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(window->id()),
                                            "--out", path, "--duration", "2"});
  run.end();
  e2e::expectPlayable(run, path);
  const KeyFrames k = keyFramesOf(path);
  SCOPED_TRACE(std::to_string(k.packets) + " frames, " + std::to_string(k.idr) + " IDR, " +
               std::to_string(k.markedKey) + " marked as sync samples");
  // More than a still window gives in 2 s (its picture, two repeats, a
  // refresh, the closing repeat): the window moved, so there are changes of
  // scene to look at. How many more is the machine's to say.
  ASSERT_GT(k.packets, 5);
  EXPECT_EQ(k.markedButNotIdr, 0) << "a sync sample a player cannot start from";
  EXPECT_EQ(k.idrNotMarked, 0);
  // The timed key frames come 10 s apart: more than the first in 2 s are
  // changes of scene (x264 made them I-frames that were no IDR before).
  EXPECT_GT(k.idr, 1);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace tamsel
