// Multi-producer, multi-consumer channel for the server's tasks and threads.
//
//   auto [tx, rx] = runtime::channel<std::vector<std::uint8_t>>();
//   tx.send(bytes);                          // never waits; fails when no receiver is left
//   std::optional<T> v = co_await rx.receive();   // std::nullopt: every sender is gone
//
// Both ends are copyable handles; each message is taken by exactly one receiver.
// The channel is disconnected for receivers when the last Sender is dropped
// (queued messages can still be taken) and for senders when the last Receiver is
// dropped. By default it is unbounded; a capacity makes `send` fail with Full.
//
// Receiving is safe to cancel: a value is handed to a waiting receive only under
// the channel's lock, and a receive that was cancelled before that keeps nothing.
// A receive that got its value while a cancellation was under way still
// completes with the value. So time out a receive with `receive_for` or with
// `experimental::make_parallel_group(...).async_wait(wait_for_one(), ...)`,
// checking the receive's own result; never with `receive() || timer`.
//
// Besides values, a receiver can wait for readiness without taking anything
// (`async_wait_ready`): useful when several parties share one receiving end and
// each wants to decide what to take (see WorkerResponseHandler).
//
// The keep-alive channel (`keep_alive_channel`) is a channel of capacity 1 that
// never carries a value: its holder of the only Sender drops it to tell the
// holder of the Receiver to stop; the latter polls `is_disconnected()` or awaits
// `wait_disconnected()`.
#pragma once

#include "src/runtime/detail/waiters.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zodazive_zu::runtime {

inline constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

enum class TryReceiveError { Empty, Disconnected };
enum class ReceiveError { Timeout, Disconnected };

// A failed send gives the value back.
template <class T>
struct SendError {
  enum class Kind { Full, Disconnected } kind;
  T value;
};

// What a readiness wait is satisfied by.
enum class Ready {
  Value,                // a value is queued (a disconnected, empty channel never satisfies it)
  ValueOrDisconnected,  // a value is queued, or every sender is gone
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaiterList<std::optional<T>> value_waiters;  // receives, served one value each in order
  WaiterList<> ready_waiters;                  // Ready::Value waits
  WaiterList<> ready_or_closed_waiters;        // Ready::ValueOrDisconnected waits
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = UNBOUNDED);

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { acquire(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`, or hands it to a waiting receive. Never waits.
  std::expected<void, SendError<T>> send(T value) const {
    using Kind = typename SendError<T>::Kind;
    std::optional<detail::Completion<std::optional<T>>> taker;
    std::vector<detail::Completion<>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) {
        return std::unexpected(SendError<T>{Kind::Disconnected, std::move(value)});
      }
      if (state_->queue.size() >= state_->capacity) {
        return std::unexpected(SendError<T>{Kind::Full, std::move(value)});
      }
      taker = state_->value_waiters.pop_front();
      if (!taker) {
        state_->queue.push_back(std::move(value));
        woken = state_->ready_waiters.take_all();
        auto more = state_->ready_or_closed_waiters.take_all();
        for (auto& c : more) woken.push_back(std::move(c));
      }
    }
    if (taker) (*taker)({}, std::optional<T>(std::move(value)));
    for (auto& c : woken) c({});
    return {};
  }

  // True when every receiving end has been dropped.
  bool is_disconnected() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers == 0;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  // Debug form used in log fields.
  std::string debug() const {
    std::lock_guard lock(state_->mutex);
    return "Sender { len: " + std::to_string(state_->queue.size()) +
           ", senders: " + std::to_string(state_->senders) +
           ", receivers: " + std::to_string(state_->receivers) + " }";
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    acquire();
  }
  void acquire() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::vector<detail::Completion<std::optional<T>>> ended;
    std::vector<detail::Completion<>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        // Waiting receives can only be parked while the queue is empty.
        ended = state_->value_waiters.take_all();
        woken = state_->ready_or_closed_waiters.take_all();
      }
    }
    for (auto& c : ended) c({}, std::nullopt);
    for (auto& c : woken) c({});
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : state_(other.state_) { acquire(); }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { release(); }

  // One non-blocking receive.
  std::expected<T, TryReceiveError> try_receive() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      T v = std::move(state_->queue.front());
      state_->queue.pop_front();
      return v;
    }
    if (state_->senders == 0) return std::unexpected(TryReceiveError::Disconnected);
    return std::unexpected(TryReceiveError::Empty);
  }

  // Takes every message queued at this moment, in order.
  std::vector<T> drain() const {
    std::lock_guard lock(state_->mutex);
    std::vector<T> all;
    all.reserve(state_->queue.size());
    for (auto& v : state_->queue) all.push_back(std::move(v));
    state_->queue.clear();
    return all;
  }

  // Completion signature void(error_code, std::optional<T>): the next value, or
  // std::nullopt once every sender is gone and the queue is empty. Cancelled
  // before a value was handed over: operation_aborted and no value.
  template <class Token = boost::asio::deferred_t>
  auto async_receive(Token&& token = {}) const {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (!state->queue.empty()) {
            T v = std::move(state->queue.front());
            state->queue.pop_front();
            lock.unlock();
            detail::complete_now(std::move(handler), {}, std::optional<T>(std::move(v)));
          } else if (state->senders == 0) {
            lock.unlock();
            detail::complete_now(std::move(handler), {}, std::optional<T>());
          } else {
            detail::park(state, &detail::ChannelState<T>::value_waiters, std::move(handler));
          }
        },
        token);
  }

  // Awaits the next value; std::nullopt once every sender is gone and nothing is
  // queued. Throws operation_aborted when the awaiting coroutine is cancelled.
  boost::asio::awaitable<std::optional<T>> receive() const {
    co_return co_await async_receive(boost::asio::use_awaitable);
  }

  // Awaits the next value for at most `timeout`. A value that reached this
  // receive as the timer fired is returned, never lost.
  boost::asio::awaitable<std::expected<T, ReceiveError>> receive_for(
      std::chrono::steady_clock::duration timeout) const {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, timeout);
    auto [order, rec_ec, value, timer_ec] =
        co_await boost::asio::experimental::make_parallel_group(
            async_receive(boost::asio::deferred), timer.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)order;
    (void)timer_ec;
    if (!rec_ec) {
      if (value) co_return std::move(*value);
      co_return std::unexpected(ReceiveError::Disconnected);
    }
    co_return std::unexpected(ReceiveError::Timeout);
  }

  // Completion signature void(error_code): the channel holds a value (or, with
  // Ready::ValueOrDisconnected, every sender is gone). Takes nothing.
  template <class Token = boost::asio::deferred_t>
  auto async_wait_ready(Ready what, Token&& token = {}) const {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_, what](auto handler) {
          std::unique_lock lock(state->mutex);
          const bool now = !state->queue.empty() ||
                           (what == Ready::ValueOrDisconnected && state->senders == 0);
          if (now) {
            lock.unlock();
            detail::complete_now(std::move(handler), {});
          } else if (what == Ready::Value) {
            detail::park(state, &detail::ChannelState<T>::ready_waiters, std::move(handler));
          } else {
            detail::park(state, &detail::ChannelState<T>::ready_or_closed_waiters,
                         std::move(handler));
          }
        },
        token);
  }

  // Awaits the moment every sender is gone (for channels that carry no values,
  // such as the keep-alive channel).
  boost::asio::awaitable<void> wait_disconnected() const {
    while (!is_disconnected()) {
      co_await async_wait_ready(Ready::ValueOrDisconnected, boost::asio::use_awaitable);
      if (!is_disconnected()) (void)try_receive();
    }
  }

  // True when every sending end has been dropped (queued values may remain).
  bool is_disconnected() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }
  std::size_t sender_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders;
  }
  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  bool is_empty() const { return len() == 0; }
  // Receives and readiness waits currently suspended on this channel.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->value_waiters.size() + state_->ready_waiters.size() +
           state_->ready_or_closed_waiters.size();
  }
  std::string debug() const {
    std::lock_guard lock(state_->mutex);
    return "Receiver { len: " + std::to_string(state_->queue.size()) +
           ", senders: " + std::to_string(state_->senders) +
           ", receivers: " + std::to_string(state_->receivers) + " }";
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    acquire();
  }
  void acquire() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->receivers == 0) dropped.swap(state_->queue);  // nobody can take them now
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// The keep-alive channel: capacity 1, never carries a value.
using KeepAliveSender = Sender<std::monostate>;
using KeepAliveReceiver = Receiver<std::monostate>;
inline std::pair<KeepAliveSender, KeepAliveReceiver> keep_alive_channel() {
  return channel<std::monostate>(1);
}

}  // namespace zodazive_zu::runtime
