// One end (sending or receiving side) of a registry shared by copyable
// handles, as channels and mailboxes have: every copy of an end counts itself
// in `State::*Count` under the state's mutex, and `OnLast` (when given) runs
// under that mutex as the last end of its side goes.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace zodazive_zu::runtime::detail {

template <class State, std::size_t State::*Count, void (*OnLast)(State&) = nullptr>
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
    {
      std::lock_guard lock(state_->mutex);
      if (--((*state_).*Count) == 0) {
        if constexpr (OnLast != nullptr) OnLast(*state_);
      }
    }
    state_.reset();
  }

 protected:
  explicit CountedEnd(std::shared_ptr<State> state) : state_(std::move(state)) { acquire(); }

  std::shared_ptr<State> state_;

 private:
  void acquire() {
    std::lock_guard lock(state_->mutex);
    ++((*state_).*Count);
  }
};

}  // namespace zodazive_zu::runtime::detail
