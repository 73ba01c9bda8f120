#include "src/server/connection/device_lock.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

namespace asio = boost::asio;
using zodazive_zu::connection::DeviceLock;

namespace {

// A thread that takes the lock again and again must not starve a coroutine
// that queued for it: the coroutine gets it at the thread's next release.
TEST(DeviceLock, ServesWaitersInArrivalOrderAcrossThreadsAndCoroutines) {
  DeviceLock lock;
  std::atomic<bool> stop{false};
  std::atomic<int> reader_passes{0};
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](std::string s) {
    std::lock_guard lk(order_mutex);
    order.push_back(std::move(s));
  };

  std::thread reader([&] {
    while (!stop) {
      auto guard = lock.lock();
      ++reader_passes;
    }
  });

  asio::io_context io;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await lock.async_lock();
          note("writer" + std::to_string(i));
        },
        asio::detached);
  }
  io.run();  // returns only when all three writers got the lock
  stop = true;
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer0", "writer1", "writer2"}));
}

TEST(DeviceLock, GuardReleasesOnDestructionAndTryLockSeesIt) {
  DeviceLock lock;
  {
    auto g = lock.lock();
    EXPECT_TRUE(g.owns_lock());
    EXPECT_FALSE(lock.try_lock().has_value());
  }
  EXPECT_TRUE(lock.try_lock().has_value());
}

TEST(DeviceLock, AGrantToACoroutineThatNeverRunsIsReleased) {
  DeviceLock lock;
  {
    asio::io_context io;
    auto held = lock.lock();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { auto g = co_await lock.async_lock(); },
        asio::detached);
    io.poll();     // the coroutine now waits in the queue
    held.reset();  // grants it; the io_context is destroyed before it runs
  }
  EXPECT_TRUE(lock.try_lock().has_value());
}

}  // namespace
