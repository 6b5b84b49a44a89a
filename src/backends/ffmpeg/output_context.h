#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

namespace tamsel::ffmpeg {

// A muxer's context with its file, released on every path.
struct OutputContext {
  AVFormatContext* ctx = nullptr;
  OutputContext() = default;
  OutputContext(const OutputContext&) = delete;
  OutputContext& operator=(const OutputContext&) = delete;
  ~OutputContext() {
    if (ctx == nullptr) return;
    if (ctx->pb != nullptr) avio_closep(&ctx->pb);
    avformat_free_context(ctx);
  }
};

}  // namespace tamsel::ffmpeg
