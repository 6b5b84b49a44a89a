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
// `parent` has ended: however it ended (an exit, SIGKILL, a crash), and
// whichever of its threads started us. Watched through a pidfd, which stays
// bound to that very process, so a pid used again later is not mistaken for
// it. A parent that is already gone (getppid() no longer answers `parent`, or
// there is no such process) is reported at once. Throws std::system_error
// when the thread cannot be had; without pidfds (a kernel before 5.3) it
// falls back to reading getppid() every 100 ms.
std::unique_ptr<EventSource> watchParentExit(Dispatcher& dispatcher, pid_t parent,
                                             std::function<void()> handler);

}  // namespace tamsel
