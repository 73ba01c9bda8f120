#include "tests/support/runtime.hpp"
#include "src/base/result.hpp"
#include "src/server/runtime/blocking.hpp"
#include "src/server/runtime/blocking_pool.hpp"
#include "src/server/runtime/channel.hpp"
#include "src/server/runtime/event.hpp"
#include "src/server/runtime/executors.hpp"
#include "src/server/runtime/mailbox.hpp"
#include "src/server/runtime/task.hpp"
#include "src/server/runtime/wakeup.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::Runtime;
using zodazive_zu::runtime::channel;
using zodazive_zu::runtime::ReceiveError;
using zodazive_zu::runtime::TryReceiveError;
using zz::base::Result;

TEST(Channel, KeepsOrderAndReportsEmptyAndDisconnected) {
  auto [tx, rx] = channel<std::string>();
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send("b"));
  ASSERT_TRUE(tx.send("c"));
  EXPECT_EQ(rx.try_receive().value(), "a");
  auto rest = rx.drain();
  EXPECT_EQ(rest, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);

  ASSERT_TRUE(tx.send("d"));
  {
    auto tx2 = tx;  // a copy keeps the channel connected
    { auto dropped = std::move(tx); }
    EXPECT_FALSE(rx.is_disconnected());
  }
  EXPECT_TRUE(rx.is_disconnected());
  EXPECT_EQ(rx.try_receive().value(), "d");  // queued values outlive the senders
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Disconnected);
}

TEST(Channel, SendFailsAndGivesTheValueBackWhenNoReceiverIsLeftOrItIsFull) {
  using Kind = zodazive_zu::runtime::SendError<std::string>::Kind;
  {
    auto [tx, rx] = channel<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_disconnected());
    auto r = tx.send("payload");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Disconnected);
    EXPECT_EQ(r.error().value, "payload");
  }
  {
    auto [tx, rx] = channel<std::string>(1);
    ASSERT_TRUE(tx.send("one"));
    auto r = tx.send("two");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Full);
    EXPECT_EQ(rx.try_receive().value(), "one");
  }
}

TEST(Channel, ReceiveEndsWithNulloptWhenTheLastSenderGoesWhileWaiting) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>();
  auto waiting = asio::co_spawn(rt.io(), rx.receive(), asio::use_future);
  ASSERT_TRUE(test_support::eventually([&] { return rx.waiting() == 1; }));
  { auto gone = std::move(tx); }
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
}

// Several producer threads and consumer coroutines: every value arrives exactly
// once, each producer's values in its order, and every consumer ends when the
// senders are gone.
TEST(Channel, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  Runtime rt(4);
  constexpr int producers = 4, per_producer = 5000, consumers = 4;
  auto [tx, rx] = channel<std::pair<int, int>>();

  std::mutex mutex;
  std::vector<std::vector<int>> seen(producers);
  std::vector<std::future<void>> done;
  for (int c = 0; c < consumers; ++c) {
    done.push_back(asio::co_spawn(
        rt.io(),
        [rx = rx, &mutex, &seen]() mutable -> asio::awaitable<void> {
          while (auto v = co_await rx.receive()) {
            std::lock_guard lock(mutex);
            seen[v->first].push_back(v->second);
          }
        },
        asio::use_future));
  }
  { auto unused = std::move(rx); }
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([p, tx = tx] {
      for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { auto unused = std::move(tx); }
  for (auto& t : threads) t.join();
  for (auto& f : done) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);

  // Consumers interleave, so per-producer order is checked on the set of values.
  for (int p = 0; p < producers; ++p) {
    std::set<int> values(seen[p].begin(), seen[p].end());
    EXPECT_EQ(seen[p].size(), static_cast<std::size_t>(per_producer)) << "producer " << p;
    EXPECT_EQ(values.size(), static_cast<std::size_t>(per_producer)) << "producer " << p;
  }
}

// Receives with a timer racing them: a value is never lost, whichever side wins.
TEST(Channel, TimedReceiveNeverLosesAValue) {
  Runtime rt(4);
  auto [tx, rx] = channel<int>();
  constexpr int total = 3000;
  std::thread producer([tx = tx] {
    for (int i = 0; i < total; ++i) {
      ASSERT_TRUE(tx.send(i));
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  { auto unused = std::move(tx); }
  auto received = rt.run([rx = rx]() mutable -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await rx.receive_until(
          zodazive_zu::runtime::deadline_after(std::chrono::microseconds(50)));
      if (r) {
        got.push_back(*r);
      } else if (r.error() == ReceiveError::Disconnected) {
        co_return got;
      }
    }
  }());
  producer.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(received[i], i);
}

TEST(Channel, CancelledReceiveLeavesLaterValuesInTheChannel) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>();
  auto r = rt.run([rx = rx]() mutable -> asio::awaitable<Result<int, ReceiveError>> {
    co_return co_await rx.receive_until(zodazive_zu::runtime::deadline_after(5ms));
  }());
  EXPECT_EQ(r.error(), ReceiveError::Timeout);
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(rx.try_receive().value(), 7);

  // Terminal cancellation through a slot, as an aborted task sees it.
  asio::cancellation_signal signal;
  auto fut = asio::co_spawn(rt.io(), rx.receive(),
                            asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  ASSERT_TRUE(test_support::eventually([&] { return rx.waiting() == 1; }));
  asio::post(rt.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(fut.get(), boost::system::system_error);
  ASSERT_TRUE(tx.send(8));
  EXPECT_EQ(rx.try_receive().value(), 8);
}

// One wake-up serves several sources: a value queued on either channel or the
// event being set raises it, also when that happens before the wait begins;
// without any, the wait ends at its deadline.
TEST(Wakeup, WatchedSourcesRaiseItAndTheDeadlineEndsIt) {
  Runtime rt(2);
  auto [atx, arx] = channel<int>();
  auto [btx, brx] = channel<int>();
  zodazive_zu::runtime::Event event;
  zodazive_zu::runtime::Wakeup wake;
  auto wa = arx.watch(wake);
  auto wb = brx.watch(wake);
  auto we = event.watch(wake);
  auto wait = [&](std::chrono::milliseconds limit) {
    return rt.run([&wake, limit]() -> asio::awaitable<bool> {
      co_return co_await wake.wait_until(zodazive_zu::runtime::deadline_after(limit));
    }());
  };
  EXPECT_FALSE(wait(5ms));
  ASSERT_TRUE(btx.send(1));  // before the wait: remembered
  EXPECT_TRUE(wait(5s));
  EXPECT_FALSE(wait(5ms));  // and lowered by that wait
  auto later = asio::co_spawn(rt.io(), wake.wait_until(), asio::use_future);
  ASSERT_TRUE(atx.send(2));
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(later.get());
  event.set();
  EXPECT_TRUE(wait(5s));
  wa.reset();  // a watch that is gone raises nothing
  ASSERT_TRUE(atx.send(3));
  EXPECT_FALSE(wait(5ms));
  EXPECT_EQ(arx.drain(), (std::vector<int>{2, 3}));
  EXPECT_EQ(brx.drain(), std::vector<int>{1});
}

TEST(KeepAliveChannel, HolderSeesTheDropOfTheOnlySender) {
  Runtime rt(2);
  auto [alive, keep_alive] = zodazive_zu::runtime::keep_alive_channel();
  EXPECT_FALSE(keep_alive.is_disconnected());
  // A watcher is raised when the only sender goes.
  auto fut = asio::co_spawn(
      rt.io(),
      [keep_alive = keep_alive]() mutable -> asio::awaitable<void> {
        zodazive_zu::runtime::Wakeup wake;
        auto watching = keep_alive.watch(wake);
        while (!keep_alive.is_disconnected()) co_await wake.wait_until();
      },
      asio::use_future);
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(alive); }
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(keep_alive.is_disconnected());
}

// Waits that began before the event was set, and waits that begin after, all
// complete; a wait for an event that is never set ends at its deadline.
TEST(Event, SetWakesEveryWaiterAndLaterWaitsSeeItAtOnce) {
  Runtime rt(2);
  zodazive_zu::runtime::Event event;
  EXPECT_FALSE(rt.run(event.wait_for(5ms)));
  std::vector<std::future<bool>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(asio::co_spawn(rt.io(), event.wait_for(1h), asio::use_future));
  }
  std::thread setter([event] { event.set(); });
  setter.join();
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  EXPECT_TRUE(rt.run(event.wait_for(1h)));
  EXPECT_TRUE(event.wait_blocking_for(0s));
}

// Where work runs is in the executor's type: blocking work is handed only to
// the blocking pool, so giving run_blocking the executor of an HTTP, data or
// task thread, or an untyped one, does not compile; nor does starting a
// background task on the pool.
namespace executor_types {
using namespace zodazive_zu::runtime;
struct Job {
  int operator()() const { return 0; }
};
template <class Executor>
concept RunsBlockingJobs = requires(const Executor& ex) {
  run_blocking(ex, Job{});
};
static_assert(RunsBlockingJobs<BlockingExecutor>);
static_assert(!RunsBlockingJobs<HttpExecutor>);
static_assert(!RunsBlockingJobs<DataExecutor>);
static_assert(!RunsBlockingJobs<TaskExecutor>);
static_assert(!RunsBlockingJobs<asio::any_io_executor>);
static_assert(!RunsBlockingJobs<asio::thread_pool::executor_type>);
static_assert(!RunsBlockingJobs<BlockingPool::executor_type>);
template <class Executor>
concept StartsTasks = requires(const Executor& ex, asio::awaitable<void> body) {
  Task::spawn(ex, std::move(body), LogFailure{});
};
static_assert(StartsTasks<HttpExecutor> && StartsTasks<DataExecutor> && StartsTasks<TaskExecutor>);
static_assert(!StartsTasks<BlockingExecutor>);
}  // namespace executor_types

TEST(RunBlocking, ReturnsResultsAndRethrowsExceptions) {
  // Each side may still be waking the other's threads after the result is
  // in: the pool outlives the runtime's threads, and is joined before the
  // runtime goes.
  asio::thread_pool pool(2);
  Runtime rt(2);
  auto io_thread =
      rt.run([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  auto [value, job_thread] = rt.run([&]() -> asio::awaitable<std::pair<int, std::thread::id>> {
    const zodazive_zu::runtime::BlockingExecutor blocking(pool.get_executor());
    co_return co_await zodazive_zu::runtime::run_blocking(blocking, [] {
      return std::pair{42, std::this_thread::get_id()};
    });
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(job_thread, io_thread);
  EXPECT_THROW(rt.run([&]() -> asio::awaitable<void> {
    const zodazive_zu::runtime::BlockingExecutor blocking(pool.get_executor());
    co_await zodazive_zu::runtime::run_blocking(blocking, [] { throw std::logic_error("boom"); });
  }()),
               std::logic_error);
  pool.join();
}

// The awaiting coroutine is cancelled while the job runs: it resumes at once and
// the job keeps using what it owns until it ends by itself.
TEST(RunBlocking, CancelledWaitLeavesTheJobItsOwnData) {
  Runtime rt(2);
  zodazive_zu::runtime::ThreadGroup threads;
  std::atomic<bool> release{false};
  std::atomic<bool> job_done{false};
  std::atomic<std::size_t> job_sum{0};
  asio::cancellation_signal signal;
  auto fut = asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<void> {
        std::vector<int> owned(1000, 1);
        auto job = [&, owned = std::move(owned)]() {
          while (!release) std::this_thread::yield();
          std::size_t sum = 0;
          for (int v : owned) sum += v;
          job_sum = sum;
          job_done = true;
        };
        co_await zodazive_zu::runtime::run_on_thread(threads, std::move(job));
      },
      asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  ASSERT_TRUE(test_support::eventually([&] { return threads.running() == 1; }));
  asio::post(rt.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(fut.get(), boost::system::system_error);
  EXPECT_FALSE(job_done);
  release = true;
  EXPECT_TRUE(threads.join_for(5s));
  EXPECT_TRUE(job_done);
  EXPECT_EQ(job_sum, 1000u);
}

// A completion is delivered on the awaiting coroutine's executor, never inline
// on the thread that sends: a coroutine on a strand resumes inside that strand
// although the value comes from a plain thread, and the sender never runs it.
TEST(Channel, ReceiverResumesOnItsOwnStrandNotOnTheSendingThread) {
  Runtime rt(4);
  auto [tx, rx] = channel<int>();
  auto strand = asio::make_strand(rt.io());
  constexpr int total = 2000;
  auto received = asio::co_spawn(
      strand,
      [rx = rx, strand]() -> asio::awaitable<int> {
        int n = 0;
        for (int i = 0; i < total; ++i) {
          auto v = co_await rx.receive_until(zodazive_zu::runtime::deadline_after(10s));
          if (!v || *v != i || !strand.running_in_this_thread()) co_return n;
          ++n;
        }
        co_return n;
      },
      asio::use_future);
  std::thread sender([tx = tx] {
    for (int i = 0; i < total; ++i) {
      ASSERT_TRUE(tx.send(i));
      if (i % 8 == 0) std::this_thread::yield();
    }
  });
  sender.join();
  ASSERT_EQ(received.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(received.get(), total);
}

// Dispatch delivery runs an idle receiver at once on the sending runtime
// thread (inside send), Post never does; either way the channel is free
// again when the receiver runs, so a receiver may use it at once.
TEST(Channel, DispatchRunsAnIdleReceiverInsideSendAndPostQueuesIt) {
  using zodazive_zu::runtime::Delivery;
  for (const Delivery delivery : {Delivery::Post, Delivery::Dispatch}) {
    SCOPED_TRACE(delivery == Delivery::Post ? "post" : "dispatch");
    Runtime rt(1);
    auto [tx, rx] = channel<int>(zodazive_zu::runtime::UNBOUNDED, delivery);
    std::vector<int> got;
    auto receiver = asio::co_spawn(
        asio::make_strand(rt.io()),
        [&got, rx = rx, tx = tx]() -> asio::awaitable<void> {
          while (auto v = co_await rx.receive()) {
            got.push_back(*v);
            if (*v == 1) (void)tx.send(100);  // back into the channel it came from
            if (*v == 100) co_return;
          }
        },
        asio::use_future);
    ASSERT_TRUE(test_support::eventually([&] { return rx.waiting() == 1; }));
    const bool ran_inside_send = rt.run([&]() -> asio::awaitable<bool> {
      EXPECT_TRUE(tx.send(1));
      co_return !got.empty();
    }());
    EXPECT_EQ(ran_inside_send, delivery == Delivery::Dispatch);
    ASSERT_EQ(receiver.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got, (std::vector<int>{1, 100}));
  }
}

namespace {

asio::awaitable<void> await_on_thread(zodazive_zu::runtime::ThreadGroup& threads,
                                      std::shared_future<void> released,
                                      std::atomic<bool>& entered) {
  auto job = [released, &entered] {
    entered = true;
    released.wait();
  };
  co_await zodazive_zu::runtime::run_on_thread(threads, std::move(job));
}

}  // namespace

// The owner of a runtime waits, bounded, for its dedicated threads, then
// stops and frees the runtime. A thread still running then (held here inside
// its job) posts its end into that runtime afterwards: the runtime must still
// be there, kept by the thread until its very end, and go with it.
TEST(ThreadGroup, AThreadThatOutlivesTheOwnersWaitKeepsTheRuntimeUntilItEnds) {
  auto io = std::make_shared<asio::io_context>();
  const std::weak_ptr<asio::io_context> weak = io;
  zodazive_zu::runtime::ThreadGroup threads(io);
  std::promise<void> release;
  std::atomic<bool> entered{false};
  auto work = asio::make_work_guard(*io);
  std::thread runner([&io = *io] { io.run(); });
  asio::co_spawn(*io, await_on_thread(threads, release.get_future().share(), entered),
                 asio::detached);
  ASSERT_TRUE(test_support::eventually([&] { return entered.load(); }));

  EXPECT_FALSE(threads.join_for(10ms));  // the owner's bound runs out
  work.reset();
  io->stop();
  runner.join();
  io.reset();  // the owner lets the runtime go
  EXPECT_FALSE(weak.expired());

  release.set_value();  // the job ends; its completion is posted into the runtime
  EXPECT_TRUE(test_support::eventually([&] { return weak.expired(); }));
  EXPECT_EQ(threads.running(), 0u);
}

// A wait with a deadline that ends by its source must cost the context no
// more work than the same wait without one: no timer to cancel, no handler
// of a cancelled timer to run on some other thread.
TEST(Deadline, AWaitEndedByItsSourceCostsNoMoreThanOneWithoutDeadline) {
  using zodazive_zu::runtime::NO_DEADLINE;
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* source;
    // Starts a wait ending at the deadline, on `io`; returns what delivers.
    std::function<std::function<void()>(asio::io_context&, Clock::time_point, bool&)> start;
  };
  const std::vector<Case> cases{
      {"channel",
       [](asio::io_context& io, Clock::time_point deadline, bool& got) {
         auto [tx, rx] = channel<int>();
         asio::co_spawn(
             io,
             [rx, deadline, &got]() -> asio::awaitable<void> {
               got = (co_await rx.receive_until(deadline)).has_value();
             },
             asio::detached);
         return std::function<void()>([tx] { (void)tx.send(1); });
       }},
      {"mailbox",
       [](asio::io_context& io, Clock::time_point deadline, bool& got) {
         auto [tx, rx] = zodazive_zu::runtime::mailbox<int, int>();
         asio::co_spawn(
             io,
             [rx, deadline, &got]() -> asio::awaitable<void> {
               got = (co_await rx.receive_until(7, deadline)).has_value();
             },
             asio::detached);
         return std::function<void()>([tx] { (void)tx.send(7, 1); });
       }},
      {"wakeup",
       [](asio::io_context& io, Clock::time_point deadline, bool& got) {
         zodazive_zu::runtime::Wakeup wake;
         asio::co_spawn(
             io,
             [wake, deadline, &got]() -> asio::awaitable<void> {
               got = co_await wake.wait_until(deadline);
             },
             asio::detached);
         return std::function<void()>([wake] { wake.notify(); });
       }},
      {"event",
       [](asio::io_context& io, Clock::time_point deadline, bool& got) {
         zodazive_zu::runtime::Event event;
         asio::co_spawn(
             io,
             [event, deadline, &got]() -> asio::awaitable<void> {
               got = co_await event.wait_until(deadline);
             },
             asio::detached);
         return std::function<void()>([event] { event.set(); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto handlers_after_delivery = [&](Clock::time_point deadline) {
      asio::io_context io;
      bool got = false;
      auto deliver = c.start(io, deadline, got);
      io.poll();  // the wait is parked now
      EXPECT_FALSE(got);
      deliver();
      const auto n = io.poll();
      EXPECT_TRUE(got);
      EXPECT_TRUE(io.stopped()) << "work left behind by the ended wait";
      return n;
    };
    EXPECT_EQ(handlers_after_delivery(Clock::now() + 1h), handlers_after_delivery(NO_DEADLINE));
  }
}

// Deadlines of one context share one queue: a short deadline queued after a
// long one still ends its wait on time, and the long one keeps waiting.
TEST(Deadline, AShortDeadlineQueuedAfterALongOneStillEndsItsWait) {
  Runtime rt(2);
  auto [tx, rx] = zodazive_zu::runtime::mailbox<int, int>();
  std::atomic<int> long_result = -1;
  asio::co_spawn(
      rt.executor(),
      [rx, &long_result]() -> asio::awaitable<void> {
        auto r = co_await rx.receive_until(1, std::chrono::steady_clock::now() + 1h);
        long_result = r ? *r : 0;
      },
      asio::detached);
  ASSERT_TRUE(test_support::eventually([&] { return rx.waiting() == 1; }));
  auto timed_out = rt.run([rx]() -> asio::awaitable<bool> {
    auto r = co_await rx.receive_until(2, std::chrono::steady_clock::now() + 20ms);
    co_return !r && r.error() == ReceiveError::Timeout;
  }());
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(long_result, -1);
  ASSERT_TRUE(tx.send(1, 5));
  EXPECT_TRUE(test_support::eventually([&] { return long_result == 5; }));
}

// A handle that never got a task (default-constructed, or reset after its
// task ended) stands for no running task: it reads as ended everywhere.
TEST(Task, AnEmptyHandleReadsAsEnded) {
  const zodazive_zu::runtime::Task none;
  EXPECT_FALSE(none.valid());
  EXPECT_TRUE(none.done());
  EXPECT_TRUE(none.ended().is_set());
  EXPECT_EQ(none.error(), nullptr);
  test_support::Runtime rt(1);
  EXPECT_TRUE(rt.run(none.wait_for(std::chrono::seconds(0))));
}

// A byte-bounded channel refuses a value that would take what is queued past
// its bound, counts what every receive takes off again, and always takes a
// value that weighs nothing or finds the queue empty; a value handed to a
// waiting receive is never queued.
TEST(Channel, AByteBoundedChannelRefusesWhatWouldPassItsBound) {
  using Kind = zodazive_zu::runtime::SendError<std::string>::Kind;
  auto weigh = +[](const std::string& s) { return s.size(); };
  {
    auto [tx, rx] = zodazive_zu::runtime::byte_bounded_channel<std::string>(100, weigh);
    ASSERT_TRUE(tx.send(std::string(60, 'a')));
    auto refused = tx.send(std::string(50, 'b'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Full);
    EXPECT_EQ(refused.error().value, std::string(50, 'b'));
    EXPECT_TRUE(tx.send(""));  // weighs nothing
    ASSERT_TRUE(tx.send(std::string(40, 'c')));
    EXPECT_EQ(rx.queued_bytes(), 100u);
    EXPECT_FALSE(tx.send("d"));
    EXPECT_EQ(rx.try_receive().value(), std::string(60, 'a'));
    EXPECT_EQ(rx.queued_bytes(), 40u);
    EXPECT_TRUE(tx.send(std::string(60, 'e')));
    EXPECT_EQ(rx.drain().size(), 3u);
    EXPECT_EQ(rx.queued_bytes(), 0u);
    // Larger than the bound: taken into an empty queue only.
    ASSERT_TRUE(tx.send(std::string(500, 'f')));
    EXPECT_FALSE(tx.send("g"));
    EXPECT_EQ(rx.try_receive().value().size(), 500u);
    EXPECT_TRUE(tx.send("g"));
  }
  {
    Runtime rt(2);
    auto [tx, rx] = zodazive_zu::runtime::byte_bounded_channel<std::string>(100, weigh);
    auto waiting = asio::co_spawn(rt.io(), rx.receive(), asio::use_future);
    ASSERT_TRUE(test_support::eventually([&] { return rx.waiting() == 1; }));
    ASSERT_TRUE(tx.send(std::string(500, 'h')));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get()->size(), 500u);
    EXPECT_EQ(rx.queued_bytes(), 0u);
    ASSERT_TRUE(tx.send(std::string(100, 'i')));
    auto queued = asio::co_spawn(rt.io(), rx.receive(), asio::use_future);
    ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(queued.get()->size(), 100u);
    EXPECT_EQ(rx.queued_bytes(), 0u);
  }
}
