// A task of its own on the runtime, with the handle that stops it: the one
// way the server starts a coroutine that nobody awaits (a worker's task, a
// board reader, an HTTP connection, the server task itself).
//
//   runtime::Task task = runtime::Task::spawn(data, run_packager_impl(...),
//                                             runtime::LogFailure{TARGET, "Packager task"});
//   task.abort();                                   // terminal cancellation
//   bool ended = co_await task.wait_for(std::chrono::seconds(1));
//   task.ended().wait_blocking_for(limit);          // from a thread outside the runtime
//
// The task runs on a strand of its own, or, given an HttpExecutor, on that
// executor as it is (it runs one handler at a time already). `abort` emits
// the cancellation there, so it never races with the task's own operations
// setting up their cancellation; the task then ends at its next suspension
// point. The end of the task (by return, exception or cancellation) runs, in
// this order: `report` (an exception other than the cancellation is logged),
// `on_end` (when given), and sets `ended()`. Copies of the handle share the
// task; dropping every copy does not stop it.
//
// co_spawn is left for coroutines whose result the caller awaits (deferred
// operations of a parallel group, use_awaitable, use_future).
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/runtime/event.hpp"
#include "src/server/runtime/executors.hpp"
#include "src/server/runtime/log_failure.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace zodazive_zu::runtime {

class Task {
 public:
  using OnEnd = std::move_only_function<void()>;

  Task() = default;

  // Starts `body` on a new strand of `executor`.
  static Task spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                    LogFailure report, OnEnd on_end = nullptr);
  // The same on the data or task runtime. Not on the blocking pool: a task
  // there would hold a pool thread whenever it runs.
  template <class Place>
  requires(!std::same_as<Place, place::Blocking> && !std::same_as<Place, place::Http>) static Task
      spawn(const TypedExecutor<Place>& executor, boost::asio::awaitable<void> body,
            LogFailure report, OnEnd on_end = nullptr) {
    return spawn(executor.asio(), std::move(body), report, std::move(on_end));
  }
  // Starts `body` on `executor` itself: an HTTP thread (or a strand standing
  // in for one) runs one handler at a time.
  static Task spawn(const HttpExecutor& executor, boost::asio::awaitable<void> body,
                    LogFailure report, OnEnd on_end = nullptr);

  // Asks the task to end (terminal cancellation). Does nothing once it has.
  void abort() const;

  bool valid() const { return state_ != nullptr; }
  bool done() const { return !state_ || state_->ended.is_set(); }
  // Set when the task has ended; always set for a handle without a task.
  const Event& ended() const;
  // What the task ended with: null after a normal return.
  std::exception_ptr error() const;

  // True once the task has ended; false when `limit` passed first.
  boost::asio::awaitable<bool> wait_for(Clock::duration limit) const;

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : serial(std::move(ex)) {}
    // Runs the task's handlers one at a time: a strand, or an HTTP thread.
    boost::asio::any_io_executor serial;
    boost::asio::cancellation_signal signal;  // used on `serial` only
    Event ended;
    zz::base::Mutex mutex;
    std::exception_ptr error GUARDED_BY(mutex);
  };
  static Task start(boost::asio::any_io_executor serial, boost::asio::awaitable<void> body,
                    LogFailure report, OnEnd on_end);

  std::shared_ptr<State> state_;
};

}  // namespace zodazive_zu::runtime
