#include "session/movie_file_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace tamsel {
namespace {

// Lower-case, without its dot; empty when the file's name has none.
std::string extensionOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

std::optional<FileType> movieFileTypeFor(const std::string& path) {
  const std::string ext = extensionOf(path);
  if (ext == "mkv") return FileType::Matroska;
  if (ext == "webm") return FileType::WebM;
  // Containers of their own that an MPEG-4 file under their name would
  // pass for; any other name keeps getting MPEG-4.
  static constexpr std::array<std::string_view, 12> kOthers{
      "asf", "avi", "flv", "gif", "m2ts", "mpeg", "mpg", "mts", "ogg", "ogv", "ts", "wmv"};
  if (std::find(kOthers.begin(), kOthers.end(), ext) != kOthers.end()) return std::nullopt;
  return FileType::Mpeg4;
}

[[nodiscard]] std::optional<Error> movieFormatRefusal(const Args& args) {
  const std::optional<FileType> type = movieFileTypeFor(args.outPath);
  if (!type) {
    return Error{"cannot write a ." + extensionOf(args.outPath) +
                 " movie (use .mp4, .mkv or .webm)"};
  }
  if (*type == FileType::WebM && args.codec.value_or(VideoCodec::H264) != VideoCodec::Av1) {
    return Error{"a .webm movie holds AV1 video only (--codec av1)"};
  }
  return std::nullopt;
}

}  // namespace tamsel
