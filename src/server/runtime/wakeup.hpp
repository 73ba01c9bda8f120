// Waiting for any of several sources, or a deadline.
//
// A Wakeup is a flag that any thread may raise and one coroutine awaits. A
// coroutine that serves several sources registers one Wakeup with each of
// them (channels, events) for as long as it serves them, and loops:
//
//   runtime::Wakeup wake;
//   auto w1 = commands.watch(wake);          // raised when a value is queued
//   auto w2 = writer_done.watch(wake);       // raised when the event is set
//   for (;;) {
//     if (auto c = commands.try_receive()) ...   // look at every source first
//     if (!co_await wake.wait_until(deadline)) ... // the deadline passed
//   }
//
// Raising the flag while nobody waits leaves it raised, and the next wait
// returns at once: a source that changes between the look and the wait is
// never missed. A wait may also return when a source changed before the look;
// the loop then simply finds nothing new. Copies share one flag.
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/runtime/detail/waiters.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zodazive_zu::runtime {

class Wakeup {
 public:
  // `delivery`: how a notification resumes the waiting coroutine (see
  // detail/waiters.hpp).
  explicit Wakeup(detail::Delivery delivery = detail::Delivery::Post)
      : state_(std::make_shared<State>(delivery)) {}

  // Raises the flag; completes the wait in progress, if any.
  void notify() const {
    std::shared_ptr<detail::Waiter<>> woken;
    {
      zz::base::MutexLock lock(state_->mutex);
      if (auto w = std::move(state_->waiter); w && w->claim()) {
        woken = std::move(w);
      } else {
        state_->pending = true;
      }
    }
    if (woken) woken->complete();
  }

  // Completion signature void(error_code): success once the flag is raised
  // (lowering it again), timed_out at `deadline`, operation_aborted when
  // cancelled. One wait at a time.
  template <class Token>
  auto async_wait(Clock::time_point deadline, Token&& token) const {
    return detail::async_wait_in<>(
        state_, deadline, state_->delivery,
        [](State& s, auto& done) {
          s.mutex.assert_held();
          if (!s.pending) return false;
          s.pending = false;
          done({});
          return true;
        },
        [](State& s, auto w) {
          s.mutex.assert_held();
          s.waiter = std::move(w);
        },
        [](State& s, auto* raw) {
          s.mutex.assert_held();
          if (s.waiter.get() == raw) s.waiter.reset();
        },
        std::forward<Token>(token));
  }

  // True when the flag was raised, false once `deadline` has passed. Throws
  // operation_aborted when the awaiting coroutine is cancelled.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline = NO_DEADLINE) const {
    if (take_pending()) co_return true;
    if (deadline != NO_DEADLINE && Clock::now() >= deadline) co_return false;
    const auto ec = std::get<0>(
        co_await async_wait(deadline, boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (!ec) co_return true;
    if (ec == boost::asio::error::timed_out) co_return false;
    throw boost::system::system_error(ec);
  }

 private:
  struct State {
    explicit State(detail::Delivery d) : delivery(d) {}
    zz::base::Mutex mutex;
    bool pending GUARDED_BY(mutex) = false;
    std::shared_ptr<detail::Waiter<>> waiter GUARDED_BY(mutex);
    const detail::Delivery delivery;
  };

  bool take_pending() const {
    zz::base::MutexLock lock(state_->mutex);
    const bool was = state_->pending;
    state_->pending = false;
    return was;
  }

  std::shared_ptr<State> state_;
};

// A Wakeup registered with a source; unregisters when destroyed.
class Watch {
 public:
  Watch() = default;
  explicit Watch(std::move_only_function<void()> unwatch) : unwatch_(std::move(unwatch)) {}
  Watch(Watch&& other) noexcept : unwatch_(std::exchange(other.unwatch_, nullptr)) {}
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      reset();
      unwatch_ = std::exchange(other.unwatch_, nullptr);
    }
    return *this;
  }
  ~Watch() { reset(); }
  void reset() {
    if (auto f = std::exchange(unwatch_, nullptr)) f();
  }

 private:
  std::move_only_function<void()> unwatch_;
};

namespace detail {

// The Wakeups registered with one source; guarded by the source's mutex
// (a member `WatcherList watchers GUARDED_BY(mutex)` of its state). The
// source takes a copy under its mutex and raises them after releasing it.
class WatcherList {
 public:
  std::uint64_t add(Wakeup w) {
    const auto key = next_++;
    watchers_.emplace(key, std::move(w));
    return key;
  }
  void remove(std::uint64_t key) { watchers_.erase(key); }
  std::vector<Wakeup> copy() const {
    std::vector<Wakeup> all;
    if (watchers_.empty()) return all;
    all.reserve(watchers_.size());
    for (const auto& [key, w] : watchers_) all.push_back(w);
    return all;
  }
  static void notify(const std::vector<Wakeup>& watchers) {
    for (const auto& w : watchers) w.notify();
  }

 private:
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Wakeup> watchers_;
};

// Registers `w` with `owner->*list` and returns the Watch that removes it.
template <class Owner>
Watch watch(const std::shared_ptr<Owner>& owner, WatcherList Owner::*list, Wakeup w) {
  std::uint64_t key;
  {
    zz::base::MutexLock lock(owner->mutex);
    key = ((*owner).*list).add(std::move(w));
  }
  return Watch([weak = std::weak_ptr<Owner>(owner), list, key] {
    if (auto o = weak.lock()) {
      zz::base::MutexLock lock(o->mutex);
      ((*o).*list).remove(key);
    }
  });
}

}  // namespace detail

}  // namespace zodazive_zu::runtime
