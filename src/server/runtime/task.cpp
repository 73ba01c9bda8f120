/*
 * Starts a coroutine that nobody awaits on a serial executor and returns a handle that shares one
 * State with it. The completion handler holds that State until the coroutine ends, stores its
 * exception and then sets ended. abort posts a terminal cancellation onto the same executor. The
 * accessors treat a handle without State as a task that has already ended.
 */
#include "src/server/runtime/task.hpp"
#include "src/base/mutex.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace zodazive_zu::runtime {

namespace asio = boost::asio;

Task Task::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body,
                 LogFailure report, OnEnd on_end) {
  // Each plain-executor task gets a fresh strand, so its handlers, and with them the signal, never
  // run concurrently.
  return start(asio::make_strand(executor), std::move(body), report, std::move(on_end));
}

Task Task::spawn(const HttpExecutor& executor, asio::awaitable<void> body, LogFailure report,
                 OnEnd on_end) {
  return start(executor.asio(), std::move(body), report, std::move(on_end));
}

Task Task::start(asio::any_io_executor serial, asio::awaitable<void> body, LogFailure report,
                 OnEnd on_end) {
  Task task;
  task.state_ = std::make_shared<State>(std::move(serial));
  // The completion handler keeps the state, and with it the signal whose slot
  // the coroutine uses, until the coroutine has ended.
  asio::co_spawn(
      task.state_->serial, std::move(body),
      asio::bind_cancellation_slot(
          task.state_->signal.slot(),
          [state = task.state_, report, on_end = std::move(on_end)](std::exception_ptr e) mutable {
            report(e);
            if (on_end) on_end();
            {
              // The error is stored before ended is set, so whoever is woken by ended reads the
              // final error.
              zz::base::MutexLock lock(state->mutex);
              state->error = e;
            }
            state->ended.set();
          }));
  return task;
}

void Task::abort() const {
  if (!state_ || state_->ended.is_set()) return;
  asio::post(state_->serial, [state = state_] {
    // Checked again on the serial executor, since the task may have ended after the first check in
    // abort.
    if (!state->ended.is_set()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

const Event& Task::ended() const {
  if (state_) return state_->ended;
  // One Event, set once at first use, serves every handle without a task.
  static const Event none = [] {
    Event e;
    e.set();
    return e;
  }();
  return none;
}

std::exception_ptr Task::error() const {
  if (!state_) return nullptr;
  zz::base::MutexLock lock(state_->mutex);
  return state_->error;
}

asio::awaitable<bool> Task::wait_for(Clock::duration limit) const {
  if (!state_) co_return true;
  co_return co_await state_->ended.wait_for(limit);
}

}  // namespace zodazive_zu::runtime
