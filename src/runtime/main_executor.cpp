/*
 * Runs posted closures on the thread inside run(); the work guard keeps that loop waiting when
 * nothing is queued, until stop() ends it.
 */
#include "runtime/main_executor.h"

#include <future>

#include <asio/post.hpp>

namespace tamsel {

MainExecutor::MainExecutor() : guard_(asio::make_work_guard(io_)) {}

void MainExecutor::run() { io_.run(); }

void MainExecutor::stop() {
  asio::post(io_, [this] {
    guard_.reset();
    io_.stop();
  });
}

void MainExecutor::runSync(const std::function<void()>& work) {
  std::promise<void> done;
  asio::post(io_, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace tamsel
