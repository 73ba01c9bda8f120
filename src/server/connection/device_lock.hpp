// The lock every transport holds around its device calls.
//
// Waiters are served strictly in arrival order (a ticket queue), whether they
// wait by blocking a thread (the serial and D2XX reader loops run on threads of
// their own) or by suspending a coroutine (commands, configuration, clearing).
// A reader that takes the lock again right after releasing it therefore never
// starves a writer that queued meanwhile.
//
// Holding the lock is a Guard: move-only, released when destroyed or reset.
// A Guard handed to a coroutine whose executor is gone is destroyed with the
// pending handler, which releases the lock, so nothing can leak it.
//
// Waiting for the lock cannot be cancelled; holders never wait for anything
// while they hold it beyond one bounded device call, so waits are short.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace zodazive_zu::connection {

class DeviceLock {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Guard() { reset(); }
    bool owns_lock() const { return state_ != nullptr; }
    void reset();

   private:
    friend class DeviceLock;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  DeviceLock();

  // Blocks the calling thread until the lock is granted.
  Guard lock() const;
  // Suspends the calling coroutine until the lock is granted.
  boost::asio::awaitable<Guard> async_lock() const;
  // The lock when it is free and nobody waits; never waits.
  std::optional<Guard> try_lock() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zodazive_zu::connection
