#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tamsel::ffmpeg {

// Which file a path named when the writer created it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
};

// Replaces the fragmented movie at `path` by a regular MPEG-4 copy, index in
// front; `path` holds a playable movie throughout, the old one on failure. Fails
// unless track i (video first) gave `expectedPackets[i]` packets and `path` is
// still `identity`. The video's last packet (the sound's with `soundToEnd`) ends
// at `endPts`; `titles[i]` names track i; `soundPriming` samples are skipped.
[[nodiscard]] std::optional<Error> replaceWithIndexedCopy(const std::string& path, const FileIdentity& identity,
                                                          const std::vector<int64_t>& expectedPackets,
                                                          int64_t endPts,
                                                          const std::vector<std::string>& titles,
                                                          bool soundToEnd, int64_t soundPriming);

// An unnamed file (O_TMPFILE) in the directory of `path`, open for reading
// and writing, with `mode` (less the umask), or -1 where there is none to be
// had (no O_TMPFILE, or no /proc to name it by).
int unnamedFileBeside(const std::string& path, mode_t mode = 0600);

// Room for the index of a movie of `packets` samples, to reserve in front of
// its media data (libavformat's moov_size).
int64_t indexReserve(int64_t packets);

// Removes the copies that recorders killed while naming them left beside
// `path` (no longer locked by a living process).
void removeLeftoverCopies(const std::string& path);

}  // namespace tamsel::ffmpeg
