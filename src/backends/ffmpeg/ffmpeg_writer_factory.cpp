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

// A movie frame is kept within H.264 level 6.2, whose limit x264 does not
// enforce (see bench/README.md, "The movie writer (issue 34)").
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

std::unique_ptr<MovieWriterFactory> makeFfmpegWriterFactory(FfmpegWriterSettings settings) {
  return std::make_unique<FfmpegWriterFactory>(std::move(settings));
}

}  // namespace tamsel
