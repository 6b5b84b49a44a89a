#include "backends/ffmpeg/aac_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "backends/ffmpeg/av_error.h"
#include "backends/ffmpeg/sound_mix.h"

namespace tamsel::ffmpeg {

Result<std::unique_ptr<AacEncoder>> AacEncoder::open(int64_t bitRate, bool globalHeader) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return Error{"libavcodec has no AAC encoder"};
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  std::unique_ptr<AacEncoder> encoder(new AacEncoder(context, frame));
  if (context == nullptr || frame == nullptr) return Error{errorText(AVERROR(ENOMEM))};
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->sample_rate = kSoundRate;
  av_channel_layout_default(&context->ch_layout, kSoundChannels);
  context->bit_rate = bitRate > 0 ? bitRate : 128000;
  context->profile = FF_PROFILE_AAC_LOW;
  context->time_base = AVRational{1, kSoundRate};
  if (globalHeader) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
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
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = kSoundRate;
  frame->nb_samples = context->frame_size;
  rc = av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
  if (rc >= 0) rc = av_frame_get_buffer(frame, 0);
  if (rc < 0) return Error{errorText(rc)};
  return encoder;
}

AacEncoder::~AacEncoder() {
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

int64_t AacEncoder::frameSize() const { return context_->frame_size; }

int AacEncoder::send(SoundMix& mix, int64_t frames) {
  // The encoder may still reference the frame's buffers from the last call.
  int rc = av_frame_make_writable(frame_);
  if (rc < 0) return rc;
  // The encoder stamps its output its priming earlier than its input.
  frame_->pts = mix.taken();
  frame_->nb_samples = static_cast<int>(frames);
  mix.take(reinterpret_cast<float*>(frame_->data[0]), reinterpret_cast<float*>(frame_->data[1]),
           frames);
  return avcodec_send_frame(context_, frame_);
}

int AacEncoder::flush() { return avcodec_send_frame(context_, nullptr); }

}  // namespace tamsel::ffmpeg
