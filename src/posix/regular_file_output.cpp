/*
 * Puts a check of the output path's type in front of another writer factory. A refused path comes
 * back as an Error without the wrapped factory being called.
 */
#include "posix/regular_file_output.h"

#include <sys/stat.h>

namespace tamsel {
namespace {

// Called only for modes that are not regular files, so the last return covers whatever kind is
// left.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

class RegularFileOnly final : public MovieWriterFactory {
 public:
  explicit RegularFileOnly(std::shared_ptr<MovieWriterFactory> inner) : inner_(std::move(inner)) {}

  // An empty path, or one stat fails on (a missing file, a dangling link), skips the check and is
  // left to the inner factory.
  Result<std::shared_ptr<MovieWriter>> createWriter(const std::string& path, FileType type) override {
    struct stat st;
    // stat, not lstat: a link to a device is as dangerous as the device.
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Error{"the output path is " + std::string(kindOf(st.st_mode)) + ", not a regular file"};
    }
    return inner_->createWriter(path, type);
  }

  MovieSizeLimits movieSizeLimits() const override { return inner_->movieSizeLimits(); }

 private:
  std::shared_ptr<MovieWriterFactory> inner_;
};

}  // namespace

std::shared_ptr<MovieWriterFactory> onlyRegularFileOutputs(std::shared_ptr<MovieWriterFactory> inner) {
  return std::make_shared<RegularFileOnly>(std::move(inner));
}

}  // namespace tamsel
