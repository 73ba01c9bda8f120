#include "src/server/runtime/blocking_pool.hpp"
#include "src/server/runtime/blocking.hpp"
#include "src/server/runtime/executors.hpp"
#include "tests/support/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::eventually;
using zodazive_zu::runtime::BlockingExecutor;
using zodazive_zu::runtime::BlockingJobDropped;
using zodazive_zu::runtime::BlockingPool;
using zodazive_zu::runtime::run_blocking;

namespace {

// Jobs that block on the pool, through run_blocking, until released.
class HeldJobs {
 public:
  HeldJobs(test_support::Runtime& rt, const BlockingExecutor& blocking, int count) {
    for (int i = 0; i < count; ++i) {
      held_.push_back(asio::co_spawn(
          rt.io(),
          [this, blocking]() -> asio::awaitable<void> {
            auto job = [this] {
              ++started_;
              while (!release_) std::this_thread::sleep_for(1ms);
            };
            co_await run_blocking(blocking, std::move(job));
          },
          asio::use_future));
    }
  }
  ~HeldJobs() { release(); }
  int started() const { return started_; }
  bool released() const { return release_; }
  void release() {
    release_ = true;
    for (auto& f : held_) f.wait_for(5s);
  }
  bool all_ended() {
    for (auto& f : held_)
      if (f.wait_for(5s) != std::future_status::ready) return false;
    return true;
  }

 private:
  std::atomic<int> started_{0};
  std::atomic<bool> release_{false};
  std::vector<std::future<void>> held_;
};

}  // namespace

// Many blocking jobs at once (more than the pool keeps when idle): every one
// starts, and one more still starts while all of them block. Once they have
// ended, the threads started for them end after their idle time.
TEST(BlockingPool, AJobNeverWaitsForAnotherToEndAndThePoolShrinksBackWhenIdle) {
  // The pool goes first: its threads may still be waking the runtime's
  // after a result is in.
  test_support::Runtime rt(2);
  BlockingPool pool({.idle_threads = 8, .max_threads = 512, .idle_timeout = 100ms});
  const BlockingExecutor blocking(pool.get_executor());
  EXPECT_EQ(pool.threads(), 8u);
  constexpr int kBlocked = 16;
  HeldJobs held(rt, blocking, kBlocked);
  EXPECT_TRUE(eventually([&] { return held.started() == kBlocked; }))
      << held.started() << " of " << kBlocked;
  auto other = asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<bool> {
        auto job = [&] { return held.released(); };
        co_return co_await run_blocking(blocking, std::move(job));
      },
      asio::use_future);
  const bool ran = other.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(ran) << "a job waited for the blocked ones";
  EXPECT_GE(pool.threads(), std::size_t{kBlocked});
  held.release();
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  if (ran) {
    EXPECT_FALSE(other.get()) << "it ran only once the others had ended";
  }
  ASSERT_TRUE(held.all_ended());
  EXPECT_TRUE(eventually([&] { return pool.threads() == 8; })) << pool.threads();
  EXPECT_EQ(pool.idle(), 8u);
}

// At its bound the pool starts no more threads: the jobs beyond it wait for
// the first free thread, and none is lost.
TEST(BlockingPool, BeyondItsBoundJobsWaitForAFreeThread) {
  test_support::Runtime rt(2);
  BlockingPool pool({.idle_threads = 1, .max_threads = 3, .idle_timeout = 10s});
  const BlockingExecutor blocking(pool.get_executor());
  std::optional<HeldJobs> held;
  held.emplace(rt, blocking, 5);
  EXPECT_TRUE(eventually([&] { return held->started() == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  held->release();
  EXPECT_TRUE(held->all_ended());
  EXPECT_EQ(held->started(), 5);
}

// After stop no job starts: a job posted then is dropped with the pool, and
// its waiter hears so. A job still running when the bounded join gives up is
// left to end by itself, and its last thread holds what it was given to
// keep until then.
TEST(BlockingPool, StopDropsLaterJobsAndAJoinLeavesARunningJobWhatItPostsInto) {
  test_support::Runtime rt(2);
  auto pool = std::make_unique<BlockingPool>(
      zodazive_zu::runtime::BlockingPoolOptions{.idle_threads = 2, .idle_timeout = 10s});
  const BlockingExecutor blocking(pool->get_executor());
  std::optional<HeldJobs> held;
  held.emplace(rt, blocking, 1);
  ASSERT_TRUE(eventually([&] { return held->started() == 1; }));
  pool->stop();
  std::atomic<bool> late_ran{false};
  auto late = asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<void> {
        auto job = [&] { late_ran = true; };
        co_await run_blocking(blocking, std::move(job));
      },
      asio::use_future);
  auto keep = std::make_shared<int>(0);
  std::weak_ptr<int> kept = keep;
  EXPECT_FALSE(pool->join_for(20ms, std::move(keep)));
  EXPECT_FALSE(kept.expired());
  held->release();
  EXPECT_TRUE(held->all_ended());
  EXPECT_TRUE(eventually([&] { return kept.expired(); }));
  EXPECT_TRUE(pool->join_for(5s));
  EXPECT_EQ(late.wait_for(0s), std::future_status::timeout);
  pool.reset();
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(late.get(), BlockingJobDropped);
  EXPECT_FALSE(late_ran);
}

// A coroutine runs on the pool as on any Asio executor (on_blocking_pool
// spawns device calls there), and awaits jobs of the same pool.
TEST(BlockingPool, CarriesCoroutinesThatAwaitItsJobs) {
  BlockingPool pool({.idle_threads = 1});
  const BlockingExecutor blocking(pool.get_executor());
  auto done = asio::co_spawn(
      blocking.asio(),
      [&]() -> asio::awaitable<int> {
        auto job = [] { return 41; };
        const int n = co_await run_blocking(blocking, std::move(job));
        co_return n + 1;
      },
      asio::use_future);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), 42);
}
