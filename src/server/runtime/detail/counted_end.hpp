// One end (sending or receiving side) of a registry shared by copyable
// handles, as channels and mailboxes have: every copy of an end counts itself
// in the atomic `State::*Count` (handles are copied with every request's
// server state, so this takes no lock). As the last end of its side goes,
// `OnLast` runs under the state's mutex and returns what is to be done once
// the mutex is released (waking waiters), or nothing. The registry reads the
// count under its mutex: an end that goes while the registry works finds the
// mutex taken and runs `OnLast` after it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include "src/base/mutex.hpp"

namespace zodazive_zu::runtime::detail {

using AfterUnlock = std::move_only_function<void()>;

template <class State>
AfterUnlock nothing_on_last(State&) {
  return nullptr;
}

template <class State, std::atomic<std::size_t> State::*Count,
          AfterUnlock (*OnLast)(State&) = &nothing_on_last<State>>
class CountedEnd {
 public:
  CountedEnd(const CountedEnd& other) : state_(other.state_) { acquire(); }
  CountedEnd(CountedEnd&& other) noexcept : state_(std::move(other.state_)) {}
  CountedEnd& operator=(CountedEnd other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~CountedEnd() {
    if (!state_) return;
    if (((*state_).*Count).fetch_sub(1, std::memory_order_acq_rel) == 1) {
      AfterUnlock after;
      {
        zz::base::MutexLock lock(state_->mutex);
        after = OnLast(*state_);
      }
      if (after) after();
    }
    state_.reset();
  }

 protected:
  explicit CountedEnd(std::shared_ptr<State> state) : state_(std::move(state)) { acquire(); }

  std::shared_ptr<State> state_;

 private:
  void acquire() { ((*state_).*Count).fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace zodazive_zu::runtime::detail
