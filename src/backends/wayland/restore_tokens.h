#pragma once

// The screen-cast portal's restore tokens, one per output, kept between runs
// so that the desktop's chooser appears once per output. A token lets this
// program capture that output again without asking, so it is treated as a
// secret: the folder is 0700, each file 0600, and a token is never printed.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"

namespace tamsel::wayland {

class RestoreTokenStore {
 public:
  // $XDG_STATE_HOME/tamsel_capture, else $HOME/.local/state/tamsel_capture;
  // nothing when neither is set to an absolute path.
  static std::optional<std::filesystem::path> defaultDirectory(const char* xdgStateHome, const char* home);

  explicit RestoreTokenStore(std::filesystem::path directory) : dir_(std::move(directory)) {}

  // The token kept under `key`, or nothing (none kept, unreadable, or not a
  // private regular file of ours).
  std::optional<std::string> load(const std::string& key) const;
  // Replaces the token under `key`: written to a private temporary file and
  // renamed over the old one.
  [[nodiscard]] std::optional<Error> save(const std::string& key, const std::string& token) const;
  void forget(const std::string& key) const;

  std::filesystem::path pathFor(const std::string& key) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tamsel::wayland
