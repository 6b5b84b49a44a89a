#pragma once

#include <string>

namespace tamsel {

// Removes the file at `path` so that a new recording starts from nothing.
// Only a regular file or a symbolic link (the link itself) is removed: a
// directory, a device, a socket or a FIFO named by mistake is left alone.
// The outcome is not reported; the writer's creation decides what follows.
void removeItemAtPath(const std::string& path);

}  // namespace tamsel
