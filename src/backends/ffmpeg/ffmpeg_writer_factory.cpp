#include "backends/ffmpeg/ffmpeg_writer_factory.h"

#include <stdlib.h>

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "backends/ffmpeg/ffmpeg_movie_writer.h"
#include "backends/ffmpeg/mp4_output.h"

namespace tamsel {
namespace {

// Measured with libx264 core 164 (r3095) through libavcodec 59 at our
// settings: x264 refuses a side above 16384 pixels ("invalid width x
// height"), and libavcodec any picture with (w + 128) * (h + 128) >=
// INT_MAX / 8, from 16384 x 16130 on. Between those, x264 still encodes
// frames larger than level 6.2, the highest H.264 level, allows (139264
// macroblocks, 8192 x 4352): it only warns, labels the stream 6.2 anyway, and
// a decoder that keeps to the levels may refuse it; one 16384 x 16128 frame
// alone took 2.4 GB. So a movie frame is kept within level 6.2.
constexpr MovieSizeLimits kX264Limits{16384, 16384, 139264};

class FfmpegWriterFactory final : public MovieWriterFactory {
 public:
  explicit FfmpegWriterFactory(FfmpegWriterSettings settings) : settings_(std::move(settings)) {
    // Standard error carries only the program's own lines; failures reach the
    // program as error values instead.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    // SVT-AV1 writes its own log to standard error, read from the
    // environment when an encoder is made: only its fatal lines, unless the
    // user asked for more.
    if (settings_.codec == VideoCodec::Av1) ::setenv("SVT_LOG", "0", 0);
  }

  MovieSizeLimits movieSizeLimits() const override { return kX264Limits; }

  Result<std::shared_ptr<MovieWriter>> createWriter(const std::string& path,
                                                    FileType type) override {
    if (type == FileType::WebM && settings_.codec != VideoCodec::Av1) {
      return Error{"a WebM movie holds AV1 video only"};
    }
    auto output = ffmpeg::Mp4Output::open(path, type);
    if (!output.ok()) return output.error();
    return std::shared_ptr<MovieWriter>(
        std::make_shared<ffmpeg::FfmpegMovieWriter>(std::move(output.value()), settings_));
  }

 private:
  const FfmpegWriterSettings settings_;
};

}  // namespace

std::shared_ptr<MovieWriterFactory> makeFfmpegWriterFactory(FfmpegWriterSettings settings) {
  return std::make_shared<FfmpegWriterFactory>(std::move(settings));
}

}  // namespace tamsel
