// A broadcast notification that coroutines can suspend on.
//
// The notification counts its broadcasts. A waiter first reads `generation()`,
// then checks its condition, then waits with that generation: a broadcast that
// happened in between completes the wait at once, so no wake-up is lost.
//
//   auto gen = notify.generation();
//   if (condition()) ...;
//   co_await notify.async_wait(gen, use_awaitable);
//
// Copies share one notification. Waits are safe to cancel.
#pragma once

#include "src/runtime/detail/waiters.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zodazive_zu::runtime {

class Notify {
 public:
  Notify() : state_(std::make_shared<State>()) {}

  std::uint64_t generation() const {
    std::lock_guard lock(state_->mutex);
    return state_->generation;
  }

  // Wakes every current waiter.
  void notify_all() {
    std::vector<detail::Completion<>> woken;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->generation;
      woken = state_->waiters.take_all();
    }
    for (auto& c : woken) c({});
  }

  // Completion signature void(error_code): completes once the generation
  // differs from `seen`.
  template <class Token = boost::asio::deferred_t>
  auto async_wait(std::uint64_t seen, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_, seen](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->generation != seen) {
            lock.unlock();
            detail::complete_now(std::move(handler), {});
          } else {
            detail::park(state, &State::waiters, std::move(handler));
          }
        },
        token);
  }

  std::size_t waiter_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::uint64_t generation = 0;
    detail::WaiterList<> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zodazive_zu::runtime
