#include "backends/ffmpeg/sound_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "backends/ffmpeg/av_error.h"
#include "backends/ffmpeg/sound_mix.h"

#include <string>

namespace tamsel::ffmpeg {

Result<std::unique_ptr<SoundEncoder>> SoundEncoder::open(int64_t bitRate, bool globalHeader,
                                                         SoundCodec kind) {
  const bool opus = kind == SoundCodec::Opus;
  const AVCodec* codec = avcodec_find_encoder_by_name(opus ? "libopus" : "aac");
  if (codec == nullptr) return Error{opus ? "libavcodec has no Opus encoder" : "libavcodec has no AAC encoder"};
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  std::unique_ptr<SoundEncoder> encoder(new SoundEncoder(context, frame));
  if (context == nullptr || frame == nullptr) return Error{errorText(AVERROR(ENOMEM))};
  context->sample_fmt = opus ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
  context->sample_rate = kSoundRate;
  av_channel_layout_default(&context->ch_layout, kSoundChannels);
  context->bit_rate = bitRate > 0 ? bitRate : 128000;
  if (!opus) context->profile = FF_PROFILE_AAC_LOW;
  context->time_base = AVRational{1, kSoundRate};
  if (globalHeader) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (opus) {
    int rc = avcodec_open2(context, codec, nullptr);
    if (rc < 0) return Error{"could not open the Opus encoder: " + errorText(rc)};
    // SoundMix is primed before the encoder opens: the look-ahead must be the
    // one it was primed with.
    if (context->initial_padding != kOpusPrimingFrames) {
      return Error{"unexpected Opus look-ahead of " + std::to_string(context->initial_padding)};
    }
    encoder->left_.resize(static_cast<size_t>(context->frame_size));
    encoder->right_.resize(static_cast<size_t>(context->frame_size));
    if (auto error = encoder->makeFrame()) return *error;
    return encoder;
  }
  // The encoder's default search ("twoloop") costs several times the "fast"
  // one for what a screen recording's sound does not need.
  av_opt_set(context->priv_data, "aac_coder", "fast", 0);
  // Its searches for mid/side and intensity stereo and for noise to
  // substitute cost a third of its time, most of all on the identical
  // channels of a microphone upmixed from mono, and buy nothing at 128 kb/s
  // that a recording of a screen needs.
  av_opt_set_int(context->priv_data, "aac_ms", 0, 0);
  av_opt_set_int(context->priv_data, "aac_is", 0, 0);
  av_opt_set_int(context->priv_data, "aac_pns", 0, 0);
  int rc = avcodec_open2(context, codec, nullptr);
  if (rc < 0) return Error{"could not open the AAC encoder: " + errorText(rc)};
  if (auto error = encoder->makeFrame()) return *error;
  return encoder;
}

std::optional<Error> SoundEncoder::makeFrame() {
  frame_->format = context_->sample_fmt;
  frame_->sample_rate = kSoundRate;
  frame_->nb_samples = context_->frame_size;
  int rc = av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
  if (rc >= 0) rc = av_frame_get_buffer(frame_, 0);
  if (rc < 0) return Error{errorText(rc)};
  return std::nullopt;
}

SoundEncoder::~SoundEncoder() {
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

int64_t SoundEncoder::frameSize() const { return context_->frame_size; }

std::optional<Error> SoundEncoder::send(SoundMix& mix, int64_t frames) {
  // The encoder may still reference the frame's buffers from the last call.
  int rc = av_frame_make_writable(frame_);
  if (rc < 0) return Error{errorText(rc)};
  // The encoder stamps its output its priming earlier than its input.
  frame_->pts = mix.taken();
  frame_->nb_samples = static_cast<int>(frames);
  if (left_.empty()) {
    mix.take(reinterpret_cast<float*>(frame_->data[0]), reinterpret_cast<float*>(frame_->data[1]),
             frames);
  } else {
    mix.take(left_.data(), right_.data(), frames);
    auto* out = reinterpret_cast<float*>(frame_->data[0]);
    for (int64_t i = 0; i < frames; ++i) {
      out[2 * i] = left_[static_cast<size_t>(i)];
      out[2 * i + 1] = right_[static_cast<size_t>(i)];
    }
  }
  rc = avcodec_send_frame(context_, frame_);
  if (rc < 0) return Error{errorText(rc)};
  return std::nullopt;
}

std::optional<Error> SoundEncoder::flush() {
  const int rc = avcodec_send_frame(context_, nullptr);
  if (rc < 0) return Error{errorText(rc)};
  return std::nullopt;
}

}  // namespace tamsel::ffmpeg
