#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "runtime/event_sources.h"

namespace tamsel {

class Dispatcher;

// The process that started this one, as getppid() answered at the start of
// the program, before anything could have made it go away unseen.
void rememberStartingParent();
pid_t startingParent();

// Calls the handler once, on the dispatcher's threads, when the process
// `parent` has ended, however it ended; at once when it is already gone. A
// pidfd keeps a reused pid from being mistaken for it (without pidfds, before
// Linux 5.3, getppid() is read every 100 ms). Throws std::system_error when
// the thread cannot be had; destroying the watch joins it.
std::unique_ptr<EventSource> watchParentExit(Dispatcher& dispatcher, pid_t parent,
                                             std::function<void()> handler);

}  // namespace tamsel
