#pragma once

// What the end-to-end tests need to read the real recorder's movies back.

#include <map>
#include <string>

#include "recorder_run.h"

namespace tamsel::e2e {

// A fresh path in the test's temporary directory.
std::string tempPath(const std::string& name);

// What ffprobe reads back of a movie, decoding every frame.
struct Probe {
  bool ok = false;
  std::map<std::string, std::string> fields;
  std::string errors;
  int frames() const;
  // The container's duration; -1 when unknown.
  double seconds() const;
};
Probe probe(const std::string& path);

// The movie is complete and holds exactly the frames the DONE line counted
// (when there is one; otherwise at least one frame).
void expectPlayable(const testing::RecorderRun& run, const std::string& path);

}  // namespace tamsel::e2e
