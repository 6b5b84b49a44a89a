#pragma once

namespace tamsel {

// Makes sure descriptors 0, 1 and 2 are open, opening /dev/null on any that
// the parent left closed. Called first thing in main: otherwise the next
// descriptor opened (the X connection, an eventfd, a movie file) would get
// one of those numbers, and the stop watcher would read it or the status
// lines would be written into it. Returns false only if one of them could
// not be opened.
bool ensureStandardDescriptors();

}  // namespace tamsel
