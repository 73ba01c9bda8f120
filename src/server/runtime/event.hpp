// A one-shot event: set once, from any thread; coroutines await it with a
// deadline, threads block on it, and a Wakeup can watch it.
//
//   runtime::Event ended;
//   std::thread([ended] { work(); ended.set(); }).detach();
//   bool in_time = co_await ended.wait_for(std::chrono::seconds(4));
//
// Copies share one event.
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/runtime/detail/waiters.hpp"
#include "src/server/runtime/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace zodazive_zu::runtime {

class Event {
 public:
  Event() : state_(std::make_shared<State>()) {}

  // Sets the event and wakes every waiter; later calls do nothing.
  void set() const {
    std::vector<std::shared_ptr<detail::Waiter<>>> woken;
    std::vector<Wakeup> watchers;
    {
      zz::base::MutexLock lock(state_->mutex);
      if (state_->set) return;
      state_->set = true;
      woken.swap(state_->waiters);
      watchers = state_->watchers.copy();
    }
    state_->cv.notify_all();
    for (auto& w : woken) w->deliver();
    detail::WatcherList::notify(watchers);
  }

  bool is_set() const {
    zz::base::MutexLock lock(state_->mutex);
    return state_->set;
  }

  // Completion signature void(error_code): success once set, timed_out at
  // `deadline`, operation_aborted when cancelled.
  template <class Token>
  auto async_wait(Clock::time_point deadline, Token&& token) const {
    return detail::async_wait_in<>(
        state_, deadline, detail::Delivery::Post,
        [](State& s, auto& done) {
          s.mutex.assert_held();
          if (s.set) done({});
          return s.set;
        },
        [](State& s, auto w) {
          s.mutex.assert_held();
          s.waiters.push_back(std::move(w));
        },
        [](State& s, auto* raw) {
          s.mutex.assert_held();
          std::erase_if(s.waiters, [raw](const auto& p) { return p.get() == raw; });
        },
        std::forward<Token>(token));
  }

  // True once the event is set; false when `deadline` passed first.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline) const {
    if (is_set()) co_return true;
    if (deadline != NO_DEADLINE && Clock::now() >= deadline) co_return false;
    const auto ec = std::get<0>(
        co_await async_wait(deadline, boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (!ec) co_return true;
    if (ec == boost::asio::error::timed_out) co_return is_set();
    throw boost::system::system_error(ec);
  }
  boost::asio::awaitable<bool> wait_for(Clock::duration limit) const {
    return wait_until(deadline_after(limit));
  }

  // Blocks the calling thread (never a runtime thread) until the event is set.
  void wait() const {
    zz::base::MutexLock lock(state_->mutex);
    state_->cv.wait(lock.native(), [&]() REQUIRES(state_->mutex) { return state_->set; });
  }
  bool wait_blocking_for(Clock::duration limit) const {
    zz::base::MutexLock lock(state_->mutex);
    return state_->cv.wait_for(lock.native(), limit,
                               [&]() REQUIRES(state_->mutex) { return state_->set; });
  }

  // Registers `wake` to be raised when the event is set (at once if it is).
  Watch watch(Wakeup wake) const {
    Watch registered = detail::watch(state_, &State::watchers, wake);
    if (is_set()) wake.notify();
    return registered;
  }

 private:
  struct State {
    zz::base::Mutex mutex;
    std::condition_variable cv;
    bool set GUARDED_BY(mutex) = false;
    std::vector<std::shared_ptr<detail::Waiter<>>> waiters GUARDED_BY(mutex);
    detail::WatcherList watchers GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_;
};

}  // namespace zodazive_zu::runtime
