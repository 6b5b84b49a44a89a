/*
 * Gives a test a fresh directory under the system's temporary path, removed with its contents by
 * the destructor; copying is disabled so that only one object removes it.
 */
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tamsel::testing {

// A directory of its own per test, removed afterwards.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tamsel_") {
    std::string pattern = std::filesystem::temp_directory_path() / (prefix + "XXXXXX");
    // mkdtemp replaces the six X characters inside pattern itself, so pattern then holds the real
    // path.
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Every name in the directory, hidden ones included.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      all.push_back(entry.path().filename());
    }
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(all.begin(), all.end());
    return all;
  }

 private:
  std::string path_;
};

}  // namespace tamsel::testing
