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

// Replaces the fragmented movie at `path` by a regular MPEG-4 file with its
// index in front. The packets are copied, not re-encoded, into a new file
// beside it (created exclusively, with the movie's permissions), which is made
// durable and then renamed over `path` in one step, so the path always holds
// a playable movie. Checks that the copy holds `expectedPackets[i]` packets
// of the track i (the video first, then the sound when there is one) and
// that `path` is still the file `identity` describes. The video's last packet
// lasts until `endPts` (in kTicksPerSecond, like its packets' times), which
// is after its start; with `soundToEnd` the sound's last packet does too.
// `titles[i]`, where given and not empty, names track i in the copy.
//
// On failure the new file is removed and the fragmented movie is left where
// it is, untouched: it still plays. The new file has no name until it is
// complete (where the file system allows), so a process killed during the
// copy leaves none.
std::optional<Error> replaceWithIndexedCopy(const std::string& path, const FileIdentity& identity,
                                            const std::vector<int64_t>& expectedPackets, int64_t endPts,
                                            const std::vector<std::string>& titles = {},
                                            bool soundToEnd = false, int64_t soundPriming = 0);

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
