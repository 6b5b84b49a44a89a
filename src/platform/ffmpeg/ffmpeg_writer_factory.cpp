/*
 * Creates movie writers that share one set of encoder settings. Opening the output comes first, so
 * a path that cannot be opened yields an error and no writer is built.
 */
#include "platform/ffmpeg/ffmpeg_writer_factory.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/ffmpeg/ffmpeg_movie_writer.h"
#include "platform/ffmpeg/mp4_output.h"

namespace tamsel {
namespace {

class FfmpegWriterFactory final : public MovieWriterFactory {
 public:
  explicit FfmpegWriterFactory(FfmpegWriterSettings settings) : settings_(std::move(settings)) {
    // Standard error carries only the program's own lines; failures reach the
    // program as error values instead.
    static std::once_flag quiet;
    // The log level is global to the process, so setting it once serves every factory.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  }

  Result<std::shared_ptr<MovieWriter>> createWriter(const std::string& path,
                                                    FileType) override {
    auto output = ffmpeg::Mp4Output::open(path);
    if (!output.ok()) return output.error();
    // Converted to the base pointer explicitly, because Result's constructor would otherwise need
    // two user-defined conversions in a row.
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
