// Running blocking work from coroutines.
//
//   auto read = [path] { return read_file(path); };
//   int n = co_await runtime::run_blocking(state.blocking, std::move(read));  // a BlockingExecutor
//   auto loop = [conn, buf = std::vector<std::uint8_t>(4096)]() mutable {
//     device_loop(conn, buf);   // a long-lived loop gets a thread of its own
//   };
//   co_await runtime::run_on_thread(threads, std::move(loop));
//
// The function object is moved into the job and owns everything the job uses.
// Cancelling the awaiting coroutine resumes it at once with operation_aborted;
// the job itself cannot be interrupted: it runs to its end with what it owns,
// and its result is then dropped. An exception thrown by the job is rethrown in
// the awaiting coroutine. A job that is destroyed without having run (its pool
// was stopped) completes the wait with `BlockingJobDropped`.
//
// g++ 12 destroys a lambda closure twice when the closure is a temporary inside
// a co_await expression (`co_await run_blocking(ex, [v = std::move(v)] {...})`
// frees `v` twice). Bind the lambda to a local first and move it in:
//   auto job = [v = std::move(v)] {...};
//   co_await runtime::run_blocking(ex, std::move(job));
// Plain temporaries (strings, vectors, structs) are not affected.
//
// ThreadGroup keeps the dedicated threads of `run_on_thread` joinable: their
// owner (the server) waits for them, bounded, before it stops the runtime
// they post their results into. A thread that outlives that bound holds the
// group's anchor (the runtime) until its very end, so its last post never
// finds the runtime freed.
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/runtime/detail/waiters.hpp"
#include "src/server/runtime/event.hpp"
#include "src/server/runtime/executors.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace zodazive_zu::runtime {

// Thrown in the awaiting coroutine when a job was discarded without running.
struct BlockingJobDropped : std::runtime_error {
  BlockingJobDropped() : std::runtime_error("blocking job was dropped before it ran") {}
};

// Dedicated threads for long-lived loops.
class ThreadGroup {
 public:
  // `anchor` is what the threads post into: each thread holds it until it
  // has ended, after everything the job owned is gone. The group itself only
  // refers to it, so the owner's last reference still frees it.
  explicit ThreadGroup(std::weak_ptr<const void> anchor = {})
      : shared_(std::make_shared<Shared>()), anchor_(std::move(anchor)) {}
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join_for(std::chrono::seconds(5)); }

  // Starts `job` on a new thread. `ended` is set once the thread is done
  // with everything (the job and what it owned destroyed), or at once when
  // no thread could be started.
  void spawn(std::move_only_function<void()> job, Event ended = Event());

  // Waits at most `limit` for every thread to end. Threads that ended are
  // joined; those still running are detached (they own what they use).
  // True when all had ended.
  bool join_for(std::chrono::steady_clock::duration limit);

  std::size_t running() const;

 private:
  struct Shared {
    mutable zz::base::Mutex mutex;
    std::condition_variable cv;
    std::size_t running GUARDED_BY(mutex) = 0;
  };
  struct Entry {
    std::thread thread;
    std::shared_ptr<bool> done;  // *done is read and written under Shared::mutex
  };
  void reap_locked() REQUIRES(shared_->mutex);

  const std::shared_ptr<Shared> shared_;
  std::weak_ptr<const void> anchor_;
  std::list<Entry> threads_ GUARDED_BY(shared_->mutex);
};

namespace detail {

template <class R>
using JobResult = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class R>
using JobWaiter = Waiter<std::exception_ptr, std::optional<JobResult<R>>>;

// Runs `f` once, or reports that it never ran; completes the awaiting
// operation unless it has ended by cancellation.
template <class R, class F>
class Job {
 public:
  Job(std::shared_ptr<JobWaiter<R>> waiter, F f) : waiter_(std::move(waiter)), f_(std::move(f)) {}
  Job(Job&&) = default;
  Job& operator=(Job&&) = default;
  ~Job() {
    if (waiter_) finish(std::make_exception_ptr(BlockingJobDropped()), std::nullopt);
  }

  void operator()() {
    std::exception_ptr error;
    std::optional<JobResult<R>> result;
    try {
      if constexpr (std::is_void_v<R>) {
        std::move (*f_)();
        result.emplace();
      } else {
        result.emplace(std::move(*f_)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    f_.reset();  // what the job owned is released on this thread, before the waiter resumes
    finish(error, std::move(result));
  }

 private:
  void finish(std::exception_ptr error, std::optional<JobResult<R>> result) {
    auto waiter = std::move(waiter_);
    waiter->deliver(error, result);
  }

  std::shared_ptr<JobWaiter<R>> waiter_;
  std::optional<F> f_;
};

template <class F, class Launch, class Token>
auto async_run_job(Launch launch, F f, Token&& token) {
  using R = std::invoke_result_t<F&&>;
  using Result = JobResult<R>;
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::exception_ptr,
                                                 std::optional<Result>)>(
      [launch = std::move(launch)](auto handler, F f) mutable {
        // Taken out first: once the waiter is armed, a cancellation may resume
        // the awaiting coroutine on another thread, which frees this lambda.
        auto go = std::move(launch);
        auto waiter = make_waiter<std::exception_ptr, std::optional<Result>>(std::move(handler));
        waiter->start(NO_DEADLINE, Delivery::Post);
        go(Job<R, F>(std::move(waiter), std::move(f)));
      },
      token, std::move(f));
}

template <class F, class Launch>
boost::asio::awaitable<std::invoke_result_t<F&&>> run_job(Launch launch, F f) {
  using R = std::invoke_result_t<F&&>;
  auto outcome =
      co_await async_run_job(std::move(launch), std::move(f), boost::asio::use_awaitable);
  if (std::get<0>(outcome)) std::rethrow_exception(std::get<0>(outcome));
  if constexpr (!std::is_void_v<R>) co_return std::move(*std::get<1>(outcome));
}

}  // namespace detail

// Runs `f` on the blocking pool and awaits its result. Only the pool's
// executor is taken: an HTTP or data thread must never block.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&&>> run_blocking(const BlockingExecutor& pool, F f) {
  return detail::run_job(
      [executor = pool.asio()](auto job) mutable { boost::asio::post(executor, std::move(job)); },
      std::move(f));
}

// Runs `f` on a new thread of `threads` and awaits its result. For loops that
// live as long as a connection or an output: they would hold a pool thread.
// `ended` is set when the thread is done (see ThreadGroup::spawn); the await
// may end earlier, by cancellation.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&&>> run_on_thread(ThreadGroup& threads, F f,
                                                                Event ended = Event()) {
  return detail::run_job([&threads, ended](auto job) { threads.spawn(std::move(job), ended); },
                         std::move(f));
}

// Runs `f` on the blocking pool when there is one, else on a new thread of
// `threads`, and awaits its result: work that may block, kept off a thread
// that carries other work.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&&>> run_off_thread(const BlockingExecutor& blocking,
                                                                 ThreadGroup& threads, F f) {
  if (blocking) {
    auto op = run_blocking(blocking, std::move(f));
    co_return co_await std::move(op);
  }
  auto op = run_on_thread(threads, std::move(f));
  co_return co_await std::move(op);
}

}  // namespace zodazive_zu::runtime
