#include "src/server/runtime/turns.hpp"
#include "src/server/runtime/blocking.hpp"
#include "src/server/runtime/executors.hpp"
#include "tests/support/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <future>
#include <utility>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::Runtime;
using zodazive_zu::runtime::Turns;

namespace {

std::future<Turns::Held> take(Runtime& rt, const Turns& turns) {
  return asio::co_spawn(rt.io(), turns.take(), asio::use_future);
}

bool ready(std::future<Turns::Held>& f) { return f.wait_for(0s) == std::future_status::ready; }

// Two turns: the first two takes have one at once, the others wait and get
// theirs in arrival order as turns end; a take that is cancelled while it
// waits takes none.
TEST(Turns, AtMostCountAtOnceTheOthersInArrivalOrder) {
  Runtime rt(2);
  const Turns turns(2);
  Turns::Held a = rt.run(turns.take());
  Turns::Held b = rt.run(turns.take());
  EXPECT_TRUE(a && b);

  auto third = take(rt, turns);
  ASSERT_TRUE(test_support::eventually([&] { return turns.waiting() == 1; }));
  asio::cancellation_signal signal;
  auto cancelled = asio::co_spawn(rt.io(), turns.take(),
                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  ASSERT_TRUE(test_support::eventually([&] { return turns.waiting() == 2; }));
  auto fourth = take(rt, turns);
  ASSERT_TRUE(test_support::eventually([&] { return turns.waiting() == 3; }));
  asio::post(rt.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(cancelled.get(), boost::system::system_error);
  EXPECT_FALSE(ready(third));

  // A moved-from holder holds nothing: its end gives nothing back.
  Turns::Held moved = std::move(a);
  EXPECT_FALSE(a);
  a = Turns::Held();
  EXPECT_FALSE(ready(third));

  moved = Turns::Held();  // one turn ends: the longest waiting take has it
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  Turns::Held c = third.get();
  EXPECT_TRUE(c);
  EXPECT_FALSE(ready(fourth));  // no turn is free: the cancelled take took none
  b = Turns::Held();
  ASSERT_EQ(fourth.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fourth.get());
  EXPECT_EQ(turns.waiting(), 0u);
}

// A turn moved into a job on the blocking pool ends with the job, on the
// pool's thread, and the take that waits for it has it then.
TEST(Turns, ATurnMovedIntoAJobEndsWithTheJob) {
  asio::thread_pool pool(1);
  {
    Runtime rt(2);
    const Turns turns(1);
    std::promise<void> release;
    std::atomic<bool> running = false;
    auto done = asio::co_spawn(
        rt.io(),
        [&]() -> asio::awaitable<void> {
          auto turn = co_await turns.take();
          auto job = [&running, turn = std::move(turn), go = release.get_future()]() mutable {
            running = true;
            go.wait();
          };
          co_await zodazive_zu::runtime::run_blocking(
              zodazive_zu::runtime::BlockingExecutor(pool.get_executor()), std::move(job));
        }(),
        asio::use_future);
    ASSERT_TRUE(test_support::eventually([&] { return running.load(); }));
    auto next = take(rt, turns);
    ASSERT_TRUE(test_support::eventually([&] { return turns.waiting() == 1; }));
    EXPECT_FALSE(ready(next));
    release.set_value();
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(next.get());
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();
  }
  pool.join();
}

}  // namespace
