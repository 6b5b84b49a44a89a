#include "backends/wayland/restore_tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamsel::wayland {
namespace {

// A token is a short printable string (a UUID from xdg-desktop-portal).
constexpr size_t kMaxToken = 4096;

bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

// Creates `dir` and any missing parents as 0700; an existing folder is made
// private too, as it holds nothing else of anyone's.
[[nodiscard]] std::optional<Error> makePrivateDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  // A parent that cannot be made fails the mkdir below, which says why.
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error{"cannot create " + dir.string() + ": " + std::strerror(errno)};
  }
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return Error{dir.string() + " is not a folder of ours"};
  }
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return Error{"cannot make " + dir.string() + " private: " + std::strerror(errno)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> RestoreTokenStore::defaultDirectory(const char* xdgStateHome,
                                                                         const char* home) {
  if (absolute(xdgStateHome)) return std::filesystem::path(xdgStateHome) / "tamsel_capture";
  if (absolute(home)) return std::filesystem::path(home) / ".local" / "state" / "tamsel_capture";
  return std::nullopt;
}

std::filesystem::path RestoreTokenStore::pathFor(const std::string& key) const {
  return dir_ / (key + ".token");
}

std::optional<std::string> RestoreTokenStore::load(const std::string& key) const {
  // O_NONBLOCK: a FIFO planted at the path would otherwise block the open
  // until a writer comes; anything but a regular file is refused below.
  const int fd = open(pathFor(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string token;
  // Someone else's or a readable-by-others file is not trusted: it may have
  // been planted, or the token may have leaked.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size > 0 && static_cast<size_t>(st.st_size) <= kMaxToken) {
    token.resize(static_cast<size_t>(st.st_size));
    if (read(fd, token.data(), token.size()) != static_cast<ssize_t>(token.size())) token.clear();
  }
  close(fd);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<Error> RestoreTokenStore::save(const std::string& key, const std::string& token) const {
  if (token.empty() || token.size() > kMaxToken) return Error{"the token is empty or too long"};
  if (auto failed = makePrivateDirectory(dir_)) return failed;
  std::string temp = (dir_ / ("." + key + ".XXXXXX")).string();
  const int fd = mkostemp(temp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return Error{"cannot create a file in " + dir_.string() + ": " + std::strerror(errno)};
  const std::string text = token + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(temp.c_str(), pathFor(key).c_str()) != 0) {
    const std::string why = std::strerror(errno);
    unlink(temp.c_str());
    return Error{"cannot write " + pathFor(key).string() + ": " + why};
  }
  return std::nullopt;
}

void RestoreTokenStore::forget(const std::string& key) const {
  (void)unlink(pathFor(key).c_str());  // none there is as good as forgotten
}

}  // namespace tamsel::wayland
