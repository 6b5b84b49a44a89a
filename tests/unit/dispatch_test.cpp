#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/dispatch.h"
#include "runtime/main_executor.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;

// An item that cannot get memory or a thread is handed on as its ERROR line;
// the pool and the serial queue it ran on go on with the items after it.
TEST(DispatchTest, AResourceFailureInAnItemIsReportedAndThePoolGoesOn) {
  Dispatcher dispatcher(2);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  dispatcher.onResourceFailure([&](const Error& failure) {
    std::lock_guard lock(m);
    lines.push_back(failure.description);
    cv.notify_all();
  });
  auto queue = dispatcher.makeSerialQueue();
  std::promise<void> after;
  queue->async([] { throw std::bad_alloc(); });
  queue->async([] { throw std::system_error(EMFILE, std::generic_category()); });
  queue->async([&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(20s), std::future_status::ready);
  // A line is handed on once its item has unwound, which may be after the
  // next item has run on another thread: in either order.
  std::unique_lock lock(m);
  cv.wait_for(lock, 20s, [&] { return lines.size() >= 2; });
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"out of memory", "out of system resources: Too many open files"}));
}

TEST(DispatchTest, SerialQueueRunsItemsOneAtATimeInSubmissionOrder) {
  constexpr int kItems = 2000;
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  std::atomic<bool> wasCurrent{true};
  Dispatcher dispatcher(4);
  auto queue = dispatcher.makeSerialQueue();
  for (int i = 0; i < kItems; ++i) {
    // Unrelated work on the global queue competes for the same threads.
    dispatcher.async([] { std::this_thread::yield(); });
    queue->async([&, i] {
      int now = ++running;
      int seen = maxRunning.load();
      while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
      }
      if (!queue->isCurrent()) wasCurrent = false;
      std::this_thread::yield();
      --running;
      std::lock_guard lock(m);
      order.push_back(i);
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return order.size() == kItems; }));
  EXPECT_EQ(maxRunning.load(), 1);
  EXPECT_TRUE(wasCurrent.load());
  EXPECT_FALSE(queue->isCurrent());
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(order[i], i);
}

TEST(DispatchTest, GlobalQueueRunsItemsInParallel) {
  // Three items that each wait until all three have started can only finish
  // if they run at the same time.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  int finishedTogether = 0;
  Dispatcher dispatcher(4);  // joined before the state above goes away
  for (int i = 0; i < 3; ++i) {
    dispatcher.async([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      // Waiting releases m so the other items can start. Run one after another, the first two
      // would time out and only the third would count, leaving finishedTogether at 1 at most.
      if (cv.wait_for(lock, 10s, [&] { return started == 3; })) ++finishedTogether;
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  cv.wait_for(lock, 20s, [&] { return finishedTogether == 3; });
  EXPECT_EQ(finishedTogether, 3);
}

TEST(DispatchTest, TwoSerialQueuesDoNotWaitForEachOther) {
  std::mutex m;
  std::condition_variable cv;
  bool bRan = false;
  bool aSawB = false;
  Dispatcher dispatcher(4);
  auto a = dispatcher.makeSerialQueue();
  auto b = dispatcher.makeSerialQueue();
  a->async([&] {
    std::unique_lock lock(m);
    aSawB = cv.wait_for(lock, 10s, [&] { return bRan; });
  });
  b->async([&] {
    std::lock_guard lock(m);
    bRan = true;
    cv.notify_all();
  });
  // The dispatcher's destructor would drop unrun work: wait for a first.
  std::promise<void> aDone;
  a->async([&] { aDone.set_value(); });
  ASSERT_EQ(aDone.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(aSawB);
}

// A stream may keep its queue after the dispatcher is gone. What is posted
// after the stop never runs, also work that holds the queue itself, and the
// queue can still be posted to and let go of.
TEST(DispatchTest, WorkAfterTheStopNeverRunsAndAQueueMayOutliveItsDispatcher) {
  std::atomic<int> ran{0};
  std::shared_ptr<SerialQueue> queue;
  {
    Dispatcher dispatcher(2);
    queue = dispatcher.makeSerialQueue();
    std::promise<void> first;
    queue->async([&] {
      ++ran;
      first.set_value();
    });
    ASSERT_EQ(first.get_future().wait_for(20s), std::future_status::ready);
    dispatcher.stop();
    queue->async([&ran, keep = queue] { ++ran; });
    dispatcher.async([&ran, keep = queue] { ++ran; });
  }
  queue->async([&ran] { ++ran; });
  queue.reset();
  EXPECT_EQ(ran.load(), 1);
}

TEST(MainExecutorTest, ServesPostedWorkOnItsThreadUntilStopped) {
  MainExecutor executor;
  const auto mainThread = std::this_thread::get_id();
  std::thread::id ranOn;
  std::vector<int> order;
  std::thread other([&] {
    executor.runSync([&] {
      ranOn = std::this_thread::get_id();
      order.push_back(1);
    });
    executor.runSync([&] { order.push_back(2); });
    executor.stop();
  });
  executor.run();  // returns only after stop()
  other.join();
  EXPECT_EQ(ranOn, mainThread);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace tamsel
