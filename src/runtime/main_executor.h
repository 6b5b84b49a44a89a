#pragma once

#include <functional>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tamsel {

// The main thread as a serial executor: run() serves posted work on the
// calling thread until stop(); record mode runs its main-thread step here.
// Thread-safety: runSync() and stop() from any thread; run() from the
// main thread only.
class MainExecutor {
 public:
  MainExecutor();
  void run();
  void stop();
  // Runs work on the main thread and waits for it. Must not be called from the
  // main thread itself.
  void runSync(const std::function<void()>& work);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

}  // namespace tamsel
