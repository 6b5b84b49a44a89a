#pragma once

#include <thread>

namespace tamsel {

// A thread whose owner is let go of on that very thread (its last reference
// dropped there) cannot be joined by it. Such a thread is handed here and
// joined by the next owner ending on another thread, or when the program
// exits at the latest. Thread-safety: both from any thread.
void joinLater(std::thread thread);
// Joins what was handed over, but the calling thread if it is among them.
void joinHandedOver();

}  // namespace tamsel
