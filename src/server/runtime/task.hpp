// A task of its own on the runtime, with the handle that stops it.
//
//   runtime::Task task = runtime::Task::spawn(ex, run_packager_impl(...),
//                                             runtime::LogFailure{TARGET, "Packager task"});
//   task.abort();                                   // terminal cancellation
//   bool ended = co_await task.wait_for(std::chrono::seconds(1));
//
// The task runs on a strand of its own. `abort` emits the cancellation on that
// strand, so it never races with the task's own operations setting up their
// cancellation; the task then ends at its next suspension point. The end of
// the task (by return, exception or cancellation) sets `ended()`; an exception
// other than the cancellation is also logged through `report`. Copies of
// the handle share the task; dropping every copy does not stop it.
#pragma once

#include "src/base/thread_annotations.hpp"
#include "src/server/runtime/event.hpp"
#include "src/server/runtime/log_failure.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <memory>
#include <mutex>

namespace zodazive_zu::runtime {

class Task {
 public:
  Task() = default;

  // Starts `body` on a new strand of `executor`.
  static Task spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                    LogFailure report);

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
    explicit State(const boost::asio::any_io_executor& ex) : strand(boost::asio::make_strand(ex)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;  // used on `strand` only
    Event ended;
    std::mutex mutex;
    std::exception_ptr error GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_;
};

}  // namespace zodazive_zu::runtime
